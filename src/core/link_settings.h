// Reads of a link field's settings, shared by the table engine and the link layer above it.
#pragma once

#include <string>

#include "core/model.h"

namespace quorvel::core {

// A link field's setting: `config` first, then `options`, camel case and snake case; null when
// none is set.
Value link_setting(const Value& field, const char* camel, const char* snake);
std::string linked_table_id(const Value& field);  // "" when none
bool is_link_type(const Value& field);            // link_to_record or link

}  // namespace quorvel::core
