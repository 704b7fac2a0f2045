// Tokenizer and recursive-descent parser of the formula language.
#include <charconv>

#include "formulas/builtins.h"
#include "formulas/errors.h"
#include "formulas/formula.h"
#include "formulas/limits.h"
#include "formulas/text.h"

namespace quorvel::formulas {

std::string_view token_kind_name(TokenKind kind) noexcept {
    switch (kind) {
        case TokenKind::Whitespace:
            return "WHITESPACE";
        case TokenKind::Number:
            return "NUMBER";
        case TokenKind::String:
            return "STRING";
        case TokenKind::FieldRef:
            return "FIELD_REF";
        case TokenKind::Function:
            return "FUNCTION";
        case TokenKind::Identifier:
            return "IDENTIFIER";
        case TokenKind::LParen:
            return "LPAREN";
        case TokenKind::RParen:
            return "RPAREN";
        case TokenKind::Comma:
            return "COMMA";
        case TokenKind::Operator:
            return "OPERATOR";
    }
    return "?";
}

std::string_view node_type_name(NodeType type) noexcept {
    switch (type) {
        case NodeType::Number:
            return "number";
        case NodeType::String:
            return "string";
        case NodeType::FieldRef:
            return "field_ref";
        case NodeType::Boolean:
            return "boolean";
        case NodeType::Null:
            return "null";
        case NodeType::DefaultKeyword:
            return "default_keyword";
        case NodeType::FunctionCall:
            return "function_call";
        case NodeType::BinaryOp:
            return "binary_op";
        case NodeType::Comparison:
            return "comparison";
        case NodeType::UnaryMinus:
            return "unary_minus";
        case NodeType::UnaryNot:
            return "unary_not";
    }
    return "?";
}

// Gives one spelling per operator, not the one typed: a formula with | is described as OR, because
// parse_expression() stores both forms as Operator::Or.
std::string_view operator_text(Operator op) noexcept {
    switch (op) {
        case Operator::None:
            return "";
        case Operator::Add:
            return "+";
        case Operator::Sub:
            return "-";
        case Operator::Mul:
            return "*";
        case Operator::Div:
            return "/";
        case Operator::Pow:
            return "^";
        case Operator::Or:
            return "OR";
        case Operator::Eq:
            return "=";
        case Operator::Ne:
            return "<>";
        case Operator::Gt:
            return ">";
        case Operator::Lt:
            return "<";
        case Operator::Ge:
            return ">=";
        case Operator::Le:
            return "<=";
    }
    return "?";
}

namespace {

bool is_name_start(char32_t c) {
    return (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char32_t c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_operator_char(char32_t c) {
    switch (c) {
        case '+':
        case '-':
        case '*':
        case '/':
        case '^':
        case '<':
        case '>':
        case '=':
        case '!':
        case '&':
        case '|':
            return true;
        default:
            return false;
    }
}

// Accepts decimal digits of any script. next moves past the character read even when it is no
// digit, and stays untouched at the end of the text, so callers may use it only after a true
// result.
bool is_digit_at(std::string_view s, std::size_t i, std::size_t& next) {
    if (i >= s.size()) return false;
    next = i;
    return text::digit_value(text::decode(s, next)) >= 0;
}

// Tokenizes a valid UTF-8 text; fails with FormulaError.
std::vector<Token> tokenize_text(std::string_view s) {
    std::vector<Token> tokens;
    // Byte offset of the token being read. Slices and searches use i and error messages use pos,
    // so a path that moves one must move the other.
    std::size_t i = 0;
    std::size_t pos = 0;  // in characters
    auto emit = [&](TokenKind kind, std::size_t end) {
        tokens.push_back(Token{kind, std::string(s.substr(i, end - i))});
        pos += text::length(s.substr(i, end - i));
        i = end;
    };
    while (i < s.size()) {
        std::size_t next = i;
        const char32_t c = text::decode(s, next);

        // 1. white space, dropped
        if (text::is_space(c)) {
            std::size_t j = next;
            std::size_t count = 1;
            while (j < s.size()) {
                std::size_t k = j;
                if (!text::is_space(text::decode(s, k))) break;
                j = k;
                ++count;
            }
            pos += count;
            i = j;
            continue;
        }

        // 2. number: an optional minus, digits, an optional point, digits
        {
            // The minus joins the number only when a digit follows at once: -5 is one token, while
            // a minus before a blank or a brace falls through to the operator rule. This test must
            // stay ahead of that rule, which would otherwise take the sign.
            std::size_t j = i;
            if (c == '-') j = next;
            std::size_t k = 0;
            if (is_digit_at(s, j, k)) {
                j = k;
                while (is_digit_at(s, j, k)) j = k;
                // The digits after the point may be missing, so 5. is a number, whereas .5 matches
                // no rule because a digit has to come first.
                if (j < s.size() && s[j] == '.') {
                    ++j;
                    while (is_digit_at(s, j, k)) j = k;
                }
                emit(TokenKind::Number, j);
                continue;
            }
        }

        // 3. text between quote marks of one kind
        if (c == '"' || c == '\'') {
            // A byte search is enough, since no byte of a longer UTF-8 character equals an ASCII
            // quote mark. There is no escape: the next mark of the same kind ends the text.
            // Without one, no later rule matches and the error at the end of the loop is thrown.
            const std::size_t close = s.find(static_cast<char>(c), i + 1);
            if (close != std::string_view::npos) {
                emit(TokenKind::String, close + 1);
                continue;
            }
        }

        // 4. field reference: at least one character between braces
        if (c == '{') {
            // For {} the closing brace sits at i + 1, so the second condition fails and the text
            // ends in the error too.
            const std::size_t close = s.find('}', i + 1);
            if (close != std::string_view::npos && close > i + 1) {
                emit(TokenKind::FieldRef, close + 1);
                continue;
            }
        }

        // 5./6. upper-case name: a function when an opening parenthesis follows
        if (is_name_start(c)) {
            std::size_t j = next;
            while (j < s.size() && is_name_char(static_cast<unsigned char>(s[j]))) ++j;
            // Looks past white space for the parenthesis without consuming it: the token still
            // ends at j, and the main loop drops the blanks.
            std::size_t k = j;
            while (k < s.size()) {
                std::size_t m = k;
                if (!text::is_space(text::decode(s, m))) break;
                k = m;
            }
            const bool call = k < s.size() && s[k] == '(';
            emit(call ? TokenKind::Function : TokenKind::Identifier, j);
            continue;
        }

        // 7.-9. punctuation
        if (c == '(') {
            emit(TokenKind::LParen, next);
            continue;
        }
        if (c == ')') {
            emit(TokenKind::RParen, next);
            continue;
        }
        if (c == ',') {
            emit(TokenKind::Comma, next);
            continue;
        }

        // 10. a run of operator characters
        if (is_operator_char(c)) {
            // The run is taken whole, so <= and <> arrive as single tokens. The parser compares
            // the full text and refuses a run that no level knows, such as ==.
            std::size_t j = next;
            while (j < s.size() && is_operator_char(static_cast<unsigned char>(s[j]))) ++j;
            emit(TokenKind::Operator, j);
            continue;
        }

        // The position counts from zero in characters, dropped white space included: in 1 + # it
        // is 4.
        throw FormulaError("无法解析的字符: '" + std::string(s.substr(i, next - i)) + "' (位置 " +
                           std::to_string(pos) + ")");
    }
    return tokens;
}

// Rewrites digits of any script as ASCII, because from_chars and strtod read no others. Casting
// the remaining characters to char fits, as a Number token holds nothing else but a minus sign and
// a point.
std::string ascii_digits(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = text::decode(s, i);
        const int d = text::digit_value(c);
        out.push_back(d >= 0 ? static_cast<char>('0' + d) : static_cast<char>(c));
    }
    return out;
}

std::string token_repr(const Token& t) {
    std::string out = "('";
    out += token_kind_name(t.kind);
    out += "', ";
    text::append_literal(out, t.text);
    out += ")";
    return out;
}

// The number in this text is written by hand and has to change together with limits::kMaxNesting.
const char* kNestingMessage = "公式嵌套层数过多，最多 200 层";

// Has one method per precedence level, each calling the next tighter one for its operands: OR,
// comparison, sum, product, power, sign or negation, primary. 1 + 2 * 3 thus becomes a sum whose
// right child is the product. The object keeps a reference to the token list, which must outlive
// it, and its cursor never moves back, so one object serves for one parse.
class ASTParser {
  public:
    explicit ASTParser(const std::vector<Token>& tokens) : tokens_(tokens) {}

    Node parse() {
        Node root = parse_expression();
        // A level stops without an error at a token it cannot use, so leftovers such as the second
        // number in 1 2 are caught here.
        if (!is_at_end()) throw FormulaError("公式末尾有多余内容");
        return root;
    }

  private:
    const std::vector<Token>& tokens_;
    std::size_t cursor_ = 0;
    std::size_t depth_ = 0;

    // Counts the open parse_expression() calls, through which parentheses and arguments recurse,
    // and so bounds the stack. The outermost call counts as one: 199 nested pairs of parentheses
    // pass, and the 200th makes the depth 201 and throws.
    struct DepthGuard {
        explicit DepthGuard(std::size_t& d) : depth(d) {
            if (++depth > limits::kMaxNesting) throw FormulaError(kNestingMessage);
        }
        ~DepthGuard() { --depth; }
        std::size_t& depth;
    };

    bool is_at_end() const { return cursor_ >= tokens_.size(); }
    const Token* peek() const { return is_at_end() ? nullptr : &tokens_[cursor_]; }
    // Has no bounds check, so callers first make sure that a token is left. The reference points
    // into the token list and stays valid as the cursor moves.
    const Token& advance() { return tokens_[cursor_++]; }
    const Token& expect(TokenKind kind) {
        const Token* t = peek();
        if (!t || t->kind != kind)
            throw FormulaError("期望 " + std::string(token_kind_name(kind)) + "，但得到 " +
                               (t ? std::string(token_kind_name(t->kind)) : std::string("EOF")));
        return advance();
    }
    bool peek_is(TokenKind kind, std::string_view text) const {
        const Token* t = peek();
        return t && t->kind == kind && t->text == text;
    }

    // Builds an inner node, one higher than its tallest child. The height check is needed beside
    // DepthGuard because a chain such as 1 + 1 + 1 is parsed in a loop, with no deeper recursion,
    // yet adds a level to the tree per operator. Recursive walks such as describe() rely on the
    // bound.
    static Node make(NodeType type, Operator op, std::vector<Node> children) {
        Node n;
        n.type = type;
        n.op = op;
        std::size_t height = 0;
        for (const Node& c : children) height = std::max<std::size_t>(height, c.height);
        if (height + 1 > limits::kMaxNesting) throw FormulaError(kNestingMessage);
        n.height = static_cast<std::uint16_t>(height + 1);
        n.children = std::move(children);
        return n;
    }
    // The children are pushed one by one because a braced initializer list would copy both
    // subtrees instead of moving them.
    static Node binary(NodeType type, Operator op, Node left, Node right) {
        std::vector<Node> children;
        children.reserve(2);
        children.push_back(std::move(left));
        children.push_back(std::move(right));
        return make(type, op, std::move(children));
    }

    Node parse_expression() {
        DepthGuard guard(depth_);
        Node left = parse_comparison();
        while (peek_is(TokenKind::Identifier, "OR") || peek_is(TokenKind::Operator, "|")) {
            advance();
            Node right = parse_comparison();
            left = binary(NodeType::BinaryOp, Operator::Or, std::move(left), std::move(right));
        }
        return left;
    }

    // Chains to the left: 1 < 2 < 3 becomes a comparison whose left child is 1 < 2. An operator
    // not listed here stays unread for the caller, so | is picked up by parse_expression().
    Node parse_comparison() {
        Node left = parse_additive();
        while (const Token* t = peek()) {
            if (t->kind != TokenKind::Operator) break;
            Operator op = Operator::None;
            if (t->text == "=")
                op = Operator::Eq;
            else if (t->text == "<>")
                op = Operator::Ne;
            else if (t->text == ">")
                op = Operator::Gt;
            else if (t->text == "<")
                op = Operator::Lt;
            else if (t->text == ">=")
                op = Operator::Ge;
            else if (t->text == "<=")
                op = Operator::Le;
            else
                break;
            advance();
            Node right = parse_additive();
            left = binary(NodeType::Comparison, op, std::move(left), std::move(right));
        }
        return left;
    }

    // Folds from the left, as subtraction needs: 9 - 3 - 2 becomes (9 - 3) - 2.
    // parse_multiplicative() does the same for division.
    Node parse_additive() {
        Node left = parse_multiplicative();
        while (const Token* t = peek()) {
            if (t->kind != TokenKind::Operator || (t->text != "+" && t->text != "-")) break;
            const Operator op = t->text == "+" ? Operator::Add : Operator::Sub;
            advance();
            Node right = parse_multiplicative();
            left = binary(NodeType::BinaryOp, op, std::move(left), std::move(right));
        }
        return left;
    }

    Node parse_multiplicative() {
        Node left = parse_power();
        while (const Token* t = peek()) {
            if (t->kind != TokenKind::Operator || (t->text != "*" && t->text != "/")) break;
            const Operator op = t->text == "*" ? Operator::Mul : Operator::Div;
            advance();
            Node right = parse_power();
            left = binary(NodeType::BinaryOp, op, std::move(left), std::move(right));
        }
        return left;
    }

    // Takes at most one power where the looser levels loop: in 2 ^ 3 ^ 2 the second sign stays
    // unread and the formula is refused, so a chain needs parentheses. Both operands come from
    // parse_unary(), so a sign binds tighter than the power and -{A} ^ 2 becomes (-{A}) ^ 2.
    Node parse_power() {
        Node left = parse_unary();
        if (peek_is(TokenKind::Operator, "^")) {
            advance();
            Node right = parse_unary();
            return binary(NodeType::BinaryOp, Operator::Pow, std::move(left), std::move(right));
        }
        return left;
    }

    // The operand is a primary, so signs do not stack: in - - {A} the second minus reaches
    // parse_primary() and is refused. A literal such as -5 is already one Number token and skips
    // both branches.
    Node parse_unary() {
        if (peek_is(TokenKind::Operator, "-")) {
            advance();
            std::vector<Node> operand;
            operand.push_back(parse_primary());
            return make(NodeType::UnaryMinus, Operator::None, std::move(operand));
        }
        if (peek_is(TokenKind::Identifier, "NOT") || peek_is(TokenKind::Operator, "!")) {
            advance();
            std::vector<Node> operand;
            operand.push_back(parse_primary());
            return make(NodeType::UnaryNot, Operator::None, std::move(operand));
        }
        return parse_primary();
    }

    static Node call(std::string name, std::vector<Node> args) {
        Node n = make(NodeType::FunctionCall, Operator::None, std::move(args));
        // The lookup has to come before name is moved into the node.
        n.builtin = find_builtin(name);
        n.name = std::move(name);
        return n;
    }

    Node parse_primary() {
        const Token* t = peek();
        if (!t) throw FormulaError("表达式不完整");
        Node n;
        switch (t->kind) {
            case TokenKind::Number: {
                advance();
                n.type = NodeType::Number;
                const std::string digits = ascii_digits(t->text);
                if (digits.find('.') != std::string::npos) {
                    n.value = Value::real(text::strtod_c(digits));
                } else {
                    std::int64_t v = 0;
                    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                    // from_chars leaves v at 0 when the number does not fit, so
                    // 9223372036854775808 gives the value 0 with overflow set, not a parse error.
                    // As the minus is part of the token, -9223372036854775808 still fits.
                    if (r.ec != std::errc()) n.overflow = true;
                    n.value = Value::integer(v);
                }
                return n;
            }
            case TokenKind::String:
                advance();
                n.type = NodeType::String;
                n.value = Value::text(t->text.substr(1, t->text.size() - 2));
                return n;
            case TokenKind::FieldRef:
                advance();
                n.type = NodeType::FieldRef;
                n.name = t->text.substr(1, t->text.size() - 2);
                return n;
            case TokenKind::Identifier: {
                const std::string& name = t->text;
                // These names work without parentheses: PI builds the same kind of call node as
                // PI().
                if (name == "E" || name == "PI" || name == "NOW" || name == "RAND" ||
                    name == "BLANK" || name == "TODAY") {
                    advance();
                    return call(name, {});
                }
                if (name == "DEFAULT") {
                    advance();
                    // The node type, not the text, sets the keyword apart from a quoted string of
                    // the same characters.
                    n.type = NodeType::DefaultKeyword;
                    n.value = Value::text("__DEFAULT__");
                    return n;
                }
                if (name == "TRUE" || name == "FALSE") {
                    advance();
                    n.type = NodeType::Boolean;
                    n.value = Value::boolean(name == "TRUE");
                    return n;
                }
                if (name == "NULL") {
                    advance();
                    n.type = NodeType::Null;
                    return n;
                }
                break;
            }
            case TokenKind::Function: {
                std::string name = advance().text;
                expect(TokenKind::LParen);
                std::vector<Node> args;
                // An empty argument list is allowed, a trailing comma is not: after it
                // parse_expression() meets the closing parenthesis and throws.
                const Token* next = peek();
                if (next && next->kind != TokenKind::RParen) {
                    args.push_back(parse_expression());
                    while (peek() && peek()->kind == TokenKind::Comma) {
                        advance();
                        args.push_back(parse_expression());
                    }
                }
                expect(TokenKind::RParen);
                return call(std::move(name), std::move(args));
            }
            case TokenKind::LParen: {
                advance();
                // Returns the inner node itself, so parentheses add nothing to the tree or its
                // height; only depth_ counts them.
                Node inner = parse_expression();
                expect(TokenKind::RParen);
                return inner;
            }
            default:
                break;
        }
        throw FormulaError("意外的 token: " + token_repr(*t));
    }
};

// Replaces malformed bytes first, because the tokenizer and the count both need valid UTF-8. The
// limit is in characters: 10,000 characters of three bytes pass although they take 30,000 bytes.
std::string checked_text(std::string_view formula) {
    std::string s = text::sanitize_utf8(formula);
    if (text::length(s) > limits::kMaxFormulaLength)
        throw FormulaError("公式过长，最多 " + std::to_string(limits::kMaxFormulaLength) +
                           " 个字符");
    return s;
}

}  // namespace

struct FormulaAccess {
    static Formula make(Node root) {
        Formula f;
        f.root_ = std::make_shared<const Node>(std::move(root));
        return f;
    }
};

// Reports a FormulaError in the result; other exceptions, such as a failed allocation, pass
// through. An empty or blank formula gives an empty list and no error, unlike in parse().
TokenizeResult tokenize(std::string_view formula) {
    TokenizeResult result;
    try {
        result.tokens = tokenize_text(checked_text(formula));
    } catch (const FormulaError& e) {
        result.tokens.clear();
        result.error = e.message();
    }
    return result;
}

ParseResult parse(std::string_view formula) {
    ParseResult result;
    try {
        // Has to be a named local, since the parser holds only a reference to it.
        const std::vector<Token> tokens = tokenize_text(checked_text(formula));
        if (tokens.empty()) throw FormulaError("公式不能为空");
        result.formula = FormulaAccess::make(ASTParser(tokens).parse());
    } catch (const FormulaError& e) {
        result.formula.reset();
        result.error = e.message();
    }
    return result;
}

// Renders the tree in prefix form, a node's own text ahead of its children: {A} = "x" gives
// comparison(=, field_ref(A), string(x)). Texts and names go in without quotes or escapes.
std::string describe(const Node& node) {
    std::string out(node_type_name(node.type));
    std::vector<std::string> parts;
    switch (node.type) {
        case NodeType::Number:
        case NodeType::Boolean:
            parts.push_back(to_text(node.value));
            break;
        case NodeType::String:
            parts.push_back(node.value.as_text());
            break;
        case NodeType::FieldRef:
            parts.push_back(node.name);
            break;
        case NodeType::FunctionCall:
            parts.push_back(node.name);
            break;
        case NodeType::BinaryOp:
        case NodeType::Comparison:
            parts.emplace_back(operator_text(node.op));
            break;
        default:
            break;
    }
    for (const Node& c : node.children) parts.push_back(describe(c));
    // Null and DEFAULT have neither text nor children and appear as a bare name without
    // parentheses.
    if (parts.empty()) return out;
    out += "(";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i];
    }
    out += ")";
    return out;
}

}  // namespace quorvel::formulas
