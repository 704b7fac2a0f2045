// The built-in function library and its catalogue.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <unordered_map>

#include "formulas/builtins.h"
#include "formulas/errors.h"
#include "formulas/formula.h"
#include "formulas/limits.h"
#include "formulas/text.h"
#include "formulas/time.h"
#include "formulas/value_ops.h"

namespace quorvel::formulas {

namespace {

using detail::CmpOp;
// Byte limit handed to the value-to-text conversions here, and the bound that FIXED-style
// formatting and REPT test before they allocate.
constexpr std::size_t kTextLimit = limits::kMaxTextBytes;

// ---------------------------------------------------------------------------
// Shared readings

const Value& arg(Args a, std::size_t i, const char* name) {
    // Argument counts are not known in advance here, so a required argument is fetched through
    // this check; a short call then fails with the parameter's name instead of reading past the
    // end. Optional arguments are tested with a.size() by the functions themselves.
    if (i >= a.size()) throw TypeFailure(std::string("缺少参数: ") + name);
    return a[i];
}

// A value's text form, shortened for failure texts.
std::string brief(const Value& v) {
    // Cuts by characters, not bytes: offset_of turns character 50 into a byte offset, so a
    // multi-byte character is not split in the middle of an error text.
    std::string s = detail::to_text(v, kTextLimit);
    if (text::length(s) > 50) s = s.substr(0, text::offset_of(s, 50)) + "…";
    return s;
}

// Shared failure for the whole-number reading. Being [[noreturn]], it lets the switch in
// whole_reading end its branches without a return value.
[[noreturn]] void unreadable_whole(const Value& v) {
    throw TypeFailure("无法将 " + std::string(kind_name(v.kind())) + " '" + brief(v) +
                      "' 读取为整数");
}

// Reading used for counts, positions, digits and amounts. Booleans give 1 or 0, floats lose their
// fraction toward zero (2.9 gives 2, -2.9 gives -2), and text must parse as a whole number. Blank
// falls into the default branch and fails, so a function that accepts a blank has to test for it
// before calling this.
std::int64_t whole_reading(const Value& v) {
    switch (v.kind()) {
        case Kind::Integer:
            return v.as_int();
        case Kind::Boolean:
            return v.as_bool() ? 1 : 0;
        case Kind::Float: {
            const double d = v.as_float();
            // The upper bound is 2^63 itself, which a double holds exactly while INT64_MAX does
            // not, hence >= above and < below. The test must come before the cast, because casting
            // NaN, infinity or an out-of-range double to an integer is undefined behaviour.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
                unreadable_whole(v);
            return static_cast<std::int64_t>(std::trunc(d));
        }
        case Kind::Text:
            if (auto r = text::parse_whole(v.as_text())) return *r;
            unreadable_whole(v);
        default:
            unreadable_whole(v);
    }
}

// More lenient than require_numeric: text that parses as a decimal is accepted too. AVG relies on
// this, so AVG("3", 5) gives 4 where SUM rejects the text.
double decimal_reading(const Value& v) {
    if (v.is_numeric()) return v.to_double();
    if (v.is_text())
        if (auto r = text::parse_decimal(v.as_text())) return *r;
    throw TypeFailure("无法将 " + std::string(kind_name(v.kind())) + " '" + brief(v) +
                      "' 读取为数字");
}

// Text argument: blank reads as the empty text.
std::string text_arg(const Value& v) {
    if (v.is_blank()) return {};
    return detail::to_text(v, kTextLimit);
}

[[noreturn]] void not_accepted(const char* fn, const Value& v) {
    throw TypeFailure(std::string(fn) + " 不接受" + std::string(kind_name(v.kind())) + "参数");
}

// Strict check for functions that take no numeric text; fn is the name shown to the user in the
// failure.
void require_numeric(const char* fn, const Value& v) {
    if (!v.is_numeric()) not_accepted(fn, v);
}

// Python-like slice bounds over a length.
std::int64_t bound(__int128 b, std::int64_t len) {
    if (b < 0) {
        b += len;
        if (b < 0) b = 0;
    } else if (b > len) {
        b = len;
    }
    return static_cast<std::int64_t>(b);
}

// Addresses a UTF-8 text by character. When the text is pure ASCII, characters and bytes coincide
// and the offset conversions cost nothing; otherwise each one goes through the text helpers. It
// holds a view, so the string it was built from must outlive it and the slices it returns.
struct Chars {
    std::string_view s;
    bool ascii;
    std::int64_t len;
    explicit Chars(std::string_view v)
        : s(v),
          ascii(text::is_ascii(v)),
          len(static_cast<std::int64_t>(ascii ? v.size() : text::length(v))) {}
    // Expects idx within 0..len; slice guarantees that through bound, and other callers must clamp
    // first.
    std::size_t offset(std::int64_t idx) const {
        return ascii ? static_cast<std::size_t>(idx)
                     : text::offset_of(s, static_cast<std::size_t>(idx));
    }
    // Half-open range of characters [start, end) with the end-relative rule of bound applied to
    // both sides. Crossed or equal bounds give an empty view, which also keeps the byte
    // subtraction below from wrapping.
    std::string_view slice(__int128 start, __int128 end) const {
        const std::int64_t a = bound(start, len);
        const std::int64_t b = bound(end, len);
        if (a >= b) return {};
        const std::size_t from = offset(a);
        return s.substr(from, offset(b) - from);
    }
    // Reverse of offset: turns the byte position of a search hit back into a zero-based character
    // index.
    std::int64_t index(std::size_t off) const {
        return ascii ? static_cast<std::int64_t>(off)
                     : static_cast<std::int64_t>(text::index_of(s, off));
    }
};

// Adds in 64-bit integers as long as neither side is a float, so large whole sums stay exact; one
// float operand switches the result to float. Booleans count as 1 or 0.
Value numeric_sum(const Value& acc, const Value& v) {
    const bool whole = (acc.kind() != Kind::Float) && (v.kind() != Kind::Float);
    if (whole) {
        const std::int64_t a = acc.kind() == Kind::Boolean ? acc.as_bool() : acc.as_int();
        const std::int64_t b = v.kind() == Kind::Boolean ? v.as_bool() : v.as_int();
        std::int64_t out = 0;
        // Overflow fails the evaluation instead of wrapping or quietly changing to float. Since
        // SUM adds left to right, an intermediate total out of range fails even if later values
        // would bring it back.
        if (__builtin_add_overflow(a, b, &out)) throw TypeFailure("整数超出范围");
        return Value::integer(out);
    }
    return Value::real(acc.to_double() + v.to_double());
}

// One generator per thread, seeded on that thread's first use, so RAND and RANDBETWEEN need no
// lock and evaluations on different threads share no state.
std::mt19937_64& random_source() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen;
}

// ---------------------------------------------------------------------------
// 数学

Value fn_sum(Args a, EvalState&) {
    // Starting from integer 0 makes SUM of nothing, or of blanks alone, equal 0, unlike AVG, which
    // gives a blank in that case.
    Value acc = Value::integer(0);
    for (const Value& v : a) {
        if (v.is_blank()) continue;
        if (!v.is_numeric()) not_accepted("SUM", v);
        acc = numeric_sum(acc, v);
    }
    return acc;
}

// Blanks count neither in the total nor in the divisor: AVG(4, blank, 8) is 12 / 2 = 6. With
// nothing left to average the result is blank rather than a division by zero.
Value fn_avg(Args a, EvalState&) {
    double total = 0;
    std::size_t n = 0;
    for (const Value& v : a) {
        if (v.is_blank()) continue;
        total += decimal_reading(v);
        ++n;
    }
    if (n == 0) return Value();
    return Value::real(total / static_cast<double>(n));
}

// Shared by MAX and MIN; better is the comparison a new value must win against the best so far. It
// is strict, so the first of several equal values stays. The chosen argument is returned as it is,
// keeping its kind, and no non-blank argument gives a blank.
Value extreme(Args a, CmpOp better) {
    const Value* best = nullptr;
    for (const Value& v : a) {
        if (v.is_blank()) continue;
        if (!best || detail::ordered(v, *best, better)) best = &v;
    }
    return best ? *best : Value();
}

Value fn_max(Args a, EvalState&) {
    return extreme(a, CmpOp::Gt);
}
Value fn_min(Args a, EvalState&) {
    return extreme(a, CmpOp::Lt);
}

// Rounds the exact decimal expansion of x to a multiple of 10^k (k > 0), an
// exact tie going to the even neighbour.
double round_to_tens(double x, std::int64_t k) {
    // The largest double has 309 digits before the point, so the buffer holds any finite value.
    std::vector<char> buf(1200);
    std::snprintf(buf.data(), buf.size(), "%.0f", std::trunc(std::fabs(x)));
    std::string int_digits(buf.data());
    const double frac = std::fabs(x) - std::trunc(std::fabs(x));
    // The fraction is not in the digit string, but it still decides ties: any non-zero fraction
    // puts the value above the halfway point.
    const bool sticky_frac = frac != 0.0;
    const auto n = static_cast<std::int64_t>(int_digits.size());
    // Number of leading digits that survive. Negative means x is below a tenth of 10^k and rounds
    // to zero; zero means the whole number is the tail, so 70 with k = 2 has an empty head and
    // rounds up to 100.
    const std::int64_t keep = n - k;
    std::string head;
    bool up = false;
    if (keep < 0) {
        up = false;
    } else {
        head = int_digits.substr(0, static_cast<std::size_t>(keep));
        const std::string tail = int_digits.substr(static_cast<std::size_t>(keep));
        const char first = tail.empty() ? '0' : tail[0];
        bool rest_nonzero = sticky_frac;
        for (std::size_t i = 1; i < tail.size(); ++i)
            if (tail[i] != '0') rest_nonzero = true;
        // The first dropped digit settles everything except 5, where any later non-zero digit
        // rounds up and an exact tie looks at the last kept digit. An empty head counts as 0,
        // which is even, so 50 with k = 2 goes down to 0.
        if (first > '5')
            up = true;
        else if (first < '5')
            up = false;
        else if (rest_nonzero)
            up = true;
        else
            up = !head.empty() && ((head.back() - '0') % 2 == 1);
    }
    if (head.empty()) head = "0";
    // Adds one to the decimal string by hand: trailing nines turn to zeros and the digit before
    // them goes up. For 950 with k = 2 the head "9" becomes "0" and then gains a leading 1, giving
    // "10e2" = 1000.
    if (up) {
        int i = static_cast<int>(head.size()) - 1;
        while (i >= 0 && head[static_cast<std::size_t>(i)] == '9')
            head[static_cast<std::size_t>(i--)] = '0';
        if (i < 0)
            head.insert(head.begin(), '1');
        else
            ++head[static_cast<std::size_t>(i)];
    }
    // Parsing "head e k" in one go yields the double nearest to the exact decimal result, with no
    // multiplication that could round again. The sign was set aside by fabs and is put back here,
    // so a negative value rounding to zero gives -0.0.
    std::string s = head + "e" + std::to_string(k);
    const double r = text::strtod_c(s);
    return std::signbit(x) ? -r : r;
}

// Handles the extremes of digits first. These early returns also keep the cast to int and the
// negation of digits further down within range.
double round_float(double x, std::int64_t digits) {
    if (digits > 323) return x;
    // Multiplying instead of returning 0 keeps the sign of x, and lets NaN and infinity come out
    // as NaN.
    if (digits < -308) return 0.0 * x;
    if (x == 0.0 || !std::isfinite(x)) return x;
    double r = 0;
    if (digits >= 0) {
        // The shortest fixed notation with that many decimals is the exact
        // value rounded half to even; reading it back gives the nearest double.
        char buf[800];
        // 800 characters cover the worst case: a sign, 309 whole digits, the point and up to 323
        // decimals.
        const auto out = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed,
                                       static_cast<int>(digits));
        const auto back = std::from_chars(buf, out.ptr, r);
        // from_chars leaves r unset when the number is out of range for it, so the same characters
        // are then read by strtod_c.
        if (back.ec != std::errc()) r = text::strtod_c(std::string(buf, out.ptr));
    } else {
        r = round_to_tens(x, -digits);
    }
    // Rounding up near the largest double can pass its range; this turns that infinity into a
    // failure. An x that was infinite already returned earlier.
    if (std::isinf(r)) throw TypeFailure("数值超出范围");
    return r;
}

