/*
 * Turns table and field rows into the objects handed to callers, and applies the rules of a
 * field's type: its default, the check of a value and the text of an auto number. Rows are read
 * through member, so a missing column is handled like a null one, and what a type asks for comes
 * from field_type_spec. Auto-number settings are looked up in config before options. The database
 * is used by table_to_dict alone, and there just for the counts.
 */
#include "core/fields.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <string_view>

namespace quorvel::core {

namespace {

// The e-mail and URL shapes, read by hand: a pattern matcher recurses once per character and
// would exhaust a thread's stack on a long text.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// One newline is dropped at most, so a text that ends in two still fails both shapes.
std::string_view without_final_newline(std::string_view t) {
    if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    return t;
}
// [a-zA-Z0-9._%+-]+ @ [a-zA-Z0-9.-]+ \. [a-zA-Z]{2,}, then an optional final newline.
bool email_shaped(std::string_view text) {
    const std::string_view t = without_final_newline(text);
    const auto at = t.find('@');
    // An empty part before the @ fails here; a second @ fails below, since the domain's characters
    // do not include it.
    if (at == 0 || at == std::string_view::npos) return false;
    for (std::size_t i = 0; i < at; ++i) {
        const char c = t[i];
        if (!is_letter(c) && !is_digit(c) &&
            std::string_view("._%+-").find(c) == std::string_view::npos)
            return false;
    }
    const std::string_view domain = t.substr(at + 1);
    for (char c : domain)
        if (!is_letter(c) && !is_digit(c) && c != '.' && c != '-') return false;
    // Counts the letters that end the domain. For "b.co" that is 2: the size 4 meets 2 + 2, and
    // index 4 - 2 - 1 = 1 holds the dot. For ".co" the size 3 is too short. The size test also
    // keeps the index from wrapping below zero.
    std::size_t tld = 0;
    while (tld < domain.size() && is_letter(domain[domain.size() - 1 - tld])) ++tld;
    // The dot before the final letters, with at least one character before it.
    return tld >= 2 && domain.size() >= tld + 2 && domain[domain.size() - tld - 1] == '.';
}
// https?:// then a character that is no white space nor one of / $ . ? #, a character that is no
// newline, any characters but white space, then an optional final newline.
bool url_shaped(std::string_view text) {
    std::string_view t = without_final_newline(text);
    if (t.rfind("http://", 0) == 0)
        t.remove_prefix(7);
    else if (t.rfind("https://", 0) == 0)
        t.remove_prefix(8);
    else
        return false;
    // The size test must come first, as t[0] and t[1] are read after it.
    if (t.size() < 2 || is_space(t[0]) ||
        std::string_view("/$.?#").find(t[0]) != std::string_view::npos || t[1] == '\n')
        return false;
    // The first two characters have had their own tests, the second a looser one that bars only a
    // newline.
    for (std::size_t i = 2; i < t.size(); ++i)
        if (is_space(t[i])) return false;
    return true;
}

// The presence of the key marks a configured default, not its value, so a null one counts. Callers
// rely on this when they read the key with at(), which throws if it is absent.
bool holds_default(const Value& field) {
    const Value& config = member(field, "config");
    return config.is_object() && config.contains("defaultValue");
}

// A setting from config when present and not null there, else from options, else null.
Value setting(const Value& field, const char* key) {
    for (const char* source : {"config", "options"}) {
        const Value& obj = member(field, source);
        // Only null gives way to the next source: a 0, false or "" in config hides what options
        // holds, whereas link_setting passes over empty values.
        if (obj.is_object() && obj.contains(key) && !obj.at(key).is_null()) return obj.at(key);
    }
    return nullptr;
}

std::int64_t to_int(const Value& v, std::int64_t fallback) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // The fraction is cut off, not rounded: 4.9 gives 4.
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        // stoll throws for a text that does not begin with a number and for one out of range; both
        // end at the fallback.
        try {
            std::size_t used = 0;
            std::int64_t n = std::stoll(v.get<std::string>(), &used);
            return n;
        } catch (...) {
        }
    }
    return fallback;
}

