// The field checks of public form submissions: required values and the type rules, each
// failure a fixed text naming the field.
#include <Poco/RegularExpression.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "sharing/common.h"
#include "sharing/form_shares.h"

namespace quorvel::sharing {

namespace {

// A failure inside a check (a bound or an option of the wrong kind); its text is reported.
struct CheckFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Gives a value's kind under Python's type names, since the failure texts that bound and
// option_values build from it are worded like Python's own messages. What none of the tests
// catches, such as an object, ends as dict.
std::string type_name(const Value& v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number_float()) return "float";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    return "dict";
}

// Strings are used as they are. Other kinds are checked by their rendered text, so a phone number
// sent as a JSON number still meets the phone pattern.
std::string text_value(const Value& v) {
    return v.is_string() ? v.get<std::string>() : core::value_text(v);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the length rules measure
// characters: "é1" takes three bytes but counts as 2.
std::size_t char_count(const std::string& t) {
    std::size_t n = 0;
    for (unsigned char c : t)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first truthy value of config[key], then options[key].
Value config_or_options(const Value& config, const Value& options, const char* key) {
    // A config value that is not truthy gives way to the one in options, and that one is returned
    // whether truthy or not. Callers therefore test the result again.
    const Value& c = core::member(config, key);
    if (truthy(c)) return c;
    return core::member(options, key);
}

// Parses a floating-point number written as text: blanks around it, an optional sign, digits
// with an optional fraction and exponent, underscores between digits, "inf", "infinity", "nan".
std::optional<double> parse_float_text(const std::string& text) {
    // The blanks are cut first because the underscore rule below needs to know the true first and
    // last character.
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string t;
    for (std::size_t i = b; i < e; ++i) {
        const char c = text[i];
        // An underscore is dropped only between two digits: "1_000" is read as "1000", while "_1",
        // "1_" and "1__0" give nothing. The test for the first position comes before text[i - 1]
        // is read.
        if (c == '_') {
            if (i == b || i + 1 == e || !std::isdigit(static_cast<unsigned char>(text[i - 1])) ||
                !std::isdigit(static_cast<unsigned char>(text[i + 1])))
                return std::nullopt;
            continue;
        }
        // strtod also reads hexadecimal numbers, so their letters are refused here; "0x1p3" would
        // otherwise be taken as 8.
        if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
        t += c;
    }
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use. Stopping early means trailing text, as in
    // "12abc", and the whole value is refused.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return d;
}

// A bound read from the field's configuration as a number.
double bound(const Value& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        // Text that is no number throws rather than dropping the rule; _validate_field_type turns
        // the exception into the field's failure text.
        if (auto d = parse_float_text(v.get<std::string>())) return *d;
        throw CheckFailure("could not convert string to float: '" + v.get<std::string>() + "'");
    }
    throw CheckFailure("float() argument must be a string or a real number, not '" + type_name(v) +
                       "'");
}

// Whether `pattern` matches `subject` from its start; nothing when it does not compile (or
// names its own match limits). Matching runs under a fixed match and recursion limit, so a
// pattern that backtracks without end gives up instead of holding the request.
std::optional<bool> matches_from_start(const std::string& pattern, const std::string& subject) {
    // Only the prefix added below may set the limits. The search covers the whole pattern, so this
    // sequence refuses it wherever it stands.
    if (pattern.find("(*LIMIT") != std::string::npos) return std::nullopt;
    std::unique_ptr<Poco::RegularExpression> re;
    try {
        // PCRE accepts these settings only at the very start of a pattern, so they go before the
        // given text. The last argument leaves out the study step, as the compiled pattern is used
        // for a single match.
        re = std::make_unique<Poco::RegularExpression>(
            "(*LIMIT_MATCH=200000)(*LIMIT_RECURSION=2000)" + pattern,
            Poco::RegularExpression::RE_UTF8, false);
    } catch (const std::exception&) {
        // Nothing is a different answer from false: check_type skips a field's own pattern when it
        // gets nothing and refuses the value only on false.
        return std::nullopt;
    }
    try {
        Poco::RegularExpression::Match m;
        // Anchoring fixes the start of the match but not its end. The pattern [0-9]{3} accepts
        // "123abc" unless it closes with $, as the fixed patterns below do.
        return re->match(subject, 0, m, Poco::RegularExpression::RE_ANCHORED) > 0;
    } catch (const std::exception&) {
        // The limit was reached: the value is not taken as matching.
        return false;
    }
}

// Used for the built-in email, URL and phone patterns. Here a missing result counts as a mismatch,
// so the value is refused, unlike with a field's own pattern.
bool fixed_pattern(const char* pattern, const std::string& subject) {
    return matches_from_start(pattern, subject).value_or(false);
}

// Applies the Gregorian leap rule: February 2000 has 29 days, February 1900 has 28. m indexes the
// table, so it must be 1 to 12; both date readers make sure of that before they call.
int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return days[m - 1];
}

// "%Y-%m-%d" as strptime reads it: a four-digit year, a month and a day of one or two digits
// (a day may also be a blank and one digit), nothing after; the date must exist.
bool strict_date(const std::string& t) {
    // A position past the end counts as no digit, which lets the tests below look ahead in short
    // text.
    auto is_digit = [&](std::size_t i) {
        return i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]));
    };
    // The size test stands before t[4] so that the index is in range.
    if (!(is_digit(0) && is_digit(1) && is_digit(2) && is_digit(3)) || t.size() < 7 || t[4] != '-')
        return false;
    const int y = std::stoi(t.substr(0, 4));
    std::size_t i = 5;
    // Month: "10".."12", "01".."09" or "1".."9".
    int mo = 0;
    // Two digits are the month only when they give 01 to 12; otherwise a single digit is tried.
    // "2024-13-1" thus takes month 1, then fails below because "3" stands where the hyphen should
    // be.
    if (is_digit(i) && is_digit(i + 1) && std::stoi(t.substr(i, 2)) >= 1 &&
        std::stoi(t.substr(i, 2)) <= 12 && !(t[i] == '0' && t[i + 1] == '0') &&
        !(t[i] == '1' && t[i + 1] > '2') && (t[i] == '0' || t[i] == '1')) {
        mo = std::stoi(t.substr(i, 2));
        i += 2;
    } else if (is_digit(i) && t[i] != '0') {
        mo = t[i] - '0';
        i += 1;
    } else {
        return false;
    }
    if (i >= t.size() || t[i] != '-') return false;
    ++i;
    // Day: two digits from "01" to "31", one digit from 1 to 9, or a blank and one digit.
    int d = 0;
    // The day must be all that is left, so "2024-1-05x" leaves three characters and fits none of
    // the cases.
    const std::string rest = t.substr(i);
    if (rest.size() == 2 && is_digit(i) && is_digit(i + 1)) {
        d = std::stoi(rest);
        if (d < 1 || d > 31) return false;
    } else if (rest.size() == 1 && is_digit(i) && t[i] != '0') {
        d = t[i] - '0';
    } else if (rest.size() == 2 && t[i] == ' ' && is_digit(i + 1) && t[i + 1] != '0') {
        d = t[i + 1] - '0';
    } else {
        return false;
    }
    // The last test is against the calendar: "2023-02-29" has a valid shape but is refused because
    // that month has 28 days. Year 0000 is refused as well.
    return y >= 1 && d <= days_in_month(y, mo);
}