Value fn_round(Args a, EvalState&) {
    // Digits are read before the value is looked at, so an unreadable second argument fails even
    // when the value is blank.
    const std::int64_t digits = a.size() > 1 ? whole_reading(a[1]) : 0;
    const Value& v = arg(a, 0, "value");
    switch (v.kind()) {
        case Kind::Blank:
            return v;
        case Kind::Boolean:
        case Kind::Integer: {
            const std::int64_t x = v.kind() == Kind::Boolean ? v.as_bool() : v.as_int();
            if (digits >= 0) return Value::integer(x);
            // From 10^20 upward, half the step is larger than any 64-bit number, so the answer is
            // 0 and the power need not be built. At -19 the step is 10^19, which still fits the
            // 128-bit p.
            if (digits < -19) return Value::integer(0);
            __int128 p = 1;
            for (std::int64_t i = 0; i < -digits; ++i) p *= 10;
            __int128 q = x / p;
            __int128 r = x % p;
            // C++ division truncates toward zero; this moves to floor division so that r lies in
            // 0..p-1 and one rounding rule serves both signs. For -25 with digits -1, q = -2 and r
            // = -5 become q = -3 and r = 5.
            if (r < 0) {
                r += p;
                q -= 1;
            }
            // Above half goes up, and an exact half goes to the even multiple. 25 to tens has q =
            // 2 and stays at 20, 35 has q = 3 and becomes 40, and -25 has q = -3 and becomes -20.
            if (2 * r > p || (2 * r == p && (q % 2 != 0))) q += 1;
            const __int128 out = q * p;
            // Rounding up can leave the 64-bit range even though the input was inside it, so the
            // check is made on the 128-bit product before narrowing.
            if (out > INT64_MAX || out < INT64_MIN) throw TypeFailure("整数超出范围");
            return Value::integer(static_cast<std::int64_t>(out));
        }
        case Kind::Float:
            return Value::real(round_float(v.as_float(), digits));
        default:
            not_accepted("ROUND", v);
    }
}

Value fn_abs(Args a, EvalState&) {
    const Value& v = arg(a, 0, "value");
    switch (v.kind()) {
        case Kind::Blank:
            return v;
        case Kind::Boolean:
            return Value::integer(v.as_bool() ? 1 : 0);
        case Kind::Integer:
            // The smallest 64-bit integer has no positive counterpart, and negating it would
            // overflow.
            if (v.as_int() == INT64_MIN) throw TypeFailure("整数超出范围");
            return Value::integer(v.as_int() < 0 ? -v.as_int() : v.as_int());
        case Kind::Float:
            return Value::real(std::fabs(v.as_float()));
        default:
            not_accepted("ABS", v);
    }
}

// Converts a float that ceil or floor has already made whole. Non-finite values and values outside
// the 64-bit range fail with separate messages, because the cast is undefined for both.
Value to_whole(double d) {
    if (!std::isfinite(d)) throw TypeFailure("无法将 " + text::format_float(d) + " 转换为整数");
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) throw TypeFailure("整数超出范围");
    return Value::integer(static_cast<std::int64_t>(d));
}

// Common body of CEILING and FLOOR. Only floats need work, and they come back as integers; an
// integer is returned untouched, so it does not pass through a double and lose digits.
Value rounding(Args a, const char* fn, bool up) {
    const Value& v = arg(a, 0, "value");
    switch (v.kind()) {
        case Kind::Blank:
            return v;
        case Kind::Boolean:
            return Value::integer(v.as_bool() ? 1 : 0);
        case Kind::Integer:
            return v;
        case Kind::Float:
            return to_whole(up ? std::ceil(v.as_float()) : std::floor(v.as_float()));
        default:
            not_accepted(fn, v);
    }
}

Value fn_ceiling(Args a, EvalState&) {
    return rounding(a, "CEILING", true);
}
Value fn_floor(Args a, EvalState&) {
    return rounding(a, "FLOOR", false);
}

Value fn_power(Args a, EvalState&) {
    const Value& base = arg(a, 0, "base");
    const Value& exponent = arg(a, 1, "exponent");
    // A blank on either side gives a blank before the operator's own power routine sees the kinds.
    if (base.is_blank() || exponent.is_blank()) return Value();
    return detail::power(base, exponent);
}

Value fn_sqrt(Args a, EvalState&) {
    const Value& v = arg(a, 0, "value");
    if (v.is_blank()) return v;
    require_numeric("SQRT", v);
    if (v.to_double() < 0) throw FormulaError("SQRT 的参数必须非负");
    return Value::real(std::sqrt(v.to_double()));
}

Value fn_mod(Args a, EvalState&) {
    const Value& x = arg(a, 0, "a");
    const Value& y = arg(a, 1, "b");
    if (x.is_blank() || y.is_blank()) return Value();
    // The zero divisor is tested before the kinds, so MOD of a text by 0 reports the zero divisor
    // rather than the unsupported operand.
    if (y.is_numeric() && y.to_double() == 0.0) throw FormulaError("MOD 除数不能为零");
    if (!x.is_numeric() || !y.is_numeric())
        throw TypeFailure("不支持的运算: " + std::string(kind_name(x.kind())) + " % " +
                          std::string(kind_name(y.kind())));
    if (x.kind() != Kind::Float && y.kind() != Kind::Float) {
        const std::int64_t p = x.kind() == Kind::Boolean ? x.as_bool() : x.as_int();
        const std::int64_t q = y.kind() == Kind::Boolean ? y.as_bool() : y.as_int();
        // The remainder by -1 is 0 for every integer, and asking the processor for INT64_MIN % -1
        // would overflow.
        if (q == -1) return Value::integer(0);
        std::int64_t r = p % q;
        // C++ gives the remainder the sign of the dividend; this shifts it to the sign of the
        // divisor. MOD(-7, 3) starts as -1 and becomes 2, and MOD(7, -3) starts as 1 and becomes
        // -2.
        if (r != 0 && ((r < 0) != (q < 0))) r += q;
        return Value::integer(r);
    }
    const double vx = x.to_double();
    const double wx = y.to_double();
    double mod = std::fmod(vx, wx);
    // Same sign rule as the integer branch, for floats. A zero remainder is given the sign of the
    // divisor too, so it can be -0.0.
    if (mod != 0.0) {
        if ((wx < 0) != (mod < 0)) mod += wx;
    } else {
        mod = std::copysign(0.0, wx);
    }
    return Value::real(mod);
}

