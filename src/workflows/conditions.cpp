/*
 * Evaluates condition trees against a record's values and tidies stored filter and branch
 * configurations. Evaluation walks groups recursively down to single conditions, fetches the
 * field's current value and hands it, with the operator name and the expected value, to one
 * comparison function. That function converts both sides as the operator needs: to text, to a
 * number, to a point in time or not at all. Input that cannot be converted makes the comparison
 * false instead of raising an error. The only shared mutable state is the replaceable clock,
 * guarded by a mutex and read when a relative date range is resolved.
 */
#include "workflows/conditions.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

#include "util/float_text.h"
#include "util/text.h"

namespace quorvel::workflows {

namespace {

using namespace std::chrono;

std::string quoted(const std::string& s) {
    // Double quotes are chosen only when the text has a single quote and no double quote, so it's
    // becomes "it's" unescaped. With both kinds present, single quotes are used and the inner ones
    // get a backslash.
    const char q =
        (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == q)
            out += std::string("\\") + q;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    out += q;
    return out;
}

// Form of a value inside a list or object: strings are quoted here, while text_form leaves a
// top-level string bare. The two functions call each other, so nesting of any depth is covered.
std::string repr(const Value& v) {
    if (v.is_string()) return quoted(v.get<std::string>());
    return text_form(v);
}

using util::trim;

// Number behind the ordering operators. Text is checked by hand before strtod, because strtod
// alone would also take "inf", "nan" or "0x10" and would stop quietly at trailing text: "12abc"
// must give no number, not 12.
std::optional<double> as_number(const Value& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    // Decimal numbers only: sign, digits, fraction, exponent.
    std::size_t i = 0;
    if (t[i] == '+' || t[i] == '-') ++i;
    // Shared by the integer and the fraction part, so ".5" and "5." both pass while "." and "-" do
    // not.
    bool digits = false;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, digits = true;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, digits = true;
    }
    if (!digits) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        bool ed = false;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ed = true;
        // An exponent mark needs at least one digit after it: "1e5" is 100000, "1e" is no number.
        if (!ed) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    return std::strtod(t.c_str(), nullptr);
}

// Expects a date that has already passed valid_date; the time parts are simply added to midnight
// of that day.
util::TimePoint make_time(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                          long us = 0) {
    const sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
    return util::TimePoint(duration_cast<microseconds>(day.time_since_epoch()) + hours(h) +
                           minutes(mi) + seconds(s) + microseconds(us));
}

bool valid_date(int y, unsigned mo, unsigned d) {
    return year_month_day{year{y}, month{mo}, std::chrono::day{d}}.ok();
}

// Reads exactly `n` digits at `i`.
bool read_digits(const std::string& t, std::size_t& i, int n, int& out) {
    // On failure the position stays where it was, but the output may already hold some of the
    // digits, so callers must use it only after a true result.
    if (i + n > t.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
        const char c = t[i + k];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        out = out * 10 + (c - '0');
    }
    i += n;
    return true;
}

// ISO 8601: a calendar date, optionally "T" or a blank and a time with optional seconds,
// fraction and offset ("Z" or +HH[:MM]).
std::optional<util::TimePoint> parse_iso(const std::string& t) {
    std::size_t i = 0;
    int y, mo, d;
    // The order inside this condition matters: each step advances the position for the next, and
    // the length test precedes every direct read of a separator.
    if (!read_digits(t, i, 4, y) || i >= t.size() || t[i++] != '-' || !read_digits(t, i, 2, mo) ||
        i >= t.size() || t[i++] != '-' || !read_digits(t, i, 2, d))
        return std::nullopt;
    if (!valid_date(y, mo, d)) return std::nullopt;
    int h = 0, mi = 0, s = 0;
    long us = 0;
    // Text without an offset keeps 0 here and is therefore read as UTC.
    long offset_min = 0;
    if (i < t.size()) {
        if (t[i] != 'T' && t[i] != ' ') return std::nullopt;
        ++i;
        if (!read_digits(t, i, 2, h)) return std::nullopt;
        if (i < t.size() && t[i] == ':') {
            ++i;
            if (!read_digits(t, i, 2, mi)) return std::nullopt;
            if (i < t.size() && t[i] == ':') {
                ++i;
                if (!read_digits(t, i, 2, s)) return std::nullopt;
                if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
                    ++i;
                    std::string frac;
                    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
                        frac += t[i++];
                    if (frac.empty()) return std::nullopt;
                    // Pads or cuts the fraction to microseconds: "5" becomes "500000", and digits
                    // after the sixth are dropped without rounding.
                    frac = (frac + "000000").substr(0, 6);
                    us = std::stol(frac);
                }
            }
        }
        if (h > 23 || mi > 59 || s > 59) return std::nullopt;
        if (i < t.size()) {
            if (t[i] == 'Z') {
                ++i;
            } else if (t[i] == '+' || t[i] == '-') {
                const int sign = t[i] == '-' ? -1 : 1;
                ++i;
                int oh, om = 0;
                if (!read_digits(t, i, 2, oh)) return std::nullopt;
                // The colon is optional, so +0800 and +08:00 give the same 480 minutes.
                if (i < t.size() && t[i] == ':') ++i;
                if (i < t.size() && !read_digits(t, i, 2, om)) return std::nullopt;
                if (oh > 23 || om > 59) return std::nullopt;
                offset_min = sign * (oh * 60 + om);
            }
            if (i != t.size()) return std::nullopt;
        }
    }
    // Subtracting the offset turns local time into UTC: 10:30 at +08:00 becomes 02:30.
    return make_time(y, mo, d, h, mi, s, us) - minutes(offset_min);
}

