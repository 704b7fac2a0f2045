// The text of a JSON value where a message, a log line or a page shows it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::util {

// Texts unchanged, null as `null_text`, anything else as its compact JSON text ("true", "1.5",
// "[1,2]"), ill-formed UTF-8 replaced by U+FFFD.
std::string json_text(const nlohmann::json& value, std::string_view null_text = "null");

}  // namespace quorvel::util