Value fn_ln(Args a, EvalState&) {
    const Value& v = arg(a, 0, "value");
    if (v.is_blank()) return v;
    require_numeric("LN", v);
    if (v.to_double() <= 0) throw FormulaError("LN 参数必须大于零");
    return Value::real(std::log(v.to_double()));
}

Value fn_log(Args a, EvalState&) {
    const Value& v = arg(a, 0, "value");
    // The base defaults to 10, but it is validated only after the value, so a blank value returns
    // a blank whatever the base is.
    const Value base = a.size() > 1 ? a[1] : Value::integer(10);
    if (v.is_blank()) return v;
    require_numeric("LOG", v);
    if (v.to_double() <= 0) throw FormulaError("LOG 参数无效");
    require_numeric("LOG", base);
    // A base of 1 has logarithm 0 and would divide by zero in the change-of-base quotient below.
    if (base.to_double() <= 0 || base.to_double() == 1.0) throw FormulaError("LOG 参数无效");
    return Value::real(std::log(v.to_double()) / std::log(base.to_double()));
}

Value fn_exp(Args a, EvalState&) {
    const Value& v = arg(a, 0, "value");
    if (v.is_blank()) return v;
    require_numeric("EXP", v);
    const double r = std::exp(v.to_double());
    // Only an infinity produced from a finite argument counts as overflow; EXP of infinity itself
    // passes through.
    if (std::isinf(r) && std::isfinite(v.to_double())) throw TypeFailure("数值超出范围");
    return Value::real(r);
}

Value fn_pi(Args, EvalState&) {
    return Value::real(M_PI);
}
Value fn_e(Args, EvalState&) {
    return Value::real(M_E);
}

Value fn_rand(Args, EvalState&) {
    // Keeps the top 53 of 64 random bits, as many as a double's precision holds, and scales them
    // by 2^-53. The largest result is 1 - 2^-53, so 1 is not reached.
    return Value::real(static_cast<double>(random_source()() >> 11) * 0x1.0p-53);
}

Value fn_randbetween(Args a, EvalState&) {
    const std::int64_t lo = whole_reading(arg(a, 0, "min"));
    const std::int64_t hi = whole_reading(arg(a, 1, "max"));
    // uniform_int_distribution requires lo <= hi, and breaking that is undefined behaviour. Both
    // ends can be drawn. The bounds were truncated first, so RANDBETWEEN(1.9, 3) draws from 1 to
    // 3.
    if (lo > hi) throw TypeFailure("RANDBETWEEN 的最小值大于最大值");
    std::uniform_int_distribution<std::int64_t> dist(lo, hi);
    return Value::integer(dist(random_source()));
}

// ---------------------------------------------------------------------------
// 文本

Value fn_concat(Args a, EvalState& st) {
    // Blanks add nothing. The limit goes to append_text at each step, so size is watched while the
    // text grows and not just at the end.
    std::string out;
    for (const Value& v : a) {
        if (v.is_blank()) continue;
        detail::append_text(out, v, kTextLimit);
    }
    return st.make_text(std::move(out));
}

Value fn_upper(Args a, EvalState& st) {
    return st.make_text(text::to_upper(text_arg(arg(a, 0, "text"))));
}

Value fn_lower(Args a, EvalState& st) {
    return st.make_text(text::to_lower(text_arg(arg(a, 0, "text"))));
}

// Counts characters, not bytes. Text is measured in place without a copy; other kinds are measured
// by their text form.
Value fn_len(Args a, EvalState&) {
    const Value& v = arg(a, 0, "text");
    if (v.is_blank()) return Value::integer(0);
    if (v.is_text()) return Value::integer(static_cast<std::int64_t>(text::length(v.as_text())));
    return Value::integer(static_cast<std::int64_t>(text::length(detail::to_text(v, kTextLimit))));
}

Value fn_trim(Args a, EvalState& st) {
    const Value& v = arg(a, 0, "text");
    if (v.is_blank()) return st.make_text({});
    const std::string s = detail::to_text(v, kTextLimit);
    return st.make_text(std::string(text::strip(s)));
}

Value fn_left(Args a, EvalState& st) {
    const std::string s = text_arg(arg(a, 0, "text"));
    const std::int64_t n = whole_reading(arg(a, 1, "n"));
    // A negative n follows the slice rule and drops characters from the end: LEFT("hello", -1) is
    // "hell".
    return st.make_text(std::string(Chars(s).slice(0, n)));
}

Value fn_right(Args a, EvalState& st) {
    const std::string s = text_arg(arg(a, 0, "text"));
    const std::int64_t n = whole_reading(arg(a, 1, "n"));
    // Needed because the slice below starts at -n: for n = 0 that would be position 0 and return
    // the whole text. An n beyond the length clamps to the start, so RIGHT("abc", 10) is "abc".
    if (n <= 0) return st.make_text({});
    const Chars c(s);
    return st.make_text(std::string(c.slice(-static_cast<__int128>(n), c.len)));
}

Value fn_mid(Args a, EvalState& st) {
    const std::string s = text_arg(arg(a, 0, "text"));
    const std::int64_t start = whole_reading(arg(a, 1, "start"));
    const std::int64_t length = whole_reading(arg(a, 2, "length"));
    // Turns the one-based start into a zero-based index in 128 bits, so neither the subtraction
    // nor from + length can overflow. MID("hello", 2, 3) slices 1 to 4 and gives "ell".
    const __int128 from = static_cast<__int128>(start) - 1;
    return st.make_text(std::string(Chars(s).slice(from, from + length)));
}

Value fn_replace(Args a, EvalState& st) {
    const std::string s = text_arg(arg(a, 0, "text"));
    const std::int64_t start = whole_reading(arg(a, 1, "start"));
    const std::int64_t length = whole_reading(arg(a, 2, "length"));
    const std::string replacement = text_arg(arg(a, 3, "new_text"));
    const Chars c(s);
    // One-based start to zero-based index, as in MID. REPLACE("hello", 2, 3, "X") keeps "h" before
    // index 1 and "o" from index 4, giving "hXo".
    const __int128 from = static_cast<__int128>(start) - 1;
    const std::string_view head = c.slice(0, from);
    const std::string_view tail = c.slice(from + length, c.len);
    // The size is tested from the three parts before any memory is reserved for the result.
    st.check_text_size(head.size() + replacement.size() + tail.size());
    std::string out;
    out.reserve(head.size() + replacement.size() + tail.size());
    out += head;
    out += replacement;
    out += tail;
    return st.make_text(std::move(out));
}

Value fn_substitute(Args a, EvalState& st) {
    const std::string s = text_arg(arg(a, 0, "text"));
    const std::string old = text_arg(arg(a, 1, "old"));
    const std::string replacement = text_arg(arg(a, 2, "new"));
    // An instance that is left out, zero or negative means replace every occurrence; a positive
    // one picks a single occurrence.
    const std::int64_t instance = a.size() > 3 ? whole_reading(a[3]) : 0;
    const Chars c(s);
    std::string out;
    if (instance <= 0) {
        // An empty search text matches before each character and once at the end, so "ab" with "-"
        // becomes "-a-b-". The total is 2 + 3 * 1 = 5 bytes, known in advance and checked before
        // reserving.
        if (old.empty()) {
            const std::size_t total =
                s.size() + (static_cast<std::size_t>(c.len) + 1) * replacement.size();
            st.check_text_size(total);
            out.reserve(total);
            out += replacement;
            std::size_t i = 0;
            while (i < s.size()) {
                const std::size_t start = i;
                // decode moves i past one whole character, so the insertions fall between
                // characters and not inside a multi-byte one.
                text::decode(s, i);
                out.append(s, start, i - start);
                out += replacement;
            }
            return st.make_text(std::move(out));
        }
        std::size_t pos = 0;
        while (true) {
            // An empty search text must have been dealt with above, or pos would stop advancing
            // here. Matches do not overlap, since the search resumes behind each hit: "aaa" with
            // "aa" replaced by "b" gives "ba".
            const std::size_t hit = text::find(s, old, pos);
            if (hit == std::string::npos) break;
            out.append(s, pos, hit - pos);
            out += replacement;
            // Checked after each replacement, because the number of hits is not known beforehand
            // and a long replacement could grow the result far past the limit.
            st.check_text_size(out.size());
            pos = hit + old.size();
        }
        out.append(s, pos);
        return st.make_text(std::move(out));
    }
    // The n-th occurrence, overlapping occurrences counted.
    if (old.empty()) {
        // With an empty search text, instance n is the spot before character n: SUBSTITUTE("abc",
        // "", "-", 2) gives "a-bc". An instance beyond the length leaves the text unchanged.
        if (instance > c.len) return st.make_text(s);
        const std::size_t at = c.offset(instance - 1);
        out = s.substr(0, at) + replacement + s.substr(at);
        return st.make_text(std::move(out));
    }
    const std::size_t hit = text::find_nth(s, old, static_cast<std::uint64_t>(instance));
    if (hit == std::string::npos) return st.make_text(s);
    // A hit lies inside s, so old is no longer than s and the unsigned subtraction cannot wrap.
    st.check_text_size(s.size() - old.size() + replacement.size());
    out = s.substr(0, hit) + replacement + s.substr(hit + old.size());
    return st.make_text(std::move(out));
}

