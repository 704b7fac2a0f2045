// The operators of filter conditions, date reading and ranges under a fixed clock, the text form
// of values, and the rendering of placeholders against a run's data.
#include <gtest/gtest.h>

#include <chrono>

#include "workflows/conditions.h"
#include "workflows/templating.h"

namespace quorvel::workflows {
namespace {

using json = nlohmann::json;

// One row of the table: the value found in the record, the operator, the operand from the
// condition, and the result.
struct OperatorCase {
    json actual;
    std::string op;
    json expected;
    bool want;
};

// Equality respects types: 5 equals 5.0, but not the text "5". Ordering reads numbers out of text,
// so " 10 " is greater than 9, while "ten" and true are no numbers and give false. The text
// operators work on the text form, so 12345 contains 234 and true contains "Tru".
TEST(FilterOperators, EachOperatorOnTheValuesItMeets) {
    // Date operands may differ in form. A date without a zone is midnight UTC, so 08:00 at +08:00
    // equals 2026-03-01, and the number 1772323200 is read as seconds since the epoch, the same
    // instant. Text that is no date, an impossible day such as 30 February and an unknown operator
    // all give false and do not throw.
    const std::vector<OperatorCase> cases = {
        {5, "equals", 5.0, true},
        {"5", "equals", 5, false},
        {"Abc", "equals", "abc", false},
        {json::array({1, "a"}), "equals", json::array({1.0, "a"}), true},
        {json({{"k", 1}}), "equals", json({{"k", 1}}), true},
        {nullptr, "equals", nullptr, true},
        {"5", "notEquals", 5, true},
        {json::array({"opt1", "opt2"}), "contains", "opt2", true},
        {json::array({"opt1", "opt2"}), "contains", "opt", false},
        {"Hello World", "contains", "World", true},
        {"Hello World", "contains", "world", false},
        {json({{"k", 1}}), "contains", "k", true},
        {12345, "contains", 234, true},
        {true, "contains", "Tru", true},
        {nullptr, "contains", "", false},
        {nullptr, "notContains", "x", true},
        {"abc", "notContains", "b", false},
        {" 10 ", "greaterThan", 9, true},
        {"ten", "greaterThan", 9, false},
        {3, "lessThan", "3.5", true},
        {3, "greaterThanOrEqual", 3.0, true},
        {3, "lessThanOrEqual", 2, false},
        {true, "greaterThan", 0, false},
        {"Report 2026", "startsWith", "Rep", true},
        {2.5, "startsWith", "2.", true},
        {1.0, "endsWith", ".0", true},
        {nullptr, "startsWith", "", false},
        {"b", "isAnyOf", json::array({"a", "b"}), true},
        {json::array({"b"}), "isAnyOf", json::array({"a", "b"}), false},
        {"b", "isAnyOf", "b", false},
        {"c", "isNoneOf", json::array({"a", "b"}), true},
        {"c", "isNoneOf", nullptr, false},
        {nullptr, "isEmpty", nullptr, true},
        {"   ", "isEmpty", nullptr, true},
        {json::array(), "isEmpty", nullptr, true},
        {json::object(), "isEmpty", nullptr, true},
        {0, "isEmpty", nullptr, false},
        {false, "isEmpty", nullptr, false},
        {0, "isNotEmpty", nullptr, true},
        {false, "isNotEmpty", nullptr, true},
        {"", "isNotEmpty", nullptr, false},
        {"2026-03-01", "isOnOrAfter", "2026-03-01T00:00:00Z", true},
        {"2026-03-01", "isBefore", "2026-03-01T00:00:01+00:00", true},
        {"2026-03-01T08:00:00+08:00", "isOnOrBefore", "2026-03-01", true},
        {"2026/03/02", "isAfter", "2026-03-01 23:59:59", true},
        {1772323200, "isOnOrAfter", "2026-03-01", true},
        {"not a date", "isBefore", "2026-03-01", false},
        {"2026-02-30", "isBefore", "2026-03-01", false},
        {"x", "eq", "x", false},
        {"x", "", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eval_operator(c.actual, c.op, c.expected), c.want)
            << c.actual.dump() << " " << c.op << " " << c.expected.dump();
}

// Builds a UTC time from a calendar date and an hour. Nothing checks the date, so callers must
// pass a real one.
util::TimePoint at(int y, unsigned m, unsigned d, int h = 0) {
    using namespace std::chrono;
    // sys_days counts whole days; the cast to microseconds comes first so that the hours can be
    // added without losing them.
    return util::TimePoint(
        duration_cast<microseconds>(
            sys_days(year_month_day{year{y}, month{m}, day{d}}).time_since_epoch()) +
        hours(h));
}

// Fixes the current time, so that every named range has a known start and end.
TEST(FilterOperators, DateRangesFollowTheInjectedClock) {
    // Sunday 18 January 2026, late evening UTC.
    set_condition_clock([] { return at(2026, 1, 18, 22); });
    // Half-open: start belongs to the range and end does not, so the end of yesterday is the start
    // of today.
    struct Range {
        std::string key;
        util::TimePoint start, end;
    };
    // Weeks begin on Monday. The 18th is a Sunday and so the last day of the week from the 12th to
    // the 19th; a week starting on Sunday would begin on the 18th. At 22:00 UTC, a zone two or
    // more hours ahead is already on the 19th, so using local days would show too.
    const std::vector<Range> ranges = {
        {"today", at(2026, 1, 18), at(2026, 1, 19)},
        {"yesterday", at(2026, 1, 17), at(2026, 1, 18)},
        {"tomorrow", at(2026, 1, 19), at(2026, 1, 20)},
        {"thisWeek", at(2026, 1, 12), at(2026, 1, 19)},
        {"lastWeek", at(2026, 1, 5), at(2026, 1, 12)},
        {"nextWeek", at(2026, 1, 19), at(2026, 1, 26)},
        {"thisMonth", at(2026, 1, 1), at(2026, 2, 1)},
        {"lastMonth", at(2025, 12, 1), at(2026, 1, 1)},
        {"thisYear", at(2026, 1, 1), at(2027, 1, 1)},
        {"lastYear", at(2025, 1, 1), at(2026, 1, 1)},
    };
    for (const auto& r : ranges) {
        // The result is optional and is tested before it is read, since an unknown key gives an
        // empty one.
        auto got = resolve_date_range(r.key);
        ASSERT_TRUE(got) << r.key;
        EXPECT_EQ(got->first, r.start) << r.key;
        EXPECT_EQ(got->second, r.end) << r.key;
    }
    EXPECT_FALSE(resolve_date_range("thisDecade"));
    EXPECT_TRUE(eval_operator("2026-01-12", "isWithin", "thisWeek"));
    // Exactly the end of the week, hence already outside; one second before a boundary, as in the
    // next check, is still inside.
    EXPECT_FALSE(eval_operator("2026-01-19T00:00:00Z", "isWithin", "thisWeek"));
    EXPECT_TRUE(eval_operator("2025-12-31T23:59:59Z", "isWithin", "lastMonth"));
    EXPECT_FALSE(eval_operator("2026-01-18", "isWithin", "soon"));
    // The clock is shared by the condition code and outlives this test, so the fixed one must be
    // taken out again before other tests use dates.
    set_condition_clock(nullptr);
}

// Covers where a leaf finds its value, first in the record and then among the changes, and how
// groups join their leaves.
TEST(FilterConditions, GroupsLeavesAndChanges) {
    // "n" is present but null, which is not the same as "b", which is absent and has to come from
    // the changes.
    const json values = {{"a", "x"}, {"n", nullptr}};
    const json changes = {{"b", {{"old_value", 1}, {"new_value", 2}}}, {"c", {{"name", "X"}}}};
    auto leaf = [](const char* f, const char* op, json v) {
        return json{{"field_id", f}, {"operator", op}, {"value", v}};
    };
    EXPECT_TRUE(evaluate_filter_condition(leaf("a", "equals", "x"), values, changes));
    EXPECT_TRUE(evaluate_filter_condition(leaf("n", "isEmpty", nullptr), values, changes));
    // Missing from the record: the new value of the change.
    EXPECT_TRUE(evaluate_filter_condition(leaf("b", "equals", 2), values, changes));
    // A change entry that is not an object carries no new value; nothing fails.
    EXPECT_TRUE(
        evaluate_filter_condition(leaf("c", "isEmpty", nullptr), values, json({{"c", "X"}})));
    EXPECT_TRUE(evaluate_filter_condition({{"conditions", json::array()}}, values, changes));
    // An empty group gives the neutral result of its conjunction: true for "and", where nothing
    // fails, and false for "or", where nothing matches.
    EXPECT_FALSE(evaluate_filter_condition({{"conditions", json::array()}, {"conjunction", "or"}},
                                           values, changes));
    EXPECT_TRUE(evaluate_filter_condition(
        {{"conditions", {leaf("a", "equals", "no"), leaf("b", "equals", 2)}},
         {"conjunction", "or"}},
        values, changes));
    // The same two leaves as above, but the joining word stands under "operator", which a group
    // does not read. It falls back to "and", and the first leaf makes it false.
    EXPECT_FALSE(evaluate_filter_condition(
        {{"conditions", {leaf("a", "equals", "no"), leaf("b", "equals", 2)}}, {"operator", "or"}},
        values, changes));
    // A condition that is no object is false and does not throw.
    EXPECT_FALSE(evaluate_filter_condition("text", values, changes));
}

TEST(FilterConditions, CleaningAndConditionNodeForms) {
    // A conjunction with no conditions filters nothing, so the whole configuration shrinks to an
    // empty object. A time field or a schedule carries meaning by itself, and the two
    // configurations with one below come back unchanged.
    EXPECT_EQ(clean_filter_config({{"conditions", json::array()}, {"conjunction", "or"}}),
              json::object());
    EXPECT_EQ(clean_filter_config("x"), json::object());
    const json timed = {{"conditions", json::array()}, {"time_field_id", "f"}};
    EXPECT_EQ(clean_filter_config(timed), timed);
    const json scheduled = {{"conditions", json::array()}, {"schedule", {{"mode", "daily"}}}};
    EXPECT_EQ(clean_filter_config(scheduled), scheduled);

    // In a list of branches, entries that are no objects are dropped, missing members get
    // defaults, and other top-level members such as "extra" stay.
    const json kept = normalize_condition_config(
        {{"branches", {{{"id", "b1"}, {"is_default", true}}, "junk"}}, {"extra", 1}});
    ASSERT_EQ(kept["branches"].size(), 1u);
    EXPECT_EQ(kept["branches"][0], json({{"id", "b1"},
                                         {"is_default", true},
                                         {"name", "满足条件"},
                                         {"conditions", json::array()},
                                         {"conjunction", "and"},
                                         {"target_node_id", nullptr}}));
    EXPECT_EQ(kept["extra"], 1);
    // The form without branches is wrapped into a single branch. Its conditions and conjunction
    // move inside, so "branches" is the only member left at the top.
    const json single =
        normalize_condition_config({{"conditions", {{{"field_id", "a"}}}}, {"conjunction", "or"}});
    ASSERT_EQ(single.size(), 1u);
    const json b = single["branches"][0];
    EXPECT_EQ(b["name"], "满足条件");
    EXPECT_EQ(b["conjunction"], "or");
    EXPECT_EQ(b["conditions"].size(), 1u);
    EXPECT_TRUE(b["target_node_id"].is_null());
    // The id is generated, so only its shape can be checked: the seven characters of "branch_" and
    // eight more make 15.
    const std::string id = b["id"];
    EXPECT_EQ(id.size(), 15u);
    EXPECT_EQ(id.rfind("branch_", 0), 0u);
}

TEST(Rendering, TextFormOfValues) {
    // The text follows Python's str(): True, None, and floats that keep their ".0". The exponent
    // form begins at 1e16 and below 0.0001. A string stands bare by itself but is quoted inside a
    // list or object, with double quotes when it holds an apostrophe.
    const std::vector<std::pair<json, std::string>> cases = {
        {"text", "text"},
        {42, "42"},
        {-7, "-7"},
        {2.0, "2.0"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"},
        {0.0001, "0.0001"},
        {123456.75, "123456.75"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {json::array({"a", 1, nullptr, true}), "['a', 1, None, True]"},
        {json({{"k", "v"}, {"n", 2.5}}), "{'k': 'v', 'n': 2.5}"},
        {json::array({"it's"}), "[\"it's\"]"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(text_form(v), want) << v.dump();
}

// A template that is one placeholder and nothing else returns the value with its type, so a list
// stays a list; with other text around it the value is turned into text.
TEST(Rendering, PlaceholdersAgainstARunsData) {
    const json ctx = {
        {"record",
         {{"f_list", json::array({"id1", "id2"})},
          {"f_text", "Order"},
          {"f_num", 2},
          {"f_empty", nullptr},
          {"f_zero", 0},
          {"f_false", false}}},
        {"node_outputs", {{"n1", {{"records", json::array({{{"id", "r-1"}}})}}}}},
    };
    // An unresolved path gives null alone and nothing inside text, so "x{{...}}y" becomes "xy".
    // Zero and false count as found. Only strings are rendered, so an array holding a placeholder
    // comes back unchanged. Line breaks around a path are ignored, but one inside it leaves the
    // text as it was.
    const std::vector<std::pair<json, json>> cases = {
        {"{{record.f_list}}", json::array({"id1", "id2"})},
        {"ids: {{record.f_list}}", "ids: ['id1', 'id2']"},
        {"{{record.f_text}}-{{record.f_num}}", "Order-2"},
        {"{{record.f_text}}-{{record.f_empty}}", "Order-"},
        {"{{ node_outputs.n1.records.0.id }}", "r-1"},
        {"{{node_outputs.n1.records.5.id}}", nullptr},
        {"x{{node_outputs.n1.records.5.id}}y", "xy"},
        {"{{node_outputs.n1.records.x}}", nullptr},
        {"{{record.f_text.more}}", nullptr},
        {"{{nowhere}}", nullptr},
        {"{{record.f_zero}}", 0},
        {"{{record.f_false}}", false},
        {5, 5},
        {json::array({"{{record.f_text}}"}), json::array({"{{record.f_text}}"})},
        {"{{\n  record.f_text \n}}", "Order"},
        {"{{record.\nf_text}}", "{{record.\nf_text}}"},
        {"no placeholder", "no placeholder"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(render_template(in, ctx), want) << in.dump();
}

TEST(Rendering, ConditionsAgainstAContext) {
    // "f" lies under "record" and not at the top, yet a leaf that names just "f" finds it;
    // "status" is found at the top level.
    const json ctx = {{"status", "open"}, {"record", {{"f", 3}}}};
    auto leaf = [](const char* f, const char* op, json v) {
        return json{{"field_id", f}, {"operator", op}, {"value", v}};
    };
    EXPECT_TRUE(evaluate_condition({{"conditions", json::array()}}, ctx));
    EXPECT_FALSE(evaluate_condition({{"conditions", json::array()}, {"conjunction", "or"}}, ctx));
    EXPECT_TRUE(evaluate_condition(leaf("status", "equals", "open"), ctx));
    EXPECT_TRUE(evaluate_condition(leaf("f", "greaterThan", 2), ctx));
    EXPECT_TRUE(evaluate_condition(leaf("missing", "isEmpty", nullptr), json::object()));
    // The operand is taken literally: "open" is compared with the text "{{status}}", which is not
    // rendered first.
    EXPECT_FALSE(evaluate_condition(leaf("status", "equals", "{{status}}"), ctx));
    EXPECT_FALSE(evaluate_condition(json::array(), ctx));
}

}  // namespace
}  // namespace quorvel::workflows
