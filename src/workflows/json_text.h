// JSON text in the spaced form (", " between members, ": " after names) that runner programs and
// webhook receivers are given: objects in their member order, texts with characters outside
// ASCII either as they are or as \u escapes (a surrogate pair above U+FFFF).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::workflows {

std::string spaced_json(const nlohmann::json& value, bool ascii_only);
std::string spaced_json(const nlohmann::ordered_json& value, bool ascii_only);

}  // namespace quorvel::workflows
