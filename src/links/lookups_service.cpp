/*
 * Works out the values of lookup fields: for a record, it gathers one field from the records of a
 * source table that pass the configured conditions, then aggregates and formats what was gathered.
 * The public entry points build one Lookup per lookup field over a LookupContext, which keeps the
 * tables, fields and select texts read so far. Source tables also outlive a context in a
 * process-wide store bounded by size, and are reused once the database or a fresh read confirms
 * them. Inside a Lookup, value_for prepares or rebinds each condition, narrows the records through
 * a link index where it can, then calls aggregate and format_result. Failures while a value is
 * computed are logged and give null, so one bad field does not stop the others.
 */
#include "links/lookups_service.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "store/database.h"
#include "store/schema.h"
#include "tables/lookup_config.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"

namespace quorvel::links {

namespace {

// Null, "", [] and {} are empty; zero and false are values.
bool empty_value(const Value& v) {
    return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
           (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

bool is_type(const Value& field, std::initializer_list<const char*> types) {
    if (!field.is_object()) return false;
    // A missing "type" reads as null, which equals none of the names, so an untyped field belongs
    // to no group.
    const Value t = field.value("type", Value());
    for (const char* x : types)
        if (t == x) return true;
    return false;
}
bool link_type(const Value& f) {
    return is_type(f, {"link", "link_to_record"});
}
bool select_type(const Value& f) {
    return is_type(f, {"single_select", "multi_select"});
}
bool date_type(const Value& f) {
    return is_type(f, {"date", "date_time"});
}

// Returns a reference into the record itself, or to one static empty object when there are no
// usable values. SourceTable::column stores addresses obtained through this, so it must not return
// a temporary.
const Value& values_of(const Value& record) {
    static const Value empty = Value::object();
    if (!record.is_object()) return empty;
    auto it = record.find("values");
    return it != record.end() && it->is_object() ? *it : empty;
}

// Record ids are ASCII; other texts take the full case mapping.
std::string lower_id(const std::string& s) {
    // Byte-wise lowering is correct for ASCII alone: in UTF-8 a letter outside it spans several
    // bytes, so such a text goes to core::lower instead.
    if (std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; })) {
        std::string out = s;
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    return core::lower(s);
}

// Gives a reference in every case, to a static null when the object or key is absent, so that
// callers may keep its address for as long as the object lives.
const Value& member_or_null(const Value& obj, const std::string& key) {
    static const Value null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

}  // namespace

namespace {

// ------------------------------------------------------------------ conversions

using util::trim;

// Numbers as they are; texts with currency signs, thousands separators and a trailing "%".
std::optional<Value> to_number(const Value& v) {
    // Booleans are refused on purpose: a checkbox value then adds nothing to a sum and is not
    // counted in an average.
    if (v.is_boolean() || v.is_null()) return std::nullopt;
    if (v.is_number()) return v;
    if (!v.is_string()) return std::nullopt;
    std::string s = trim(v.get<std::string>());
    std::string cleaned;
    // Drops both the ASCII comma and the full-width one. The latter takes three bytes in UTF-8, so
    // two are skipped here and the loop's own step skips the third.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ',') continue;
        if (s.compare(i, 3, "，") == 0) {
            i += 2;
            continue;
        }
        cleaned += s[i];
    }
    // Everything before the first digit, sign or point is thrown away, which removes a currency
    // sign whatever its byte length. "¥1,234.50" becomes "¥1234.50" above and "1234.50" here. Text
    // after the number is not removed, so "12 kg" fails the match below.
    std::size_t start = 0;
    while (start < cleaned.size() && !std::isdigit(static_cast<unsigned char>(cleaned[start])) &&
           cleaned[start] != '-' && cleaned[start] != '+' && cleaned[start] != '.')
        ++start;
    cleaned = cleaned.substr(start);
    // The percent sign is cut without scaling: "12.5%" counts as 12.5, not 0.125. The second trim
    // covers a space before the sign, as in "5 %".
    if (!cleaned.empty() && cleaned.back() == '%') cleaned.pop_back();
    cleaned = trim(cleaned);
    // std::strtod would accept a numeric prefix and ignore the rest, so the whole text is checked
    // against the pattern first.
    static const std::regex number(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    if (cleaned.empty() || !std::regex_match(cleaned, number)) return std::nullopt;
    const double d = std::strtod(cleaned.c_str(), nullptr);
    // An exponent too large for a double, such as "1e999", comes back from strtod as infinity and
    // is refused, so that one text cannot swamp a sum.
    if (!std::isfinite(d)) return std::nullopt;
    return Value(d);
}

double as_double(const Value& v) {
    return v.get<double>();
}

// A whole floating number becomes an integer.
Value whole_as_integer(double d) {
    // The bound sits just under 2^63 (about 9.223e18), because casting a larger double to int64 is
    // undefined. So 12.0 becomes 12, while 12.5 and 1e19 stay floating.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
        return Value(static_cast<std::int64_t>(d));
    return Value(d);
}

struct Civil {
    int y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
    long micro = 0;
    int offset_minutes = 0;  // east of UTC
};

// Reads exactly `n` digits at `i`. Both `i` and `out` change only on success, so a caller that
// gets false still has its old position.
bool read_digits(const std::string& s, std::size_t& i, std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(s[i + k]))) return false;
        v = v * 10 + (s[i + k] - '0');
    }
    out = v;
    i += n;
    return true;
}

// Refuses year 0 and checks the day against the month's length, with one day more for a leap
// February: 2000-02-29 is accepted, 1900-02-29 is not.
bool valid_date(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || y < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::optional<Civil> parse_ymd(const std::string& s) {
    Civil c;
    std::size_t i = 0;
    // Each separator is bounds-checked before it is read, and the final test wants the text used
    // up, so only the ten characters of YYYY-MM-DD pass. Callers with a longer text cut it first.
    if (!read_digits(s, i, 4, c.y) || i >= s.size() || s[i++] != '-' ||
        !read_digits(s, i, 2, c.m) || i >= s.size() || s[i++] != '-' ||
        !read_digits(s, i, 2, c.d) || i != s.size())
        return std::nullopt;
    if (!valid_date(c.y, c.m, c.d)) return std::nullopt;
    return c;
}

// An ISO 8601 date-time: date "T" hh[:mm[:ss[.ffffff]]] and an optional ±hh:mm offset.
std::optional<Civil> parse_iso(const std::string& text) {
    const auto t = text.find('T');
    if (t == std::string::npos) return std::nullopt;
    auto date = parse_ymd(text.substr(0, t));
    if (!date) return std::nullopt;
    Civil c = *date;
    const std::string rest = text.substr(t + 1);
    std::size_t i = 0;
    if (!read_digits(rest, i, 2, c.hh)) return std::nullopt;
    if (i < rest.size() && rest[i] == ':') {
        ++i;
        if (!read_digits(rest, i, 2, c.mm)) return std::nullopt;
        if (i < rest.size() && rest[i] == ':') {
            ++i;
            if (!read_digits(rest, i, 2, c.ss)) return std::nullopt;
            if (i < rest.size() && (rest[i] == '.' || rest[i] == ',')) {
                ++i;
                std::size_t n = 0;
                long frac = 0;
                while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
                    // Six digits are enough for microseconds; further ones are skipped but still
                    // consumed, so that an offset after them can be read.
                    if (n < 6) frac = frac * 10 + (rest[i] - '0'), ++n;
                    ++i;
                }
                // A point with no digit after it is refused. Otherwise the loop below pads with
                // zeros to six places: ".5" has n = 1, is multiplied by ten five times and gives
                // 500000 microseconds.
                if (n == 0) return std::nullopt;
                while (n++ < 6) frac *= 10;
                c.micro = frac;
            }
        }
    }
    // Whatever follows the time must be an offset, with the colon optional: "+05:30" gives 330
    // minutes and "-0800" gives -480. A "Z" has to be rewritten by replace_z beforehand, since
    // only a sign is accepted here.
    if (i < rest.size()) {
        const char sign = rest[i];
        if (sign != '+' && sign != '-') return std::nullopt;
        ++i;
        int oh = 0, om = 0;
        if (!read_digits(rest, i, 2, oh)) return std::nullopt;
        if (i < rest.size() && rest[i] == ':') ++i;
        if (i < rest.size() && !read_digits(rest, i, 2, om)) return std::nullopt;
        if (i != rest.size()) return std::nullopt;
        c.offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
    }
    // read_digits checks the count of digits and not their size, so the clock ranges are enforced
    // here. A leap second written as :60 is refused.
    if (c.hh > 23 || c.mm > 59 || c.ss > 59) return std::nullopt;
    return c;
}

std::string replace_z(std::string s) {
    // The search resumes six characters on, just past the "+00:00" that was inserted in place of
    // the "Z".
    for (std::size_t p = s.find('Z'); p != std::string::npos; p = s.find('Z', p + 6))
        s.replace(p, 1, "+00:00");
    return s;
}

// Days from 1970-01-01 of a civil date.
long long days_from_civil(int y, int m, int d) {
    // Counts years from March, so the leap day falls at the end of a year and the month lengths
    // follow one formula. For 1970-01-01 the year becomes 1969, the era 4, the year of era 369,
    // the day of year 306 and the day of era 135080; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Seconds since 1970 in UTC. The offset is subtracted because it lies east: 08:00 at +08:00 is
// midnight UTC. A text without an offset keeps 0 and so counts as UTC.
double seconds_of(const Civil& c) {
    return static_cast<double>(days_from_civil(c.y, c.m, c.d)) * 86400.0 + c.hh * 3600 + c.mm * 60 +
           c.ss + static_cast<double>(c.micro) / 1e6 - c.offset_minutes * 60.0;
}

// A point in time in seconds, used to order date values; nothing is returned when the value cannot
// be read as one.
std::optional<double> to_time(const Value& v) {
    if (v.is_null() || v.is_boolean()) return std::nullopt;
    // Magnitudes above 1e11 are taken as milliseconds: 1700000000000 becomes 1700000000, while
    // 1700000000 is already seconds and stays.
    auto from_number = [](double d) { return std::fabs(d) > 100000000000.0 ? d / 1000.0 : d; };
    if (v.is_number()) return from_number(as_double(v));
    if (!v.is_string()) return std::nullopt;
    const std::string s = trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    // A run of nine or more digits is read as a timestamp. Shorter ones such as "20240115" fall
    // through to the date parser, which refuses them for lack of hyphens.
    if (s.size() >= 9 &&
        std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        return from_number(std::strtod(s.c_str(), nullptr));
    if (s.find('T') != std::string::npos) {
        auto c = parse_iso(replace_z(s));
        if (!c) return std::nullopt;
        return seconds_of(*c);
    }
    // Without a "T" only the first ten characters count, so "2024-01-15 08:30" compares as the
    // start of that day.
    auto c = parse_ymd(s.substr(0, std::min<std::size_t>(10, s.size())));
    if (!c) return std::nullopt;
    return seconds_of(*c);
}

// ------------------------------------------------------------------ aggregation

// The canonical JSON text that tells values apart (object keys sorted, non-ASCII as is).
std::string canonical(const Value& v) {
    return v.dump();
}

// `values`: the target field's values of the passing source records, in order.
Value aggregate(const std::string& type, const std::vector<const Value*>& values,
                const Value& target) {
    // Counts the passing records themselves, so records whose target value is null or empty are
    // included; it has to come before those are filtered out.
    if (type == "count") return Value(static_cast<std::int64_t>(values.size()));
    std::vector<const Value*> kept;
    kept.reserve(values.size());
    // Nulls and empty texts are left out of the lists and of max and min. Empty arrays and objects
    // are kept.
    for (const Value* v : values)
        if (!v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty()))
            kept.push_back(v);
    if (type == "original") {
        Value out = Value::array();
        for (const Value* v : kept) out.push_back(*v);
        return out;
    }
    if (type == "distinct" || type == "distinct_count") {
        // Equality goes by JSON text, so the number 1 and the text "1" remain two values. The
        // first of each group is kept, in source order.
        std::unordered_set<std::string> seen;
        Value out = Value::array();
        for (const Value* v : kept)
            if (seen.insert(canonical(*v)).second) out.push_back(*v);
        if (type == "distinct") return out;
        return Value(static_cast<std::int64_t>(out.size()));
    }
    // Walks `values` instead of `kept`, which changes nothing, as to_number refuses nulls and
    // empty texts anyway. `n` counts just the numeric values: 10, "n/a" and 20 average to 15.
    if (type == "sum" || type == "avg") {
        double total = 0;
        bool all_int = true;
        std::int64_t int_total = 0;
        std::size_t n = 0;
        for (const Value* v : values)
            if (auto num = to_number(*v)) {
                ++n;
                total += as_double(*num);
                // Integers are also added up exactly, because a double loses units above 2^53.
                // Numbers read from text arrive as doubles and clear `all_int`, after which the
                // floating total is used.
                if (num->is_number_integer())
                    int_total += num->get<std::int64_t>();
                else
                    all_int = false;
            }
        if (type == "avg") return n == 0 ? Value() : Value(total / static_cast<double>(n));
        // With nothing numeric a sum is 0, whereas the average above is null, as there is no count
        // to divide by.
        if (n == 0) return Value(0);
        if (all_int) return Value(int_total);
        return whole_as_integer(total);
    }
    // Chooses one way of comparing for the whole set: as numbers if every kept value reads as one,
    // else by time if the target is a date field, else as text. A single non-number therefore
    // turns 9 and 10 into texts, where "9" is the larger.
    if (type == "max" || type == "min") {
        const bool want_max = type == "max";
        if (kept.empty()) return Value();
        std::vector<Value> numbers;
        for (const Value* v : kept)
            if (auto num = to_number(*v)) numbers.push_back(*num);
        if (numbers.size() == kept.size()) {
            Value best = numbers.front();
            for (const Value& n : numbers)
                if (want_max ? as_double(n) > as_double(best) : as_double(n) < as_double(best))
                    best = n;
            if (best.is_number_integer()) return best;
            // A best value that came from text is a double here, so "12" is returned as the
            // integer 12.
            return whole_as_integer(as_double(best));
        }
        // Values that cannot be read as a time are passed over, and the winner is returned as it
        // was stored instead of as seconds. The strict comparison lets the first of equal times
        // win. If none is readable, the text comparison below decides.
        if (date_type(target)) {
            std::optional<double> best_time;
            Value best;
            for (const Value* v : kept)
                if (auto t = to_time(*v))
                    if (!best_time || (want_max ? *t > *best_time : *t < *best_time))
                        best_time = t, best = *v;
            if (best_time) return best;
        }
        std::string best = core::value_text(*kept.front());
        for (const Value* v : kept) {
            const std::string t = core::value_text(*v);
            if (want_max ? t > best : t < best) best = t;
        }
        return Value(best);
    }
    // An aggregation name not handled above returns every gathered value, nulls and empty texts
    // included, unlike "original".
    Value out = Value::array();
    for (const Value* v : values) out.push_back(*v);
    return out;
}

// ------------------------------------------------------------------ formatting

// A whole number from a number (cut) or a text holding one.
std::optional<long long> whole(const Value& v) {
    // The number 2.9 gives 2, but the text "2.9" gives nothing, since the pattern for texts allows
    // digits and a sign only.
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float() && std::isfinite(v.get<double>()))
        return static_cast<long long>(std::trunc(v.get<double>()));
    if (v.is_string()) {
        static const std::regex w(R"(\s*[+-]?\d+\s*)");
        const std::string s = v.get<std::string>();
        if (std::regex_match(s, w)) return std::stoll(trim(s));
    }
    return std::nullopt;
}

// The precision is held to 0..100, and the 400 spare bytes cover the up to 309 integer digits of
// the largest double plus sign, point and terminator, so the text is not cut off.
std::string fixed(double d, long long precision) {
    if (precision < 0) precision = 0;
    if (precision > 100) precision = 100;
    std::vector<char> buf(static_cast<std::size_t>(precision) + 400);
    std::snprintf(buf.data(), buf.size(), "%.*f", static_cast<int>(precision), d);
    return buf.data();
}

// Turns an aggregated single value into display text according to the settings. Null stays null,
// and a value the chosen format cannot read is mostly passed through unchanged; array results are
// kept away by value_for.
Value format_result(const Value& result, const Value& settings) {
    if (result.is_null()) return result;
    const Value type = settings.value("type", Value());
    if (type == "number" || type == "currency") {
        auto num = to_number(result);
        if (!num) return result;
        std::optional<long long> p = whole(settings.value("precision", Value()));
        // Without a usable precision, currency gets 2 places and a plain number 0; negative
        // settings count as 0. With neither precision nor symbol set, 1234.5 as currency becomes
        // "¥1234.50".
        const long long precision = p ? std::max(0LL, *p) : (type == "currency" ? 2 : 0);
        std::string text = fixed(as_double(*num), precision);
        if (type == "currency") {
            // The default sign stands in only for a missing or null symbol; any other setting is
            // used as its text.
            const Value symbol = settings.value("currencySymbol", Value());
            text = (symbol.is_null() ? std::string("¥") : core::value_text(symbol)) + text;
        }
        return Value(text);
    }
    if (type == "date") {
        // Only texts are formatted as dates: a numeric timestamp comes back as the number it was.
        if (!result.is_string() || result.get<std::string>().empty()) return result;
        const std::string s = result.get<std::string>();
        // The calendar date is taken as written and the offset is not applied, so
        // 2024-01-15T23:30:00-05:00 shows as 2024-01-15 although it is already the 16th in UTC.
        std::optional<Civil> c = s.find('T') != std::string::npos
                                     ? parse_iso(replace_z(s))
                                     : parse_ymd(s.substr(0, std::min<std::size_t>(10, s.size())));
        // A text that does not parse is shortened to its first ten characters instead of being
        // dropped.
        if (!c) return Value(s.substr(0, std::min<std::size_t>(10, s.size())));
        const std::string f = core::value_text(settings.value("dateFormat", Value()));
        char buf[32];
        if (f == "YYYY/MM/DD")
            std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", c->y, c->m, c->d);
        else if (f == "YYYY-MM")
            std::snprintf(buf, sizeof buf, "%04d-%02d", c->y, c->m);
        else if (f == "YYYY")
            std::snprintf(buf, sizeof buf, "%04d", c->y);
        else
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c->y, c->m, c->d);
        return Value(std::string(buf));
    }
    return result;
}

