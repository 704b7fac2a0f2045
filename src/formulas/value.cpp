/*
 * Builds, compares and writes out the values of the formula language. A factory sets the kind tag
 * together with the union member or shared heap block that goes with it; the accessors check
 * nothing, so the kind must be known before content is read. Numbers meet in compare_numbers,
 * which serves both equals, which answers false for kinds that do not match, and ordered, which
 * throws TypeFailure when a pair has no order. Text output is a mutual recursion appending to one
 * string under a byte limit. JSON output is a second recursion that borrows the text form where
 * JSON has none, and from_json runs the opposite way through convert.
 */
#include "formulas/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "formulas/errors.h"
#include "formulas/limits.h"
#include "formulas/text.h"
#include "formulas/time.h"
#include "formulas/value_ops.h"

namespace quorvel::formulas {

// Leaves b_ as the active union member, so a boolean is read through as_bool and not as_int;
// int_of makes that choice for the comparisons.
Value Value::boolean(bool b) noexcept {
    Value v;
    v.kind_ = Kind::Boolean;
    v.i_ = 0;
    v.b_ = b;
    return v;
}

Value Value::integer(std::int64_t i) noexcept {
    Value v;
    v.kind_ = Kind::Integer;
    v.i_ = i;
    return v;
}

Value Value::real(double d) noexcept {
    Value v;
    v.kind_ = Kind::Float;
    v.f_ = d;
    return v;
}

// The string is moved into a shared block and held as shared_ptr<const void>. The control block
// remembers the real type, so the last copy still destroys a std::string; list, object and error
// rely on the same.
Value Value::text(std::string s) {
    Value v;
    v.kind_ = Kind::Text;
    v.heap_ = std::make_shared<const std::string>(std::move(s));
    return v;
}

// The day count is widened into i_, and days() narrows it back without loss because it came in as
// 32 bits.
Value Value::date(std::int32_t days) noexcept {
    Value v;
    v.kind_ = Kind::Date;
    v.i_ = days;
    return v;
}

Value Value::date_time(std::int64_t micros, bool utc_zone) noexcept {
    Value v;
    v.kind_ = Kind::DateTime;
    v.i_ = micros;
    v.zoned_ = utc_zone;
    return v;
}

Value Value::list(List items) {
    Value v;
    v.kind_ = Kind::List;
    v.heap_ = std::make_shared<const List>(std::move(items));
    return v;
}

Value Value::object(Object members) {
    Value v;
    v.kind_ = Kind::Object;
    v.heap_ = std::make_shared<const Object>(std::move(members));
    return v;
}

Value Value::error(std::string message) {
    Value v;
    v.kind_ = Kind::Error;
    v.heap_ = std::make_shared<const std::string>(std::move(message));
    return v;
}

// Kinds without a number give 0.0 instead of failing, so a caller that must tell them from a real
// zero tests is_numeric first. Whole numbers beyond 2^53 may round: 9007199254740993 becomes
// 9007199254740992.0.
double Value::to_double() const noexcept {
    switch (kind_) {
        case Kind::Boolean:
            return b_ ? 1.0 : 0.0;
        case Kind::Integer:
            return static_cast<double>(i_);
        case Kind::Float:
            return f_;
        default:
            return 0.0;
    }
}

// Valid only for Kind::Text: the cast is unchecked, and kinds without heap content hold a null
// pointer. The reference lives as long as some Value still shares the content. The three accessors
// below have the same rules for their own kinds.
const std::string& Value::as_text() const noexcept {
    return *static_cast<const std::string*>(heap_.get());
}
const std::string& Value::error_message() const noexcept {
    return *static_cast<const std::string*>(heap_.get());
}
const List& Value::as_list() const noexcept {
    return *static_cast<const List*>(heap_.get());
}
const Object& Value::as_object() const noexcept {
    return *static_cast<const Object*>(heap_.get());
}

// Not-a-number is true, since it differs from 0.0, while -0.0 is false. Dates, date-times and
// error values reach the default and are true whatever they hold.
bool is_true(const Value& v) noexcept {
    switch (v.kind()) {
        case Kind::Blank:
            return false;
        case Kind::Boolean:
            return v.as_bool();
        case Kind::Integer:
            return v.as_int() != 0;
        case Kind::Float:
            return v.as_float() != 0.0;
        case Kind::Text:
            return !v.as_text().empty();
        case Kind::List:
            return !v.as_list().empty();
        case Kind::Object:
            return !v.as_object().empty();
        default:
            return true;
    }
}

namespace detail {

// Common exit of the size checks; it always throws, so code after a call may assume that the size
// fits.
void text_too_long() {
    throw TypeFailure("文本长度超出上限 (" + std::to_string(limits::kMaxTextBytes) + " 字节)");
}

namespace {

// Three-way comparison, with 2 for not-a-number. It works in integers because converting i to
// double could round it: 9007199254740993 against 9007199254740992.0 gives 1 here, while the
// rounded values would look equal.
int cmp_int_double(std::int64_t i, double d) noexcept {
    if (std::isnan(d)) return 2;
    // These bounds keep the cast below defined and also settle the infinities. 2^63 is one more
    // than the largest 64-bit integer, hence >=; -2^63 itself fits, hence the strict < on the
    // other side.
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    const double t = std::trunc(d);
    const auto ti = static_cast<std::int64_t>(t);
    if (i < ti) return -1;
    if (i > ti) return 1;
    // The whole parts are equal here, so the fraction decides. Truncation goes toward zero and the
    // fraction keeps the sign of d: 2 against 2.5 leaves 0.5 and gives -1, -2 against -2.5 leaves
    // -0.5 and gives 1.
    const double frac = d - t;
    if (frac > 0) return -1;
    if (frac < 0) return 1;
    return 0;
}

std::int64_t int_of(const Value& v) noexcept {
    return v.kind() == Kind::Boolean ? (v.as_bool() ? 1 : 0) : v.as_int();
}

// Expects a three-way result. The unordered code 2 must be filtered out before the call, or it
// would pass as greater.
bool apply(int c, CmpOp op) noexcept {
    switch (op) {
        case CmpOp::Lt:
            return c < 0;
        case CmpOp::Gt:
            return c > 0;
        case CmpOp::Le:
            return c <= 0;
        case CmpOp::Ge:
            return c >= 0;
    }
    return false;
}

}  // namespace

// Both values must be numeric. Returns -1, 0 or 1, or 2 when either side is not-a-number; callers
// have to handle 2 apart from the signs.
int compare_numbers(const Value& a, const Value& b) noexcept {
    const bool af = a.kind() == Kind::Float;
    const bool bf = b.kind() == Kind::Float;
    if (!af && !bf) {
        const std::int64_t x = int_of(a);
        const std::int64_t y = int_of(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (af && bf) {
        const double x = a.as_float();
        const double y = b.as_float();
        if (std::isnan(x) || std::isnan(y)) return 2;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // The arguments are swapped to reuse the integer-first comparison, so the sign is turned back.
    // 2 is passed on as it is, because -2 would read as less.
    if (af) {
        const int c = cmp_int_double(int_of(b), a.as_float());
        return c == 2 ? 2 : -c;
    }
    return cmp_int_double(int_of(a), b.as_float());
}

const char* op_text(CmpOp op) noexcept {
    switch (op) {
        case CmpOp::Lt:
            return "<";
        case CmpOp::Gt:
            return ">";
        case CmpOp::Le:
            return "<=";
        case CmpOp::Ge:
            return ">=";
    }
    return "?";
}

// Numbers and booleans compare across kinds; other values need the same kind. A comparison with
// not-a-number is false for all four operators, so a <= b cannot be replaced by the negation of a
// > b.
bool ordered(const Value& a, const Value& b, CmpOp op) {
    if (a.is_numeric() && b.is_numeric()) {
        const int c = compare_numbers(a, b);
        return c != 2 && apply(c, op);
    }
    if (a.kind() == b.kind()) {
        switch (a.kind()) {
            case Kind::Text:
                // Compares bytes as unsigned values, which for UTF-8 is code point order; no
                // locale or case folding takes part.
                return apply(a.as_text().compare(b.as_text()), op);
            case Kind::Date:
                return apply(a.days() < b.days() ? -1 : (a.days() > b.days() ? 1 : 0), op);
            case Kind::DateTime:
                // A clock time with a zone and one without have no common scale, so the pair
                // leaves the switch and ends in the failure below.
                if (a.has_zone() != b.has_zone()) break;
                return apply(a.micros() < b.micros() ? -1 : (a.micros() > b.micros() ? 1 : 0), op);
            case Kind::List: {
                const List& x = a.as_list();
                const List& y = b.as_list();
                const std::size_t n = std::min(x.size(), y.size());
                // The first unequal pair decides alone: [1, 5] < [1, 7, 0] becomes 5 < 7 and is
                // true. That pair may itself have no order, so [1, "a"] < [1, 2] throws, while [1,
                // "a"] < [2, 2] does not.
                for (std::size_t i = 0; i < n; ++i)
                    if (!equals(x[i], y[i])) return ordered(x[i], y[i], op);
                // With an equal common prefix the shorter list is less: [1] < [1, 0] is true.
                return apply(x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0), op);
            }
            default:
                break;
        }
    }
    // Blanks, objects and error values also end here when both sides are of the same kind, so even
    // blank <= blank fails.
    throw TypeFailure(std::string("无法比较: ") + std::string(kind_name(a.kind())) + " " +
                      op_text(op) + " " + std::string(kind_name(b.kind())));
}

namespace {

// The limit is inclusive: exactly limit bytes pass. With std::string::npos the test cannot fail,
// which is how the unlimited callers switch it off.
void check(const std::string& out, std::size_t limit) {
    if (out.size() > limit) detail::text_too_long();
}

// Declared ahead because the functions call each other in a circle: append_text hands containers
// to append_items, which writes each element with append_literal_form, which returns to
// append_text.
void append_literal_form(std::string& out, const Value& v, std::size_t limit);

// Handles a list or else an object; another kind would be misread as an object. Checking after
// each element stops a large container soon after it passes the limit instead of when it is
// complete.
void append_items(std::string& out, const Value& v, std::size_t limit) {
    if (v.kind() == Kind::List) {
        out.push_back('[');
        bool first = true;
        for (const Value& item : v.as_list()) {
            if (!first) out += ", ";
            first = false;
            append_literal_form(out, item, limit);
            check(out, limit);
        }
        out.push_back(']');
    } else {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.as_object()) {
            if (!first) out += ", ";
            first = false;
            // Tested before the copy, so an oversized key fails without growing out first. The
            // check after the member accounts for quotes and separators.
            if (out.size() + key.size() > limit) detail::text_too_long();
            text::append_literal(out, key);
            out += ": ";
            append_literal_form(out, item, limit);
            check(out, limit);
        }
        out.push_back('}');
    }
    check(out, limit);
}

// The form of a value inside a container, where texts are quoted: the text a alone is written a,
// but in a list it gives ['a'].
void append_literal_form(std::string& out, const Value& v, std::size_t limit) {
    switch (v.kind()) {
        case Kind::Text:
            if (out.size() + v.as_text().size() > limit) detail::text_too_long();
            text::append_literal(out, v.as_text());
            break;
        case Kind::Date:
        case Kind::DateTime:
        // append_text writes these without quotes, so they go through a temporary string that is
        // then quoted like a text. The limit given there sees only that piece; the check at the
        // end covers the whole output.
        case Kind::Error: {
            std::string plain;
            append_text(plain, v, limit);
            text::append_literal(out, plain);
            break;
        }
        default:
            append_text(out, v, limit);
            break;
    }
    check(out, limit);
}

}  // namespace

// Appends to out, and the limit counts what out already held, so nested calls share one budget. On
// a throw, out keeps the part written so far.
void append_text(std::string& out, const Value& v, std::size_t limit) {
    switch (v.kind()) {
        case Kind::Blank:
            out += "None";
            break;
        case Kind::Boolean:
            out += v.as_bool() ? "True" : "False";
            break;
        case Kind::Integer: {
            // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run
            // out of room. It writes no terminator, hence the append up to r.ptr.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
            out.append(buf, r.ptr);
            break;
        }
        case Kind::Float:
            text::append_float(out, v.as_float());
            break;
        case Kind::Text:
        case Kind::Error: {
            const std::string& s = v.kind() == Kind::Text ? v.as_text() : v.error_message();
            if (out.size() + s.size() > limit) detail::text_too_long();
            out += s;
            break;
        }
        case Kind::Date:
            time::append_date(out, v.days());
            break;
        case Kind::DateTime:
            time::append_date_time(out, v.micros(), v.has_zone());
            break;
        case Kind::List:
        case Kind::Object:
            append_items(out, v, limit);
            break;
    }
    check(out, limit);
}

std::string to_text(const Value& v, std::size_t limit) {
    if (v.kind() == Kind::Text) {
        if (v.as_text().size() > limit) detail::text_too_long();
        return v.as_text();
    }
    std::string out;
    append_text(out, v, limit);
    return out;
}

}  // namespace detail

// Not-a-number compares as 2 and error values fall to the default, so neither equals even itself,
// nor does a list or object that contains one.
bool equals(const Value& a, const Value& b) noexcept {
    if (a.is_numeric() && b.is_numeric()) return detail::compare_numbers(a, b) == 0;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Blank:
            return true;
        case Kind::Text:
            // Copies of a text share one block, so equal pointers save comparing the bytes. Lists
            // and objects cannot take this shortcut without changing results, since one holding
            // not-a-number is unequal to itself.
            return a.content() == b.content() || a.as_text() == b.as_text();
        case Kind::Date:
            return a.days() == b.days();
        case Kind::DateTime:
            return a.has_zone() == b.has_zone() && a.micros() == b.micros();
        case Kind::List: {
            const List& x = a.as_list();
            const List& y = b.as_list();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!equals(x[i], y[i])) return false;
            return true;
        }
        case Kind::Object: {
            const Object& x = a.as_object();
            const Object& y = b.as_object();
            if (x.size() != y.size()) return false;
            // Member order does not count: {"a": 1, "b": 2} equals {"b": 2, "a": 1}. Pointers are
            // sorted because the members are shared and constant.
            std::vector<const std::pair<std::string, Value>*> xs;
            std::vector<const std::pair<std::string, Value>*> ys;
            for (const auto& m : x) xs.push_back(&m);
            for (const auto& m : y) ys.push_back(&m);
            auto by_key = [](auto* l, auto* r) { return l->first < r->first; };
            // Stability matters for repeated keys, which stay in their given order and are paired
            // by it: a=1, a=2 does not equal a=2, a=1.
            std::stable_sort(xs.begin(), xs.end(), by_key);
            std::stable_sort(ys.begin(), ys.end(), by_key);
            for (std::size_t i = 0; i < xs.size(); ++i)
                if (xs[i]->first != ys[i]->first || !equals(xs[i]->second, ys[i]->second))
                    return false;
            return true;
        }
        default:
            return false;
    }
}