// Gives the one-based character position of the first hit at or after start, or a blank when there
// is none. FIND("l", "hello", 4) skips the first l and returns 4.
Value fn_find(Args a, EvalState&) {
    const std::string needle = text_arg(arg(a, 0, "search_text"));
    const std::string hay = text_arg(arg(a, 1, "text"));
    const std::int64_t start = a.size() > 2 ? whole_reading(a[2]) : 1;
    const Chars c(hay);
    __int128 from = static_cast<__int128>(start) - 1;
    // A start of 0 or less counts back from the end, clamped at the first character: start 0 gives
    // -1, which is the last character.
    if (from < 0) {
        from += c.len;
        if (from < 0) from = 0;
    }
    // Past the end nothing can match; the test also keeps the index handed to offset within its
    // range.
    if (from > c.len) return Value();
    const std::size_t hit = text::find(hay, needle, c.offset(static_cast<std::int64_t>(from)));
    if (hit == std::string::npos) return Value();
    return Value::integer(c.index(hit) + 1);
}

Value fn_rept(Args a, EvalState& st) {
    const std::string s = text_arg(arg(a, 0, "text"));
    const std::int64_t count = whole_reading(arg(a, 1, "count"));
    if (count <= 0 || s.empty()) return st.make_text({});
    // Compares by division because size times count could wrap around and look small. The
    // over-limit size is passed on so that check_text_size reports the usual failure. The division
    // relies on the empty text having returned above.
    if (static_cast<std::uint64_t>(count) > kTextLimit / s.size())
        st.check_text_size(kTextLimit + 1);
    st.check_text_size(s.size() * static_cast<std::size_t>(count));
    return st.make_text(text::repeat(s, static_cast<std::size_t>(count)));
}

// Case-insensitive match used for the percent formats. The casts matter: tolower is undefined for
// the negative char values that non-ASCII bytes can have.
bool iequals_ascii(std::string_view x, std::string_view y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(x[i])) !=
            std::tolower(static_cast<unsigned char>(y[i])))
            return false;
    return true;
}