// ------------------------------------------------------------------ filters

using IdSet = std::vector<std::string>;  // small, ordered, without repeats

// Keeps the first occurrence and the order of insertion. The linear search is meant for the
// handful of texts a single value stands for.
void add(IdSet& set, const std::string& s) {
    if (std::find(set.begin(), set.end(), s) == set.end()) set.push_back(s);
}
bool share(const IdSet& a, const IdSet& b) {
    for (const auto& x : a)
        if (std::find(b.begin(), b.end(), x) != b.end()) return true;
    return false;
}

// A field's options may be held as an object or as JSON text, and the list sits under "choices"
// or, when that is empty, under "options". Whatever does not lead to an array gives an empty one,
// so callers can iterate without checks.
Value choices_of(const Value& field) {
    Value options = field.value("options", Value());
    if (options.is_string()) {
        Value parsed;
        util::parse_stored_json(options.get<std::string>(), parsed);
        options = std::move(parsed);
    }
    if (!options.is_object()) return Value::array();
    Value choices = options.value("choices", Value());
    if (core::is_empty_value(choices)) choices = options.value("options", Value());
    return choices.is_array() ? choices : Value::array();
}

// Collects both the id and the name of each selected choice, so that two sides match whichever of
// the two they store. With a choice of id "o1" and name "Red", the value "o1" gives {"o1", "Red"}
// and "Red" gives {"Red", "o1"}, which share() finds to overlap.
IdSet expand_select(const Value& value, const Value& field) {
    const Value choices = choices_of(field);
    std::vector<std::pair<std::string, std::string>> id_name;
    for (const Value& c : choices)
        if (c.is_object() && c.contains("id") && c.contains("name") && !c["id"].is_null() &&
            !c["name"].is_null())
            id_name.emplace_back(core::value_text(c["id"]), core::value_text(c["name"]));
    IdSet out;
    std::vector<Value> items;
    if (value.is_array())
        items.assign(value.begin(), value.end());
    else
        items.push_back(value);
    // Taken by copy because an object holding just an id is replaced by that id further down.
    for (Value item : items) {
        if (item.is_null() || item == "") continue;
        // An object with a name is complete and skips the choice list. One with an id alone
        // carries on below, where the list supplies the name.
        if (item.is_object()) {
            const Value id = item.value("id", Value()), name = item.value("name", Value());
            if (!id.is_null()) add(out, core::value_text(id));
            if (!name.is_null()) {
                add(out, core::value_text(name));
                continue;
            }
            if (id.is_null()) continue;
            item = id;
        }
        const std::string t = core::value_text(item);
        add(out, t);
        bool is_id = false;
        for (const auto& [id, name] : id_name)
            if (id == t) {
                add(out, name);
                is_id = true;
                break;
            }
        // Names are tried only when the text matched no id, so a text that is one choice's id and
        // another's name resolves to the first meaning.
        if (!is_id)
            for (const auto& [id, name] : id_name)
                if (name == t) {
                    add(out, id);
                    break;
                }
    }
    return out;
}

