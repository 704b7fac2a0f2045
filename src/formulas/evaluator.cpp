// Evaluation of formula trees.
#include <cmath>
#include <new>
#include <nlohmann/json.hpp>

#include "formulas/builtins.h"
#include "formulas/errors.h"
#include "formulas/formula.h"
#include "formulas/limits.h"
#include "formulas/text.h"
#include "formulas/time.h"
#include "formulas/value_ops.h"

namespace quorvel::formulas {

// ---------------------------------------------------------------------------
// Evaluation state

void EvalState::charge(std::size_t bytes) {
    // The total only grows: intermediate values count even after they are gone, so a long chain of
    // small steps is bounded as well.
    built_ += bytes;
    if (built_ > limits::kMaxBuiltBytes) throw TypeFailure("公式计算占用内存超出上限");
}

void EvalState::check_text_size(std::size_t n) const {
    if (n > limits::kMaxTextBytes) detail::text_too_long();
}

Value EvalState::make_text(std::string s) {
    // The limit for a single text is tested before the total, so an oversized one is not charged.
    check_text_size(s.size());
    charge(s.size());
    return Value::text(std::move(s));
}

void EvalState::check_list_size(std::size_t n) const {
    if (n > limits::kMaxListItems)
        throw TypeFailure("列表长度超出上限 (" + std::to_string(limits::kMaxListItems) + " 项)");
}

Value EvalState::make_list(List items) {
    check_list_size(items.size());
    // A flat 32 bytes per item, whatever the item holds: a list of 100 items charges 3200.
    charge(items.size() * 32);
    return Value::list(std::move(items));
}

// ---------------------------------------------------------------------------
// Context

Context Context::from_json(const nlohmann::json& object) {
    // Anything but an object gives an empty context, in which every field lookup fails.
    Context c;
    if (object.is_object())
        for (auto it = object.begin(); it != object.end(); ++it)
            c.set(it.key(), formulas::from_json(it.value()));
    return c;
}

Context Context::from_json(const nlohmann::ordered_json& object) {
    Context c;
    if (object.is_object())
        for (auto it = object.begin(); it != object.end(); ++it)
            c.set(it.key(), formulas::from_json(it.value()));
    return c;
}

void Context::set(std::string name, Value value) {
    // Setting a name again replaces its earlier value.
    values_[std::move(name)] = std::move(value);
}

// The pointer leads into the context's own storage, so it must not outlive the context.
const Value* Context::find(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

// Formula failures are already worded for users; other kinds get a general prefix.
std::string Failure::text() const {
    return kind == FailureKind::Formula ? message : "公式计算失败: " + message;
}

bool set_local_time_zone(std::string_view iana_name) {
    return time::set_local_time_zone(iana_name);
}
std::string local_time_zone_name() {
    return time::local_time_zone_name();
}

// ---------------------------------------------------------------------------
// Operators

namespace {

// Marked noreturn, so the operator functions can end with this call and need no return value.
[[noreturn]] void unsupported(const Value& a, std::string_view op, const Value& b) {
    throw TypeFailure("不支持的运算: " + std::string(kind_name(a.kind())) + " " + std::string(op) +
                      " " + std::string(kind_name(b.kind())));
}

[[noreturn]] void overflow() {
    throw TypeFailure("整数超出范围");
}

// Call only after is_whole: any kind but Boolean is read as an integer.
std::int64_t whole(const Value& v) {
    return v.kind() == Kind::Boolean ? (v.as_bool() ? 1 : 0) : v.as_int();
}

bool is_whole(const Value& v) {
    return v.kind() == Kind::Integer || v.kind() == Kind::Boolean;
}

// Adds numbers, joins two texts, or joins two lists; other pairings fail. Two whole operands stay
// in 64-bit integers with an overflow check, while one Float makes the result a Float.
Value add(const Value& l, const Value& r, EvalState& st) {
    if (l.is_numeric() && r.is_numeric()) {
        if (is_whole(l) && is_whole(r)) {
            std::int64_t out = 0;
            if (__builtin_add_overflow(whole(l), whole(r), &out)) overflow();
            return Value::integer(out);
        }
        return Value::real(l.to_double() + r.to_double());
    }
    if (l.is_text() && r.is_text()) {
        // Checked before the reserve, so an oversized result fails without its memory being
        // requested.
        st.check_text_size(l.as_text().size() + r.as_text().size());
        std::string s;
        s.reserve(l.as_text().size() + r.as_text().size());
        s += l.as_text();
        s += r.as_text();
        return st.make_text(std::move(s));
    }
    if (l.kind() == Kind::List && r.kind() == Kind::List) {
        // As with texts, the combined length is tested before either list is copied.
        st.check_list_size(l.as_list().size() + r.as_list().size());
        List items = l.as_list();
        items.insert(items.end(), r.as_list().begin(), r.as_list().end());
        return st.make_list(std::move(items));
    }
    unsupported(l, "+", r);
}

Value subtract(const Value& l, const Value& r) {
    if (l.is_numeric() && r.is_numeric()) {
        if (is_whole(l) && is_whole(r)) {
            std::int64_t out = 0;
            if (__builtin_sub_overflow(whole(l), whole(r), &out)) overflow();
            return Value::integer(out);
        }
        return Value::real(l.to_double() - r.to_double());
    }
    unsupported(l, "-", r);
}

// Expects a text or a list; whatever is not text is read as a list. A count of zero or less gives
// an empty result of the same kind.
Value repeat(const Value& seq, std::int64_t times, EvalState& st) {
    if (seq.is_text()) {
        const std::string& s = seq.as_text();
        if (times <= 0 || s.empty()) return st.make_text(std::string());
        // Rules out huge counts before the multiplication below, which could wrap. With a limit of
        // 10 and a 3-byte text the bound is 10 / 3 + 1 = 4: a count of 5 fails here, and 4 goes on
        // to the exact check, where 12 is too many.
        if (static_cast<std::uint64_t>(times) > limits::kMaxTextBytes / s.size() + 1)
            st.check_text_size(limits::kMaxTextBytes + 1);
        st.check_text_size(s.size() * static_cast<std::size_t>(times));
        return st.make_text(text::repeat(s, static_cast<std::size_t>(times)));
    }
    const List& items = seq.as_list();
    if (times <= 0 || items.empty()) return st.make_list({});
    // No extra one is needed here: the rounded-down quotient is exactly the largest count that
    // fits. With a limit of 10 and 3 items, 3 repeats give 9 and pass, and 4 fail.
    if (static_cast<std::uint64_t>(times) > limits::kMaxListItems / items.size())
        st.check_list_size(limits::kMaxListItems + 1);
    List out;
    out.reserve(items.size() * static_cast<std::size_t>(times));
    for (std::int64_t i = 0; i < times; ++i) out.insert(out.end(), items.begin(), items.end());
    return st.make_list(std::move(out));
}

Value multiply(const Value& l, const Value& r, EvalState& st) {
    if (l.is_numeric() && r.is_numeric()) {
        if (is_whole(l) && is_whole(r)) {
            std::int64_t out = 0;
            if (__builtin_mul_overflow(whole(l), whole(r), &out)) overflow();
            return Value::integer(out);
        }
        return Value::real(l.to_double() * r.to_double());
    }
    const bool l_seq = l.is_text() || l.kind() == Kind::List;
    const bool r_seq = r.is_text() || r.kind() == Kind::List;
    // The count may stand on either side, and a Boolean counts as 0 or 1, so "ab" * TRUE is "ab".
    if (l_seq && is_whole(r)) return repeat(l, whole(r), st);
    if (r_seq && is_whole(l)) return repeat(r, whole(l), st);
    unsupported(l, "*", r);
}

// The quotient of two whole numbers, correctly rounded.
double whole_quotient(std::int64_t a, std::int64_t b) {
    // Up to 2^53 a double holds every whole number, so the operands convert exactly and only the
    // division rounds. 2^53 + 1 already has no double of its own, hence the long double beyond
    // this bound.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (a <= kExact && a >= -kExact && b <= kExact && b >= -kExact)
        return static_cast<double>(a) / static_cast<double>(b);
    return static_cast<double>(static_cast<long double>(a) / static_cast<long double>(b));
}

Value divide(const Value& l, const Value& r) {
    // Tested before the left operand's kind, so a text divided by zero reports the zero divisor,
    // not the unsupported kinds.
    if (r.is_numeric() && r.to_double() == 0.0) throw FormulaError("除数不能为零");
    if (l.is_numeric() && r.is_numeric()) {
        if (is_whole(l) && is_whole(r)) return Value::real(whole_quotient(whole(l), whole(r)));
        return Value::real(l.to_double() / r.to_double());
    }
    unsupported(l, "/", r);
}

// Settles NaN, infinities, zero and negative bases before std::pow is called. By then the base is
// positive and finite and so is the exponent's size, so an infinite result can only mean overflow.
// The order matters: anything to the power 0 is 1, even NaN.
Value float_power(double x, double y) {
    if (y == 0.0) return Value::real(1.0);
    if (std::isnan(x)) return Value::real(x);
    if (std::isnan(y)) return Value::real(x == 1.0 ? 1.0 : y);
    // Only an odd whole exponent keeps the sign of the base; the cases below rely on this for
    // infinities, zeros and negative numbers.
    const bool y_odd = std::isfinite(y) && std::fmod(std::fabs(y), 2.0) == 1.0;
    if (std::isinf(y)) {
        const double ax = std::fabs(x);
        if (ax == 1.0) return Value::real(1.0);
        // Infinite when the magnitude and the exponent's sign pull the same way: 2 to plus
        // infinity and 0.5 to minus infinity both grow, while the mixed cases shrink to 0.
        return Value::real((ax > 1.0) == (y > 0) ? HUGE_VAL : 0.0);
    }
    if (std::isinf(x)) {
        if (y > 0) return Value::real(y_odd ? x : std::fabs(x));
        return Value::real(y_odd ? std::copysign(0.0, x) : 0.0);
    }
    if (x == 0.0) {
        if (y < 0) throw TypeFailure("0 不能取负数次幂");
        return Value::real(y_odd ? x : 0.0);
    }
    bool negate = false;
    if (x < 0.0) {
        // The power is computed on the magnitude and the sign put back afterwards: (-2)^3 becomes
        // -(2^3) = -8. A fractional exponent such as 0.5 has no real result here and fails.
        if (y != std::floor(y)) throw TypeFailure("负数不能取非整数次幂");
        x = -x;
        negate = y_odd;
    }
    if (x == 1.0) return Value::real(negate ? -1.0 : 1.0);
    double r = std::pow(x, y);
    if (std::isinf(r)) throw TypeFailure("数值超出范围");
    return Value::real(negate ? -r : r);
}

}  // namespace

namespace detail {

Value power(const Value& base, const Value& exponent) {
    if (!base.is_numeric() || !exponent.is_numeric()) unsupported(base, "^", exponent);
    if (is_whole(base) && is_whole(exponent)) {
        std::int64_t b = whole(base);
        std::int64_t e = whole(exponent);
        // A negative exponent generally leaves the whole numbers, so 2^-1 goes through floating
        // point and gives 0.5.
        if (e < 0) {
            if (b == 0) throw TypeFailure("0 不能取负数次幂");
            return float_power(static_cast<double>(b), static_cast<double>(e));
        }
        // Squares the base once per exponent bit and multiplies it in where the bit is set. For
        // 3^5, bits 101: the result becomes 3, the base goes to 9 and then 81, and 3 * 81 = 243.
        std::int64_t result = 1;
        while (e > 0) {
            if (e & 1)
                if (__builtin_mul_overflow(result, b, &result)) overflow();
            e >>= 1;
            // Squares only while bits remain. Otherwise 10000000000^1 would fail over a square
            // that is not needed.
            if (e > 0 && __builtin_mul_overflow(b, b, &b)) {
                // Squaring leaves 64 bits: only bases -1, 0 and 1 stay in range.
                overflow();
            }
        }
        return Value::integer(result);
    }
    return float_power(base.to_double(), exponent.to_double());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The evaluator

namespace {

// Walks the tree recursively for one evaluation. Everything built on the way is charged to the
// same state_, so the memory limit covers the whole formula and not each function separately.
class FormulaEvaluator {
  public:
    explicit FormulaEvaluator(const FieldValues& values) : values_(values) {}

    Value eval(const Node& n) {
        switch (n.type) {
            case NodeType::Number:
                // A literal too large for an integer fails only when it is reached, so IFERROR can
                // catch it, and an unused fallback containing one does no harm.
                if (n.overflow) overflow();
                return n.value;
            case NodeType::String:
            case NodeType::Boolean:
            case NodeType::DefaultKeyword:
                return n.value;
            case NodeType::Null:
                return Value();
            case NodeType::FieldRef: {
                const Value* v = values_.find(n.name);
                if (!v) throw FormulaError("未找到字段: " + n.name);
                return *v;
            }
            case NodeType::UnaryMinus: {
                const Value v = eval(n.children[0]);
                switch (v.kind()) {
                    case Kind::Blank:
                        return v;
                    case Kind::Boolean:
                        return Value::integer(v.as_bool() ? -1 : 0);
                    case Kind::Integer:
                        // The lowest 64-bit integer has no positive counterpart, so negating it
                        // would overflow.
                        if (v.as_int() == INT64_MIN) overflow();
                        return Value::integer(-v.as_int());
                    case Kind::Float:
                        return Value::real(-v.as_float());
                    default:
                        throw TypeFailure("不支持的运算: - " + std::string(kind_name(v.kind())));
                }
            }
            case NodeType::UnaryNot: {
                const Value v = eval(n.children[0]);
                // Blank passes through NOT unchanged and does not become true.
                if (v.is_blank()) return v;
                return Value::boolean(!is_true(v));
            }
            case NodeType::BinaryOp:
                return eval_binary_op(n);
            case NodeType::Comparison:
                return eval_comparison(n);
            case NodeType::FunctionCall:
                return eval_function(n);
        }
        return Value();
    }

  private:
    // Held by reference: the field values must outlive the evaluator.
    const FieldValues& values_;
    EvalState state_;

    // Both sides are evaluated before the operator is looked at. OR therefore does not
    // short-circuit: a failure on the right is raised even when the left is true.
    Value eval_binary_op(const Node& n) {
        const Value l = eval(n.children[0]);
        const Value r = eval(n.children[1]);
        // Blank wins before any check of kinds or of a zero divisor: blank divided by 0 is blank,
        // and so is blank OR true.
        if (l.is_blank() || r.is_blank()) return Value();
        switch (n.op) {
            case Operator::Add:
                return add(l, r, state_);
            case Operator::Sub:
                return subtract(l, r);
            case Operator::Mul:
                return multiply(l, r, state_);
            case Operator::Div:
                return divide(l, r);
            case Operator::Pow:
                return detail::power(l, r);
            case Operator::Or:
                return Value::boolean(is_true(l) || is_true(r));
            default:
                return Value();
        }
    }

    Value eval_comparison(const Node& n) {
        const Value l = eval(n.children[0]);
        const Value r = eval(n.children[1]);
        // The date comparison applies only when both sides can be read as dates. With one reading
        // missing, the original values are compared by the general rules below.
        if (auto lr = time::date_reading(l)) {
            if (auto rr = time::date_reading(r)) {
                const std::int64_t a = *lr;
                const std::int64_t b = *rr;
                switch (n.op) {
                    case Operator::Eq:
                        return Value::boolean(a == b);
                    case Operator::Ne:
                        return Value::boolean(a != b);
                    case Operator::Gt:
                        return Value::boolean(a > b);
                    case Operator::Lt:
                        return Value::boolean(a < b);
                    case Operator::Ge:
                        return Value::boolean(a >= b);
                    case Operator::Le:
                        return Value::boolean(a <= b);
                    default:
                        return Value();
                }
            }
        }
        // Equality is settled before the blank test below, so a blank operand still reaches
        // equals, while any ordering against blank is false.
        switch (n.op) {
            case Operator::Eq:
                return Value::boolean(equals(l, r));
            case Operator::Ne:
                return Value::boolean(!equals(l, r));
            default:
                break;
        }
        if (l.is_blank() || r.is_blank()) return Value::boolean(false);
        detail::CmpOp op = detail::CmpOp::Lt;
        switch (n.op) {
            case Operator::Gt:
                op = detail::CmpOp::Gt;
                break;
            case Operator::Lt:
                op = detail::CmpOp::Lt;
                break;
            case Operator::Ge:
                op = detail::CmpOp::Ge;
                break;
            case Operator::Le:
                op = detail::CmpOp::Le;
                break;
            default:
                break;
        }
        return Value::boolean(detail::ordered(l, r, op));
    }

    Value eval_function(const Node& n) {
        if (!n.builtin) throw FormulaError("未知函数: " + n.name);
        // Must come before the arguments are evaluated: IFERROR has to catch the failure of its
        // first argument, which would otherwise be thrown from here.
        if (!n.builtin->fn) return if_error(n);
        constexpr std::size_t kInline = 8;
        const std::size_t count = n.children.size();
        // Calls with up to eight arguments keep the argument array on the stack and avoid a heap
        // allocation.
        if (count <= kInline) {
            // Only the arguments given are constructed, in place.
            alignas(Value) unsigned char storage[kInline * sizeof(Value)];
            Value* args = reinterpret_cast<Value*>(storage);
            std::size_t built = 0;
            // Destroys exactly the arguments finished so far. If the third evaluation throws,
            // built is 2 and only the first two are destroyed; the raw storage would not do this
            // by itself.
            struct Cleanup {
                Value* args;
                std::size_t& built;
                ~Cleanup() {
                    for (std::size_t i = 0; i < built; ++i) args[i].~Value();
                }
            } cleanup{args, built};
            for (; built < count; ++built) new (&args[built]) Value(eval(n.children[built]));
            return run(n, Args(args, count));
        }
        std::vector<Value> args;
        args.reserve(count);
        for (const Node& c : n.children) args.push_back(eval(c));
        return run(n, Args(args.data(), args.size()));
    }

    // Adds the function's name to failures of the function itself. Arguments are evaluated
    // earlier, so a nested call's failure is not wrapped again by the outer one. A TypeFailure
    // leaves as a FormulaError and is therefore reported without the general prefix.
    Value run(const Node& n, Args args) {
        try {
            return n.builtin->fn(args, state_);
        } catch (const FormulaError& e) {
            throw FormulaError("函数 " + n.name + " 执行错误: " + e.message());
        } catch (const TypeFailure& e) {
            throw FormulaError("函数 " + n.name + " 执行错误: " + e.detail());
        }
    }

    // The fallback is used when the first argument throws or yields an Error value; a blank is
    // returned as it is. Arguments after the second are not evaluated, and running out of memory
    // is not caught here.
    Value if_error(const Node& n) {
        if (n.children.size() < 2) throw FormulaError("IFERROR 需要两个参数");
        try {
            Value v = eval(n.children[0]);
            if (v.kind() != Kind::Error) return v;
        } catch (const FormulaError&) {
        } catch (const TypeFailure&) {
        }
        // Evaluated outside the try block, so a failure in the fallback reaches the caller.
        return eval(n.children[1]);
    }
};

}  // namespace

// The boundary where formula exceptions become data: callers check the failure, as value keeps its
// default when one is set. A failed allocation is reported with the same text as the built-size
// limit.
Result evaluate(const Formula& formula, const FieldValues& values) {
    Result result;
    try {
        FormulaEvaluator evaluator(values);
        result.value = evaluator.eval(formula.root());
    } catch (const FormulaError& e) {
        result.failure = Failure{FailureKind::Formula, e.message()};
    } catch (const TypeFailure& e) {
        result.failure = Failure{FailureKind::Type, e.detail()};
    } catch (const std::bad_alloc&) {
        result.failure = Failure{FailureKind::Type, "公式计算占用内存超出上限"};
    }
    return result;
}

}  // namespace quorvel::formulas