// Fixed notation with the given decimals, optionally with "," between groups
// of three digits of the whole part.
std::string fixed(const Value& v, std::int64_t decimals, bool grouping, EvalState& st) {
    if (!v.is_numeric()) throw TypeFailure("无法按数字格式化" + std::string(kind_name(v.kind())));
    // Must come before the cast to int and the buffer allocation, both of which depend on decimals
    // being bounded. Callers pass counts that are zero or more.
    if (decimals > static_cast<std::int64_t>(kTextLimit)) st.check_text_size(kTextLimit + 1);
    const double d = v.to_double();
    const int precision = static_cast<int>(decimals);
    // 400 bytes beyond the decimals cover the sign, up to 309 whole digits, the point and the
    // terminator, so snprintf does not truncate.
    std::vector<char> buf(static_cast<std::size_t>(precision) + 400);
    const int n = std::snprintf(buf.data(), buf.size(), "%.*f", precision, d);
    std::string out(buf.data(), static_cast<std::size_t>(n));
    // The text of infinity or NaN has no digit groups to separate.
    if (!grouping || !std::isfinite(d)) return out;
    const std::size_t sign = out[0] == '-' ? 1 : 0;
    std::size_t int_end = out.find('.');
    if (int_end == std::string::npos) int_end = out.size();
    std::string grouped = out.substr(0, sign);
    const std::size_t digits = int_end - sign;
    for (std::size_t i = 0; i < digits; ++i) {
        // A comma goes in when the count of digits still to come is a multiple of three. For
        // 1234567.891 with two decimals there are 7 whole digits, so commas fall before digits 2
        // and 5: "1,234,567.89". Testing i > 0 avoids a leading comma for lengths such as 6.
        if (i > 0 && (digits - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(out[sign + i]);
    }
    grouped += out.substr(int_end);
    return grouped;
}

// Recognises two percent formats exactly and otherwise looks for just a point and a comma in the
// format. "#,##0.00" has both, with two characters after the point, so it means grouping with two
// decimals; a format with neither, such as the default "#", gives the plain text form.
Value fn_text(Args a, EvalState& st) {
    const Value& v = arg(a, 0, "value");
    if (v.is_blank()) return st.make_text({});
    const Value format = a.size() > 1 ? a[1] : Value::text("#");
    if (!format.is_text()) return st.make_text(detail::to_text(v, kTextLimit));
    const std::string& f = format.as_text();
    const bool pct0 = iequals_ascii(f, "0%");
    if (pct0 || iequals_ascii(f, "0.00%")) {
        if (!v.is_numeric())
            throw TypeFailure("无法按数字格式化" + std::string(kind_name(v.kind())));
        Value scaled;
        if (v.kind() == Kind::Float) {
            scaled = Value::real(v.as_float() * 100);
        } else {
            std::int64_t out = 0;
            // Whole numbers are scaled by 100 in integers, with an overflow check; floats are
            // scaled as floats, so 0.256 with "0%" becomes 25.6 and prints as "26%".
            if (__builtin_mul_overflow(
                    v.kind() == Kind::Boolean ? std::int64_t{v.as_bool()} : v.as_int(),
                    std::int64_t{100}, &out))
                throw TypeFailure("整数超出范围");
            scaled = Value::integer(out);
        }
        return st.make_text(fixed(scaled, pct0 ? 0 : 2, false, st) + "%");
    }
    const std::size_t dot = f.find('.');
    const bool comma = f.find(',') != std::string::npos;
    if (dot != std::string::npos) {
        // Decimals are the characters between the first point and the next one, or the end. They
        // are counted as characters whatever they are, except that a percent sign does not count.
        std::size_t end = f.find('.', dot + 1);
        if (end == std::string::npos) end = f.size();
        const std::string_view between = std::string_view(f).substr(dot + 1, end - dot - 1);
        std::int64_t decimals = 0;
        for (std::size_t i = 0; i < between.size();) {
            if (text::decode(between, i) != '%') ++decimals;
        }
        return st.make_text(fixed(v, decimals, comma, st));
    }
    if (comma) return st.make_text(fixed(v, 0, true, st));
    return st.make_text(detail::to_text(v, kTextLimit));
}

// A numeric argument comes back as a float, even if it was an integer or a boolean.
Value fn_value(Args a, EvalState&) {
    const Value& v = arg(a, 0, "text");
    if (v.is_blank()) return v;
    if (v.is_numeric()) return Value::real(v.to_double());
    const std::string form = detail::to_text(v, kTextLimit);
    std::string clean;
    clean.reserve(form.size());
    // Drops group commas and spaces wherever they stand, so "1,234.5" reads as 1234.5. The failure
    // below quotes the text as it was given, not the stripped one.
    for (char ch : form)
        if (ch != ',' && ch != ' ') clean.push_back(ch);
    if (auto r = text::parse_decimal(clean)) return Value::real(*r);
    throw FormulaError("无法将 '" + form + "' 转换为数字");
}

// ---------------------------------------------------------------------------
// 日期

Value fn_now(Args, EvalState&) {
    // The second argument marks the value as carrying a zone, which UNIXTIMESTAMP later uses to
    // choose between UTC and the local zone.
    return Value::date_time(time::now_unix_micros(), true);
}
Value fn_today(Args, EvalState&) {
    return Value::date(static_cast<std::int32_t>(time::local_today()));
}

// YEAR, MONTH, DAY, HOUR, MINUTE, SECOND and WEEKDAY: one part of the date's reading; blank
// stays blank, and a value that reads as no date gives nothing.
template <auto Part>
Value fn_date_part(Args a, EvalState&) {
    const Value& v = arg(a, 0, "date");
    if (v.is_blank()) return v;
    const auto r = time::date_reading(v);
    if (!r) return Value();
    // split breaks the microsecond count into calendar fields, and the template argument is the
    // pointer to the member wanted, so one body serves all seven functions.
    return Value::integer(static_cast<std::int64_t>(time::split(*r).*Part));
}

enum class Unit { Years, Months, Weeks, Days, Hours, Minutes, Seconds };

// Case-sensitive on purpose of the single letters: "M" is months and "m" is minutes, so both are
// matched exactly before the longer names.
std::optional<Unit> unit_named(std::string_view u) {
    if (u == "M") return Unit::Months;
    if (u == "m") return Unit::Minutes;
    if (u == "years" || u == "year" || u == "y") return Unit::Years;
    if (u == "months" || u == "month") return Unit::Months;
    if (u == "weeks" || u == "week" || u == "w") return Unit::Weeks;
    if (u == "days" || u == "day" || u == "d") return Unit::Days;
    if (u == "hours" || u == "hour" || u == "h") return Unit::Hours;
    if (u == "minutes" || u == "minute") return Unit::Minutes;
    if (u == "seconds" || u == "second" || u == "s") return Unit::Seconds;
    return std::nullopt;
}

// Tries the unit as written first and in lower case second. The order keeps "M" as months, which
// lowering first would turn into minutes, while "Days" or "HOURS" match on the second try. A
// missing or unknown unit counts as days.
Unit unit_arg(Args a, std::size_t i) {
    if (a.size() <= i) return Unit::Days;
    const std::string form = detail::to_text(a[i], kTextLimit);
    const std::string_view u = text::strip(form);
    if (auto unit = unit_named(u)) return *unit;
    if (auto unit = unit_named(text::to_lower(u))) return *unit;
    return Unit::Days;
}

[[noreturn]] void date_out_of_range() {
    throw TypeFailure("日期超出范围");
}

Value fn_dateadd(Args a, EvalState&) {
    // The amount is read first, so an unreadable amount fails even if the date is unreadable too;
    // an unreadable date by itself gives a blank.
    const std::int64_t amount = a.size() > 1 ? whole_reading(a[1]) : 0;
    const auto start = time::date_reading(arg(a, 0, "date"));
    const Unit unit = unit_arg(a, 2);
    if (!start) return Value();
    if (unit == Unit::Years || unit == Unit::Months) {
        const time::Clock k = time::split(*start);
        // Time of day, kept aside while the date moves by months. Floor division makes it zero or
        // positive for moments before 1970 as well.
        const std::int64_t day_micros =
            *start - time::floor_div(*start, time::kMicrosPerDay) * time::kMicrosPerDay;
        const __int128 step = unit == Unit::Years ? static_cast<__int128>(amount) * 12 : amount;
        // Counts months from year 0 so that years and months share one sum. 31 January 2024 plus
        // one month is 2024 * 12 + 0 + 1 = 24289, which divides back to year 2024, remainder 1,
        // hence February.
        const __int128 total = static_cast<__int128>(k.year) * 12 + (k.month - 1) + step;
        // Accepts January of year 1 up to December of year 9999. It is tested in 128 bits, before
        // the narrowing casts.
        if (total < 12 || total >= 10000 * 12) date_out_of_range();
        const auto year = static_cast<std::int64_t>(total / 12);
        const auto month = static_cast<unsigned>(total % 12) + 1;
        // A day the target month lacks is pulled back to its last day, so 31 January 2024 plus one
        // month is 29 February.
        const unsigned day = std::min(k.day, time::last_day_of_month(year, month));
        return Value::date_time(
            time::days_from_civil(year, month, day) * time::kMicrosPerDay + day_micros, false);
    }
    std::int64_t unit_micros = time::kMicrosPerDay;
    // Days is the preset and passes through the default branch; years and months have already
    // returned above, since their length in microseconds varies.
    switch (unit) {
        case Unit::Weeks:
            unit_micros = 7 * time::kMicrosPerDay;
            break;
        case Unit::Hours:
            unit_micros = 3600 * time::kMicrosPerSecond;
            break;
        case Unit::Minutes:
            unit_micros = 60 * time::kMicrosPerSecond;
            break;
        case Unit::Seconds:
            unit_micros = time::kMicrosPerSecond;
            break;
        default:
            break;
    }
    const __int128 result =
        static_cast<__int128>(*start) + static_cast<__int128>(amount) * unit_micros;
    // The 64-bit bounds come first, because in_range takes a 64-bit value and the product may be
    // wider.
    if (result < INT64_MIN || result > INT64_MAX ||
        !time::in_range(static_cast<std::int64_t>(result)))
        date_out_of_range();
    return Value::date_time(static_cast<std::int64_t>(result), false);
}

// Seconds of a microsecond count, as the nearest double.
double seconds_of(std::int64_t micros) {
    return static_cast<double>(static_cast<long double>(micros) / 1e6L);
}

// Days are floored while the other clock units are cut toward zero. With the end 12 hours before
// the start, days give -1, hours -12, and weeks 0, since -1 / 7 is truncated.
Value fn_datediff(Args a, EvalState&) {
    const auto start = time::date_reading(arg(a, 0, "start"));
    const auto end = time::date_reading(arg(a, 1, "end"));
    const Unit unit = unit_arg(a, 2);
    if (!start || !end) return Value();
    const std::int64_t delta = *end - *start;
    const std::int64_t days = time::floor_div(delta, time::kMicrosPerDay);
    switch (unit) {
        case Unit::Days:
            return Value::integer(days);
        case Unit::Weeks:
            return Value::integer(static_cast<std::int64_t>(static_cast<double>(days) / 7.0));
        case Unit::Hours:
            return Value::integer(static_cast<std::int64_t>(seconds_of(delta) / 3600.0));
        case Unit::Minutes:
            return Value::integer(static_cast<std::int64_t>(seconds_of(delta) / 60.0));
        case Unit::Seconds:
            return Value::integer(static_cast<std::int64_t>(seconds_of(delta)));
        case Unit::Months:
        case Unit::Years: {
            const time::Clock s = time::split(*start);
            const time::Clock e = time::split(*end);
            // Years and months compare calendar fields only and ignore the days: 31 January to 1
            // February is one month, and 31 December to 1 January is one year.
            if (unit == Unit::Years) return Value::integer(std::int64_t{e.year} - s.year);
            return Value::integer((std::int64_t{e.year} - s.year) * 12 +
                                  (static_cast<std::int64_t>(e.month) - s.month));
        }
    }
    return Value();
}

// strftime over a clock time without zone: "%z" and "%Z" give the empty text
// and "%f" the microseconds.
std::string format_clock(std::int64_t micros, const std::string& format, EvalState& st) {
    const time::Clock k = time::split(micros);
    std::string fmt;
    fmt.reserve(format.size() + 1);
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Copies ordinary characters and handles each percent pair as a unit, so the second sign
        // of "%%" is not taken for the start of another specifier.
        if (format[i] != '%' || i + 1 >= format.size()) {
            fmt.push_back(format[i]);
            continue;
        }
        const char c = format[++i];
        if (c == 'z' || c == 'Z') continue;
        if (c == 'f') {
            char buf[16];
            // Zero-padded to six places, so 1500 microseconds print as "001500".
            std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(k.micro));
            fmt += buf;
            continue;
        }
        fmt.push_back('%');
        fmt.push_back(c);
    }
    // strftime reads the format as a C string and would stop at an embedded null, silently losing
    // the rest.
    if (fmt.find('\0') != std::string::npos) throw TypeFailure("格式中含有空字符");
    fmt.push_back('x');  // keeps the result from being empty
    std::tm tm{};
    tm.tm_year = k.year - 1900;
    tm.tm_mon = static_cast<int>(k.month) - 1;
    tm.tm_mday = static_cast<int>(k.day);
    tm.tm_hour = static_cast<int>(k.hour);
    tm.tm_min = static_cast<int>(k.minute);
    tm.tm_sec = static_cast<int>(k.second);
    // tm_wday counts Sunday as 0, and the remainder maps a weekday of 7 to it.
    tm.tm_wday = static_cast<int>(k.weekday % 7);
    tm.tm_yday = static_cast<int>(k.yearday) - 1;
    tm.tm_isdst = -1;
    std::size_t size = fmt.size() * 4 + 64;
    while (true) {
        std::string out(size, '\0');
        // strftime returns 0 when the buffer is too small, and also when the output is truly
        // empty. The character added to the format rules out the second case, so 0 can be taken as
        // a request for a larger buffer.
        const std::size_t n = std::strftime(out.data(), out.size(), fmt.c_str(), &tm);
        if (n > 0) {
            out.resize(n - 1);
            return out;
        }
        // Stops the doubling: once the buffer has passed the limit, an over-limit size is reported
        // instead of trying again.
        if (size > kTextLimit + 64) st.check_text_size(kTextLimit + 1);
        size *= 2;
    }
}

Value fn_datetime_format(Args a, EvalState& st) {
    const Value& v = arg(a, 0, "date");
    if (v.is_blank()) return st.make_text({});
    const std::string format =
        a.size() > 1 ? detail::to_text(a[1], kTextLimit) : std::string("%Y-%m-%d %H:%M:%S");
    const auto r = time::date_reading(v);
    // A value that does not read as a date is returned in its own text form rather than as a blank
    // or a failure.
    if (!r) return st.make_text(detail::to_text(v, kTextLimit));
    return st.make_text(format_clock(*r, format, st));
}