std::string to_text(const Value& v) {
    std::string out;
    detail::append_text(out, v, std::string::npos);
    return out;
}

namespace {

// The limit is tested on entry to each value, so the last piece written goes unchecked here;
// json_text therefore tests once more at the end.
void append_json(std::string& out, const Value& v, bool sort_keys, std::size_t limit) {
    if (out.size() > limit) detail::text_too_long();
    switch (v.kind()) {
        case Kind::Blank:
            out += "null";
            break;
        case Kind::Boolean:
            out += v.as_bool() ? "true" : "false";
            break;
        case Kind::Integer:
            detail::append_text(out, v, std::string::npos);
            break;
        // The special values are picked out before append_float, since they have their own
        // spellings. Strict JSON readers reject these three words.
        case Kind::Float: {
            const double d = v.as_float();
            if (std::isnan(d))
                out += "NaN";
            else if (std::isinf(d))
                out += d > 0 ? "Infinity" : "-Infinity";
            else
                text::append_float(out, d);
            break;
        }
        case Kind::Text:
            text::append_json_string(out, v.as_text());
            break;
        case Kind::Date:
        case Kind::DateTime:
        case Kind::Error:
            text::append_json_string(out, to_text(v));
            break;
        case Kind::List: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : v.as_list()) {
                if (!first) out += ", ";
                first = false;
                append_json(out, item, sort_keys, limit);
            }
            out.push_back(']');
            break;
        }
        case Kind::Object: {
            // Pointers are collected so that sorting leaves the shared object untouched. Without
            // sort_keys the given order stays; with it keys go in byte order and repeated keys
            // keep their relative order.
            std::vector<const std::pair<std::string, Value>*> members;
            for (const auto& m : v.as_object()) members.push_back(&m);
            if (sort_keys)
                std::stable_sort(members.begin(), members.end(),
                                 [](auto* l, auto* r) { return l->first < r->first; });
            out.push_back('{');
            bool first = true;
            for (const auto* m : members) {
                if (!first) out += ", ";
                first = false;
                text::append_json_string(out, m->first);
                out += ": ";
                append_json(out, m->second, sort_keys, limit);
            }
            out.push_back('}');
            break;
        }
    }
}

