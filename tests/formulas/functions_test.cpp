// Function library: each function's main path, argument readings, number kinds
// and failure texts, and the catalogue.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "formula_test_support.h"

namespace quorvel::formulas {
namespace {

using testing::expect_cases;
using testing::run;
using json = nlohmann::json;

// Pins UTC+8 for the date functions, which read numbers as local time: 1710460800000 is midnight
// UTC on 2024-03-15, and HOUR must give 8.
class FormulaFunctions : public testing::PinnedZone {};

// Integers stay integers unless a float joins in, and blanks are skipped rather than counted:
// AVG(TRUE, BLANK(), 2) is (1 + 2) / 2 = 1.5. With no arguments SUM is 0 while AVG and MAX are
// blank. AVG reads '2' as a number but SUM refuses text. MAX keeps the first of equal values, so
// 3.0 ahead of 3 stays a float.
TEST_F(FormulaFunctions, Math) {
    // ROUND sends ties to the even digit, for integers too: 25 to tens is 20 and 35 is 40. It
    // works on the stored double, and 2.675 is stored slightly low, giving 2.67. MOD takes the
    // sign of the divisor: -7 = 3 * -3 + 2, so the result is 2. The order of checks is pinned as
    // well: a blank first argument beats a zero divisor in MOD, but an unreadable digit count in
    // ROUND still fails, and LOG rejects -1 before it reads the base.
    expect_cases({
        {"SUM()", "int:0"},
        {"SUM(1, 2.5)", "float:3.5"},
        {"SUM(TRUE, 2)", "int:3"},
        {"SUM(1, BLANK(), 2)", "int:3"},
        {"SUM('1')", "#ERROR: 函数 SUM 执行错误: SUM 不接受文本参数"},
        {"SUM({l})", "#ERROR: 函数 SUM 执行错误: SUM 不接受列表参数", {{"l", {1, 2}}}},
        {"SUM(9223372036854775807, 1)", "#ERROR: 函数 SUM 执行错误: 整数超出范围"},
        {"AVG('2', 4)", "float:3.0"},
        {"AVG(TRUE, BLANK(), 2)", "float:1.5"},
        {"AVG()", "blank"},
        {"AVG('x')", "#ERROR: 函数 AVG 执行错误: 无法将 文本 'x' 读取为数字"},
        {"MAX(1, 3, 2)", "int:3"},
        {"MAX(1, 3.0, 3)", "float:3.0"},
        {"MIN('b', 'a', BLANK())", "text:a"},
        {"MAX()", "blank"},
        {"MAX({l})", "list:[1]", {{"l", {1}}}},
        {"MAX(1, 'a')", "#ERROR: 函数 MAX 执行错误: 无法比较: 文本 > 整数"},
        {"ROUND(2.5)", "float:2.0"},
        {"ROUND(3.5)", "float:4.0"},
        {"ROUND(-2.5)", "float:-2.0"},
        {"ROUND(2.675, 2)", "float:2.67"},
        {"ROUND(0.125, 2)", "float:0.12"},
        {"ROUND(1234.5678, -2)", "float:1200.0"},
        {"ROUND(1250.0, -2)", "float:1200.0"},
        {"ROUND(1350.0, -2)", "float:1400.0"},
        {"ROUND(7)", "int:7"},
        {"ROUND(25, -1)", "int:20"},
        {"ROUND(35, -1)", "int:40"},
        {"ROUND(1234, -2)", "int:1200"},
        {"ROUND(-1250, -2)", "int:-1200"},
        {"ROUND(TRUE, 2)", "int:1"},
        {"ROUND(BLANK())", "blank"},
        {"ROUND(BLANK(), 'x')", "#ERROR: 函数 ROUND 执行错误: 无法将 文本 'x' 读取为整数"},
        {"ROUND('x')", "#ERROR: 函数 ROUND 执行错误: ROUND 不接受文本参数"},
        {"ABS(-3)", "int:3"},
        {"ABS(-2.5)", "float:2.5"},
        {"ABS(TRUE)", "int:1"},
        {"ABS('x')", "#ERROR: 函数 ABS 执行错误: ABS 不接受文本参数"},
        {"CEILING(-2.1)", "int:-2"},
        {"FLOOR(-2.1)", "int:-3"},
        {"CEILING(2)", "int:2"},
        {"FLOOR(BLANK())", "blank"},
        {"CEILING(VALUE('inf'))", "#ERROR: 函数 CEILING 执行错误: 无法将 inf 转换为整数"},
        {"FLOOR('1')", "#ERROR: 函数 FLOOR 执行错误: FLOOR 不接受文本参数"},
        {"POWER(2, 3)", "int:8"},
        {"POWER(2, 0.5)", "float:1.4142135623730951"},
        {"POWER(BLANK(), 2)", "blank"},
        {"SQRT(16)", "float:4.0"},
        {"SQRT(BLANK())", "blank"},
        {"MOD(-7, 3)", "int:2"},
        {"MOD(7, -3)", "int:-2"},
        {"MOD(-7.5, 2)", "float:0.5"},
        {"MOD(5, 0)", "#ERROR: 函数 MOD 执行错误: MOD 除数不能为零"},
        {"MOD(BLANK(), 0)", "blank"},
        {"LN(E())", "float:1.0"},
        {"LN(0)", "#ERROR: 函数 LN 执行错误: LN 参数必须大于零"},
        {"LOG(8, 2)", "float:3.0"},
        {"LOG(1000)", "float:2.9999999999999996"},
        {"LOG(BLANK(), 1)", "blank"},
        {"LOG(10, 1)", "#ERROR: 函数 LOG 执行错误: LOG 参数无效"},
        {"LOG(-1, 'x')", "#ERROR: 函数 LOG 执行错误: LOG 参数无效"},
        {"LOG(10, BLANK())", "#ERROR: 函数 LOG 执行错误: LOG 不接受空值参数"},
        {"EXP(0)", "float:1.0"},
        {"EXP(1000)", "#ERROR: 函数 EXP 执行错误: 数值超出范围"},
        {"PI()", "float:3.141592653589793"},
        {"PI(1, 2)", "float:3.141592653589793"},
        {"E", "float:2.718281828459045"},
        {"FLOOR(RAND())", "int:0"},
        {"RANDBETWEEN(5, 5)", "int:5"},
        {"RANDBETWEEN('6', 5)",
         "#ERROR: 函数 RANDBETWEEN 执行错误: RANDBETWEEN 的最小值大于最大值"},
    });
}

// Lengths and positions count characters, not bytes, and start at 1. Positions below 1 wrap round
// to the end, as in Python slices. MID('ab', 0, 3) starts at index -1, the last character, and
// stops before index 2, giving 'b'; with 'abcdef' the start, index 5, lies past the stop, so the
// result is empty. FIND from 0 likewise begins at the last character of 'banana' and returns 6. A
// negative count in LEFT drops characters from the end.
TEST_F(FormulaFunctions, Text) {
    // The fourth argument of SUBSTITUTE picks one match, and overlapping matches count: in 'aaa'
    // the second 'aa' starts at character 2, giving 'aX'. TEXT knows a limited set of patterns and
    // returns the plain number for others, so '0.0%' leaves 0.5 unchanged. Percent rounding also
    // sends ties to even: 12.5 becomes 12%. VALUE ignores outer spaces, thousands commas and
    // underscores, and returns a float even for 3.
    expect_cases({
        {"CONCAT('a', BLANK(), 1, TRUE, 2.0)", "text:a1True2.0"},
        {"CONCAT()", "text:"},
        {"CONCAT({tags})", "text:['opt1', 'opt2']", {{"tags", {"opt1", "opt2"}}}},
        {"UPPER('ß')", "text:SS"},
        {"UPPER('abc')", "text:ABC"},
        {"UPPER(BLANK())", "text:"},
        {"LOWER('ÀB')", "text:àb"},
        {"LOWER('ΟΔΟΣ')", "text:οδος"},
        {"LEN(BLANK())", "int:0"},
        {"LEN(12.5)", "int:4"},
        {"LEN(TRUE)", "int:4"},
        {"LEN('中文')", "int:2"},
        {"TRIM('  a b  ')", "text:a b"},
        {"TRIM('\u3000x\u00a0')", "text:x"},
        {"TRIM(BLANK())", "text:"},
        {"LEFT('abcdef', 2)", "text:ab"},
        {"LEFT('abcdef', -2)", "text:abcd"},
        {"LEFT('中文字', 2)", "text:中文"},
        {"LEFT('abc')", "#ERROR: 函数 LEFT 执行错误: 缺少参数: n"},
        {"LEFT('abc', 'x')", "#ERROR: 函数 LEFT 执行错误: 无法将 文本 'x' 读取为整数"},
        {"LEFT('abc', ' 1_0 ')", "text:abc"},
        {"RIGHT('abcdef', 2)", "text:ef"},
        {"RIGHT('abc', 0)", "text:"},
        {"RIGHT('abc', 5)", "text:abc"},
        {"MID('abcdef', 2, 3)", "text:bcd"},
        {"MID('abcdef', 0, 3)", "text:"},
        {"MID('ab', 0, 3)", "text:b"},
        {"MID('中文字符', 2, 2)", "text:文字"},
        {"REPLACE('abcdef', 2, 3, 'X')", "text:aXef"},
        {"REPLACE('abc', 0, 1, 'X')", "text:abXabc"},
        {"REPLACE('abc', 2, 1, BLANK())", "text:ac"},
        {"SUBSTITUTE('a.b.c', '.', '-')", "text:a-b-c"},
        {"SUBSTITUTE('a.b.c', '.', '-', 2)", "text:a.b-c"},
        {"SUBSTITUTE('a.b', '.', '-', 5)", "text:a.b"},
        {"SUBSTITUTE('aaa', 'aa', 'X', 2)", "text:aX"},
        {"SUBSTITUTE('abc', '', '-')", "text:-a-b-c-"},
        {"SUBSTITUTE('abc', '', '-', 2)", "text:a-bc"},
        {"SUBSTITUTE('abc', '', '-', 4)", "text:abc"},
        {"FIND('a', 'banana')", "int:2"},
        {"FIND('a', 'banana', 3)", "int:4"},
        {"FIND('a', 'banana', 0)", "int:6"},
        {"FIND('x', 'banana')", "blank"},
        {"FIND('B', 'abc')", "blank"},
        {"FIND('', 'abc')", "int:1"},
        {"FIND('', 'abc', 4)", "int:4"},
        {"FIND('a', 'abc', 5)", "blank"},
        {"FIND('文', '中文')", "int:2"},
        {"REPT('ab', 3)", "text:ababab"},
        {"REPT('ab', 0)", "text:"},
        {"REPT('x', '3')", "text:xxx"},
        {"TEXT(0.5, '0%')", "text:50%"},
        {"TEXT(0.125, '0%')", "text:12%"},
        {"TEXT(0.12345, '0.00%')", "text:12.35%"},
        {"TEXT(0.5, '0.0%')", "text:0.5"},
        {"TEXT(1234.5, '#,##0.00')", "text:1,234.50"},
        {"TEXT(-1234567, '#,##0.0')", "text:-1,234,567.0"},
        {"TEXT(3.14159, '0.00')", "text:3.14"},
        {"TEXT(3.7, '0.')", "text:4"},
        {"TEXT(1234567.8, '#,##0')", "text:1,234,568"},
        {"TEXT(TRUE, '0.0')", "text:1.0"},
        {"TEXT(2.50)", "text:2.5"},
        {"TEXT(2.5, '0')", "text:2.5"},
        {"TEXT(5, BLANK())", "text:5"},
        {"TEXT(BLANK())", "text:"},
        {"TEXT('x', '0.00')", "#ERROR: 函数 TEXT 执行错误: 无法按数字格式化文本"},
        {"VALUE(' 7 ')", "float:7.0"},
        {"VALUE('1,234.5')", "float:1234.5"},
        {"VALUE('1_000')", "float:1000.0"},
        {"VALUE('-1E3')", "float:-1000.0"},
        {"VALUE(3)", "float:3.0"},
        {"VALUE(BLANK())", "blank"},
        {"VALUE('abc')", "#ERROR: 函数 VALUE 执行错误: 无法将 'abc' 转换为数字"},
        {"VALUE('12 %')", "#ERROR: 函数 VALUE 执行错误: 无法将 '12 %' 转换为数字"},
    });
}

// Dates come as text in several spellings, or as milliseconds in a number or digit text; eight
// digits are read as year, month and day instead. An unreadable date gives a blank, but an
// unreadable count in DATEADD fails even when the date is bad too. Single-letter units depend on
// case, 'M' for months and 'm' for minutes, while whole words may be padded or capitalised. Adding
// months or years clamps to the end of the month: January 31 plus one month is February 29 in
// 2024.
TEST_F(FormulaFunctions, Dates) {
    // DATEDIFF subtracts the first date from the second and rounds days down, so two hours
    // backwards is -1 day. Months compare calendar months, not elapsed days: January 31 to
    // February 1 counts as 1. FROMUNIXTIME gives UTC clock time, but UNIXTIMESTAMP reads a time
    // without an offset as local, so 86400 comes back as 86400 - 28800 = 57600. In the last case
    // the added second keeps the difference from falling just below zero, which rounding down
    // would turn into -1.
    expect_cases({
        {"YEAR('2024-03-15')", "int:2024"},
        {"YEAR('20240315')", "int:2024"},
        {"YEAR(' 2024/3/15 ')", "int:2024"},
        {"YEAR(1710460800000)", "int:2024"},
        {"HOUR(1710460800000)", "int:8"},  // local time, UTC+8
        {"HOUR('1710460800000')", "int:8"},
        {"YEAR('hello')", "blank"},
        {"YEAR(BLANK())", "blank"},
        {"MONTH('2024-03-15')", "int:3"},
        {"DAY('2024-03-15')", "int:15"},
        {"HOUR('2024-03-15 13:45:30')", "int:13"},
        {"MINUTE('2024-03-15 13:45:30')", "int:45"},
        {"SECOND('2024-03-15T10:00:59.9')", "int:59"},
        {"HOUR('2024-03-15')", "int:0"},
        {"HOUR('2024-03-15T10:00:00+05:00')", "int:10"},
        {"DAY('2024-W11-5')", "int:15"},
        {"WEEKDAY('2024-03-17')", "int:7"},
        {"WEEKDAY('2024-03-18')", "int:1"},
        {"DATEADD('2024-01-31', 1, 'M')", "datetime:2024-02-29 00:00:00"},
        {"DATEADD('2024-01-31', 1, 'm')", "datetime:2024-01-31 00:01:00"},
        {"DATEADD('2024-01-31', 1, 'min')", "datetime:2024-02-01 00:00:00"},
        {"DATEADD('2024-02-29', 1, 'y')", "datetime:2025-02-28 00:00:00"},
        {"DATEADD('2024-03-15', -1, 'Y')", "datetime:2023-03-15 00:00:00"},
        {"DATEADD('2024-03-15', 2, ' Weeks ')", "datetime:2024-03-29 00:00:00"},
        {"DATEADD('2024-03-15 10:00:00', 90, 'seconds')", "datetime:2024-03-15 10:01:30"},
        {"DATEADD('2024-03-15', 1)", "datetime:2024-03-16 00:00:00"},
        {"DATEADD(BLANK(), 3)", "blank"},
        {"DATEADD('x', 'y')", "#ERROR: 函数 DATEADD 执行错误: 无法将 文本 'y' 读取为整数"},
        {"DATEADD('9999-12-31', 1)", "#ERROR: 函数 DATEADD 执行错误: 日期超出范围"},
        {"DATEADD('2024-01-01', 9223372036854775807, 'y')",
         "#ERROR: 函数 DATEADD 执行错误: 日期超出范围"},
        {"DATEDIFF('2024-01-01', '2024-03-01')", "int:60"},
        {"DATEDIFF('2024-01-01', '2024-03-01', 'M')", "int:2"},
        {"DATEDIF('2024-01-01', '2024-03-01')", "int:60"},
        {"DATEDIFF('2024-01-01 12:00:00', '2024-01-01 10:00:00')", "int:-1"},
        {"DATEDIFF('2024-01-01 12:00:00', '2024-01-01 10:00:00', 'h')", "int:-2"},
        {"DATEDIFF('2024-01-31', '2024-02-01', 'months')", "int:1"},
        {"DATEDIFF('2024-01-01', '2025-12-31', 'years')", "int:1"},
        {"DATEDIFF('2024-01-01', '2024-01-20', 'w')", "int:2"},
        {"DATEDIFF('2024-01-01 00:00:00', '2024-01-01 00:01:30', 's')", "int:90"},
        {"DATEDIFF('2024-01-01 00:00:00', '2024-01-01 00:01:30', 'm')", "int:1"},
        {"DATEDIFF('2024-01-01', 'x')", "blank"},
        {"DATEDIFF(TODAY(), DATEADD(NOW(), 8, 'h'))", "int:0"},
        {"DATETIME_FORMAT('2024-03-15', '%d/%m/%Y')", "text:15/03/2024"},
        {"DATETIME_FORMAT('2024-03-15 08:05:09')", "text:2024-03-15 08:05:09"},
        {"DATETIME_FORMAT('2024-03-15', '%A %B %j %a%z%Z|')", "text:Friday March 075 Fri|"},
        {"DATETIME_FORMAT('2024-03-15', '%Y年%m月')", "text:2024年03月"},
        {"DATETIME_FORMAT('2024-03-15', '')", "text:"},
        {"DATETIME_FORMAT('soon')", "text:soon"},
        {"DATETIME_FORMAT(BLANK())", "text:"},
        {"FROMUNIXTIME(0)", "datetime:1970-01-01 00:00:00"},
        {"FROMUNIXTIME(1710460800.9)", "datetime:2024-03-15 00:00:00"},
        {"FROMUNIXTIME(BLANK())", "blank"},
        {"FROMUNIXTIME(99999999999999)", "#ERROR: 函数 FROMUNIXTIME 执行错误: 时间戳超出范围"},
        {"UNIXTIMESTAMP('1970-01-01T00:00:10Z')", "int:10"},
        {"UNIXTIMESTAMP('1970-01-01 08:00:00')", "int:0"},
        {"UNIXTIMESTAMP(FROMUNIXTIME(86400))", "int:57600"},
        {"UNIXTIMESTAMP(12.9)", "int:12"},
        {"UNIXTIMESTAMP(TRUE)", "int:1"},
        {"UNIXTIMESTAMP(TODAY())", "blank"},
        {"UNIXTIMESTAMP('junk')", "blank"},
        {"UNIXTIMESTAMP(' 1970-01-01')", "blank"},
        {"ISDATE(NOW())", "bool:True"},
        // NOW is UTC; a number reads as local time, eight hours ahead here.
        {"DATEDIFF(DATEADD(NOW(), 8, 'h'), (UNIXTIMESTAMP(NOW()) + 1) * 1000, 'h')", "int:0"},
    });
}

// Clock changes make some local times missing and others double, so a conversion to a timestamp
// has to settle on one offset. The expected seconds fix that choice.
TEST_F(FormulaFunctions, TimestampsOfLocalTimesInGapsAndFolds) {
    // Replaces the pinned zone for this test, since the cases need clock changes in 2024 and 2050.
    // The assertion stops the test if the zone cannot be loaded, because the figures below hold
    // only for New York.
    ASSERT_TRUE(set_local_time_zone("America/New_York"));
    // 02:30 on March 10 does not exist; with the earlier offset, UTC-5, it becomes 07:30 UTC.
    // 01:30 on November 3 occurs twice, and the first, at UTC-4, is 05:30 UTC. The 2050 case shows
    // that summer time still applies far ahead: local midnight is 04:00 UTC.
    expect_cases({
        {"UNIXTIMESTAMP('2024-03-10 02:30:00')", "int:1710055800"},  // gap: offset before it
        {"UNIXTIMESTAMP('2024-11-03 01:30:00')", "int:1730611800"},  // fold: first occurrence
        {"UNIXTIMESTAMP('2024-07-01 00:00:00')", "int:1719806400"},
        {"UNIXTIMESTAMP('2050-07-01 00:00:00')", "int:2540260800"},
    });
}

// IFS takes a lone last argument as its default, so IFS(FALSE, 1, 9) is 9. SWITCH does not: a lone
// trailing value is ignored and the result is blank unless a default marker comes before it. Both
// the bare word DEFAULT and the text 'DEFAULT' serve as that marker. Matching follows formula
// equality, so 1 matches TRUE but '1' does not match 1.
TEST_F(FormulaFunctions, Logic) {
    // A blank counts as false in IF, IFS, AND and OR, but NOT hands it on as a blank. ISBLANK
    // accepts empty text and an empty list, but not zero or an empty object, so '' is both blank
    // and text. ISDATE is stricter than the date functions: YEAR(' 2024/3/15 ') works, yet ISDATE
    // refuses a leading space, a trailing Z and plain numbers.
    expect_cases({
        {"IF(BLANK(), 1, 2)", "int:2"},
        {"IF(0, 1)", "blank"},
        {"IF(1, 'y', 'n')", "text:y"},
        {"IF('', 1, 2)", "int:2"},
        {"IF()", "#ERROR: 函数 IF 执行错误: 缺少参数: condition"},
        {"IFS(FALSE, 1, 9)", "int:9"},
        {"IFS(FALSE, 1)", "blank"},
        {"IFS(0, 1, 'x', 2)", "int:2"},
        {"IFS(BLANK(), 1, TRUE, 3)", "int:3"},
        {"IFS(5)", "int:5"},
        {"IFS()", "blank"},
        {"SWITCH(2, 1, 'a', 2, 'b')", "text:b"},
        {"SWITCH(3, 1, 'a', DEFAULT, 'z')", "text:z"},
        {"SWITCH(3, 'default', 'z', 3, 'c')", "text:c"},
        {"SWITCH(3, 1, 'a', 'z')", "blank"},
        {"SWITCH(1, 2, 'a', 'b')", "blank"},
        {"SWITCH(1, TRUE, 'yes')", "text:yes"},
        {"SWITCH('1', 1, 'num', 'DEFAULT', 'd')", "text:d"},
        {"SWITCH(1, 1)", "#ERROR: 函数 SWITCH 执行错误: SWITCH 至少需要 3 个参数"},
        {"AND()", "bool:True"},
        {"AND(1, BLANK())", "bool:False"},
        {"AND(1, 'x')", "bool:True"},
        {"OR()", "bool:False"},
        {"OR(0, BLANK(), 'a')", "bool:True"},
        {"NOT(BLANK())", "blank"},
        {"NOT(0)", "bool:True"},
        {"XOR(TRUE, TRUE, TRUE)", "bool:True"},
        {"XOR(TRUE, TRUE)", "bool:False"},
        {"XOR(TRUE, BLANK())", "bool:True"},
        {"XOR(TRUE)", "bool:False"},
        {"XOR(BLANK())", "blank"},
        {"XOR()", "#ERROR: 函数 XOR 执行错误: XOR 至少需要 1 个参数"},
        {"ISBLANK('')", "bool:True"},
        {"ISBLANK(' ')", "bool:False"},
        {"ISBLANK(BLANK())", "bool:True"},
        {"ISBLANK(0)", "bool:False"},
        {"ISBLANK({l})", "bool:True", {{"l", json::array()}}},
        {"ISBLANK({o})", "bool:False", {{"o", json::object()}}},
        {"ISNUMBER(TRUE)", "bool:False"},
        {"ISNUMBER(1.5)", "bool:True"},
        {"ISNUMBER('1')", "bool:False"},
        {"ISTEXT('')", "bool:True"},
        {"ISTEXT(1)", "bool:False"},
        {"ISDATE('2024-3-5')", "bool:True"},
        {"ISDATE('2024/3/5')", "bool:True"},
        {"ISDATE('2024-03- 5')", "bool:True"},
        {"ISDATE('2024-03-05t10:00:00')", "bool:True"},
        {"ISDATE('2024-03-05  10:00:00')", "bool:True"},
        {"ISDATE('2024-03-05T10:00:00Z')", "bool:False"},
        {"ISDATE('2024-03-05 10:00:61')", "bool:False"},
        {"ISDATE('2024-02-30')", "bool:False"},
        {"ISDATE(' 2024-03-05')", "bool:False"},
        {"ISDATE(20240305)", "bool:False"},
        {"ISDATE(TODAY())", "bool:True"},
        {"BLANK()", "blank"},
        {"NA()", "error:#N/A"},
        {"ERROR()", "error:ERROR"},
        {"ERROR('bad')", "error:bad"},
    });
}

// What counts differs by function. COUNT takes numbers only, leaving out booleans, number-like
// text and lists, while COUNTA also takes lists, even an empty one. COUNTIF and its relatives look
// inside a list. A criterion without an operator is matched against the text form, so 5 matches
// '5' but 5.0 does not. With > or < only numbers qualify, and the bound is read only once a number
// is tested: '>x' fails for 5 but gives 0 for 'a'.
TEST_F(FormulaFunctions, Statistics) {
    // SUMIF pairs the two lists by position: 2 and 3 match, their partners are 20 and "x", and the
    // text is dropped, giving 20.0. No match at all is blank, whereas a match without a number is
    // 0.0. STDEV and VAR divide by the count less one: the values 1 to 4 have squared deviations
    // of 5, and 5 / 3 is 1.666. RANK is one plus the number of smaller values, so 3 among 1, 5, 3,
    // 2 ranks third. MODE and UNIQUE keep the first form of equal values.
    expect_cases({
        {"COUNT(1, '2', TRUE, BLANK())", "int:1"},
        {"COUNT({l})", "int:0", {{"l", {1, 2}}}},
        {"COUNTA(BLANK(), '', 0)", "int:1"},
        {"COUNTA({l})", "int:1", {{"l", json::array()}}},
        {"COUNTBLANK(BLANK(), '', 0)", "int:2"},
        {"COUNTIF(5, '>3')", "int:1"},
        {"COUNTIF('5', '>3')", "int:0"},
        {"COUNTIF(5, '>x')", "#ERROR: 函数 COUNTIF 执行错误: 无法将条件 'x' 读取为数字"},
        {"COUNTIF('a', '>x')", "int:0"},
        {"COUNTIF(5, 'x')", "int:0"},
        {"COUNTIF(TRUE, 'True')", "int:1"},
        {"COUNTIF(TRUE, '>0')", "int:0"},
        {"COUNTIF(5, '5')", "int:1"},
        {"COUNTIF(5.0, '5')", "int:0"},
        {"COUNTIF(5, BLANK())", "int:0"},
        {"COUNTIF(BLANK(), 'None')", "int:1"},
        {"COUNTIF({l}, '>=2')", "int:2", {{"l", {1, 2, 3, "4"}}}},
        {"COUNTIF({l}, '<2.5')", "int:2", {{"l", {1, 2, 3}}}},
        {"COUNTIF({l}, '<>a')", "int:2", {{"l", {"a", "b", nullptr}}}},
        {"COUNTIF({l}, '=None')", "int:1", {{"l", {nullptr, "a"}}}},
        {"COUNTIF(5)", "#ERROR: 函数 COUNTIF 执行错误: COUNTIF 需要至少两个参数"},
        {"SUMIF(5, '>3')", "float:5.0"},
        {"SUMIF(1, '>3')", "blank"},
        {"SUMIF('a', 'a')", "float:0.0"},
        {"SUMIF({l}, '>1', {m})", "float:20.0", {{"l", {1, 2, 3}}, {"m", {10, 20, "x"}}}},
        {"SUMIF(1)", "#ERROR: 函数 SUMIF 执行错误: SUMIF 需要至少两个参数"},
        {"AVERAGEIF({l}, '>1')", "float:2.5", {{"l", {1, 2, 3}}}},
        {"AVERAGEIF('a', 'a')", "blank"},
        {"AVERAGEIF(1)", "#ERROR: 函数 AVERAGEIF 执行错误: AVERAGEIF 需要至少两个参数"},
        {"STDEV(1)", "blank"},
        {"STDEV(2, 4, 4, 4, 5, 5, 7, 9)", "float:2.138089935299395"},
        {"VAR(1, 2, 3, 4)", "float:1.6666666666666667"},
        {"VAR(1, 'x', TRUE, BLANK())", "float:0.0"},
        {"MEDIAN(3, 1, 2, 10)", "float:2.5"},
        {"MEDIAN(3, 1, 2)", "float:2.0"},
        {"MEDIAN()", "blank"},
        {"MODE(1, 1, 2)", "int:1"},
        {"MODE(1, 2)", "blank"},
        {"MODE(5)", "int:5"},
        {"MODE(1.0, 1, TRUE, 2)", "float:1.0"},
        {"MODE('a', 'a', 1)", "int:1"},
        {"MODE()", "blank"},
        {"RANK(3, 1, 5, 3, 2)", "int:3"},
        {"RANK(0, 1, 2)", "int:1"},
        {"RANK(BLANK(), 1)", "blank"},
        {"RANK(3)", "blank"},
        {"RANK('a', 1)", "#ERROR: 函数 RANK 执行错误: 无法比较: 整数 < 文本"},
        {"UNIQUE(1, 1.0, TRUE, '1')", "list:[1, '1']"},
        {"UNIQUE('a', 'a', 'b')", "list:['a', 'b']"},
        {"UNIQUE(BLANK(), BLANK())", "list:[None]"},
        {"UNIQUE()", "list:[]"},
        {"UNIQUE({l}, {m})", "list:[['a', 'b']]", {{"l", {"a", "b"}}, {"m", {"a", "b"}}}},
        {"UNIQUE({l}, '[\"a\", \"b\"]')", "list:[['a', 'b']]", {{"l", {"a", "b"}}}},
        {"UNIQUE({o}, {p})",
         "list:[{'x': 1, 'y': 2}]",
         {{"o", {{"x", 1}, {"y", 2}}}, {"p", {{"y", 2}, {"x", 1}}}}},
    });
}

// The catalogue's size, order and wording are fixed here, so adding, moving or renaming a function
// means updating these figures. No zone is pinned because no expected value depends on local time.
TEST(FormulaCatalogue, ListsTheFunctionsInGroupOrder) {
    const std::vector<FunctionInfo>& catalogue = function_catalogue();
    // Asserts rather than expects, because front() and back() below must not run on an empty
    // vector.
    ASSERT_EQ(catalogue.size(), 75u);
    EXPECT_EQ(catalogue.front().name, "SUM");
    EXPECT_EQ(catalogue.front().syntax, "SUM(value1, value2, ...)");
    EXPECT_EQ(catalogue.front().desc, "求和");
    EXPECT_EQ(catalogue.back().name, "UNIQUE");

    std::vector<std::string> group_order;
    std::map<std::string, int> group_sizes;
    // A set drops repeated names, so its size equals the catalogue's only if no name occurs twice.
    std::set<std::string> names;
    for (const FunctionInfo& f : catalogue) {
        // Adds a name whenever the group changes from one entry to the next. A group split into
        // two runs would be listed twice and fail the comparison below. The empty test must come
        // first, as back() needs an element.
        if (group_order.empty() || group_order.back() != f.group) group_order.emplace_back(f.group);
        ++group_sizes[std::string(f.group)];
        names.emplace(f.name);
        // Every catalogued name is a registered function.
        const std::string result = run(std::string(f.name) + "()");
        // Calling without arguments may succeed or fail over a missing argument; both are
        // accepted. Only the unknown-function text shows that a catalogue entry has no function
        // behind it.
        EXPECT_EQ(result.find("未知函数"), std::string::npos) << f.name;
    }
    EXPECT_EQ(names.size(), 75u);
    // Checks the order of the groups and, since each may appear once, that every group is
    // contiguous.
    EXPECT_EQ(group_order, (std::vector<std::string>{"数学", "文本", "日期", "逻辑", "统计"}));
    // The five group sizes, 18 + 14 + 15 + 16 + 12, add up to the 75 entries asserted above, so a
    // change to one needs a change to the other.
    EXPECT_EQ(group_sizes["数学"], 18);
    EXPECT_EQ(group_sizes["文本"], 14);
    EXPECT_EQ(group_sizes["日期"], 15);
    EXPECT_EQ(group_sizes["逻辑"], 16);
    EXPECT_EQ(group_sizes["统计"], 12);

    // Returns a copy of the entry. A name that is not found gives a default FunctionInfo, so the
    // expectation fails with a readable difference and no null pointer has to be handled.
    const auto find = [&](std::string_view name) {
        for (const FunctionInfo& f : catalogue)
            if (f.name == name) return f;
        return FunctionInfo{};
    };
    // The alias has an entry of its own, whose description points to DATEDIFF.
    EXPECT_EQ(find("DATEDIF").desc, "日期差（DATEDIFF 别名）");
    // The syntax text shows the DEFAULT marker ahead of the fallback value, matching the SWITCH
    // cases above.
    EXPECT_EQ(find("SWITCH").syntax, "SWITCH(expr, val1, res1, ..., DEFAULT, default)");
    EXPECT_EQ(find("RAND").desc, "随机数[0,1)");
    EXPECT_EQ(find("SUMIF").syntax, "SUMIF(range, criteria, [sum_range])");
}

}  // namespace
}  // namespace quorvel::formulas