Value fn_fromunixtime(Args a, EvalState&) {
    const Value& v = arg(a, 0, "timestamp");
    if (v.is_blank()) return v;
    const std::int64_t seconds = whole_reading(v);
    std::int64_t micros = 0;
    // The multiplication is checked for overflow before in_range looks at the product, since the
    // short-circuit leaves micros unused when it wrapped.
    if (__builtin_mul_overflow(seconds, time::kMicrosPerSecond, &micros) || !time::in_range(micros))
        throw TypeFailure("时间戳超出范围");
    return Value::date_time(micros, false);
}

// Turns clock microseconds into whole Unix seconds. With an offset, subtracting it gives UTC;
// without one, the clock time is read in the server's local zone. Fractions are cut toward zero.
Value timestamp_of(std::int64_t micros, std::optional<std::int64_t> offset) {
    double seconds = 0;
    if (offset)
        seconds = seconds_of(micros - *offset);
    else
        seconds = time::unix_seconds_from_local(micros);
    return Value::integer(static_cast<std::int64_t>(std::trunc(seconds)));
}

Value fn_unixtimestamp(Args a, EvalState&) {
    const Value& v = arg(a, 0, "date");
    switch (v.kind()) {
        case Kind::Blank:
            return v;
        case Kind::Boolean:
        case Kind::Integer:
        case Kind::Float:
            // Numbers are taken to be timestamps already and are just cut to whole seconds.
            return Value::integer(whole_reading(v));
        case Kind::DateTime:
            // A value with a zone holds UTC microseconds, as NOW builds it, so its offset is 0;
            // one without a zone is resolved as local time.
            return timestamp_of(v.micros(),
                                v.has_zone() ? std::optional<std::int64_t>(0) : std::nullopt);
        case Kind::Text: {
            const auto iso = time::parse_iso_zulu(v.as_text());
            if (!iso) return Value();
            return timestamp_of(iso->micros, iso->offset);
        }
        default:
            return Value();
    }
}

// ---------------------------------------------------------------------------
// 逻辑

Value fn_if(Args a, EvalState&) {
    // A blank condition takes the false branch. Branches left out are blank, so IF(cond, x) yields
    // a blank when the condition does not hold.
    const Value& cond = arg(a, 0, "condition");
    const Value yes = a.size() > 1 ? a[1] : Value();
    const Value no = a.size() > 2 ? a[2] : Value();
    if (cond.is_blank()) return no;
    return is_true(cond) ? yes : no;
}

Value fn_ifs(Args a, EvalState&) {
    const std::size_t n = a.size();
    // Walks condition and value pairs and returns the first value whose condition holds. An odd
    // number of arguments leaves the last one unpaired, and it serves as the fallback; without it
    // the result is blank.
    for (std::size_t i = 0; i + 1 < n; i += 2)
        if (!a[i].is_blank() && is_true(a[i])) return a[i + 1];
    if (n % 2 == 1) return a[n - 1];
    return Value();
}

Value fn_switch(Args a, EvalState&) {
    const std::size_t n = a.size();
    if (n < 3) throw FormulaError("SWITCH 至少需要 3 个参数");
    const Value& expr = a[0];
    const Value* fallback = nullptr;
    for (std::size_t i = 1; i + 1 < n; i += 2) {
        const Value& c = a[i];
        // The default marker may stand at any pair, not just the last: its result is remembered
        // and the search goes on, so a later match still wins. If it appears twice the later one
        // is used.
        if (c.is_text() && (c.as_text() == "DEFAULT" || c.as_text() == "default" ||
                            c.as_text() == "__DEFAULT__")) {
            fallback = &a[i + 1];
            continue;
        }
        if (equals(c, expr)) return a[i + 1];
    }
    return fallback ? *fallback : Value();
}

// A blank counts as false, and no arguments at all give true; OR mirrors this with false for no
// arguments.
Value fn_and(Args a, EvalState&) {
    for (const Value& v : a)
        if (v.is_blank() || !is_true(v)) return Value::boolean(false);
    return Value::boolean(true);
}

Value fn_or(Args a, EvalState&) {
    for (const Value& v : a)
        if (!v.is_blank() && is_true(v)) return Value::boolean(true);
    return Value::boolean(false);
}

Value fn_not(Args a, EvalState&) {
    const Value& v = arg(a, 0, "condition");
    // A blank stays blank here, unlike in AND and OR, where it counts as false.
    if (v.is_blank()) return v;
    return Value::boolean(!is_true(v));
}

Value fn_xor(Args a, EvalState&) {
    if (a.empty()) throw TypeFailure("XOR 至少需要 1 个参数");
    if (a.size() == 1) {
        if (a[0].is_blank()) return a[0];
        return Value::boolean(!is_true(a[0]));
    }
    // With several arguments the result is true for an odd number of true values, so three true
    // arguments give true and two give false. Blanks count as false.
    std::size_t count = 0;
    for (const Value& v : a)
        if (!v.is_blank() && is_true(v)) ++count;
    return Value::boolean(count % 2 == 1);
}

Value fn_isblank(Args a, EvalState&) {
    const Value& v = arg(a, 0, "value");
    // Empty text and an empty list count as blank here. COUNTA and COUNTBLANK use is_empty
    // instead, which does not include the list.
    return Value::boolean(v.is_blank() || (v.is_text() && v.as_text().empty()) ||
                          (v.kind() == Kind::List && v.as_list().empty()));
}

Value fn_iserror(Args a, EvalState&) {
    return Value::boolean(arg(a, 0, "value").kind() == Kind::Error);
}

Value fn_isnumber(Args a, EvalState&) {
    return Value::boolean(arg(a, 0, "value").is_number());
}
Value fn_istext(Args a, EvalState&) {
    return Value::boolean(arg(a, 0, "value").is_text());
}

Value fn_isdate(Args a, EvalState&) {
    const Value& v = arg(a, 0, "value");
    if (v.kind() == Kind::Date || v.kind() == Kind::DateTime) return Value::boolean(true);
    // Text is judged by whether it parses under the date patterns. Numbers answer false.
    if (v.is_text()) return Value::boolean(time::parse_patterns(v.as_text()).has_value());
    return Value::boolean(false);
}

Value fn_blank(Args, EvalState&) {
    return Value();
}
Value fn_na(Args, EvalState&) {
    return Value::error("#N/A");
}

Value fn_error(Args a, EvalState& st) {
    if (a.empty()) return Value::error("ERROR");
    std::string message = detail::to_text(a[0], kTextLimit);
    // An error value is not built through st.make_text, so the size of its message is charged to
    // the evaluation here.
    st.charge(message.size());
    return Value::error(std::move(message));
}

// ---------------------------------------------------------------------------
// 统计

Value fn_count(Args a, EvalState&) {
    std::int64_t n = 0;
    for (const Value& v : a)
        if (v.is_number()) ++n;
    return Value::integer(n);
}

// Shared by COUNTA and COUNTBLANK, so for the same arguments their two counts add up to the number
// of arguments.
bool is_empty(const Value& v) {
    return v.is_blank() || (v.is_text() && v.as_text().empty());
}

Value fn_counta(Args a, EvalState&) {
    std::int64_t n = 0;
    for (const Value& v : a)
        if (!is_empty(v)) ++n;
    return Value::integer(n);
}

Value fn_countblank(Args a, EvalState&) {
    std::int64_t n = 0;
    for (const Value& v : a)
        if (is_empty(v)) ++n;
    return Value::integer(n);
}

// Lets the conditional functions accept a list or a single value: a single value becomes a range
// of one. The result is a view onto v without a copy, so v must outlive it.
Args range_items(const Value& v) {
    if (v.kind() == Kind::List) return Args(v.as_list().data(), v.as_list().size());
    return Args(&v, 1);
}

// A condition such as ">=10", "<>done" or "5", split once into an operator and the rest and then
// tested against many items. Ordering rules compare numbers; equality rules compare text forms, so
// "=5" matches both the number 5 and the text "5".
class Criteria {
  public:
    explicit Criteria(const Value& c) : blank_(c.is_blank()) {
        // A blank condition matches nothing, not even blank items.
        if (blank_) return;
        text_ = detail::to_text(c, kTextLimit);
        const std::string_view t = text_;
        // Two-character operators must be tried before their one-character prefixes, or ">=5"
        // would be taken as ">" with the rest "=5".
        if (t.starts_with(">="))
            set(Rule::Ge, 2);
        else if (t.starts_with("<="))
            set(Rule::Le, 2);
        else if (t.starts_with("<>"))
            set(Rule::Ne, 2);
        else if (t.starts_with(">"))
            set(Rule::Gt, 1);
        else if (t.starts_with("<"))
            set(Rule::Lt, 1);
        else if (t.starts_with("="))
            set(Rule::Eq, 1);
        else
            set(Rule::Same, 0);
    }