std::string two(int n) {
    std::string s = std::to_string(n);
    return s.size() < 2 ? "0" + s : s;
}

std::string four(int n) {
    std::string s = std::to_string(n);
    while (s.size() < 4) s = "0" + s;
    return s;
}

}  // namespace

const std::vector<std::string>& field_types() {
    // Built on the first call and shared by later ones. The names are copied into strings because
    // the table holds only views.
    static const std::vector<std::string> v = [] {
        std::vector<std::string> names;
        for (const auto& t : field_type_specs()) names.emplace_back(t.name);
        return names;
    }();
    return v;
}

bool is_field_type(const std::string& type) {
    return field_type_spec(type) != nullptr;
}

Value table_to_dict(store::Session& s, const Value& table, bool include_stats) {
    Value d = Value::object();
    for (const char* k : {"id", "base_id", "name", "description", "order", "primary_field_id"})
        d[k] = member(table, k);
    d["created_at"] = iso_time(member(table, "created_at"));
    d["updated_at"] = iso_time(member(table, "updated_at"));
    if (include_stats) {
        const Value id = store::check_uuid_value(member(table, "id"));
        // A table name cannot be a bound parameter, so it is quoted into the statement, while the
        // id is bound. Each call is a query of its own, so the statistics cost two per table.
        auto count = [&](const char* t) {
            auto r = s.execute(std::string("SELECT COUNT(*) FROM ") + store::quote_ident(t) +
                                   " WHERE table_id = ?",
                               {id});
            return r.empty() ? std::int64_t{0} : r.front()[0].get<std::int64_t>();
        };
        d["record_count"] = count("records");  // rows flagged is_deleted included
        d["field_count"] = count("fields");
    }
    return d;
}

Value field_to_dict(const Value& field) {
    Value d = Value::object();
    for (const char* k :
         {"id", "table_id", "name", "type", "description", "order", "is_primary", "is_required"})
        d[k] = member(field, k);
    d["options"] = json_or(member(field, "options"), Value::object());
    d["config"] = json_or(member(field, "config"), Value::object());
    d["created_at"] = iso_time(member(field, "created_at"));
    d["updated_at"] = iso_time(member(field, "updated_at"));
    // Set only when the key exists, so that a caller can tell a configured null from no default at
    // all.
    if (holds_default(field)) d["defaultValue"] = member(field, "config").at("defaultValue");
    return d;
}

Value get_default_value(const Value& field) {
    const Value& type_value = member(field, "type");
    const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
    // Tested before the configured default, so an unknown type fails even when it has one. The
    // switch below also depends on this, as it reads the type's entry without a null check.
    if (!is_field_type(type))
        throw std::invalid_argument("'" + type + "' is not a valid FieldType");
    if (holds_default(field)) return member(field, "config").at("defaultValue");
    switch (field_type_spec(type)->empty) {
        case EmptyValue::Text:
            return "";
        case EmptyValue::List:
            return Value::array();
        case EmptyValue::False:
            return false;
        case EmptyValue::Null:
            return nullptr;
    }
    // No listed case gets here, but an enumeration can hold other values and the function must
    // return something.
    return nullptr;
}

