// Tokenizer and parser: token kinds and their order, precedence levels, the
// error texts and the size limits.
#include <string>
#include <vector>

#include "formula_test_support.h"

namespace quorvel::formulas {
namespace {

// The tree of a formula, or "ERROR: " and the parse error text.
std::string tree(std::string_view formula) {
    ParseResult r = parse(formula);
    // A failed parse returns here, so r.formula is dereferenced below only when ok() holds.
    if (!r.ok()) return "ERROR: " + r.error;
    return describe(r.formula->root());
}

// Renders each token as KIND[text], joined by single spaces, so "3-2" gives "NUMBER[3]
// NUMBER[-2]". The text keeps its quotes and braces, which lets a row check exactly which
// characters a token took.
std::string tokens(std::string_view formula) {
    TokenizeResult r = tokenize(formula);
    if (!r.ok()) return "ERROR: " + r.error;
    std::string out;
    for (const Token& t : r.tokens) {
        if (!out.empty()) out += " ";
        out += std::string(token_kind_name(t.kind)) + "[" + t.text + "]";
    }
    return out;
}

// A minus directly before a digit can belong to the number, so "3-2" holds no operator while "3 -
// 2" does. Adjacent operator characters fuse, as in "*-". A name is a FUNCTION only when a
// parenthesis follows, even after a space. Error positions count characters, not bytes: in "'中文'
// x" the x is at 5, though its byte offset is 9.
TEST(FormulaTokenizer, TakesTheFirstKindThatMatches) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3-2", "NUMBER[3] NUMBER[-2]"},
        {"3 - 2", "NUMBER[3] OPERATOR[-] NUMBER[2]"},
        {"{a} >= -1.5 & 'x'", "FIELD_REF[{a}] OPERATOR[>=] NUMBER[-1.5] OPERATOR[&] STRING['x']"},
        {"2*-3", "NUMBER[2] OPERATOR[*-] NUMBER[3]"},
        {"--3", "OPERATOR[--] NUMBER[3]"},
        {"SUM (1) ABS", "FUNCTION[SUM] LPAREN[(] NUMBER[1] RPAREN[)] IDENTIFIER[ABS]"},
        {"\"it's\" 'say \"hi\"'", "STRING[\"it's\"] STRING['say \"hi\"']"},
        {"{a{b} 12.", "FIELD_REF[{a{b}] NUMBER[12.]"},
        {"A_1 <> B", "IDENTIFIER[A_1] OPERATOR[<>] IDENTIFIER[B]"},
        // White space in the Unicode sense is dropped, digits of any script count.
        {"1\u3000+\u00a0٣", "NUMBER[1] OPERATOR[+] NUMBER[٣]"},
        {"1.5e3", "ERROR: 无法解析的字符: 'e' (位置 3)"},
        {".5", "ERROR: 无法解析的字符: '.' (位置 0)"},
        {"'中文' x", "ERROR: 无法解析的字符: 'x' (位置 5)"},
        {"'open", "ERROR: 无法解析的字符: ''' (位置 0)"},
    };
    for (const auto& [formula, expected] : cases) EXPECT_EQ(tokens(formula), expected) << formula;
}

// Operators of one level group to the left, so "1 - 2 - 3" subtracts 2 first. Unary minus binds
// tighter than ^, making "-{a}^2" the square of the negated field. NOT before a parenthesis
// becomes a function call, otherwise a unary_not node. An unknown name such as FOO still parses as
// a call.
TEST(FormulaParser, BuildsTreesByPrecedence) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3 - 2", "binary_op(-, number(3), number(2))"},
        {"{a} - 1", "binary_op(-, field_ref(a), number(1))"},
        {"-2", "number(-2)"},
        {"2 * -3", "binary_op(*, number(2), number(-3))"},
        {"{a} = -1", "comparison(=, field_ref(a), number(-1))"},
        {"2^(-1)", "binary_op(^, number(2), number(-1))"},
        {"2 ^ -1", "binary_op(^, number(2), number(-1))"},
        {"(2^3)^2", "binary_op(^, binary_op(^, number(2), number(3)), number(2))"},
        {"1 + 2 * 3 ^ 2",
         "binary_op(+, number(1), binary_op(*, number(2), binary_op(^, number(3), number(2))))"},
        {"1 - 2 - 3", "binary_op(-, binary_op(-, number(1), number(2)), number(3))"},
        {"1 < 2 < 3", "comparison(<, comparison(<, number(1), number(2)), number(3))"},
        {"1 = 2 OR 3 > 4",
         "binary_op(OR, comparison(=, number(1), number(2)), comparison(>, number(3), number(4)))"},
        {"-{a}^2", "binary_op(^, unary_minus(field_ref(a)), number(2))"},
        {"PI", "function_call(PI)"},
        {"PI()", "function_call(PI)"},
        {"TODAY + 1", "binary_op(+, function_call(TODAY), number(1))"},
        {"TRUE()", "function_call(TRUE)"},
        {"NOT {a}", "unary_not(field_ref(a))"},
        {"!{a}", "unary_not(field_ref(a))"},
        {"NOT({a})", "function_call(NOT, field_ref(a))"},
        {"{a} OR {b}", "binary_op(OR, field_ref(a), field_ref(b))"},
        {"{a} | {b}", "binary_op(OR, field_ref(a), field_ref(b))"},
        {"{ Price }", "field_ref( Price )"},
        {"\"it's\"", "string(it's)"},
        {"SUM (1, 2)", "function_call(SUM, number(1), number(2))"},
        {"12.", "number(12.0)"},
        {"007", "number(7)"},
        {"١٢", "number(12)"},
        {"TRUE", "boolean(True)"},
        {"NULL", "null"},
        {"DEFAULT", "default_keyword"},
        {"FOO(1)", "function_call(FOO, number(1))"},
    };
    for (const auto& [formula, expected] : cases) EXPECT_EQ(tree(formula), expected) << formula;
}