// The texts of a value without any knowledge of choices: one per non-empty item, with objects
// represented by their id. An empty result means that there is nothing to compare.
IdSet plain_values(const Value& value) {
    IdSet out;
    if (value.is_null() || value == "") return out;
    std::vector<Value> items;
    if (value.is_array())
        items.assign(value.begin(), value.end());
    else
        items.push_back(value);
    for (const Value& item : items) {
        if (item.is_null() || item == "") continue;
        if (item.is_object() && item.contains("id"))
            add(out, core::value_text(item["id"]));
        else
            add(out, core::value_text(item));
    }
    return out;
}

// Calls `take` with each record id (lower case) that a stored link value names, in order.
template <class F>
void for_each_record_id(const Value& value, F take) {
    // For objects the first non-empty key of the three wins. Booleans, floating numbers and nested
    // arrays yield no id, and repeated ids are passed on as often as they occur, so `take` has to
    // deal with duplicates.
    auto one = [&take](const Value& item) {
        std::string id;
        if (item.is_object()) {
            for (const char* k : {"id", "record_id", "recordId"}) {
                auto it = item.find(k);
                if (it != item.end() && !core::is_empty_value(*it)) {
                    id = core::value_text(*it);
                    break;
                }
            }
        } else if (item.is_string() || item.is_number_integer()) {
            id = core::value_text(item);
        }
        if (!id.empty()) take(lower_id(id));
    };
    if (value.is_null()) return;
    if (value.is_array())
        for (const Value& item : value) one(item);
    else
        one(value);
}