ValueCheck validate_value(const Value& field, const Value& value) {
    const std::string name =
        member(field, "name").is_string() ? member(field, "name").get<std::string>() : "";
    const Value& type_value = member(field, "type");
    const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
    auto fail = [&](const char* ending) {
        return ValueCheck{false, "字段 \"" + name + "\" " + ending};
    };

    // Only null misses a required field; "", 0, false and [] pass. A null in a field that is not
    // required passes the type rules below as well.
    if (member(field, "is_required") == true && value.is_null()) return fail("为必填项");
    const FieldTypeSpec* spec = field_type_spec(type);
    // A type without an entry is checked as Any and so passes, whereas get_default_value throws
    // for it.
    switch (spec ? spec->value_rule : ValueRule::Any) {
        case ValueRule::Number:
            // A text of digits such as "12" is refused; nothing is converted here.
            if (!value.is_null() && !value.is_number() && !value.is_boolean())
                return fail("必须是数字");
            break;
        case ValueRule::Email:
            // Values that are not texts are matched in their value_text form, so a list fails by
            // its JSON brackets.
            if (!is_empty_value(value) && !email_shaped(value_text(value)))
                return fail("必须是有效的邮箱地址");
            break;
        case ValueRule::Url:
            if (!is_empty_value(value) && !url_shaped(value_text(value)))
                return fail("必须是有效的 URL");
            break;
        case ValueRule::Any:
            break;
    }
    return {};
}

Value get_auto_number_config(const Value& field) {
    if (member(field, "type") != "auto_number") return Value::object();
    // A stored null takes the fallback, while a stored 0, false or "" is kept.
    auto pick = [&](const char* key, Value fallback) {
        Value v = setting(field, key);
        return v.is_null() ? fallback : v;
    };
    Value c = Value::object();
    c["prefix"] = pick("prefix", "");
    c["suffix"] = pick("suffix", "");
    c["digitLength"] = pick("digitLength", 0);
    c["includeDate"] = pick("includeDate", false);
    c["dateFormat"] = pick("dateFormat", "YYYYMMDD");
    c["startNumber"] = pick("startNumber", 1);
    return c;
}

std::string generate_auto_number(const Value& field, std::int64_t sequence,
                                 std::optional<std::chrono::year_month_day> record_date) {
    std::string number = std::to_string(sequence);
    if (member(field, "type") != "auto_number") return number;
    const Value c = get_auto_number_config(field);
    // Reading a const object with [] requires the key to exist; get_auto_number_config sets each
    // key used here.
    const std::int64_t digits = to_int(c["digitLength"], 0);
    // Pads but never cuts: 7 with a digitLength of 4 becomes "0007", and 12345 stays whole. The
    // comparison also keeps the unsigned subtraction from wrapping.
    if (digits > 0 && static_cast<std::int64_t>(number.size()) < digits)
        number.insert(0, static_cast<std::size_t>(digits) - number.size(), '0');

    std::string date_part;
    // Any value that is not empty turns the date on, 1 as well as true.
    if (!is_empty_value(c["includeDate"])) {
        int y, m, d;
        if (record_date) {
            y = static_cast<int>(record_date->year());
            m = static_cast<int>(static_cast<unsigned>(record_date->month()));
            d = static_cast<int>(static_cast<unsigned>(record_date->day()));
        } else {
            std::time_t now = std::time(nullptr);
            // localtime_r fills this local buffer instead of one shared between threads. Its years
            // count from 1900 and its months from 0, hence the additions.
            std::tm local{};
            localtime_r(&now, &local);
            y = local.tm_year + 1900;
            m = local.tm_mon + 1;
            d = local.tm_mday;
        }
        // A format that is not a text, or is none of those tested, gives the full form. Year 2007,
        // month 3, day 5 gives 200703, 2007, 070305 or 20070305.
        const std::string format =
            c["dateFormat"].is_string() ? c["dateFormat"].get<std::string>() : "";
        if (format == "YYYYMM")
            date_part = four(y) + two(m);
        else if (format == "YYYY")
            date_part = four(y);
        else if (format == "YYMMDD")
            date_part = two(y % 100) + two(m) + two(d);
        else
            date_part = four(y) + two(m) + two(d);
        // The hyphen belongs to the date part, so a number without a date gets none.
        date_part += "-";
    }
    auto text = [](const Value& v) { return v.is_string() ? v.get<std::string>() : value_text(v); };
    // Prefix "A-", date part "200703-" and number "0007" give "A-200703-0007". startNumber is not
    // added: the sequence is used as passed in.
    return text(c["prefix"]) + date_part + number + text(c["suffix"]);
}

}  // namespace quorvel::core
