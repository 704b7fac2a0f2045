// Plain readings of a JSON value that every layer shares (core re-exports them for the entities).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::util {

// Empty as the rules understand it: null, "", 0, false, [] or {}.
bool is_empty_value(const nlohmann::json& v);
// The text of a JSON text value; "" for any other kind.
std::string string_or_empty(const nlohmann::json& v);

}  // namespace quorvel::util