IdSet record_ids_of(const Value& value) {
    IdSet out;
    for_each_record_id(value, [&out](std::string id) { add(out, id); });
    return out;
}

// ------------------------------------------------------------------ source tables

// For a link field of a source table: the positions of the records whose value names each
// (lower-case) record id, and the records whose value names none.
struct LinkIndex {
    // Positions are indexes into SourceTable::rows, in ascending order and without repeats for an
    // id.
    std::unordered_map<std::string, std::vector<std::uint32_t>> positions;
    // One flag per record, 1 when its value names no record; a condition can then tell "no link at
    // all" from "links elsewhere".
    std::vector<char> none;
};

// One stored record of a source table: the id and values cells as read, and `{id, values}`
// decoded from them.
struct SourceRecord {
    // The cells are kept in undecoded form so that a later read can be compared with them without
    // decoding anything.
    Value id_cell, values_cell;
    Value record;
};

// A table's non-deleted records, oldest first, and what lookups derive from their values alone
// (built on first use, then kept with the records).
class SourceTable {
  public:
    // Must not change once a column has been built, since columns hold addresses inside these
    // records. Records are shared by pointer, so a rebuilt table can take over the unchanged ones
    // from its predecessor.
    std::vector<std::shared_ptr<const SourceRecord>> rows;
    std::size_t bytes = 0;  // the size of the cells' texts

    // The committed snapshot the records are known to match (empty: none).
    std::string snapshot() const {
        std::lock_guard lock(mutex_);
        return snapshot_;
    }
    // Const with a mutable member because tables are shared as const; a later read that finds the
    // same cells moves the table on to the newer snapshot.
    void vouch(const std::string& snapshot) const {
        std::lock_guard lock(mutex_);
        snapshot_ = snapshot;
    }

    std::size_t size() const { return rows.size(); }
    const Value& record(std::size_t p) const { return rows[p]->record; }

    // The field's stored value in each record.
    const std::vector<const Value*>& column(const std::string& field_id) const {
        // The lock covers the first build. The returned reference stays good after it is released,
        // because a filled slot is not replaced and the vector sits behind its own pointer.
        std::lock_guard lock(mutex_);
        auto& slot = columns_[field_id];
        if (!slot) {
            slot = std::make_unique<std::vector<const Value*>>();
            slot->reserve(rows.size());
            for (const auto& r : rows)
                slot->push_back(&member_or_null(values_of(r->record), field_id));
        }
        return *slot;
    }

    const LinkIndex& link_index(const std::string& field_id) const {
        // Has to be fetched before the lock below: column() takes the same mutex, which is not
        // recursive, so calling it under the lock would deadlock.
        const std::vector<const Value*>& values = column(field_id);
        std::lock_guard lock(mutex_);
        auto& slot = link_indexes_[field_id];
        if (!slot) {
            slot = std::make_unique<LinkIndex>();
            // Every record starts as naming nothing, and the callback clears the flag at the first
            // id it is given.
            slot->none.assign(values.size(), 1);
            slot->positions.reserve(values.size());
            for (std::size_t p = 0; p < values.size(); ++p)
                for_each_record_id(*values[p], [&](std::string id) {
                    slot->none[p] = 0;
                    auto& at = slot->positions[std::move(id)];
                    // Records are visited in ascending order, so a record naming the same id twice
                    // would be the last entry, and checking that one is enough to avoid a repeat.
                    if (at.empty() || at.back() != p) at.push_back(static_cast<std::uint32_t>(p));
                });
        }
        return *slot;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::string snapshot_;
    mutable std::map<std::string, std::unique_ptr<std::vector<const Value*>>> columns_;
    mutable std::map<std::string, std::unique_ptr<LinkIndex>> link_indexes_;
};

// Source tables kept between reads. A kept table is used again only when a fresh read of its
// records gives the very same cells (same ids, same order, byte-equal values), or when nothing
// was committed since it was read, so a reply never sees a stale value; a record whose cells
// did not change is not decoded again.
class SourceTables {
  public:
    // Eight MiB, both for all kept tables together and for a single one. What is counted is the
    // size of the cells as read, not the decoded records or the indexes.
    static constexpr std::size_t kMaxBytes = 8u << 20;

    std::shared_ptr<const SourceTable> get(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = tables_.find(key);
        if (it == tables_.end()) return nullptr;
        // The counter acts as a clock for recency: the entry with the smallest `used` is the first
        // to be evicted by put().
        it->second.used = ++clock_;
        return it->second.table;
    }
    void put(const std::string& key, std::shared_ptr<const SourceTable> table) {
        std::lock_guard lock(mutex_);
        // The former entry goes first, so its bytes are not counted beside those of its
        // replacement. It is gone even if the new table then proves too large to keep.
        auto old = tables_.find(key);
        if (old != tables_.end()) {
            bytes_ -= old->second.table->bytes;
            tables_.erase(old);
        }
        if (table->bytes > kMaxBytes) return;
        // Evicts the least recently used tables until the new one fits. With 5 and 2 MiB kept and
        // 3 arriving, 10 exceeds 8; if the 5 is the oldest, dropping it leaves 2 + 3 = 5. Contexts
        // still holding an evicted table keep it alive through their shared_ptr.
        while (bytes_ + table->bytes > kMaxBytes && !tables_.empty()) {
            auto oldest = tables_.begin();
            for (auto it = tables_.begin(); it != tables_.end(); ++it)
                if (it->second.used < oldest->second.used) oldest = it;
            bytes_ -= oldest->second.table->bytes;
            tables_.erase(oldest);
        }
        // Has to run before the next statement, which moves `table` away.
        bytes_ += table->bytes;
        tables_[key] = {std::move(table), ++clock_};
    }

