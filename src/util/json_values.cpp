/*
 * Reads JSON values by testing their kind first, so a mismatched kind never makes get throw.
 */
#include "util/json_values.h"

namespace quorvel::util {

bool is_empty_value(const nlohmann::json& v) {
    if (v.is_null()) return true;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_boolean()) return !v.get<bool>();
    // Integers are compared as doubles too; -0.0 equals 0 and is empty.
    if (v.is_number()) return v.get<double>() == 0;
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

std::string string_or_empty(const nlohmann::json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace quorvel::util
