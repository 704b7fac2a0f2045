// Small helpers shared by the sharing services and routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/model.h"

namespace quorvel::sharing {

using core::Value;

// The current Unix time in whole seconds.
std::int64_t unix_now();
// The current Unix time with its fraction.
double unix_now_exact();
// A value made a whole number the way the rules convert it: whole numbers as they are,
// other numbers with their fraction dropped, booleans as 0 or 1, texts holding a decimal whole
// number (blanks around it allowed); nothing for anything else or a number beyond 64 bits.
std::optional<std::int64_t> to_whole_number(const Value& v);
// Whether a whole number fits an integer column (32 bits on PostgreSQL).
bool fits_integer_column(std::int64_t n);
// The row of `table` with the id `id`; null when there is none or `id` is no hyphenated UUID.
Value find_by_uuid(const char* table, const std::string& id);
// Truth value of a JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const Value& v);
// A link token: 32 bytes from the secure random source in URL-safe Base64 without padding
// (43 characters).
std::string random_link_token();

}  // namespace quorvel::sharing