  private:
    struct Kept {
        std::shared_ptr<const SourceTable> table;
        std::uint64_t used = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Kept> tables_;
    std::size_t bytes_ = 0;
    std::uint64_t clock_ = 0;
};

SourceTables& source_tables() {
    static SourceTables tables;
    return tables;
}

std::size_t cell_bytes(const Value& cell) {
    // A cell that is not text counts as a flat 16 bytes, an estimate that serves the size limit
    // alone.
    return cell.is_string() ? cell.get_ref<const std::string&>().size() : 16;
}

// The table's non-deleted records as stored now.
std::shared_ptr<const SourceTable> read_source_table(const std::string& table_id) {
    // Tries three routes, cheapest first: the kept table if the snapshot still matches, the kept
    // table if a fresh query returns identical cells, or a new table that decodes just the records
    // that changed.
    store::Session& s = store::session();
    const std::string key =
        (s.dialect() == store::Dialect::PostgreSQL ? "pg:" : "sqlite:") + table_id;
    std::shared_ptr<const SourceTable> kept = source_tables().get(key);
    // Where the database can vouch that nothing was committed since the kept records were
    // read, they are used without reading them again. Taken before the read, so a write that
    // commits during it makes the next reply read again.
    const std::string snapshot = s.committed_snapshot();
    // An empty snapshot means that the database cannot vouch, so two empty ones must not count as
    // a match.
    if (kept && !snapshot.empty() && kept->snapshot() == snapshot) return kept;
    // The id breaks ties between equal creation times. Without that, equal content could arrive in
    // another order and fail the position-by-position comparison below.
    store::Result result = s.execute(
        "SELECT id, \"values\" FROM records WHERE table_id = ? AND is_deleted = ? "
        "ORDER BY created_at ASC, id ASC",
        {Value(table_id), Value(false)});
    if (kept && kept->size() == result.size()) {
        bool same = true;
        for (std::size_t p = 0; same && p < result.size(); ++p) {
            const SourceRecord& r = *kept->rows[p];
            same = r.id_cell == result.rows[p][0] && r.values_cell == result.rows[p][1];
        }
        if (same) {
            // Records the snapshot taken before this query, so the next call can skip the query if
            // nothing has been committed since.
            kept->vouch(snapshot);
            return kept;
        }
    }
    // Earlier records by id, so that a record can be found again even when inserts or deletes have
    // shifted its position.
    std::unordered_map<std::string, std::shared_ptr<const SourceRecord>> known;
    if (kept)
        for (const auto& r : kept->rows)
            if (r->id_cell.is_string()) known.emplace(r->id_cell.get<std::string>(), r);
    const store::TableDef& def = store::table_def("records");
    const store::ColumnDef& id_column = *def.column("id");
    const store::ColumnDef& values_column = *def.column("values");
    auto table = std::make_shared<SourceTable>();
    table->rows.reserve(result.size());
    for (store::Row& row : result.rows) {
        Value& id_cell = row.cells.at(0);
        Value& values_cell = row.cells.at(1);
        // Must be added up before the cells are moved into the record further down, as a
        // moved-from text no longer has its size.
        table->bytes += cell_bytes(id_cell) + cell_bytes(values_cell);
        if (id_cell.is_string()) {
            auto it = known.find(id_cell.get<std::string>());
            // Id and values cell both agree, so the decoded record is shared as it is instead of
            // being decoded again.
            if (it != known.end() && it->second->values_cell == values_cell) {
                table->rows.push_back(it->second);
                continue;
            }
        }
        auto r = std::make_shared<SourceRecord>();
        r->record = Value::object();
        r->record["id"] = store::decode_cell(id_column, id_cell, s.dialect());
        r->record["values"] = store::decode_cell(values_column, values_cell, s.dialect());
        r->id_cell = std::move(id_cell);
        r->values_cell = std::move(values_cell);
        table->rows.push_back(std::move(r));
    }
    // Set before the table is published, so another thread fetching it from the store already sees
    // the snapshot it belongs to.
    table->vouch(snapshot);
    source_tables().put(key, table);
    return table;
}

// Stands in for a table whose id is not a UUID. It is static, so pointers to it or to its empty
// columns stay valid like those of a real table.
const SourceTable& no_records() {
    static const SourceTable empty;
    return empty;
}

}  // namespace

// ------------------------------------------------------------------ shared reads

struct LookupContext::Impl {
    // table id -> its non-deleted records, read once per context
    std::unordered_map<std::string, std::shared_ptr<const SourceTable>> sources;
    std::unordered_map<std::string, std::map<std::string, Value>>
        fields;  // table id -> field id -> row
    // For a field of a source table: the texts each record's value stands for when compared
    // with a select value (they depend on the field's choices too, so they stay with the read).
    std::map<std::pair<std::string, std::string>, std::vector<IdSet>> select_texts;

    // The context holds the shared_ptr, so the table outlives eviction from the store and all
    // lookups of one context work on the same read. An id that is not a UUID is remembered as null
    // and answered with no_records() without a query.
    const SourceTable& source(const std::string& table_id) {
        auto it = sources.find(table_id);
        if (it == sources.end())
            it = sources
                     .emplace(table_id,
                              util::is_uuid(table_id) ? read_source_table(table_id) : nullptr)
                     .first;
        return it->second ? *it->second : no_records();
    }
    // The returned reference stays valid when more tables are added, because unordered_map does
    // not move its elements on rehashing. Lookup relies on that by keeping pointers to single
    // fields.
    const std::map<std::string, Value>& table_fields(const std::string& table_id) {
        auto it = fields.find(table_id);
        if (it != fields.end()) return it->second;
        std::map<std::string, Value> m;
        if (util::is_uuid(table_id))
            for (const Value& f : store::select_rows(store::session(), "fields", "table_id = ?",
                                                     {Value(table_id)}, "\"order\" ASC"))
                m[core::value_text(f["id"])] = f;
        return fields.emplace(table_id, std::move(m)).first->second;
    }
};

LookupContext::LookupContext() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete; unique_ptr could not destroy it from a place that sees
// only the forward declaration.
LookupContext::~LookupContext() = default;

namespace {

// The texts each record's value of `field` stands for in a comparison with a select value
// (`select`: the field is itself a select field).
const std::vector<IdSet>& select_texts(LookupContext::Impl& ctx, const std::string& table_id,
                                       const std::string& field_id, const Value& field,
                                       bool select) {
    // `select` is not part of the key, as it follows from the field itself. Map nodes do not move,
    // so callers may keep the returned reference while other fields are added.
    std::pair<std::string, std::string> key{table_id, field_id};
    auto it = ctx.select_texts.find(key);
    if (it != ctx.select_texts.end()) return it->second;
    const std::vector<const Value*>& column = ctx.source(table_id).column(field_id);
    std::vector<IdSet> texts;
    texts.reserve(column.size());
    for (const Value* v : column) {
        IdSet left = select ? expand_select(*v, field) : IdSet();
        // Taken for fields that are not select fields, and for select values from which no text
        // came out.
        if (left.empty()) left = plain_values(*v);
        texts.push_back(std::move(left));
    }
    return ctx.select_texts.emplace(std::move(key), std::move(texts)).first->second;
}

// A condition's operator.
enum class Op { is_empty, is_not_empty, equal, not_equal, contains, before, after, other };

Op op_of(const std::string& name) {
    static const std::pair<const char*, Op> names[] = {
        {"is_empty", Op::is_empty},   {"is_not_empty", Op::is_not_empty}, {"equal", Op::equal},
        {"not_equal", Op::not_equal}, {"contains", Op::contains},         {"before", Op::before},
        {"after", Op::after}};
    for (const auto& [n, op] : names)
        if (name == n) return op;
    // An unknown name becomes `other`, for which no condition holds; in a lookup that joins its
    // conditions with "and", that leaves nothing to gather.
    return Op::other;
}

// One lookup field worked out for any number of records of its table: its configuration is read
// once, and so is every condition whose compared side does not depend on the record.
class Lookup {
  public:
    // Reads the configuration once. Without a source table or target field it returns early,
    // `usable_` stays false and value_for gives null. The context must outlive the Lookup, which
    // keeps pointers into its tables.
    Lookup(const Value& lookup_field, LookupContext::Impl& ctx) : ctx_(ctx) {
        Value config = lookup_field.value("config", Value());
        if (!config.is_object()) config = Value::object();
        const Value source_id = config.value("sourceTableId", Value());
        const Value target_id = config.value("targetFieldId", Value());
        if (core::is_empty_value(source_id) || core::is_empty_value(target_id)) return;

        const Value format = config.value("fieldFormat", Value());
        // The format is either an object holding all settings or just a type name with the other
        // settings beside it; both are brought into the object form that format_result reads.
        settings_ = format.is_object()
                        ? format
                        : Value{{"type", format},
                                {"precision", config.value("precision", Value())},
                                {"currencySymbol", config.value("currencySymbol", Value())},
                                {"dateFormat", config.value("dateFormat", Value())}};
        source_table_ = core::value_text(source_id);
        source_ = &ctx.source(source_table_);
        source_count_ = source_->size();
        current_table_ = core::value_text(lookup_field.value("table_id", Value()));
        conditions_ = config.value("filterConditions", Value());
        if (!conditions_.is_array()) conditions_ = Value::array();
        compared_.resize(conditions_.size());
        // Only the exact word "or" lets a single condition suffice; any other conjunction requires
        // all of them.
        any_ = config.value("filterConjunction", Value("and")) == "or";
        const std::string target = core::value_text(target_id);
        target_column_ = &source_->column(target);
        target_ = target;
        aggregation_ = core::value_text(config.value("aggregationType", Value("original")));
        usable_ = true;
    }