// The trailing-content rows tokenize, but the parser stops before the end: "3-2" is two numbers
// with nothing between them, and "2*-3" carries the fused operator "*-". A second ^ is left over
// too, so "2^3^2" needs the parentheses that "(2^3)^2" has.
TEST(FormulaParser, FailsWithTheEngineTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "公式不能为空"},
        {" \t ", "公式不能为空"},
        {"3-2", "公式末尾有多余内容"},
        {"{a}-1", "公式末尾有多余内容"},
        {"2*-3", "公式末尾有多余内容"},
        {"{a}=-1", "公式末尾有多余内容"},
        {"2^-1", "公式末尾有多余内容"},
        {"2^3^2", "公式末尾有多余内容"},
        {"{a} AND {b}", "公式末尾有多余内容"},
        {"1 & 2", "公式末尾有多余内容"},
        {"'it''s'", "公式末尾有多余内容"},
        {"sum(1,2)", "无法解析的字符: 's' (位置 0)"},
        {"true", "无法解析的字符: 't' (位置 0)"},
        {"{}", "无法解析的字符: '{' (位置 0)"},
        {"SUM(1", "期望 RPAREN，但得到 EOF"},
        {"(1, 2)", "期望 RPAREN，但得到 COMMA"},
        {"1 +", "表达式不完整"},
        {"SUM(1,", "表达式不完整"},
        {")", "意外的 token: ('RPAREN', ')')"},
        {"SUM(1,)", "意外的 token: ('RPAREN', ')')"},
        {"SUM(,1)", "意外的 token: ('COMMA', ',')"},
        {"ABC", "意外的 token: ('IDENTIFIER', 'ABC')"},
        {"--3", "意外的 token: ('OPERATOR', '--')"},
        {"1 + OR", "意外的 token: ('IDENTIFIER', 'OR')"},
    };
    // The table holds bare error texts; the prefix added here is the one tree() puts on failures
    // only.
    for (const auto& [formula, expected] : cases)
        EXPECT_EQ(tree(formula), "ERROR: " + expected) << formula;
}

TEST(FormulaParser, LimitsLengthAndNesting) {
    // Spaces count towards the length: 10000 of them plus "1" is one character over, while the
    // next line lands exactly on the limit.
    EXPECT_EQ(tree(std::string(10'000, ' ') + "1"), "ERROR: 公式过长，最多 10000 个字符");
    EXPECT_EQ(tree(std::string(9'999, ' ') + "1"), "number(1)");

    // The parentheses balance and the text is only 601 characters long, so depth alone can make it
    // fail.
    const std::string deep = std::string(300, '(') + "1" + std::string(300, ')');
    EXPECT_EQ(tree(deep), "ERROR: 公式嵌套层数过多，最多 200 层");
    std::string calls;
    for (int i = 0; i < 300; ++i) calls += "ABS(";
    calls += "1" + std::string(300, ')');
    EXPECT_EQ(tree(calls), "ERROR: 公式嵌套层数过多，最多 200 层");
    // A flat sum has no nested text, but left grouping makes its tree one level deeper per
    // operator, so 300 additions pass the limit of 200 and 150 stay below it.
    std::string chain = "1";
    for (int i = 0; i < 300; ++i) chain += " + 1";
    EXPECT_EQ(tree(chain), "ERROR: 公式嵌套层数过多，最多 200 层");
    std::string fine = "1";
    for (int i = 0; i < 150; ++i) fine += " + 1";
    EXPECT_TRUE(parse(fine).ok());
}

TEST(FormulaParser, ReadsInvalidUtf8AsReplacementCharacters) {
    EXPECT_EQ(tree("'a\xff'"), "string(a\xEF\xBF\xBD)");
    // 0xC3 opens a two-byte sequence that never completes; it becomes one replacement character,
    // reported at position 2 after "1" and the space.
    EXPECT_EQ(tree("1 \xC3"), "ERROR: 无法解析的字符: '\xEF\xBF\xBD' (位置 2)");
}

}  // namespace
}  // namespace quorvel::formulas