// "%Y/%m/%d %H:%M:%S" and "%Y/%m/%d".
std::optional<util::TimePoint> parse_slashed(const std::string& t) {
    int y, mo, d, h = 0, mi = 0, s = 0;
    // Catches trailing text. A complete match fills 6 or 3 fields; one more character fills this
    // too, raises the count and the pattern is refused. So "2024/3/5 10:00" fits neither pattern,
    // and a bare date leaves the time at midnight.
    char tail;
    if (std::sscanf(t.c_str(), "%4d/%2d/%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 6 ||
        std::sscanf(t.c_str(), "%4d/%2d/%2d%c", &y, &mo, &d, &tail) == 3) {
        if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
        return make_time(y, mo, d, h, mi, s);
    }
    return std::nullopt;
}

std::mutex g_now_mutex;
NowFn g_now;

util::TimePoint now_time() {
    // The lock is held while the installed clock runs, so that clock must not call
    // set_condition_clock: the mutex is not recursive and the thread would block itself.
    std::lock_guard lock(g_now_mutex);
    return g_now ? g_now() : util::now_utc();
}

// No conversion happens here, unlike in the ordering operators, which read the text "5" as the
// number 5.
bool values_equal(const Value& a, const Value& b) {
    return a == b;
}

}  // namespace

// Text used for matching and for lookup keys. A list of "a", null and true becomes ['a', None,
// True], so an expected text has to use these spellings to match.
std::string text_form(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    if (v.is_number_float()) return util::float_text(v.get<double>());
    std::string out;
    if (v.is_array()) {
        out = "[";
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            out += repr(item);
        }
        return out + "]";
    }
    if (v.is_object()) {
        out = "{";
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += quoted(k) + ": " + repr(item);
        }
        return out + "}";
    }
    return v.dump();
}

// Numbers count as seconds since the Unix epoch, so 1.5 is 1500000 microseconds. Text is tried as
// ISO first, then in the slashed form. An empty result means no readable time, which makes the
// date operators false.
std::optional<util::TimePoint> parse_datetime(const Value& v) {
    if (v.is_null() || v.is_boolean()) return std::nullopt;
    if (v.is_number()) {
        const double secs = v.get<double>();
        // Years 1 to 9999, as calendars represent them.
        if (!std::isfinite(secs) || secs < -62135596800.0 || secs > 253402300799.0)
            return std::nullopt;
        // The range test above has to come first: it keeps the scaled value well inside 64 bits
        // and keeps NaN and infinity away from the rounding.
        return util::TimePoint(microseconds(static_cast<long long>(std::llround(secs * 1e6))));
    }
    const std::string t = trim(v.is_string() ? v.get<std::string>() : v.dump());
    if (t.empty()) return std::nullopt;
    if (auto iso = parse_iso(t)) return iso;
    return parse_slashed(t);
}

// Passing an empty function brings back the system clock.
void set_condition_clock(NowFn now) {
    std::lock_guard lock(g_now_mutex);
    g_now = std::move(now);
}