    // Whether the value can differ from one record of the table to the next.
    bool per_record() const {
        for (const Value& c : conditions_) {
            const Value type = c.is_object() ? c.value("valueType", Value()) : Value();
            const Value op = c.is_object() ? c.value("operator", Value()) : Value();
            if ((type == "current_record" || type == "field") && op != "is_empty" &&
                op != "is_not_empty")
                return true;
        }
        return false;
    }

    // The value for `current` (a record holding `id` and `values`, or null).
    Value value_for(const Value* current) {
        if (!usable_) return Value();
        current_ = current;
        // Conditions on fixed values are prepared once and keep their match sets from record to
        // record. Those tied to the current record merely get a new compared value, or a full
        // preparation when rebind() declines.
        for (std::size_t i = 0; i < compared_.size(); ++i) {
            Compared& c = compared_[i];
            if (!c.prepared)
                c = prepare(i);
            else if (c.needs_current && !rebind(c))
                c = prepare(i);
        }
        std::vector<const Value*> collected;
        const std::size_t n = compared_.size();
        auto passes = [&](std::size_t p) {
            // Without conditions every source record passes. This needs its own line, because
            // under "or" the count of 0 held conditions would refuse them all.
            if (n == 0) return true;
            std::size_t held = 0;
            for (std::size_t i = 0; i < n; ++i)
                if (condition(compared_[i], p)) ++held;
            return any_ ? held > 0 : held == n;
        };
        if (const std::vector<std::uint32_t>* only = candidates()) {
            // Only the source records that name a compared record can pass; they are tried in
            // their order, so the gathered values come out as from a full pass.
            collected.reserve(only->size());
            for (std::uint32_t p : *only)
                if (passes(p)) collected.push_back((*target_column_)[p]);
        } else {
            collected.reserve(source_count_);
            for (std::size_t p = 0; p < source_count_; ++p)
                if (passes(p)) collected.push_back((*target_column_)[p]);
        }
        static const Value no_field;
        // The source table's fields matter to max and min alone, which need the target's type, so
        // the other aggregations avoid this read of the fields.
        const bool by_target = aggregation_ == "max" || aggregation_ == "min";
        Value result =
            aggregate(aggregation_, collected, by_target ? source_field(target_) : no_field);
        // Lists are returned unformatted; the number, currency and date settings apply to single
        // results.
        if (!result.is_array()) result = format_result(result, settings_);
        return result;
    }

  private:
    // The compared side of a condition depends on the condition and the current record alone.
    struct Compared {
        // A broken condition holds for no record, whatever its operator.
        bool prepared = false, broken = false;
        std::string field_id;
        Op op = Op::other;
        // Stays null when the source table has no such field, and the condition then fails for
        // every record.
        const Value* tested = nullptr;                      // the tested field of the source table
        const std::vector<const Value*>* source = nullptr;  // its value in each source record
        bool tested_link = false, tested_select = false;
        bool needs_current = false;
        bool current_record = false;  // compared with the current record's id (else its field)
        bool bound = false;           // `value` and `field` were taken from a current record
        std::string value_field;      // for "field": the current record's field compared
        Value value, field;           // the compared value and, for "field", its field
        // Link fields: the compared record ids and which source records name one of them
        // (`hits`, and the same positions in order in `hit_positions`).
        bool link_known = false;
        IdSet link_ids;
        const LinkIndex* index = nullptr;
        std::vector<char> hits;
        std::vector<std::uint32_t> hit_positions;
        // Select comparisons: the texts of both sides.
        bool select_known = false;
        const std::vector<IdSet>* left = nullptr;
        IdSet right;
    };

    LookupContext::Impl& ctx_;
    bool usable_ = false, any_ = false;
    Value settings_, conditions_;
    std::string current_table_, target_;
    std::string source_table_, aggregation_;
    const SourceTable* source_ = nullptr;
    std::size_t source_count_ = 0;

    // The fields of both tables, read when a condition or aggregation first needs them.
    const std::map<std::string, Value>& source_fields() { return ctx_.table_fields(source_table_); }
    const Value& source_field(const std::string& id) {
        static const Value none;
        const auto& fields = source_fields();
        auto it = fields.find(id);
        return it == fields.end() ? none : it->second;
    }
    const std::vector<const Value*>* target_column_ = nullptr;
    const Value* current_ = nullptr;
    std::vector<Compared> compared_;
    std::map<std::pair<std::string, std::string>, IdSet> resolved_;  // (field, text) -> ids

    // Builds a condition from scratch, so assigning the result also clears the match sets of the
    // one it replaces. An exception, such as for a missing "fieldId", marks the condition as
    // broken and leaves the others working.
    Compared prepare(std::size_t i) {
        Compared c;
        c.prepared = true;
        try {
            const Value& cond = conditions_[i];
            c.field_id = core::value_text(cond.at("fieldId"));
            auto tested_it = source_fields().find(c.field_id);
            if (tested_it != source_fields().end()) {
                c.tested = &tested_it->second;
                c.tested_link = link_type(*c.tested);
                c.tested_select = select_type(*c.tested);
                c.source = &source_->column(c.field_id);
            }
            c.op = op_of(core::value_text(cond.value("operator", Value())));
            // A value type that is none of the three below leaves the compared value null.
            const Value value_type = cond.value("valueType", Value());
            c.needs_current = value_type == "current_record" || value_type == "field";
            // Comes after the tested field and operator are set, so emptiness tests work even
            // without a current record. `bound` stays false, which makes the next call with a
            // record prepare the condition in full.
            if (c.needs_current && !current_) return c;
            if (value_type == "current_record") {
                c.current_record = true;
                c.value = core::value_text(current_->value("id", Value()));
                c.bound = true;
            } else if (value_type == "field") {
                const std::string vf = core::value_text(cond.value("valueFieldId", Value()));
                c.value_field = vf;
                c.value = member_or_null(values_of(*current_), vf);
                const auto& current_fields = ctx_.table_fields(current_table_);
                auto it = current_fields.find(vf);
                // The field's definition is kept because condition() needs its type and choices
                // when the current record's side is a select value.
                if (it != current_fields.end()) c.field = it->second;
                c.bound = true;
            } else if (value_type == "custom") {
                c.value = cond.value("valueCustom", Value());
            }
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[LookupService] 评估过滤条件异常: ") + e.what());
            c.broken = true;
        }
        return c;
    }

    // Takes the compared value of a condition prepared for an earlier record from the current
    // one; false when the condition must be prepared again in full.
    bool rebind(Compared& c) {
        // Only the compared value changes between records; the tested field, operator and source
        // column are kept. A condition that has not yet been bound to a record lacks them in part,
        // and is sent back for full preparation.
        if (!c.bound || c.broken || !current_) return false;
        try {
            c.value = c.current_record ? Value(core::value_text(current_->value("id", Value())))
                                       : member_or_null(values_of(*current_), c.value_field);
        } catch (const std::exception&) {
            return false;
        }
        // Both sets were derived from the previous compared value, and keeping them would match
        // this record against the links or choices of the last one.
        c.link_known = false;
        c.select_known = false;
        return true;
    }

