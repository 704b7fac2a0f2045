// Small helpers shared by the account services and routes.
#pragma once

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "util/time.h"
#include "web/envelope.h"

namespace quorvel::accounts {

// The words of a text separated by blanks (a scope list).
inline std::vector<std::string> split_blanks(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

using util::now_seconds;

// A whole-number query argument (up to 18 digits, blanks around it allowed), or `fallback` when
// it is missing or no such number.
inline long long int_arg(const web::Request& r, const std::string& name, long long fallback) {
    auto v = r.arg(name);
    if (!v) return fallback;
    static const std::regex whole(R"(^\s*[+-]?\d{1,18}\s*$)");
    if (!std::regex_match(*v, whole)) return fallback;
    return std::stoll(*v);
}

// The answer to a request whose JSON body is empty.
inline web::Response body_empty() {
    return web::error_response("request_body_empty_2", 400);
}

}  // namespace quorvel::accounts