// Ranges are half open: the start belongs to the range, the end is the first instant after it.
// Days, weeks, months and years are cut at UTC midnight. An unknown key gives no range.
std::optional<std::pair<util::TimePoint, util::TimePoint>> resolve_date_range(
    const std::string& key) {
    // Read once, so that both bounds come from the same instant even when midnight passes during
    // the call.
    const util::TimePoint now = now_time();
    const sys_days today = floor<days>(now);
    const year_month_day ymd{today};
    const weekday wd{today};
    // c_encoding counts from Sunday as 0. Adding 6 modulo 7 gives the days since Monday: Monday 0,
    // Wednesday 2, Sunday 6, so a Sunday belongs to the week that began six days earlier.
    const sys_days monday = today - days((wd.c_encoding() + 6) % 7);
    auto tp = [](sys_days d) {
        return util::TimePoint(duration_cast<microseconds>(d.time_since_epoch()));
    };
    // Month steps are taken on year and month without a day, so December plus one carries into
    // January of the next year and no invalid date such as 31 February can arise.
    const year_month this_month{ymd.year(), ymd.month()};
    auto first = [](year_month ym) { return sys_days{ym / 1}; };
    if (key == "today") return std::pair{tp(today), tp(today + days(1))};
    if (key == "yesterday") return std::pair{tp(today - days(1)), tp(today)};
    if (key == "tomorrow") return std::pair{tp(today + days(1)), tp(today + days(2))};
    if (key == "thisWeek") return std::pair{tp(monday), tp(monday + days(7))};
    if (key == "lastWeek") return std::pair{tp(monday - days(7)), tp(monday)};
    if (key == "nextWeek") return std::pair{tp(monday + days(7)), tp(monday + days(14))};
    if (key == "thisMonth")
        return std::pair{tp(first(this_month)), tp(first(this_month + months(1)))};
    if (key == "lastMonth")
        return std::pair{tp(first(this_month - months(1))), tp(first(this_month))};
    if (key == "thisYear")
        return std::pair{tp(sys_days{ymd.year() / January / 1}),
                         tp(sys_days{(ymd.year() + years(1)) / January / 1})};
    if (key == "lastYear")
        return std::pair{tp(sys_days{(ymd.year() - years(1)) / January / 1}),
                         tp(sys_days{ymd.year() / January / 1})};
    return std::nullopt;
}

bool eval_operator(const Value& actual, const std::string& op, const Value& expected) {
    if (op == "equals") return values_equal(actual, expected);
    if (op == "notEquals") return !values_equal(actual, expected);
    if (op == "contains" || op == "notContains") {
        // A missing value contains nothing, so the negated operator holds for it.
        if (actual.is_null()) return op == "notContains";
        bool hit;
        if (actual.is_string()) {
            // The expected value is matched as text, so the number 5 is found in "A5". List
            // members below are compared as values instead, without this conversion.
            hit = actual.get<std::string>().find(text_form(expected)) != std::string::npos;
        } else if (actual.is_array()) {
            hit = false;
            for (const auto& item : actual)
                if (item == expected) {
                    hit = true;
                    break;
                }
        } else if (actual.is_object()) {
            // For an object the test looks at its keys, not at its values.
            hit = expected.is_string() && actual.contains(expected.get<std::string>());
        } else {
            hit = text_form(actual).find(text_form(expected)) != std::string::npos;
        }
        return op == "contains" ? hit : !hit;
    }
    if (op == "greaterThan" || op == "lessThan" || op == "greaterThanOrEqual" ||
        op == "lessThanOrEqual") {
        const auto a = as_number(actual), b = as_number(expected);
        // With an unreadable side all four operators are false, so a false greaterThan does not
        // imply that lessThanOrEqual is true.
        if (!a || !b) return false;
        if (op == "greaterThan") return *a > *b;
        if (op == "lessThan") return *a < *b;
        if (op == "greaterThanOrEqual") return *a >= *b;
        return *a <= *b;
    }
    if (op == "startsWith" || op == "endsWith") {
        if (actual.is_null()) return false;
        const std::string a = text_form(actual), b = text_form(expected);
        // Needed before the endsWith branch, where the unsigned difference of the sizes would wrap
        // around and compare would throw.
        if (b.size() > a.size()) return false;
        return op == "startsWith" ? a.compare(0, b.size(), b) == 0
                                  : a.compare(a.size() - b.size(), b.size(), b) == 0;
    }
    if (op == "isAnyOf" || op == "isNoneOf") {
        // Without a list both operators are false, isNoneOf included. An empty list is different:
        // isAnyOf is false and isNoneOf true.
        if (!expected.is_array()) return false;
        bool hit = false;
        for (const auto& item : expected)
            if (item == actual) {
                hit = true;
                break;
            }
        return op == "isAnyOf" ? hit : !hit;
    }
    if (op == "isEmpty" || op == "isNotEmpty") {
        // Blank text counts as empty; the number 0 and the boolean false do not.
        bool empty;
        if (actual.is_null())
            empty = true;
        else if (actual.is_string())
            empty = trim(actual.get<std::string>()).empty();
        else if (actual.is_array() || actual.is_object())
            empty = actual.empty();
        else
            empty = false;
        return op == "isEmpty" ? empty : !empty;
    }
    if (op == "isBefore" || op == "isAfter" || op == "isOnOrBefore" || op == "isOnOrAfter") {
        const auto a = parse_datetime(actual), b = parse_datetime(expected);
        if (!a || !b) return false;
        if (op == "isBefore") return *a < *b;
        if (op == "isAfter") return *a > *b;
        if (op == "isOnOrBefore") return *a <= *b;
        return *a >= *b;
    }
    if (op == "isWithin") {
        const auto a = parse_datetime(actual);
        if (!a) return false;
        const auto range = resolve_date_range(text_form(expected));
        if (!range) return false;
        // With today being 5 March, 5 March 00:00 is inside and 6 March 00:00 is outside.
        return *a >= range->first && *a < range->second;
    }
    // An unknown or missing operator never matches.
    return false;
}