    // The link side of a condition on a link field: the compared ids and the source records
    // naming one of them, worked out on first use for the current compared value.
    void link_side(Compared& cmp) {
        if (cmp.link_known) return;
        const Value& compared = cmp.value;
        cmp.link_ids = record_ids_of(compared);
        // Ids read directly from the value come first. Just when none came out of a plain,
        // non-null value is it looked up as the display text of a linked record.
        if (!compared.is_null() && cmp.link_ids.empty() && !compared.is_array() &&
            !compared.is_object() && !compared.is_boolean())
            cmp.link_ids = resolve_display(compared, cmp);
        cmp.index = &source_->link_index(cmp.field_id);
        cmp.hits.assign(source_count_, 0);
        cmp.hit_positions.clear();
        for (const std::string& id : cmp.link_ids) {
            auto it = cmp.index->positions.find(id);
            if (it != cmp.index->positions.end())
                for (std::uint32_t q : it->second)
                    if (!cmp.hits[q]) {
                        cmp.hits[q] = 1;
                        cmp.hit_positions.push_back(q);
                    }
        }
        // Positions arrive grouped by id: with a at 4 and 7 and b at 2 and 7 the list is 4, 7, 2.
        // Sorting gives 2, 4, 7, the order of a full pass, on which the order of "original"
        // results depends.
        std::sort(cmp.hit_positions.begin(), cmp.hit_positions.end());
        // Set last, so an exception on the way leaves the work to be tried again instead of using
        // half-filled sets.
        cmp.link_known = true;
    }

    // When every condition must hold and one of them asks a link field to name a compared
    // record, the source records that do (in order): no other record can pass. Null when every
    // source record has to be tried.
    const std::vector<std::uint32_t>* candidates() {
        // With a single condition "or" and "and" mean the same, so the shortcut still applies;
        // with more, a record could pass through another condition.
        if (any_ && compared_.size() > 1) return nullptr;
        for (Compared& c : compared_) {
            // Other operators do not confine the result to the linked records: not_equal, for one,
            // holds precisely for the records that are not in the list.
            if (c.broken || !c.tested || !c.tested_link ||
                (c.op != Op::equal && c.op != Op::contains))
                continue;
            if (c.needs_current && !current_) continue;
            try {
                link_side(c);
            } catch (const std::exception&) {
                continue;  // left to the full pass, which logs it
            }
            // The first suitable condition is taken, and value_for still checks all of them on
            // each candidate. No compared ids gives an empty list, which agrees with condition(),
            // where equal and contains then fail too.
            return &c.hit_positions;
        }
        return nullptr;
    }

    // Finds the records of the linked table whose primary field has the compared value as its
    // text, and returns their ids. Several records with the same text all count. Results are
    // remembered by field and text, so the scan of the linked table runs once for each pair.
    IdSet resolve_display(const Value& compared, const Compared& cmp) {
        const std::string key = core::value_text(compared);
        auto hit = resolved_.find({cmp.field_id, key});
        if (hit != resolved_.end()) return hit->second;
        IdSet ids;
        try {
            const Value config = cmp.tested->value("config", Value());
            Value linked = member_or_null(config, "linkedTableId");
            if (core::is_empty_value(linked)) linked = member_or_null(config, "targetTableId");
            if (!core::is_empty_value(linked)) {
                const std::string table_id = core::value_text(linked);
                std::string primary;
                // The fields come in order of their ids, and the first one marked as primary is
                // used.
                for (const auto& [id, f] : ctx_.table_fields(table_id))
                    if (f.value("is_primary", false) == true) {
                        primary = id;
                        break;
                    }
                if (!primary.empty()) {
                    const SourceTable& linked_records = ctx_.source(table_id);
                    for (std::size_t p = 0; p < linked_records.size(); ++p) {
                        const Value& r = linked_records.record(p);
                        const Value& pv = member_or_null(values_of(r), primary);
                        if (pv.is_null()) continue;
                        bool match = false;
                        // For a list it is enough that one item's text equals the key.
                        if (pv.is_array()) {
                            for (const Value& item : pv)
                                if (core::value_text(item) == key) match = true;
                        } else {
                            match = core::value_text(pv) == key;
                        }
                        // Lower case, because the keys of the link index are lower case as well.
                        if (match) add(ids, lower_id(core::value_text(r["id"])));
                    }
                }
            }
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[LookupService] 解析关联显示值为记录 ID 失败: ") + e.what());
            // Ids found before the failure are dropped, so a partial match is not used. The empty
            // result is stored below like any other, and the same text is not tried or logged
            // again by this Lookup.
            ids.clear();
        }
        resolved_[{cmp.field_id, key}] = ids;
        return ids;
    }

    static bool plain_equal(const Value& source, const Value& compared) {
        // A list equals a single value when it contains it, so not_equal on a list means that no
        // item matches.
        if (source.is_array())
            return std::find(source.begin(), source.end(), compared) != source.end();
        return source == compared;
    }

    static bool plain_compare(Op op, const Value& source, const Value& compared) {
        try {
            if (op == Op::equal) return plain_equal(source, compared);
            if (op == Op::not_equal) return !plain_equal(source, compared);
            // Lists are searched for a whole item, other values for a substring of their text: the
            // number 1234 contains "23", the list [1234] does not.
            if (op == Op::contains) {
                if (source.is_array())
                    return std::find(source.begin(), source.end(), compared) != source.end();
                if (source.is_null()) return false;
                return core::value_text(source).find(core::value_text(compared)) !=
                       std::string::npos;
            }
            if (op == Op::before || op == Op::after) {
                // Null, empty values, false and zero have no place in an ordering, so with one of
                // them on either side both before and after are false.
                auto usable = [](const Value& v) {
                    return !empty_value(v) && !(v.is_boolean() && !v.get<bool>()) &&
                           !(v.is_number() && v == 0);
                };
                if (!usable(source) || !usable(compared)) return false;
                // Compares texts byte by byte. For dates written alike that is calendar order:
                // "2024-01-09" comes before "2024-01-10".
                return op == Op::before ? core::value_text(source) < core::value_text(compared)
                                        : core::value_text(source) > core::value_text(compared);
            }
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[LookupService] 比较值异常: ") + e.what());
        }
        return false;
    }

