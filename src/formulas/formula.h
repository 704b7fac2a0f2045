// The formula language: tokenizer, parser, evaluator and function catalogue.
//
// A formula is parsed once into an immutable tree (`Formula`, cheap to copy and
// safe to share between threads) and evaluated many times against a record's
// values keyed by field name. Texts users see (parse errors, failures) are the
// engine's own Chinese texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formulas/value.h"

namespace quorvel::formulas {

// ---------------------------------------------------------------------------
// Tokens

// In the order the tokenizer tries them; the first that matches wins.
enum class TokenKind : std::uint8_t {
    Whitespace,
    Number,
    String,
    FieldRef,
    Function,
    Identifier,
    LParen,
    RParen,
    Comma,
    Operator,
};
// "NUMBER", "STRING", "FIELD_REF", ... as used in parse error texts.
std::string_view token_kind_name(TokenKind kind) noexcept;

struct Token {
    TokenKind kind;
    std::string text;  // the exact characters matched
};

struct TokenizeResult {
    std::vector<Token> tokens;  // white space dropped
    std::string error;          // empty on success
    bool ok() const noexcept { return error.empty(); }
};
TokenizeResult tokenize(std::string_view formula);

// ---------------------------------------------------------------------------
// Tree

enum class NodeType : std::uint8_t {
    Number,
    String,
    FieldRef,
    Boolean,
    Null,
    DefaultKeyword,
    FunctionCall,
    BinaryOp,
    Comparison,
    UnaryMinus,
    UnaryNot,
};
// "number", "string", "field_ref", "boolean", "null", "default_keyword",
// "function_call", "binary_op", "comparison", "unary_minus", "unary_not".
std::string_view node_type_name(NodeType type) noexcept;

enum class Operator : std::uint8_t { None, Add, Sub, Mul, Div, Pow, Or, Eq, Ne, Gt, Lt, Ge, Le };
// "+", "-", "*", "/", "^", "OR", "=", "<>", ">", "<", ">=", "<=".
std::string_view operator_text(Operator op) noexcept;

struct Builtin;

struct Node {
    NodeType type = NodeType::Null;
    Operator op = Operator::None;
    bool overflow = false;             // a whole-number literal beyond 64 bits
    std::uint16_t height = 1;          // levels of the subtree
    Value value;                       // number, string, boolean, default keyword
    std::string name;                  // field name, or upper-case function name
    std::vector<Node> children;        // arguments; left and right; operand
    const Builtin* builtin = nullptr;  // resolved function, null when unknown
};

// A compact rendering of a tree, e.g. «binary_op(OR, field_ref(a), number(1))».
std::string describe(const Node& node);

class Formula {
  public:
    const Node& root() const noexcept { return *root_; }

  private:
    friend struct FormulaAccess;
    Formula() = default;  // only parse() makes formulas
    std::shared_ptr<const Node> root_;
};

struct ParseResult {
    std::optional<Formula> formula;
    std::string error;  // the parse error text when formula is empty
    bool ok() const noexcept { return formula.has_value(); }
};
ParseResult parse(std::string_view formula);

// ---------------------------------------------------------------------------
// Evaluation

// A record's values keyed by field name. A name that is absent fails the
// evaluation; a name present with a blank value evaluates to blank.
class FieldValues {
  public:
    virtual ~FieldValues() = default;
    virtual const Value* find(std::string_view name) const = 0;
};

class Context final : public FieldValues {
  public:
    Context() = default;
    // The members of a JSON object, each converted by from_json.
    static Context from_json(const nlohmann::json& object);
    static Context from_json(const nlohmann::ordered_json& object);

    void set(std::string name, Value value);
    const Value* find(std::string_view name) const override;
    std::size_t size() const noexcept { return values_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, Value, Hash, std::equal_to<>> values_;
};

enum class FailureKind : std::uint8_t {
    Formula,  // the engine's own failure: message is shown as it is
    Type,     // kinds an operator does not accept, limits: message is the detail
};

struct Failure {
    FailureKind kind;
    std::string message;
    // The text users see: the message, or "公式计算失败: " and the detail.
    std::string text() const;
};

struct Result {
    Value value;
    std::optional<Failure> failure;
    bool ok() const noexcept { return !failure.has_value(); }
};

Result evaluate(const Formula& formula, const FieldValues& values);

// ---------------------------------------------------------------------------
// Functions

struct FunctionInfo {
    std::string_view name;
    std::string_view desc;
    std::string_view syntax;
    std::string_view group;  // "数学", "文本", "日期", "逻辑" or "统计"
};
// The 75 built-in functions in catalogue order.
const std::vector<FunctionInfo>& function_catalogue();

// ---------------------------------------------------------------------------
// Time zone

// The server's local time zone used by TODAY, numbers read as dates and
// UNIXTIMESTAMP. By default the zone named by TZ, else the system's zone.
// Returns false for an unknown zone name.
bool set_local_time_zone(std::string_view iana_name);
std::string local_time_zone_name();

}  // namespace quorvel::formulas