// A node with a list under "conditions" is a group, whatever else it holds; any other object is a
// single condition. A node that is not an object is false, which also fails an enclosing "and"
// group.
bool evaluate_filter_condition(const Value& tree, const Value& record_values,
                               const Value& changes) {
    if (!tree.is_object()) return false;
    auto it = tree.find("conditions");
    if (it != tree.end() && it->is_array()) {
        // Only the exact text "or" selects or; a missing or different conjunction means and.
        const bool any = tree.value("conjunction", Value()) == "or";
        for (const auto& member : *it) {
            const bool r = evaluate_filter_condition(member, record_values, changes);
            if (any && r) return true;
            if (!any && !r) return false;
        }
        // Reached when no member decided the result, so an empty "and" group is true and an empty
        // "or" group is false.
        return !any;
    }
    const Value field_id = tree.value("field_id", Value());
    Value actual;
    const std::string key =
        field_id.is_string() ? field_id.get<std::string>() : text_form(field_id);
    // The record's own value wins over the change entry, even when it is null. If neither has the
    // field, the value stays null, so isEmpty holds for it.
    if (record_values.is_object() && !record_values.empty() && record_values.contains(key)) {
        actual = record_values[key];
    } else if (changes.is_object() && changes.contains(key)) {
        const Value& entry = changes[key];
        // An entry that is not an object carries no new value.
        if (entry.is_object()) actual = entry.value("new_value", Value());
    }
    const Value op = tree.value("operator", Value());
    return eval_operator(actual, op.is_string() ? op.get<std::string>() : "",
                         tree.value("value", Value()));
}

// An empty object returned here is not a tree that matches everything: evaluate_filter_condition
// finds no operator in it and returns false. Callers have to recognise it as "no filter"
// themselves.
Value clean_filter_config(const Value& filter) {
    if (!filter.is_object()) return Value::object();
    auto it = filter.find("conditions");
    // An empty condition list alone means no filter; the schedule of a timed trigger and the time
    // field of a record-time trigger are kept with it.
    if (it != filter.end() && it->is_array() && it->empty() && !filter.contains("schedule") &&
        !filter.contains("time_field_id"))
        return Value::object();
    return filter;
}

namespace {
std::string branch_id() {
    // One generator per thread, so drawing ids needs no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string id = "branch_";
    for (int i = 0; i < 8; ++i) id += hex[rng() % 16];
    return id;
}
}  // namespace

// Brings a configuration to the form with a non-empty "branches" list. A branch holds "conditions"
// and "conjunction" just as a group in evaluate_filter_condition does, so one filled with the
// defaults is true for every record.
Value normalize_condition_config(const Value& given) {
    const Value config = given.is_object() ? given : Value::object();
    auto it = config.find("branches");
    if (it != config.end() && it->is_array()) {
        Value branches = Value::array();
        for (const auto& b : *it) {
            // Entries that are not objects are dropped; if none remain, the single-branch fallback
            // below applies.
            if (!b.is_object()) continue;
            Value branch = b;
            if (!branch.contains("id") || branch["id"].is_null() || branch["id"] == "")
                branch["id"] = branch_id();
            // Unlike the id, these defaults fill only absent keys; a key present with null keeps
            // its null.
            if (!branch.contains("name")) branch["name"] = "满足条件";
            if (!branch.contains("conditions")) branch["conditions"] = Value::array();
            if (!branch.contains("conjunction")) branch["conjunction"] = "and";
            if (!branch.contains("target_node_id")) branch["target_node_id"] = nullptr;
            branches.push_back(std::move(branch));
        }
        if (!branches.empty()) {
            // Copying the configuration keeps its other keys. The fallback below returns
            // "branches" alone.
            Value out = config;
            out["branches"] = std::move(branches);
            return out;
        }
    }
    // Turns conditions held directly in the configuration into one branch. Its id is drawn anew on
    // each call, so the result has to be stored if the id is to stay the same.
    Value branch = {
        {"id", branch_id()},
        {"name", "满足条件"},
        {"conditions", config.contains("conditions") ? config["conditions"] : Value::array()},
        {"conjunction", config.contains("conjunction") ? config["conjunction"] : Value("and")},
        {"target_node_id", nullptr}};
    return {{"branches", Value::array({branch})}};
}

}  // namespace quorvel::workflows
