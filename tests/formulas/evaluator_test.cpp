// Evaluator: value kinds, blank propagation, operators, truth, equality,
// ordering through date readings, text forms, failures and size limits.
#include <cmath>
#include <string>
#include <vector>

#include "formula_test_support.h"

namespace quorvel::formulas {
namespace {

using testing::Case;
using testing::expect_cases;
using testing::run;
using json = nlohmann::json;

// Inherits the SetUp that pins the local zone to Asia/Shanghai, UTC+8, before each test here.
// Expected results that turn numbers into local times depend on it: the number 0 has to read as
// 1970-01-01 08:00:00 on any machine. A test may switch the zone without restoring it for its
// neighbours, because SetUp sets it again.
class FormulaEvaluator : public testing::PinnedZone {};

// A field holding null and a field that is absent are different cases. Null gives a blank, which
// spreads through arithmetic, NOT and OR; an absent key stops the evaluation with an error naming
// the field. The blank even wins over a true operand, so null OR 'x' is blank, not True.
TEST_F(FormulaEvaluator, ReadsFieldsAndPropagatesBlanks) {
    // The kind of the stored value picks the operation. With Qty holding the text "5", multiplying
    // by 2 repeats it to "55" and adding the text "3" joins to "53", while adding the integer 1
    // fails. A JSON 1.0 stays a float, so adding 1 renders 2.0, not 2.
    expect_cases({
        {"{Price} * {Qty}", "blank", {{"Price", 2.5}, {"Qty", nullptr}}},
        {"{Price} * {Qty}", "#ERROR: 未找到字段: Qty", {{"Price", 2.5}}},
        {"{Price} * {Qty}", "float:7.5", {{"Price", 2.5}, {"Qty", 3}}},
        {"{ Price }", "int:1", {{" Price ", 1}}},
        {"{a} + 1", "blank", {{"a", nullptr}}},
        {"-{a}", "blank", {{"a", nullptr}}},
        {"NOT {a}", "blank", {{"a", nullptr}}},
        {"{a} OR {b}", "bool:True", {{"a", 0}, {"b", "x"}}},
        {"{a} OR {b}", "blank", {{"a", nullptr}, {"b", "x"}}},
        {"{a} OR {b}", "bool:False", {{"a", 0}, {"b", ""}}},
        {"NULL", "blank"},
        {"DEFAULT", "text:__DEFAULT__"},
        // Stored values keep their JSON kinds.
        {"{Qty} * 2", "text:55", {{"Qty", "5"}, {"Price", "3"}}},
        {"{Qty} + {Price}", "text:53", {{"Qty", "5"}, {"Price", "3"}}},
        {"{Qty} + 1", "#ERROR: 公式计算失败: 不支持的运算: 文本 + 整数", {{"Qty", "5"}}},
        {"{n} + 1", "float:2.0", {{"n", 1.0}}},
        {"{tags}", "list:['opt1', 'opt2']", {{"tags", {"opt1", "opt2"}}}},
        {"{geo}", "object:{'lat': 1.5, 'lng': 2}", {{"geo", {{"lat", 1.5}, {"lng", 2}}}}},
    });
}

// Integers stay integers until a float takes part, booleans count as 1 and 0, and division yields
// a float even when exact: 4/2 is 2.0. A zero divisor has its own message without the general
// failure prefix. For text and lists, + joins and * repeats by a whole count, so a count of -1
// leaves an empty text and 2.0 is refused.
TEST_F(FormulaEvaluator, AppliesArithmeticRules) {
    // The integer cases sit on the 64-bit edges. (-2)^63 is the lowest value and must pass, while
    // 3037000500 squared is 9223372037000250000, just above the maximum 9223372036854775807, and
    // must fail. Floats differ by operator: a power out of range fails, but 1e308 * 10 gives inf.
    expect_cases({
        {"1 + 2", "int:3"},
        {"1 + 2.0", "float:3.0"},
        {"TRUE + 1", "int:2"},
        {"-TRUE", "int:-1"},
        {"5 - 7", "int:-2"},
        {"4/2", "float:2.0"},
        {"7/2", "float:3.5"},
        {"1/3", "float:0.3333333333333333"},
        {"1/0", "#ERROR: 除数不能为零"},
        {"1/0.0", "#ERROR: 除数不能为零"},
        {"1/FALSE", "#ERROR: 除数不能为零"},
        {"2^10", "int:1024"},
        {"2^(-1)", "float:0.5"},
        {"2.0^2", "float:4.0"},
        {"(-8)^(1/3)", "#ERROR: 公式计算失败: 负数不能取非整数次幂"},
        {"0^(-1)", "#ERROR: 公式计算失败: 0 不能取负数次幂"},
        {"10.0^400", "#ERROR: 公式计算失败: 数值超出范围"},
        {"'ab' + 'cd'", "text:abcd"},
        {"'ab' * 3", "text:ababab"},
        {"3 * 'ab'", "text:ababab"},
        {"'ab' * TRUE", "text:ab"},
        {"'ab' * -1", "text:"},
        {"'ab' * 2.0", "#ERROR: 公式计算失败: 不支持的运算: 文本 * 小数"},
        {"'a' + 1", "#ERROR: 公式计算失败: 不支持的运算: 文本 + 整数"},
        {"'a' - 'b'", "#ERROR: 公式计算失败: 不支持的运算: 文本 - 文本"},
        {"{l} + {l}", "list:[1, 1]", {{"l", {1}}}},
        {"{l} * 3", "list:[1, 2, 1, 2, 1, 2]", {{"l", {1, 2}}}},
        {"-{l}", "#ERROR: 公式计算失败: 不支持的运算: - 列表", {{"l", {1}}}},
        {"NA() + 1", "#ERROR: 公式计算失败: 不支持的运算: 错误值 + 整数"},
        {"TODAY() - 1", "#ERROR: 公式计算失败: 不支持的运算: 日期 - 整数"},
        {"VALUE('1e308') * 10", "float:inf"},
        // Whole numbers are 64 bits: leaving them fails instead of growing.
        {"9^99999999", "#ERROR: 公式计算失败: 整数超出范围"},
        {"2^62", "int:4611686018427387904"},
        {"(-2)^63", "int:-9223372036854775808"},
        {"1^9223372036854775807", "int:1"},
        {"9223372036854775807 + 1", "#ERROR: 公式计算失败: 整数超出范围"},
        {"-9223372036854775807 - 2", "#ERROR: 公式计算失败: 整数超出范围"},
        {"3037000500 * 3037000500", "#ERROR: 公式计算失败: 整数超出范围"},
        {"99999999999999999999", "#ERROR: 公式计算失败: 整数超出范围"},
    });
}

// Operands that both read as dates are compared as times, not as characters or plain numbers.
// Numbers count as milliseconds at microsecond resolution: 1.0001 rounds to 1000 microseconds and
// equals 1, while 1.0006 rounds to 1001 and is greater. A written offset does not shift the clock
// time, so 10:00 at +05:00 equals a plain 10:00.
TEST_F(FormulaEvaluator, ComparesThroughDateReadings) {
    // Across kinds without a common reading, equality is False but ordering fails; ordering
    // against a blank is just False. Lists compare item by item, and a list that is a prefix of
    // the other is smaller: [1] < [1, 0]. A failure inside them names the kinds of the items, not
    // of the lists.
    expect_cases({
        {"{a} = BLANK()", "bool:True", {{"a", nullptr}}},
        {"{a} = 0", "bool:False", {{"a", nullptr}}},
        {"{a} > 1", "bool:False", {{"a", nullptr}}},
        {"{a} <> 1", "bool:True", {{"a", nullptr}}},
        {"1.0001 > 1", "bool:False"},
        {"1.0006 > 1", "bool:True"},
        {"0.1 + 0.2 = 0.3", "bool:True"},
        {"1 = TRUE", "bool:True"},
        {"'2024-03-01' > '2024-02-29T23:00:00Z'", "bool:True"},
        {"'2024-1-5' = '2024-01-05'", "bool:True"},
        {"'20240105' = '2024-01-05 00:00:00'", "bool:True"},
        {"'2024-01-05T10:00:00+05:00' = '2024-01-05 10:00:00'", "bool:True"},
        {"'abc' = 'ABC'", "bool:False"},
        {"'b' > 'a'", "bool:True"},
        {"'é' > 'z'", "bool:True"},
        {"5 = '5'", "bool:False"},
        {"5 > 'x'", "#ERROR: 公式计算失败: 无法比较: 整数 > 文本"},
        {"NA() = NA()", "bool:False"},
        {"NA() > 1", "#ERROR: 公式计算失败: 无法比较: 错误值 > 整数"},
        // A number reads as milliseconds in local time (UTC+8 here).
        {"{n} = '1970-01-01 08:00:00'", "bool:True", {{"n", 0}}},
        {"{due} > 0", "bool:True", {{"due", "2024-03-15"}}},
        {"TODAY() = TODAY()", "bool:True"},
        // Beyond the years 1 to 9999 numbers compare as numbers.
        {"9000000000000000 > 8999999999999999", "bool:True"},
        {"{l} < {m}", "bool:True", {{"l", {1, "a"}}, {"m", {1, "b"}}}},
        {"{l} < {m}", "bool:True", {{"l", {1}}, {"m", {1, 0}}}},
        {"{l} < {m}", "#ERROR: 公式计算失败: 无法比较: 整数 < 文本", {{"l", {1}}, {"m", {"a"}}}},
        {"{l} = {m}", "bool:True", {{"l", {1, "a"}}, {"m", {1.0, "a"}}}},
        {"{o} = {p}", "bool:True", {{"o", {{"x", 1}, {"y", 2}}}, {"p", {{"y", 2}, {"x", 1}}}}},
        {"{o} > {p}",
         "#ERROR: 公式计算失败: 无法比较: 对象 > 对象",
         {{"o", json::object()}, {"p", json::object()}}},
    });
}

// A function's own failure is wrapped once, with the name of the innermost function: SUM(SQRT(-1))
// blames SQRT. Operator failures in arguments pass through unwrapped. The name is checked before
// the arguments run, so FOO(1/0) reports the unknown function, not the division.
TEST_F(FormulaEvaluator, CallsFunctionsAndWrapsTheirFailures) {
    // Failures and error values are separate. NA() returns a value that IF can hand on and ISERROR
    // can see, whereas 1/0 ends the evaluation before ISERROR gets an argument. IFERROR handles
    // both and runs its fallback only when needed. IF does not skip the unused branch, so 1/{x}
    // still fails when x is 0.
    expect_cases({
        {"FOO(1/0)", "#ERROR: 未知函数: FOO"},
        {"SUM(1/0)", "#ERROR: 除数不能为零"},
        {"SUM(SQRT(-1))", "#ERROR: 函数 SQRT 执行错误: SQRT 的参数必须非负"},
        {"SQRT(-1)", "#ERROR: 函数 SQRT 执行错误: SQRT 的参数必须非负"},
        {"ABS()", "#ERROR: 函数 ABS 执行错误: 缺少参数: value"},
        {"TRUE()", "#ERROR: 未知函数: TRUE"},
        {"IF({x} = 0, 0, 1/{x})", "#ERROR: 除数不能为零", {{"x", 0}}},
        {"IFERROR(1/{x}, 0)", "int:0", {{"x", 0}}},
        {"IFERROR(1/{x}, 0)", "float:0.5", {{"x", 2}}},
        {"IFERROR('a' + 1, 'bad')", "text:bad"},
        {"IFERROR(NA(), 'na')", "text:na"},
        {"IFERROR(1, 1/0)", "int:1"},
        {"IFERROR(1/0, 1/0)", "#ERROR: 除数不能为零"},
        {"IFERROR(1)", "#ERROR: IFERROR 需要两个参数"},
        {"ISERROR(NA())", "bool:True"},
        {"ISERROR(1/0)", "#ERROR: 除数不能为零"},
        {"IF(TRUE, NA(), 1)", "error:#N/A"},
        {"ERROR('bad')", "error:bad"},
    });
}

// Expected texts look like Python's str and repr. A blank adds nothing as a direct argument but is
// None inside a list, and text is quoted only inside lists and objects. Floats use the shortest
// digits that read back the same, with an exponent from 1e+16 upwards and below 0.0001.
TEST_F(FormulaEvaluator, WritesTextForms) {
    expect_cases({
        {"CONCAT(3.0)", "text:3.0"},
        {"CONCAT(0.1 + 0.2)", "text:0.30000000000000004"},
        {"CONCAT(VALUE('0.00001'))", "text:1e-05"},
        {"CONCAT(VALUE('0.0001'))", "text:0.0001"},
        {"CONCAT(VALUE('1e16'))", "text:1e+16"},
        {"CONCAT(VALUE('123456789012345.6'))", "text:123456789012345.6"},
        {"CONCAT(VALUE('-1.5e-300'))", "text:-1.5e-300"},
        {"CONCAT(VALUE('inf'), VALUE('-inf'), VALUE('nan'))", "text:inf-infnan"},
        {"CONCAT(TRUE, BLANK(), NULL, -7)", "text:True-7"},
        {"CONCAT({l})", "text:[None, True, 'a', 2.5]", {{"l", {nullptr, true, "a", 2.5}}}},
        {"CONCAT({l})",
         "text:[\"it's\", 'say \"x\"', 'tab\\t', 'a\\\\b']",
         {{"l", {"it's", "say \"x\"", "tab\t", "a\\b"}}}},
        {"CONCAT({l})",
         "text:['中文', '\\xa0', [1, []]]",
         {{"l", {"中文", "\u00a0", {1, json::array()}}}}},
        {"CONCAT({o})", "text:{'k': {'n': None}}", {{"o", {{"k", {{"n", nullptr}}}}}}},
        {"CONCAT(UNIQUE(TODAY()) = UNIQUE(TODAY()))", "text:True"},
        {"CONCAT(DATEADD('2024-03-15', 90, 'minutes'))", "text:2024-03-15 01:30:00"},
        {"CONCAT(FROMUNIXTIME(0))", "text:1970-01-01 00:00:00"},
        {"LEN(CONCAT(NOW()))", "int:32"},
        {"RIGHT(CONCAT(NOW()), 6)", "text:+00:00"},
        {"CONCAT(NA())", "text:#N/A"},
    });
}

// Zero, empty text, an empty list and an empty object are false. Text is judged by being empty or
// not, never by its content, so '0' and 'FALSE' are true. NaN, dates and error values are true as
// well.
TEST_F(FormulaEvaluator, KeepsTruthRules) {
    expect_cases({
        {"NOT 0", "bool:True"},
        {"NOT 0.0", "bool:True"},
        {"NOT 'x'", "bool:False"},
        {"NOT '0'", "bool:False"},
        {"NOT 'FALSE'", "bool:False"},
        {"NOT ''", "bool:True"},
        {"NOT {l}", "bool:True", {{"l", json::array()}}},
        {"NOT {o}", "bool:True", {{"o", json::object()}}},
        {"NOT NA()", "bool:False"},
        {"NOT TODAY()", "bool:False"},
        {"NOT VALUE('nan')", "bool:False"},
    });
}

TEST_F(FormulaEvaluator, BoundsWhatAFormulaBuilds) {
    // Functions and operators report the same cap, and only the prefix differs with what built the
    // text. The cap is checked on the result: 3000000 + 3000000 bytes fails although each part
    // fits.
    const std::string text_cap = "文本长度超出上限 (4194304 字节)";
    // The SUBSTITUTE case replaces one overlapping match of a million characters, leaving 2000000
    // - 1000000 + 1 = 1000001. A search comparing the whole needle at each position would need
    // about 10^12 steps in these last two cases, so they would hang rather than fail.
    expect_cases({
        {"REPT('a', 5000000)", "#ERROR: 函数 REPT 执行错误: " + text_cap},
        {"REPT('ab', 9223372036854775807)", "#ERROR: 函数 REPT 执行错误: " + text_cap},
        {"'ab' * 3000000", "#ERROR: 公式计算失败: " + text_cap},
        {"LEN(REPT('a', 4000000))", "int:4000000"},
        {"LEN(REPT('a', 3000000) + REPT('a', 3000000))", "#ERROR: 公式计算失败: " + text_cap},
        {"CONCAT(REPT('a', 3000000), REPT('a', 3000000))",
         "#ERROR: 函数 CONCAT 执行错误: " + text_cap},
        {"{l} * 200000", "#ERROR: 公式计算失败: 列表长度超出上限 (100000 项)", {{"l", {1}}}},
        {"IFERROR(REPT('a', 5000000), 'too long')", "text:too long"},
        // Searches stay linear in the sizes, whatever the texts.
        {"LEN(SUBSTITUTE(REPT('a', 2000000), REPT('a', 1000000), 'x', 900000))", "int:1000001"},
        {"FIND(CONCAT(REPT('a', 1000000), 'b'), REPT('a', 3000000))", "blank"},
    });
    // Every text built by one evaluation counts toward one budget.
    std::string many = "LEN(CONCAT(";
    // Each REPT stays under the cap for a single text, but twenty of them make 80000000 bytes.
    // Only a total kept across the evaluation can stop this.
    for (int i = 0; i < 20; ++i) many += std::string(i ? ", " : "") + "REPT('a', 4000000)";
    many += "))";
    // The failure names REPT, so the budget runs out while the arguments are built, before CONCAT
    // joins them.
    EXPECT_EQ(run(many), "#ERROR: 函数 REPT 执行错误: 公式计算占用内存超出上限");
}

TEST_F(FormulaEvaluator, UsesTheInjectedLocalZone) {
    ASSERT_TRUE(set_local_time_zone("America/New_York"));
    EXPECT_EQ(local_time_zone_name(), "America/New_York");
    // Zero is 19:00 on the previous day at UTC-5. In summer the offset is UTC-4, so 10:00 UTC
    // reads as hour 6; in December 12:00 UTC reads as hour 7.
    expect_cases({
        {"{n} = '1969-12-31 19:00:00'", "bool:True", {{"n", 0}}},
        // Daylight saving time in summer, also after the zone file's listed
        // transitions.
        {"HOUR({n})", "int:6", {{"n", 1720000800000}}},  // 2024-07-03 10:00 UTC
        {"HOUR({n})", "int:8", {{"n", 2540289600000}}},  // 2050-07-01 12:00 UTC
        {"HOUR({n})", "int:7", {{"n", 2553508800000}}},  // 2050-12-01 12:00 UTC
    });
    // An unknown zone name returns false and must leave the earlier zone in force.
    EXPECT_FALSE(set_local_time_zone("Nowhere/Atlantis"));
    EXPECT_EQ(local_time_zone_name(), "America/New_York");
}

TEST(FormulaValues, ConvertRecordValuesAndWriteJsonText) {
    // ordered_json keeps "b" before "a", which the plain json type would sort and so hide the
    // effect of the flag below. The value of n is above the signed 64-bit maximum, so it must
    // become a float.
    const auto record =
        nlohmann::ordered_json::parse(R"({"n": 12345678901234567890, "f": 1.0, "i": 2,
                                        "t": "中\u0001", "l": [null, true, {"b": 1, "a": "x"}]})");
    const Context context = Context::from_json(record);
    EXPECT_EQ(context.find("n")->kind(), Kind::Float);
    EXPECT_EQ(context.find("f")->kind(), Kind::Float);
    EXPECT_EQ(context.find("i")->kind(), Kind::Integer);
    // An absent name gives a null pointer, so callers must test it before dereferencing.
    EXPECT_EQ(context.find("missing"), nullptr);
    EXPECT_EQ(to_json_text(*context.find("t"), false), "\"\\u4e2d\\u0001\"");
    // True sorts object keys; false keeps the order of the record.
    EXPECT_EQ(to_json_text(*context.find("l"), true), "[null, true, {\"a\": \"x\", \"b\": 1}]");
    EXPECT_EQ(to_json_text(*context.find("l"), false), "[null, true, {\"b\": 1, \"a\": \"x\"}]");
    // Day 19797 counted from 1970-01-01 is 2024-03-15. NaN and infinities are written as bare
    // words, which strict JSON parsers reject.
    const List items = {Value::real(std::nan("")), Value::real(-HUGE_VAL), Value::date(19797),
                        Value::date_time(0, true), Value::error("#N/A"),   Value::real(0.5)};
    EXPECT_EQ(to_json_text(Value::list(items), true),
              "[NaN, -Infinity, \"2024-03-15\", \"1970-01-01 00:00:00+00:00\", \"#N/A\", 0.5]");

    // Builds 1001 nested lists, so the conversion must cope with deep input; only the kind of the
    // outermost value is checked.
    json deep = json::array();
    for (int i = 0; i < 1000; ++i) deep = json::array({deep});
    const Value v = from_json(deep);
    EXPECT_EQ(v.kind(), Kind::List);
}

}  // namespace
}  // namespace quorvel::formulas
