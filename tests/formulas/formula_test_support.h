// Helpers of the formula tests: run a formula on JSON field values and render
// the result with its kind, so that a table of cases can state exact results.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "formulas/formula.h"

namespace quorvel::formulas::testing {

// "int:3", "float:3.5", "text:ab", "bool:True", "blank", "date:2024-03-15",
// "datetime:2024-03-15 08:00:00", "list:['a']", "object:{'k': 1}",
// "error:#N/A", or "#ERROR: " and the failure text.
inline std::string render(const Result& r) {
    if (!r.ok()) return "#ERROR: " + r.failure->text();
    const Value& v = r.value;
    switch (v.kind()) {
        case Kind::Blank:
            return "blank";
        case Kind::Boolean:
            return "bool:" + to_text(v);
        case Kind::Integer:
            return "int:" + to_text(v);
        case Kind::Float:
            return "float:" + to_text(v);
        case Kind::Text:
            return "text:" + to_text(v);
        case Kind::Date:
            return "date:" + to_text(v);
        case Kind::DateTime:
            return "datetime:" + to_text(v);
        case Kind::List:
            return "list:" + to_text(v);
        case Kind::Object:
            return "object:" + to_text(v);
        case Kind::Error:
            return "error:" + to_text(v);
    }
    return "?";
}

inline std::string run(std::string_view formula,
                       const nlohmann::json& values = nlohmann::json::object()) {
    ParseResult parsed = parse(formula);
    if (!parsed.ok()) return "PARSE: " + parsed.error;
    return render(evaluate(*parsed.formula, Context::from_json(values)));
}

struct Case {
    std::string formula;
    std::string expected;
    nlohmann::json values = nlohmann::json::object();
};

inline void PrintTo(const Case& c, std::ostream* os) {
    *os << c.formula;
}

// Pins the server's local time zone for every test of a suite.
class PinnedZone : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(set_local_time_zone("Asia/Shanghai")); }
};

inline void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(run(c.formula, c.values), c.expected)
            << "formula: " << c.formula << "  values: " << c.values.dump();
}

}  // namespace quorvel::formulas::testing
