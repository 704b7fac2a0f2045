// The registry of built-in functions and the state of one evaluation.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "formulas/value.h"

namespace quorvel::formulas {

// Counts what one evaluation builds, so that no formula can exhaust memory.
class EvalState {
  public:
    void charge(std::size_t bytes);
    // A text built by the formula: at most kMaxTextBytes.
    Value make_text(std::string s);
    // A list built by the formula: at most kMaxListItems.
    Value make_list(List items);
    // Fail unless a text of n bytes, or a list of n items, may be built.
    void check_text_size(std::size_t n) const;
    void check_list_size(std::size_t n) const;

  private:
    std::size_t built_ = 0;
};

using Args = std::span<const Value>;
using BuiltinFn = Value (*)(Args args, EvalState& state);

struct Builtin {
    std::string_view name;
    BuiltinFn fn;  // null for IFERROR, which the evaluator runs itself
};

// The function registered under an upper-case name, or null.
const Builtin* find_builtin(std::string_view name);

namespace detail {
// The operator "^", shared with POWER.
Value power(const Value& base, const Value& exponent);
}  // namespace detail

}  // namespace quorvel::formulas
