// Small helpers shared by the account services and routes.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "util/time.h"
#include "web/envelope.h"
#include "web/route_kit.h"

namespace quorvel::accounts {

// The words of a text separated by blanks (a scope list).
inline std::vector<std::string> split_blanks(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

using util::now_seconds;

using web::route_kit::int_arg;

// The answer to a request whose JSON body is empty.
inline web::Response body_empty() {
    return web::error_response("request_body_empty_2", 400);
}

}  // namespace quorvel::accounts