// Bounds the recursion of convert. The outermost value has depth 0, so a container at depth 256 is
// still built, but each of its elements becomes a blank and the element count is kept.
constexpr int kMaxJsonDepth = 256;

// A template because json and ordered_json are distinct types with the same interface; the word
// template before get is required as j's type depends on the parameter.
template <class Json>
Value convert(const Json& j, int depth) {
    if (depth > kMaxJsonDepth) return Value();
    switch (j.type()) {
        case nlohmann::detail::value_t::boolean:
            return Value::boolean(j.template get<bool>());
        case nlohmann::detail::value_t::number_integer:
            return Value::integer(j.template get<std::int64_t>());
        // The JSON parser stores non-negative whole numbers as unsigned, so ordinary positive
        // numbers come this way. 9223372036854775807 stays whole; one more becomes the float
        // 9223372036854775808.0.
        case nlohmann::detail::value_t::number_unsigned: {
            const auto u = j.template get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX))
                return Value::integer(static_cast<std::int64_t>(u));
            return Value::real(static_cast<double>(u));
        }
        case nlohmann::detail::value_t::number_float:
            return Value::real(j.template get<double>());
        case nlohmann::detail::value_t::string:
            return Value::text(text::sanitize_utf8(j.template get_ref<const std::string&>()));
        case nlohmann::detail::value_t::array: {
            List items;
            items.reserve(j.size());
            for (const auto& item : j) items.push_back(convert(item, depth + 1));
            return Value::list(std::move(items));
        }
        // Members take the iteration order of the source: sorted by key for json, as inserted for
        // ordered_json. The explicit iterator is needed to reach key().
        case nlohmann::detail::value_t::object: {
            Object members;
            members.reserve(j.size());
            for (auto it = j.begin(); it != j.end(); ++it)
                members.emplace_back(text::sanitize_utf8(it.key()), convert(it.value(), depth + 1));
            return Value::object(std::move(members));
        }
        // Null arrives here, as do the library's binary and discarded values; all read as blank.
        default:
            return Value();
    }
}

}  // namespace

std::string to_json_text(const Value& v, bool sort_keys) {
    std::string out;
    append_json(out, v, sort_keys, std::string::npos);
    return out;
}

// The closing test catches what the last value or closing bracket added after the final entry test
// in append_json.
std::string detail::json_text(const Value& v, bool sort_keys, std::size_t limit) {
    std::string out;
    append_json(out, v, sort_keys, limit);
    if (out.size() > limit) detail::text_too_long();
    return out;
}

Value from_json(const nlohmann::json& j) {
    return convert(j, 0);
}
Value from_json(const nlohmann::ordered_json& j) {
    return convert(j, 0);
}

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them.
std::string_view kind_name(Kind k) noexcept {
    switch (k) {
        case Kind::Blank:
            return "空值";
        case Kind::Boolean:
            return "布尔值";
        case Kind::Integer:
            return "整数";
        case Kind::Float:
            return "小数";
        case Kind::Text:
            return "文本";
        case Kind::Date:
            return "日期";
        case Kind::DateTime:
            return "日期时间";
        case Kind::List:
            return "列表";
        case Kind::Object:
            return "对象";
        case Kind::Error:
            return "错误值";
    }
    return "?";
}

}  // namespace quorvel::formulas