// A span that runs past the end is false, so callers may probe fixed positions without checking
// the length first.
bool digits(const std::string& t, std::size_t at, std::size_t n) {
    if (at + n > t.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
}
// The span must have passed digits() before, because stoi throws on text that does not start with
// a number.
int number_at(const std::string& t, std::size_t at, std::size_t n) {
    return std::stoi(t.substr(at, n));
}

// An ISO 8601 time "HH[:MM[:SS[.f]]]" (or without colons) with an optional offset
// "+HH:MM[:SS[.f]]" at `at`, to the end of `t`.
bool iso_time_part(const std::string& t, std::size_t at) {
    // Reads one clock and leaves i just after it; the time and its offset share this shape. It
    // succeeds early after the hour or the minute when the text ends or a sign follows, so
    // "09+08:00" is hour 9 with an offset of 8 hours.
    auto read_clock = [&](std::size_t& i, bool allow_fraction) {
        if (!digits(t, i, 2) || number_at(t, i, 2) > 23) return false;
        i += 2;
        if (i == t.size() || t[i] == '+' || t[i] == '-') return true;
        const bool colon = t[i] == ':';
        if (colon) ++i;
        if (!digits(t, i, 2) || number_at(t, i, 2) > 59) return false;
        i += 2;
        if (i == t.size() || t[i] == '+' || t[i] == '-') return true;
        // The seconds must follow the style of the minutes: "10:3000" and "1030:00" are both
        // refused for mixing them.
        if (colon != (t[i] == ':')) return false;
        if (colon) ++i;
        if (!digits(t, i, 2) || number_at(t, i, 2) > 59) return false;
        i += 2;
        // A dot or comma needs at least one digit after it. The digits are only skipped, never
        // converted, so their number has no bound.
        if (i < t.size() && (t[i] == '.' || t[i] == ',') && allow_fraction) {
            ++i;
            std::size_t n = 0;
            while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++n;
            if (n == 0) return false;
        }
        return true;
    };
    std::size_t i = at;
    if (!read_clock(i, true)) return false;
    if (i == t.size()) return true;
    if (t[i] != '+' && t[i] != '-') return false;
    ++i;
    if (!read_clock(i, true)) return false;
    // Anything after the offset is refused. In "10:00+08:00+01" the second clock stops at the next
    // sign, which leaves i short of the end.
    return i == t.size();
}

// datetime.fromisoformat: "YYYY-MM-DD" or "YYYYMMDD", optionally followed by one separator
// character and a time.
bool iso_date_time(const std::string& t) {
    std::size_t i = 0;
    int y = 0, m = 0, d = 0;
    // The size test comes before t[4] and t[7] are read. In "2024-05-17" the parts start at 0, 5
    // and 8; in "20240517" they start at 0, 4 and 6.
    if (digits(t, 0, 4) && t.size() >= 10 && t[4] == '-' && digits(t, 5, 2) && t[7] == '-' &&
        digits(t, 8, 2)) {
        y = number_at(t, 0, 4), m = number_at(t, 5, 2), d = number_at(t, 8, 2);
        i = 10;
    } else if (digits(t, 0, 8)) {
        y = number_at(t, 0, 4), m = number_at(t, 4, 2), d = number_at(t, 6, 2);
        i = 8;
    } else {
        return false;
    }
    // The month range is tested before days_in_month is called, which relies on it.
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
    if (i == t.size()) return true;
    // One separator character (a multi-byte character counts as one).
    std::size_t step = 1;
    // The UTF-8 lead byte gives the separator's length: "T" takes one byte, a full-width blank
    // three. A separator with nothing after it fails, as iso_time_part finds no hour there.
    const unsigned char lead = static_cast<unsigned char>(t[i]);
    if (lead >= 0xF0)
        step = 4;
    else if (lead >= 0xE0)
        step = 3;
    else if (lead >= 0xC0)
        step = 2;
    return iso_time_part(t, i + step);
}

// The option values of a select field: the first non-empty list among config.options,
// options.options and options.choices; each option gives its `value`, else its `id`.
std::vector<Value> option_values(const Value& field) {
    const Value& config = core::member(field, "config");
    const Value& options = core::member(field, "options");
    const Value* list = nullptr;
    for (const Value* candidate :
         {&core::member(config, "options"), &core::member(options, "options"),
          &core::member(options, "choices")}) {
        // An empty list or a value of another kind does not end the search, so an emptied
        // config.options still lets the later places supply the options.
        if (candidate->is_array() && !candidate->empty()) {
            list = candidate;
            break;
        }
    }
    std::vector<Value> out;
    // With no list there are no valid values, and contains_value then refuses whatever is chosen.
    if (!list) return out;
    for (const Value& option : *list) {
        if (!option.is_object())
            throw CheckFailure("'" + type_name(option) + "' object has no attribute 'get'");
        const Value& v = core::member(option, "value");
        out.push_back(v.is_null() ? core::member(option, "id") : v);
    }
    return out;
}

// JSON equality respects the kind of value: the text "1" does not equal the number 1, whereas the
// numbers 1 and 1.0 are equal.
bool contains_value(const std::vector<Value>& list, const Value& v) {
    for (const Value& x : list)
        if (x == v) return true;
    return false;
}

// Returns the first broken rule, the minimum before the maximum. Both bounds are inclusive: with
// minLength 3, two characters are refused and three pass. A null bound switches its rule off.
std::optional<std::string> length_rules(const std::string& name, const Value& config,
                                        const std::string& text) {
    const std::size_t n = char_count(text);
    const Value& min = core::member(config, "minLength");
    if (!min.is_null() && double(n) < bound(min))
        return name + " 至少需要 " + core::value_text(min) + " 个字符";
    const Value& max = core::member(config, "maxLength");
    if (!max.is_null() && double(n) > bound(max))
        return name + " 不能超过 " + core::value_text(max) + " 个字符";
    return std::nullopt;
}

// Picks the rules by the field's type and returns the first failure text, or nothing when the
// value passes. The caller has already set null and empty text aside. A bad bound or option throws
// instead of returning.
std::optional<std::string> check_type(const Value& field, const Value& value) {
    const std::string name = core::string_or_empty(core::member(field, "name"));
    const std::string type = core::string_or_empty(core::member(field, "type"));
    const Value& config = core::member(field, "config");
    const Value& options = core::member(field, "options");

    if (type == "single_line_text") {
        const std::string text = text_value(value);
        // Three rules run in turn: regex, length, then validation.pattern. The order matters
        // because the sender sees only the first failure's text.
        const Value regex = config_or_options(config, options, "regex");
        if (regex.is_string() && !regex.get<std::string>().empty()) {
            auto ok = matches_from_start(regex.get<std::string>(), text);
            // A mismatch must be definite. When ok holds nothing the pattern could not be used,
            // and the value goes on to the next rule.
            if (ok && !*ok) {
                const Value message = config_or_options(config, options, "regexMessage");
                return truthy(message) ? text_value(message) : name + " 格式不正确";
            }
        }
        if (auto t = length_rules(name, config, text)) return t;
        const Value validation = config_or_options(config, options, "validation");
        if (validation.is_object() && truthy(core::member(validation, "pattern"))) {
            const Value& pattern = core::member(validation, "pattern");
            auto ok = matches_from_start(text_value(pattern), text);
            if (ok && !*ok) {
                const Value& message = core::member(validation, "message");
                return truthy(message) ? text_value(message) : name + " 格式不正确";
            }
        }
        return std::nullopt;
    }
    if (type == "long_text" || type == "rich_text")
        return length_rules(name, config, text_value(value));
    if (type == "multi_select") {
        if (value.is_array()) {
            // The same two settings that limit characters in text fields count chosen items here.
            const Value& min = core::member(config, "minLength");
            if (!min.is_null() && double(value.size()) < bound(min))
                return name + " 至少需要选择 " + core::value_text(min) + " 项";
            const Value& max = core::member(config, "maxLength");
            if (!max.is_null() && double(value.size()) > bound(max))
                return name + " 最多只能选择 " + core::value_text(max) + " 项";
        }
        if (!value.is_array()) return name + " 必须是选项列表";
        const std::vector<Value> valid = option_values(field);
        // One unknown item refuses the whole list. An empty list has no item to refuse, so it
        // passes unless minLength asks for more.
        for (const Value& item : value)
            if (!contains_value(valid, item)) return name + " 包含无效选项";
        return std::nullopt;
    }
    if (type == "number") {
        double n = 0;
        if (value.is_number()) {
            // Numbers, booleans and numeric text all end in n, so one pair of bounds serves them.
            // A boolean counts as 1 or 0, and a value equal to a bound is accepted.
            n = value.get<double>();
        } else if (value.is_boolean()) {
            n = value.get<bool>() ? 1 : 0;
        } else if (value.is_string()) {
            auto d = parse_float_text(value.get<std::string>());
            if (!d) return name + " 必须是数字";
            n = *d;
        } else {
            return name + " 必须是数字";
        }
        const Value& min = core::member(config, "min");
        if (!min.is_null() && n < bound(min)) return name + " 不能小于 " + core::value_text(min);
        const Value& max = core::member(config, "max");
        if (!max.is_null() && n > bound(max)) return name + " 不能大于 " + core::value_text(max);
        return std::nullopt;
    }
    if (type == "date") {
        if (!strict_date(text_value(value))) return name + " 必须是有效的日期格式（YYYY-MM-DD）";
        return std::nullopt;
    }
    if (type == "date_time") {
        // Each Z is spelled out as an offset that iso_time_part can read: "2024-05-17T08:00:00Z"
        // is checked as "2024-05-17T08:00:00+00:00".
        std::string t = text_value(value);
        std::string replaced;
        for (char c : t) {
            if (c == 'Z')
                replaced += "+00:00";
            else
                replaced += c;
        }
        if (!iso_date_time(replaced)) return name + " 必须是有效的日期时间格式";
        return std::nullopt;
    }
    if (type == "single_select") {
        if (!contains_value(option_values(field), value)) return name + " 必须是有效的选项";
        return std::nullopt;
    }
    if (type == "email") {
        if (!fixed_pattern(R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)",
                           text_value(value)))
            return name + " 必须是有效的邮箱地址";
        return std::nullopt;
    }
    if (type == "url") {
        if (!fixed_pattern(R"(^https?://[^\s/$.?#].[^\s]*$)", text_value(value)))
            return name + " 必须是有效的 URL 地址";
        return std::nullopt;
    }
    if (type == "phone") {
        // Takes exactly eleven digits: 1, then 3 to 9, then nine more. Blanks or a country prefix
        // in front do not fit.
        if (!fixed_pattern(R"(^1[3-9]\d{9}$)", text_value(value)))
            return name + " 必须是有效的手机号码";
        return std::nullopt;
    }
    // A type with no branch above has no rule, so its values are accepted.
    return std::nullopt;
}

}  // namespace