    bool matches(const Value& item) {
        if (blank_) return false;
        switch (rule_) {
            case Rule::Ge:
            case Rule::Le:
            case Rule::Gt:
            case Rule::Lt: {
                // Items that are not numbers are passed over before bound is called, so a
                // condition like ">abc" fails only once a number is met.
                if (!item.is_number()) return false;
                const int c = detail::compare_numbers(item, Value::real(bound()));
                // 2 is the answer for values that have no order, and it must be caught first
                // because it would otherwise pass the >= and > tests.
                if (c == 2) return false;
                if (rule_ == Rule::Ge) return c >= 0;
                if (rule_ == Rule::Le) return c <= 0;
                if (rule_ == Rule::Gt) return c > 0;
                return c < 0;
            }
            case Rule::Ne:
                return detail::to_text(item, kTextLimit) != rest_;
            case Rule::Eq:
            case Rule::Same:
                return detail::to_text(item, kTextLimit) == rest_;
        }
        return false;
    }

  private:
    enum class Rule { Ge, Le, Ne, Gt, Lt, Eq, Same };
    // Cuts the operator off text_, which therefore has to be filled before this is called.
    void set(Rule r, std::size_t skip) {
        rule_ = r;
        rest_ = text_.substr(skip);
    }
    // Parses the right-hand side on first need and keeps it, so a long range pays for one parse.
    // This caching is why matches is not const.
    double bound() {
        if (!bound_) {
            const auto r = text::parse_decimal(rest_);
            if (!r) throw TypeFailure("无法将条件 '" + rest_ + "' 读取为数字");
            bound_ = *r;
        }
        return *bound_;
    }

    bool blank_;
    std::string text_;
    std::string rest_;
    Rule rule_ = Rule::Same;
    std::optional<double> bound_;
};

Value fn_countif(Args a, EvalState&) {
    if (a.size() < 2) throw FormulaError("COUNTIF 需要至少两个参数");
    Criteria criteria(a[1]);
    std::int64_t n = 0;
    for (const Value& item : range_items(a[0]))
        if (criteria.matches(item)) ++n;
    return Value::integer(n);
}

// Result of one pass, shared by SUMIF and AVERAGEIF. matched says that some item met the
// condition, while added counts just those that also had a number to add.
struct ConditionalSum {
    double total = 0;
    std::size_t added = 0;
    bool matched = false;
};

ConditionalSum conditional_sum(Args a) {
    const Args range = range_items(a[0]);
    // Without a third argument the tested items are summed themselves. Otherwise items are paired
    // by position, and matches beyond the end of a shorter sum range add nothing.
    const Args sums = a.size() > 2 ? range_items(a[2]) : range;
    Criteria criteria(a[1]);
    ConditionalSum s;
    for (std::size_t i = 0; i < range.size(); ++i) {
        if (!criteria.matches(range[i])) continue;
        s.matched = true;
        if (i < sums.size() && sums[i].is_number()) {
            s.total += sums[i].to_double();
            ++s.added;
        }
    }
    return s;
}

Value fn_sumif(Args a, EvalState&) {
    if (a.size() < 2) throw FormulaError("SUMIF 需要至少两个参数");
    const ConditionalSum s = conditional_sum(a);
    // A match without any number to add gives 0, while no match at all gives a blank.
    return s.matched ? Value::real(s.total) : Value();
}

Value fn_averageif(Args a, EvalState&) {
    if (a.size() < 2) throw FormulaError("AVERAGEIF 需要至少两个参数");
    const ConditionalSum s = conditional_sum(a);
    // Tests added and not matched, because the divisor is the count of numbers summed and must not
    // be zero.
    if (s.added == 0) return Value();
    return Value::real(s.total / static_cast<double>(s.added));
}

std::vector<double> numeric_values(Args a) {
    std::vector<double> out;
    for (const Value& v : a)
        if (v.is_numeric()) out.push_back(v.to_double());
    return out;
}

// Sample variance, dividing by n - 1, so fewer than two numbers give no result. For 2, 4 and 6 the
// mean is 4, the squares sum to 8, and 8 / 2 gives 4; STDEV takes the root, 2.
std::optional<double> variance(Args a) {
    const std::vector<double> xs = numeric_values(a);
    if (xs.size() < 2) return std::nullopt;
    double sum = 0;
    for (double x : xs) sum += x;
    const double mean = sum / static_cast<double>(xs.size());
    double squares = 0;
    for (double x : xs) squares += (x - mean) * (x - mean);
    return squares / static_cast<double>(xs.size() - 1);
}

Value fn_stdev(Args a, EvalState&) {
    const auto v = variance(a);
    return v ? Value::real(std::sqrt(*v)) : Value();
}

Value fn_var(Args a, EvalState&) {
    const auto v = variance(a);
    return v ? Value::real(*v) : Value();
}

// Works on a sorted copy of the numeric arguments and ignores the rest. An even count averages the
// middle two, so 1, 3, 5, 7 gives 4; the result is a float even for whole inputs.
Value fn_median(Args a, EvalState&) {
    std::vector<double> xs = numeric_values(a);
    if (xs.empty()) return Value();
    std::stable_sort(xs.begin(), xs.end());
    const std::size_t n = xs.size();
    if (n % 2 == 1) return Value::real(xs[n / 2]);
    return Value::real((xs[n / 2 - 1] + xs[n / 2]) / 2);
}

// Groups equal numbers by comparing each with the first member of every group, so an integer and a
// float of the same value fall together. The cost grows with the number of distinct values times
// the number of arguments.
Value fn_mode(Args a, EvalState&) {
    std::vector<std::pair<const Value*, std::size_t>> groups;
    for (const Value& v : a) {
        if (!v.is_numeric()) continue;
        bool found = false;
        for (auto& g : groups) {
            if (detail::compare_numbers(*g.first, v) == 0) {
                ++g.second;
                found = true;
                break;
            }
        }
        if (!found) groups.emplace_back(&v, 1);
    }
    const std::pair<const Value*, std::size_t>* best = nullptr;
    bool tie = false;
    for (const auto& g : groups) {
        // A larger count clears an earlier tie, so only a tie for the highest count matters:
        // MODE(1, 2, 3, 3) is 3, but MODE(1, 1, 2, 2) is blank. Different values that each occur
        // once tie as well.
        if (!best || g.second > best->second) {
            best = &g;
            tie = false;
        } else if (g.second == best->second) {
            tie = true;
        }
    }
    if (!best || tie) return Value();
    return *best->first;
}

// Ascending rank: one more than the count of values strictly below. RANK(5, 3, 5, 9) is 2, equal
// values share a rank, and the value itself need not be among the others.
Value fn_rank(Args a, EvalState&) {
    const Value& value = arg(a, 0, "value");
    std::vector<const Value*> values;
    for (std::size_t i = 1; i < a.size(); ++i)
        if (a[i].is_numeric()) values.push_back(&a[i]);
    if (value.is_blank() || values.empty()) return Value();
    std::int64_t below = 0;
    for (const Value* v : values)
        if (detail::ordered(*v, value, CmpOp::Lt)) ++below;
    return Value::integer(below + 1);
}

// Keeps the first occurrence of each value in argument order. Every argument is compared with all
// the keys kept so far, so the cost is quadratic when most values differ.
Value fn_unique(Args a, EvalState& st) {
    struct Key {
        // Points into the arguments, which outlive this call; a null pointer marks a key that is
        // compared by its JSON text.
        const Value* value;  // blank, boolean, number or text: compared as values
        std::string json;    // every other kind: its canonical JSON text
    };
    std::vector<Key> seen;
    List out;
    for (const Value& v : a) {
        Key key{nullptr, {}};
        switch (v.kind()) {
            case Kind::Blank:
            case Kind::Boolean:
            case Kind::Integer:
            case Kind::Float:
            case Kind::Text:
                key.value = &v;
                break;
            default:
                key.json = detail::json_text(v, true, kTextLimit);
                // The JSON text exists just for the comparison, but it takes memory and work, so
                // it is charged as well.
                st.charge(key.json.size());
                break;
        }
        bool repeat = false;
        for (const Key& k : seen) {
            if (key.value && k.value) {
                repeat = equals(*key.value, *k.value);
            } else if (!key.value && !k.value) {
                repeat = key.json == k.json;
            } else {
                // One side is a plain value and the other a JSON text. They count as equal only if
                // the plain one is text with exactly those characters, so a text that spells out a
                // list's JSON repeats that list.
                const Key& valued = key.value ? key : k;
                const Key& jsoned = key.value ? k : key;
                repeat = valued.value->is_text() && valued.value->as_text() == jsoned.json;
            }
            if (repeat) break;
        }
        if (repeat) continue;
        seen.push_back(std::move(key));
        out.push_back(v);
    }
    return st.make_list(std::move(out));
}

// ---------------------------------------------------------------------------
// Registry and catalogue

struct Entry {
    std::string_view group;
    std::string_view name;
    std::string_view syntax;
    std::string_view desc;
    // Null for IFERROR, which has no implementation in this table, so a caller must test the
    // pointer before using it. A null here differs from find_builtin returning null, which means
    // the name is unknown.
    BuiltinFn fn;
};