    // Whether source record `p` meets the condition.
    bool condition(Compared& cmp, std::size_t p) {
        // Applies to every operator, so even is_empty and not_equal fail when the tested field
        // does not exist in the source table.
        if (cmp.broken || !cmp.tested) return false;
        try {
            const Value& source = *(*cmp.source)[p];
            const Op op = cmp.op;
            // The emptiness operators are decided before the check for a current record, as they
            // look at the source value alone.
            if (op == Op::is_empty) return empty_value(source);
            if (op == Op::is_not_empty) return !empty_value(source);
            if (cmp.needs_current && !current_) return false;
            const Value& compared = cmp.value;

            if (cmp.tested_link) {
                link_side(cmp);
                // When either side names no record, nothing can be shared, so not_equal holds and
                // every other operator fails. That includes the case where both sides are empty:
                // they do not count as equal.
                if (cmp.index->none[p] || cmp.link_ids.empty()) return op == Op::not_equal;
                if (op == Op::equal || op == Op::contains) return cmp.hits[p] != 0;
                if (op == Op::not_equal) return cmp.hits[p] == 0;
                return false;
            }
            // The select comparison also applies when only the current record's field is a select,
            // so a plain text "Red" in the source matches a choice stored by its id.
            const bool right_select = select_type(cmp.field);
            if (cmp.tested_select || right_select) {
                if (!cmp.select_known) {
                    // The left texts are shared through the context with other lookups on the same
                    // field; the right ones belong to the current compared value and are rebuilt
                    // after a rebind.
                    cmp.left = &select_texts(ctx_, source_table_, cmp.field_id, *cmp.tested,
                                             cmp.tested_select);
                    cmp.right = right_select ? expand_select(compared, cmp.field) : IdSet();
                    if (cmp.right.empty()) cmp.right = plain_values(compared);
                    cmp.select_known = true;
                }
                const IdSet& left = (*cmp.left)[p];
                const IdSet& right = cmp.right;
                // As with links, an empty side satisfies not_equal alone, even if both are empty.
                // Otherwise one common text is enough to be equal, so {"Red", "Blue"} equals
                // {"Blue"}.
                if (left.empty() || right.empty()) return op == Op::not_equal;
                if (op == Op::equal || op == Op::contains) return share(left, right);
                if (op == Op::not_equal) return !share(left, right);
                return false;
            }
            return plain_compare(op, source, compared);
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[LookupService] 评估过滤条件异常: ") + e.what());
            return false;
        }
    }
};

// The boundary at which errors end: a lookup that could not be built or that throws gives null,
// and the record's other fields are still computed.
Value safe_value(Lookup* lookup, const Value* record, const Value& field) {
    try {
        return lookup ? lookup->value_for(record) : Value();
    } catch (const std::exception& e) {
        QV_ERROR("[LookupService] 计算查找字段值失败 (field_id=" +
                 core::value_text(field.value("id", Value())) + "): " + e.what());
        return Value();
    }
}

// The lookup of a field, or null (logged) when its configuration cannot be read.
std::unique_ptr<Lookup> make_lookup(const Value& field, LookupContext::Impl& ctx) {
    try {
        return std::make_unique<Lookup>(field, ctx);
    } catch (const std::exception& e) {
        QV_ERROR("[LookupService] 计算查找字段值失败 (field_id=" +
                 core::value_text(field.value("id", Value())) + "): " + e.what());
        return nullptr;
    }
}

}  // namespace

std::pair<bool, std::optional<std::string>> LookupService::validate_config(
    const Value& config, const std::string& current_table_id) {
    auto refusal = tables::lookup_config_refusal(config, current_table_id);
    // The configuration is valid exactly when no refusal came back; the second member then is
    // empty, and otherwise holds the reason.
    return {!refusal, refusal};
}

// Creates a context for this one call, so nothing but the process-wide tables is shared with the
// next. For many fields or records, pass one context to the overload below.
Value LookupService::compute_lookup_value(const Value& record, const Value& lookup_field) {
    LookupContext context;
    return compute_lookup_value(record, lookup_field, context);
}

Value LookupService::compute_lookup_value(const Value& record, const Value& lookup_field,
                                          LookupContext& context) {
    auto lookup = make_lookup(lookup_field, context.impl());
    // A JSON null becomes a null pointer, which the conditions treat as having no current record:
    // those that compare with it fail, while the others work as usual.
    return safe_value(lookup.get(), record.is_null() ? nullptr : &record, lookup_field);
}

// Tries out a configuration on a stored record without needing a stored field. An id that is not a
// UUID, an unknown record or an error gives null.
Value LookupService::preview_lookup_value(const std::string& record_id, const Value& config) {
    try {
        if (!util::is_uuid(record_id)) return Value();
        Value record = store::find_row(store::session(), "records", record_id);
        if (record.is_null()) return Value();
        Value field = {{"id", nullptr},
                       {"table_id", record["table_id"]},
                       {"type", "lookup"},
                       {"config", config}};
        LookupContext context;
        return Lookup(field, context.impl()).value_for(&record);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LookupService] 预览查找值失败: ") + e.what());
        return Value();
    }
}

namespace {

// `fields`: the table's lookup fields, in order.
void apply(std::vector<Value>& records, const std::vector<Value>& fields, LookupContext& context) {
    std::vector<std::unique_ptr<Lookup>> lookups;
    std::vector<std::string> ids;
    // A lookup whose conditions never name the current record has one value for every record.
    std::vector<std::optional<Value>> shared(fields.size());
    for (const Value& field : fields) {
        lookups.push_back(make_lookup(field, context.impl()));
        ids.push_back(core::value_text(field.value("id", Value())));
        // Engages the slot with a null that the first record processed fills in. A lookup that
        // failed to build is included, since its null is the same for every record.
        if (!lookups.back() || !lookups.back()->per_record()) shared[lookups.size() - 1].emplace();
    }
    std::vector<Value> computed(fields.size());
    bool first = true;
    for (Value& record : records) {
        if (!record.is_object()) continue;
        // Must precede the computation, both to give the conditions an object to read and to have
        // one to write the results into.
        if (!record["values"].is_object()) record["values"] = Value::object();
        // Every lookup of the record sees its values as read: all are worked out before any
        // is written.
        for (std::size_t i = 0; i < lookups.size(); ++i)
            computed[i] =
                shared[i] && !first ? *shared[i] : safe_value(lookups[i].get(), &record, fields[i]);
        Value& values = record["values"];
        for (std::size_t i = 0; i < lookups.size(); ++i) {
            // Copies the result before the next line moves it out of `computed`; in the other
            // order the shared slot would receive a moved-from value.
            if (shared[i] && first) *shared[i] = computed[i];
            values[ids[i]] = std::move(computed[i]);
        }
        // Reached only for records that were processed, so skipped entries at the front do not use
        // up the turn that fills the shared slots.
        first = false;
    }
}

}  // namespace

// Adds the lookup values to the records in place, reading the table's lookup fields itself. If
// that read fails, it is logged and the records stay as they were.
void apply_lookups(const std::string& table_id, std::vector<Value>& records) {
    if (records.empty() || !util::is_uuid(table_id)) return;
    std::vector<Value> fields;
    try {
        fields = store::select_rows(store::session(), "fields", "table_id = ? AND type = ?",
                                    {Value(table_id), Value("lookup")}, "\"order\" ASC");
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[LookupService] 读取查找字段失败: ") + e.what());
        return;
    }
    if (fields.empty()) return;
    LookupContext context;
    apply(records, fields, context);
}

// For callers that already hold the table's fields. The list should be complete: it is handed to
// the context as the fields of this table, which are then not read from the database.
void apply_lookups(const std::string& table_id, std::vector<Value>& records,
                   const std::vector<Value>& table_fields) {
    if (records.empty() || !util::is_uuid(table_id)) return;
    std::vector<Value> lookups;
    std::map<std::string, Value> by_id;
    for (const Value& f : table_fields) {
        if (!f.is_object()) continue;
        if (f.value("type", Value()) == "lookup") lookups.push_back(f);
        // All fields are indexed, not just the lookups, because conditions may compare with any
        // field of the current record, and a lookup may have its own table as the source.
        by_id[core::value_text(f.value("id", Value()))] = f;
    }
    if (lookups.empty()) return;
    LookupContext context;
    // Has to happen before apply(), since building or running a lookup may ask for these fields
    // and would otherwise query them.
    context.impl().fields.emplace(table_id, std::move(by_id));
    apply(records, lookups, context);
}

// Works on a copy of the array and writes it back at the end. A value that is not an array is left
// untouched.
void apply_lookups(const std::string& table_id, Value& records) {
    if (!records.is_array()) return;
    std::vector<Value> list(records.begin(), records.end());
    apply_lookups(table_id, list);
    records = Value(list);
}

}  // namespace quorvel::links
