// Operations on values shared by the evaluator and the function library.
#pragma once

#include <cstddef>
#include <string>

#include "formulas/value.h"

namespace quorvel::formulas::detail {

// Fails because a built text would leave kMaxTextBytes.
[[noreturn]] void text_too_long();

enum class CmpOp : std::uint8_t { Lt, Gt, Le, Ge };

// Appends the text form of v; fails with a type failure when out would grow
// beyond limit bytes.
void append_text(std::string& out, const Value& v, std::size_t limit);
// The text form of v, at most limit bytes.
std::string to_text(const Value& v, std::size_t limit);

// Exact comparison of two numeric values (booleans as 1 and 0): -1, 0, 1, or 2
// when either is not a number.
int compare_numbers(const Value& a, const Value& b) noexcept;

// a op b by the order of the language; fails with a type failure for a pair
// that cannot be ordered.
bool ordered(const Value& a, const Value& b, CmpOp op);

const char* op_text(CmpOp op) noexcept;

// to_json_text, failing with a type failure beyond limit bytes.
std::string json_text(const Value& v, bool sort_keys, std::size_t limit);

}  // namespace quorvel::formulas::detail