// clang-format off
constexpr Entry kEntries[] = {
    {"数学", "SUM", "SUM(value1, value2, ...)", "求和", fn_sum},
    {"数学", "AVG", "AVG(value1, value2, ...)", "平均值", fn_avg},
    {"数学", "MAX", "MAX(value1, value2, ...)", "最大值", fn_max},
    {"数学", "MIN", "MIN(value1, value2, ...)", "最小值", fn_min},
    {"数学", "ROUND", "ROUND(value, digits)", "四舍五入", fn_round},
    {"数学", "ABS", "ABS(value)", "绝对值", fn_abs},
    {"数学", "CEILING", "CEILING(value)", "向上取整", fn_ceiling},
    {"数学", "FLOOR", "FLOOR(value)", "向下取整", fn_floor},
    {"数学", "POWER", "POWER(base, exponent)", "幂运算", fn_power},
    {"数学", "SQRT", "SQRT(value)", "平方根", fn_sqrt},
    {"数学", "MOD", "MOD(a, b)", "取模", fn_mod},
    {"数学", "LN", "LN(value)", "自然对数", fn_ln},
    {"数学", "LOG", "LOG(value, base)", "对数", fn_log},
    {"数学", "EXP", "EXP(value)", "e的幂", fn_exp},
    {"数学", "PI", "PI()", "圆周率", fn_pi},
    {"数学", "E", "E()", "自然常数", fn_e},
    {"数学", "RAND", "RAND()", "随机数[0,1)", fn_rand},
    {"数学", "RANDBETWEEN", "RANDBETWEEN(min, max)", "范围随机整数", fn_randbetween},
    {"文本", "CONCAT", "CONCAT(text1, text2, ...)", "拼接文本", fn_concat},
    {"文本", "UPPER", "UPPER(text)", "转大写", fn_upper},
    {"文本", "LOWER", "LOWER(text)", "转小写", fn_lower},
    {"文本", "LEN", "LEN(text)", "文本长度", fn_len},
    {"文本", "TRIM", "TRIM(text)", "去除首尾空白", fn_trim},
    {"文本", "LEFT", "LEFT(text, n)", "左侧N字符", fn_left},
    {"文本", "RIGHT", "RIGHT(text, n)", "右侧N字符", fn_right},
    {"文本", "MID", "MID(text, start, length)", "中间截取", fn_mid},
    {"文本", "REPLACE", "REPLACE(text, start, length, new_text)", "替换文本", fn_replace},
    {"文本", "SUBSTITUTE", "SUBSTITUTE(text, old, new, instance)", "替换子串", fn_substitute},
    {"文本", "FIND", "FIND(search_text, text, start)", "查找子串", fn_find},
    {"文本", "REPT", "REPT(text, count)", "重复文本", fn_rept},
    {"文本", "TEXT", "TEXT(value, format)", "格式化为文本", fn_text},
    {"文本", "VALUE", "VALUE(text)", "文本转数字", fn_value},
    {"日期", "NOW", "NOW()", "当前日期时间", fn_now},
    {"日期", "TODAY", "TODAY()", "当前日期", fn_today},
    {"日期", "YEAR", "YEAR(date)", "获取年份", fn_date_part<&time::Clock::year>},
    {"日期", "MONTH", "MONTH(date)", "获取月份", fn_date_part<&time::Clock::month>},
    {"日期", "DAY", "DAY(date)", "获取日", fn_date_part<&time::Clock::day>},
    {"日期", "HOUR", "HOUR(datetime)", "获取小时", fn_date_part<&time::Clock::hour>},
    {"日期", "MINUTE", "MINUTE(datetime)", "获取分钟", fn_date_part<&time::Clock::minute>},
    {"日期", "SECOND", "SECOND(datetime)", "获取秒", fn_date_part<&time::Clock::second>},
    {"日期", "WEEKDAY", "WEEKDAY(date)", "获取星期几", fn_date_part<&time::Clock::weekday>},
    {"日期", "DATEADD", "DATEADD(date, amount, unit)", "日期加法", fn_dateadd},
    {"日期", "DATEDIF", "DATEDIF(start, end, unit)", "日期差（DATEDIFF 别名）", fn_datediff},
    {"日期", "DATEDIFF", "DATEDIFF(start, end, unit)", "日期差（DATEDIF 别名）", fn_datediff},
    {"日期", "DATETIME_FORMAT", "DATETIME_FORMAT(date, format)", "格式化日期", fn_datetime_format},
    {"日期", "FROMUNIXTIME", "FROMUNIXTIME(timestamp)", "时间戳转日期", fn_fromunixtime},
    {"日期", "UNIXTIMESTAMP", "UNIXTIMESTAMP(date)", "日期转时间戳", fn_unixtimestamp},
    {"逻辑", "IF", "IF(condition, true_value, false_value)", "条件判断", fn_if},
    {"逻辑", "IFS", "IFS(cond1, val1, cond2, val2, ...)", "多条件判断", fn_ifs},
    {"逻辑", "SWITCH", "SWITCH(expr, val1, res1, ..., DEFAULT, default)", "多值匹配", fn_switch},
    {"逻辑", "AND", "AND(cond1, cond2, ...)", "逻辑与", fn_and},
    {"逻辑", "OR", "OR(cond1, cond2, ...)", "逻辑或", fn_or},
    {"逻辑", "NOT", "NOT(condition)", "逻辑非", fn_not},
    {"逻辑", "XOR", "XOR(cond1, cond2)", "异或", fn_xor},
    {"逻辑", "IFERROR", "IFERROR(value, value_if_error)", "错误处理", nullptr},
    {"逻辑", "ISBLANK", "ISBLANK(value)", "判断是否为空", fn_isblank},
    {"逻辑", "ISERROR", "ISERROR(value)", "判断是否为错误", fn_iserror},
    {"逻辑", "ISNUMBER", "ISNUMBER(value)", "判断是否为数字", fn_isnumber},
    {"逻辑", "ISTEXT", "ISTEXT(value)", "判断是否为文本", fn_istext},
    {"逻辑", "ISDATE", "ISDATE(value)", "判断是否为日期", fn_isdate},
    {"逻辑", "BLANK", "BLANK()", "返回空值", fn_blank},
    {"逻辑", "NA", "NA()", "返回 N/A 错误", fn_na},
    {"逻辑", "ERROR", "ERROR(message)", "返回自定义错误", fn_error},
    {"统计", "COUNT", "COUNT(value1, value2, ...)", "计数(数字)", fn_count},
    {"统计", "COUNTA", "COUNTA(value1, value2, ...)", "计数(非空)", fn_counta},
    {"统计", "COUNTBLANK", "COUNTBLANK(value1, value2, ...)", "计数(空值)", fn_countblank},
    {"统计", "COUNTIF", "COUNTIF(range, criteria)", "条件计数", fn_countif},
    {"统计", "SUMIF", "SUMIF(range, criteria, [sum_range])", "条件求和", fn_sumif},
    {"统计", "AVERAGEIF", "AVERAGEIF(range, criteria, [avg_range])", "条件平均值", fn_averageif},
    {"统计", "STDEV", "STDEV(value1, value2, ...)", "标准差", fn_stdev},
    {"统计", "VAR", "VAR(value1, value2, ...)", "方差", fn_var},
    {"统计", "MEDIAN", "MEDIAN(value1, value2, ...)", "中位数", fn_median},
    {"统计", "MODE", "MODE(value1, value2, ...)", "众数", fn_mode},
    {"统计", "RANK", "RANK(value, value1, value2, ...)", "排名", fn_rank},
    {"统计", "UNIQUE", "UNIQUE(value1, value2, ...)", "去重", fn_unique},
};
// clang-format on

struct Registry {
    // Keys and entries are views of the table's string literals, which live as long as the
    // program.
    std::unordered_map<std::string_view, Builtin> functions;
    std::vector<FunctionInfo> catalogue;

    Registry() {
        // One pass fills both the lookup map and the catalogue, so a new function needs just one
        // row in the table, and the order of rows is the order users see.
        for (const Entry& e : kEntries) {
            register_function(e.name, e.fn);
            catalogue.push_back(FunctionInfo{e.name, e.desc, e.syntax, e.group});
        }
    }
    // A later registration under the same name replaces the earlier one.
    void register_function(std::string_view name, BuiltinFn fn) {
        functions.insert_or_assign(name, Builtin{name, fn});
    }
};

const Registry& registry() {
    // Built on the first call, once even if several threads arrive together, and not changed
    // afterwards. That is what lets callers keep pointers into it.
    static const Registry r;
    return r;
}

}  // namespace

// Names are matched exactly, so the caller has to pass them in upper case. The pointer returned
// stays valid for the rest of the program's run, and parsed trees can hold it.
const Builtin* find_builtin(std::string_view name) {
    const auto& functions = registry().functions;
    auto it = functions.find(name);
    return it == functions.end() ? nullptr : &it->second;
}

const std::vector<FunctionInfo>& function_catalogue() {
    return registry().catalogue;
}

}  // namespace quorvel::formulas