// Keeps a faulty field setup local: an exception from a bound or an option becomes this field's
// failure text instead of leaving the validation and ending the request.
std::optional<std::string> FormShareService::_validate_field_type(const Value& field,
                                                                  const Value& value) {
    try {
        return check_type(field, value);
    } catch (const std::exception& e) {
        return core::string_or_empty(core::member(field, "name")) + " 验证失败: " + e.what();
    }
}

// Returns valid and an errors object from field id to text; valid is true exactly when errors is
// empty. submit_form_data passes values that submitted_values has already filtered.
Value FormShareService::_validate_form_data(const Value& form, const Value& values,
                                            const Value& field_settings,
                                            const std::vector<Value>& fields) {
    const std::vector<std::string> allowed = form_share::get_allowed_fields_list(form);
    Value errors = Value::object();
    if (!values.is_object()) return {{"valid", true}, {"errors", errors}};
    for (auto it = values.begin(); it != values.end(); ++it) {
        const std::string& id = it.key();
        // Ids outside the allowed list are passed over without an error. An empty list means that
        // the form sets no restriction.
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), id) == allowed.end())
            continue;
        const Value* field = nullptr;
        for (const Value& f : fields)
            if (core::text_of(f["id"]) == id) field = &f;
        // Reached by an unknown id when the form has no allowed list, or by an allowed id whose
        // field is gone.
        if (!field) {
            errors[id] = "field_does_not_exist";
            continue;
        }
        const Value& setting = core::member(field_settings, id.c_str());
        // A read-only field holds the default that submitted_values put there, not input from the
        // sender, so neither the required test nor the type rules apply.
        if (setting.is_object() && truthy(core::member(setting, "readOnly"))) continue;
        const Value& v = it.value();
        // Only null and "" count as empty. An empty list, 0 or false goes on to the type rules.
        const bool empty = v.is_null() || (v.is_string() && v.get<std::string>().empty());
        if (core::member(*field, "is_required") == true && empty) {
            errors[id] = core::string_or_empty(core::member(*field, "name")) + " 不能为空";
            continue;
        }
        // An empty value in an optional field is accepted without type rules; otherwise a blank
        // date or email would be refused for its format.
        if (!empty) {
            if (auto text = _validate_field_type(*field, v)) errors[id] = *text;
        }
    }
    return {{"valid", errors.empty()}, {"errors", errors}};
}

}  // namespace quorvel::sharing
