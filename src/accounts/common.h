// Small helpers shared by the account services and routes.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "web/envelope.h"

namespace quorvel::accounts {

// The words of a text separated by blanks (a scope list).
inline std::vector<std::string> split_blanks(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The current Unix time in whole seconds.
inline long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The answer to a request whose JSON body is empty.
inline web::Response body_empty() {
    return web::error_response("request_body_empty_2", 400);
}

}  // namespace quorvel::accounts
