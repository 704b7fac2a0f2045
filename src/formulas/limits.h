// Bounds that keep a formula, which is user input evaluated on every record
// read, from exhausting the server.
#pragma once

#include <cstddef>

namespace quorvel::formulas::limits {

// Characters of a formula text.
constexpr std::size_t kMaxFormulaLength = 10'000;
// Nesting of parentheses, calls and operators in a formula.
constexpr std::size_t kMaxNesting = 200;
// Bytes of one text that a formula builds.
constexpr std::size_t kMaxTextBytes = 4u << 20;
// Items of one list that a formula builds.
constexpr std::size_t kMaxListItems = 100'000;
// Bytes that one evaluation may build in all (texts, and lists at 32 bytes an
// item).
constexpr std::size_t kMaxBuiltBytes = 64u << 20;

}  // namespace quorvel::formulas::limits
