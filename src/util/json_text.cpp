/*
 * Gives a JSON value's display text, testing for strings first because dump would quote and escape
 * them.
 */
#include "util/json_text.h"

namespace quorvel::util {

std::string json_text(const nlohmann::json& value, std::string_view null_text) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return std::string(null_text);
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel::util
