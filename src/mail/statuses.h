// The delivery statuses of the e-mail log and of notifications, and how they are spelt: stored
// in capitals, answered in lower case.
#pragma once

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "core/model.h"

namespace quorvel::mail {

inline constexpr const char* kStatuses[] = {"pending", "sent", "failed", "retrying"};

// A status as stored: ASCII capitals.
inline std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A stored status as answered: ASCII lower case; "" for anything but a text.
inline std::string lower_status(const nlohmann::json& v) {
    std::string s = core::string_or_empty(v);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace quorvel::mail
