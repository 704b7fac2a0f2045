// libFuzzer target: tokenizes, parses and evaluates arbitrary formula texts
// against a record holding a value of every kind, then renders the result.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "formulas/formula.h"

namespace {

using quorvel::formulas::Context;

// Built once and shared by all inputs; being const, it cannot carry changes from one input to the
// next. The values include edges: the largest and smallest 64-bit integers, and 1e308, which
// overflows a double when multiplied by ten.
const Context& record() {
    static const Context values = [] {
        const auto j = nlohmann::json::parse(R"({
            "a": 3, "b": 2.5, "t": "hello", "n": null, "z": true, "s": "5",
            "d": "2024-03-15", "dt": "2024-03-15T10:30:00Z", "ms": 1710460800000,
            "big": 9223372036854775807, "neg": -9223372036854775808, "f": 1e308,
            "l": ["opt1", "opt2", 3, null], "e": [], "o": {"lat": 1.5, "lng": 2, "k": [1, {"x": "y"}]},
            "u": "中文 ß Σ", "w": " \u3000x\u00a0", "Price": 12.5, "Qty": 4
        })");
        return Context::from_json(j);
    }();
    return values;
}

}  // namespace

// Runs once before the first input. The fixed time zone keeps results independent of the machine's
// own, and calling record and function_catalogue here does their first-time work outside the
// inputs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvel::formulas::set_local_time_zone("America/New_York");
    record();
    quorvel::formulas::function_catalogue();
    return 0;
}

// The bytes have no terminating zero, so the view carries their length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quorvel::formulas::tokenize(text);
    const quorvel::formulas::ParseResult parsed = quorvel::formulas::parse(text);
    if (!parsed.ok()) return 0;
    quorvel::formulas::describe(parsed.formula->root());
    const quorvel::formulas::Result result = quorvel::formulas::evaluate(*parsed.formula, record());
    // Both outcomes are rendered, so that the text of failures is exercised too.
    if (result.ok()) {
        quorvel::formulas::to_text(result.value);
        quorvel::formulas::to_json_text(result.value, true);
    } else {
        result.failure->text();
    }
    return 0;
}
