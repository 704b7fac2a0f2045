/*
 * Creates, changes, deletes, copies and checks the fields of a table, and hands out the numbers
 * for auto-number fields. A write checks the request body and does its database work inside a
 * store transaction; create, update and delete then pass a FieldChange to field_changed. Requests
 * that do not hold are answered by throwing web::Refusal, and database failures while writing are
 * logged and turned into a general refusal. The changeable shared state is the type change hook
 * and the set of lagging counters, each behind its own mutex; the number counters live in Redis
 * and are seeded from the stored records.
 */
#include "tables/field_service.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>

#include "cache/redis.h"
#include "core/fields.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/base_service.h"
#include "tables/changes.h"
#include "tables/lookup_config.h"
#include "tables/permissions.h"
#include "tables/table_service.h"
#include "util/json_limits.h"
#include "util/lists.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "web/errors.h"
#include "web/route_kit.h"

namespace quorvel::tables {

namespace {

using core::is_empty_value;

using core::string_or_empty;

using util::trim;

// The separator is added only once the text is non-empty, so the list has no leading comma. The
// result fills the refusal shown for an unknown type.
std::string joined_types() {
    std::string out;
    for (const auto& t : core::field_types()) out += (out.empty() ? "" : ", ") + t;
    return out;
}

std::string utc_iso_with_offset() {
    return util::iso_now_utc() + "+00:00";
}

// ------------------------------------------------------------------ dates

struct Clock {
    // Calendar date and wall-clock time without a zone. The clock parts stay 0 for a text that
    // gives only a date, so such a date formats as midnight.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
};

// Both parsers rely on this because their patterns only count digits. Leap years follow the
// Gregorian rule: 2024 and 2000 have a 29 February, 1900 does not. The month is checked before it
// indexes the day table, so the order of the tests matters.
bool valid_date(int y, int m, int d) {
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int limit = days[m - 1];
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) limit = 29;
    return d <= limit;
}

// An ISO 8601 date or date-time in the extended calendar form ("Z" read as "+00:00"); the clock
// time is kept as given.
std::optional<Clock> parse_iso(const std::string& text) {
    // Groups 1 to 3 are the date, 4 to 6 the clock and 7 the zone. Minutes, seconds and zone may
    // be missing, so "2024-03-05T10" reads as 10:00:00. A fraction of one to six digits is
    // accepted after the seconds and dropped, as no group captures it. A zone is accepted only
    // after a clock time.
    static const std::regex re(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,]\d{1,6})?)?)?(Z|[+-]\d{2}(?::?\d{2}(?::\d{2})?)?)?)?$)");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return std::nullopt;
    Clock c;
    c.y = std::stoi(m[1]);
    c.mo = std::stoi(m[2]);
    c.d = std::stoi(m[3]);
    if (m[4].matched) c.h = std::stoi(m[4]);
    if (m[5].matched) c.mi = std::stoi(m[5]);
    if (m[6].matched) c.s = std::stoi(m[6]);
    // Catches texts that have the right shape but name no real moment, such as "2024-02-30" or an
    // hour of 24.
    if (!valid_date(c.y, c.mo, c.d) || c.h > 23 || c.mi > 59 || c.s > 59) return std::nullopt;
    if (m[7].matched && m[7].str() != "Z") {
        const std::string off = m[7].str();
        // Skips the sign and reads the two hour digits, so "+05:30" gives 5. The offset only
        // decides whether the text is accepted; it does not shift the clock.
        if (std::stoi(off.substr(1, 2)) > 23) return std::nullopt;
    }
    return c;
}

// "%Y-%m-%d" as strptime reads it (one or two digit month and day), or with " %H:%M:%S".
std::optional<Clock> parse_plain(const std::string& text, bool with_time) {
    // The patterns are compiled once, on first use, and kept, since building a std::regex is
    // costly compared with matching a short text.
    static const std::regex date_re(R"(^(\d{4})-(\d{1,2})-(\d{1,2})$)");
    static const std::regex time_re(
        R"(^(\d{4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{1,2}):(\d{1,2})$)");
    std::smatch m;
    if (!std::regex_match(text, m, with_time ? time_re : date_re)) return std::nullopt;
    Clock c;
    c.y = std::stoi(m[1]);
    c.mo = std::stoi(m[2]);
    c.d = std::stoi(m[3]);
    if (with_time) {
        c.h = std::stoi(m[4]);
        c.mi = std::stoi(m[5]);
        c.s = std::stoi(m[6]);
    }
    // Seconds up to 61 are let through, as strptime does for leap seconds; parse_iso stops at 59.
    if (!valid_date(c.y, c.mo, c.d) || c.h > 23 || c.mi > 59 || c.s > 61) return std::nullopt;
    return c;
}

// Pads each part, so a loosely written "2024-3-5" comes out as "2024-03-05". Both parsers read a
// four-digit year, which keeps the longest result at 20 characters, well inside the buffer.
std::string format_clock(const Clock& c, bool with_time) {
    char buf[40];
    if (with_time)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.y, c.mo, c.d, c.h, c.mi,
                      c.s);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.y, c.mo, c.d);
    return buf;
}

// ------------------------------------------------------------------ events

FieldChange field_change(ChangeKind kind, const Value& table_id, const Value& base_id, const Value& field_id,
                         const std::optional<std::string>& user_id) {
    FieldChange change;
    change.kind = kind;
    change.table_id = string_or_empty(table_id);
    change.base_id = base_id;
    change.field_id = field_id;
    change.actor = user_id;
    return change;
}

// Null when the table no longer exists, so a change event can still be built without a base.
Value base_id_of_table(const Value& table_id) {
    Value t = store::find_row(store::session(), "tables", table_id);
    return t.is_null() ? Value() : t["base_id"];
}

// Writes a default into a config object (created when missing): the normalised value with its
// type, or, for null, removes it; the time of the change either way.
void write_default(Value& config, const std::string& type, const Value& value) {
    // Anything that is not an object, null included, is replaced, because the keys below can only
    // be set on an object.
    if (!config.is_object()) config = Value::object();
    if (value.is_null()) {
        config.erase("defaultValue");
        config.erase("defaultType");
    } else {
        config["defaultValue"] = format_date_default_value(type, value);
        // "dynamic" marks a default worked out when it is used, "static" a fixed one. Only the
        // exact text "now" is dynamic, and format_date_default_value leaves that text untouched.
        config["defaultType"] = value == "now" ? "dynamic" : "static";
    }
    config["updatedAt"] = utc_iso_with_offset();
}

// True only for an options object whose "choices" is a non-empty array. Null options, a missing
// key and an empty list all count as having none, so callers need no checks of their own first.
bool has_choices(const Value& options) {
    if (!options.is_object()) return false;
    auto it = options.find("choices");
    return it != options.end() && it->is_array() && !it->empty();
}

// Refuses a lookup configuration that does not hold.
void check_lookup(const Value& config, const std::string& table_id) {
    // A null config is judged as an empty object, so a lookup field sent without any config goes
    // through the same rules as one sent with an empty config.
    if (auto key = lookup_config_refusal(config.is_null() ? Value::object() : config, table_id))
        throw web::Refusal(*key);
}

// Guards g_type_change_hook, which can be replaced while requests on other threads are reading it.
std::mutex g_hook_mutex;
TypeChangeHook g_type_change_hook;

// Returns a copy taken under the lock. The caller runs it after the lock is released, so a slow
// type change does not block other threads and a hook may itself call set_type_change_hook without
// deadlock. Without a hook set, FieldService::change_field_type is used.
TypeChangeHook type_change_hook() {
    std::lock_guard lock(g_hook_mutex);
    return g_type_change_hook ? g_type_change_hook
                              : TypeChangeHook(FieldService::change_field_type);
}

// Keeps the table from being deleted until the open transaction ends and tells whether it is
// still there. A field written for a table deleted meanwhile would break its foreign key on
// PostgreSQL and be left behind without its table on SQLite. PostgreSQL: SELECT ... FOR KEY SHARE
// waits for a deletion under way and then sees its outcome; SQLite: the transaction is already
// the writer, so nothing changes the table until it ends.
bool hold_table(const Value& table_id) {
    // The answer holds only for the transaction it is asked in. Callers therefore ask inside their
    // write unit, before they read highest_order or insert the row.
    auto& s = store::session();
    const std::string lock = s.dialect() == store::Dialect::PostgreSQL ? " FOR KEY SHARE" : "";
    return !s.execute("SELECT id FROM tables WHERE id = ?" + lock,
                      {store::check_uuid_value(table_id)})
                .empty();
}

std::int64_t highest_order(const Value& table_id) {
    auto r = store::session().execute("SELECT MAX(\"order\") FROM fields WHERE table_id = ?",
                                      {store::check_uuid_value(table_id)});
    // MAX over no rows gives a single NULL, which is not a number. An empty table thus yields 0,
    // and its first field gets order 1.
    if (r.empty() || !r.front()[0].is_number()) return 0;
    return r.front()[0].get<std::int64_t>();
}

std::int64_t to_int(const Value& v, std::int64_t fallback) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_string()) {
        try {
            return std::stoll(v.get<std::string>());
        } catch (...) {
        }
    }
    return fallback;
}

}  // namespace

// Brings a date default into one stored form and hands back unchanged whatever it cannot read.
// With type "date", "2024-03-05T10:30" becomes "2024-03-05"; with "date_time", "2024-03-05"
// becomes "2024-03-05T00:00:00Z". Other types keep their value even when it looks like a date. It
// never refuses anything; that is the task of check_default_value, which runs first in
// create_field and update_field.
Value format_date_default_value(const std::string& type, const Value& value) {
    if (value.is_null() || value == "now" || !value.is_string()) return value;
    const std::string text = value.get<std::string>();
    std::optional<Clock> c;
    // The form is chosen by shape. A 'T' means ISO. Otherwise length decides: a plain date has at
    // most 10 characters, while the shortest date with a time, such as "2024-1-1 1:1:1", has 14.
    if (text.find('T') != std::string::npos)
        c = parse_iso(text);
    else if (text.size() <= 10)
        c = parse_plain(text, false);
    else
        c = parse_plain(text, true);
    if (!c) return value;
    if (type == "date_time") return format_clock(*c, true);
    if (type == "date") return format_clock(*c, false);
    return value;
}

// ------------------------------------------------------------------ type groups

const std::vector<std::string>& FieldService::SYSTEM_FIELD_TYPES() {
    // delete_field refuses fields of these types.
    static const std::vector<std::string> v{"created_by", "last_modified_by", "auto_number"};
    return v;
}
// Collected once from the type catalogue, so a type marked there as needing options is picked up
// by create_field and update_field without a change here. Initialisation of a local static is
// thread-safe in C++.
const std::vector<std::string>& FieldService::OPTIONS_REQUIRED_TYPES() {
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out;
        for (const auto& t : core::field_type_specs())
            if (t.options_required) out.emplace_back(t.name);
        return out;
    }();
    return v;
}
const std::vector<std::string>& FieldService::VALID_FIELD_TYPES() {
    return core::field_types();
}
const std::vector<std::string>& FieldService::TEXT_TYPES() {
    static const std::vector<std::string> v = core::field_types_of(core::FieldGroup::Text);
    return v;
}
const std::vector<std::string>& FieldService::NUMERIC_TYPES() {
    static const std::vector<std::string> v = core::field_types_of(core::FieldGroup::Numeric);
    return v;
}
const std::vector<std::string>& FieldService::DATE_TYPES() {
    static const std::vector<std::string> v = core::field_types_of(core::FieldGroup::Date);
    return v;
}

// Replaces the hook for type changes that start afterwards; one already running keeps the copy it
// took. An empty hook brings back the built-in FieldService::change_field_type.
void FieldService::set_type_change_hook(TypeChangeHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_type_change_hook = std::move(hook);
}

// ------------------------------------------------------------------ reads

std::vector<Value> FieldService::get_all_fields(const std::string& table_id) {
    return store::select_rows(store::session(), "fields", "table_id = ?", {table_id},
                              "\"order\" ASC");
}

std::vector<Value> FieldService::get_fields_by_type(const std::string& table_id,
                                                    const std::string& type) {
    return store::select_rows(store::session(), "fields", "table_id = ? AND type = ?",
                              {table_id, type});
}

Value FieldService::get_field(const std::string& field_id) {
    return store::find_row(store::session(), "fields", field_id);
}

// Rights are held on the base, so the field is followed to its table and the table to its base. A
// missing field or table gives false rather than a refusal, so the caller cannot tell it from a
// lack of rights by this result.
bool FieldService::check_permission(const std::string& field_id, const std::string& user_id,
                                    const std::string& least_role) {
    auto& s = store::session();
    Value field = store::find_row(s, "fields", field_id);
    if (field.is_null()) return false;
    Value table = store::find_row(s, "tables", field["table_id"]);
    if (table.is_null()) return false;
    return BaseService::check_permission(string_or_empty(table["base_id"]), user_id, least_role);
}

// ------------------------------------------------------------------ default values

void FieldService::check_default_value(const std::string& type, const Value& options,
                                       const Value& value) {
    // Leaves the function by throwing each time it is called. The checks below depend on that:
    // after a failed type test the code would otherwise go on to read the value as a type it does
    // not have.
    auto fail = [&](const char* key) {
        throw web::Refusal(i18n::translate(key, Value::array({type})));
    };
    // Null means "no default" and is fine for every type; update_field uses it to remove a
    // default.
    if (value.is_null()) return;
    const core::FieldTypeSpec* spec = core::field_type_spec(type);
    // A type the catalogue does not know falls under Any, which accepts every value except the
    // text "now".
    const core::DefaultRule rule = spec ? spec->default_rule : core::DefaultRule::Any;
    // Handled ahead of the switch because "now" is a keyword here rather than a plain string. Only
    // the Date rule takes it, so even a text field cannot have the literal default "now".
    if (value == "now") {
        if (rule == core::DefaultRule::Date) return;
        fail("field_type_no_dynamic_default");
    }
    switch (rule) {
        case core::DefaultRule::Text:
            if (!value.is_string()) fail("field_default_value_must_be_string");
            break;
        case core::DefaultRule::Number:
            // Booleans are accepted as numbers too.
            if (!value.is_number() && !value.is_boolean())
                fail("field_default_value_must_be_number");
            break;
        case core::DefaultRule::Date:
            if (!value.is_string()) fail("field_default_value_must_be_date_string");
            if (!parse_iso(value.get<std::string>()))
                fail("field_default_value_must_be_valid_date_format");
            break;
        case core::DefaultRule::Boolean:
            if (!value.is_boolean()) fail("field_default_value_must_be_boolean");
            break;
        case core::DefaultRule::Option:
            if (!value.is_string()) fail("field_default_value_must_be_option_id");
            // The choice is looked up only when options is an object; otherwise being a string is
            // enough. With an object whose "choices" is missing or not an array, nothing can match
            // and the default is refused.
            if (options.is_object()) {
                bool found = false;
                const Value choices = options.value("choices", Value::array());
                if (choices.is_array())
                    for (const Value& c : choices)
                        if (c.is_object() && c.value("id", Value()) == value) found = true;
                if (!found) fail("field_default_value_option_not_exist");
            }
            break;
        case core::DefaultRule::Options:
            if (!value.is_array()) fail("field_default_value_must_be_option_id_array");
            if (options.is_object()) {
                const Value choices = options.value("choices", Value::array());
                // Every entry must name an existing choice. With choices "a" and "b", ["a"] passes
                // and ["a","c"] is refused because of "c". An empty array passes, since there is
                // nothing to look up.
                for (const Value& v : value) {
                    bool found = false;
                    if (choices.is_array())
                        for (const Value& c : choices)
                            if (c.is_object() && c.value("id", Value()) == v) found = true;
                    if (!found) fail("field_default_value_contains_nonexistent_options");
                }
            }
            break;
        case core::DefaultRule::List:
            if (!value.is_array()) fail("field_default_value_must_be_array");
            break;
        case core::DefaultRule::Object:
            if (!value.is_object()) fail("field_default_value_must_be_object");
            break;
        case core::DefaultRule::Any:
            break;
    }
}

// ------------------------------------------------------------------ writes

Value FieldService::create_field(const std::string& table_id, const Value& body,
                                 const std::optional<std::string>& user_id) {
    const Value type_value = body.value("type", Value());
    if (is_empty_value(type_value) ||
        (type_value.is_string() && trim(type_value.get<std::string>()).empty()))
        throw web::Refusal("field_type_empty");
    // Trimmed and lowered, so " Text " is stored as "text". A type that is not a string becomes an
    // empty text and is left to the catalogue check below to refuse.
    const std::string type =
        type_value.is_string() ? core::lower(trim(type_value.get<std::string>())) : "";
    if (!core::is_field_type(type))
        throw web::Refusal(
            i18n::translate("invalid_field_type_supported_types", Value::array({joined_types()})));
    const Value options = body.value("options", Value());
    if (util::contains(OPTIONS_REQUIRED_TYPES(), type) && !has_choices(options))
        throw web::Refusal(
            i18n::translate("options_required_for_field_type", Value::array({type})));
    Value config = body.value("config", Value());
    if (config.is_null()) config = Value::object();
    // Done before any transaction is opened, so a lookup that does not hold is refused without
    // anything having been written.
    if (type == "lookup") check_lookup(config, table_id);

    Value default_value;
    const bool has_default = body.contains("defaultValue") || body.contains("default_value");
    if (has_default) {
        // Both spellings of the key are accepted. An empty "defaultValue" gives way to
        // "default_value", so a body with null in the first and 5 in the second gets 5. If both
        // yield null the field is made without a default. update_field differs: there a null under
        // "defaultValue" counts and clears the default.
        if (body.contains("defaultValue") && !is_empty_value(body["defaultValue"]))
            default_value = body["defaultValue"];
        else
            default_value = body.value("default_value", Value());
        check_default_value(type, options, default_value);
    }

    auto& s = store::session();
    Value field;
    try {
        // Part of the caller's transaction when one is open (a link field and its inverse are
        // made together), else a unit of its own.
        field = store::write_within([&] {
            // Must come before the order is read and the row inserted, since the table could
            // otherwise disappear between these steps.
            if (!hold_table(Value(table_id))) throw web::Refusal("table_does_not_exist");
            // Read inside the unit, so the new field goes after the fields present at that moment:
            // with a highest order of 4 it gets 5.
            const std::int64_t order = highest_order(Value(table_id)) + 1;
            // Skipped for null, so a field made without a default carries no "updatedAt" in its
            // config.
            if (!default_value.is_null()) write_default(config, type, default_value);
            Value row = {
                {"table_id", table_id},
                {"name", body.contains("name") ? body["name"] : Value("未命名字段")},
                {"type", type},
                {"description", body.value("description", Value())},
                {"order", order},
                {"is_primary", body.contains("is_primary") ? body["is_primary"] : Value(false)},
                {"is_required", body.contains("is_required") ? body["is_required"] : Value(false)},
                {"config", (config.is_object() && config.empty()) ? Value() : config}};
            // The column is left out of the insert when the body has no options, instead of being
            // set to null explicitly.
            if (body.contains("options")) row["options"] = options;
            return store::insert_row(s, "fields", row);
        });
    } catch (const web::Refusal&) {
        // Passed on as it stands, so the caller learns the real reason, such as a missing table,
        // and not the general message below.
        throw;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FieldService] create_field: ") + e.what());
        throw web::Refusal("failed_create_field_try_again_later");
    }
    // Sent once the write unit has returned, so a failed insert announces nothing. Inside a
    // caller's transaction that outer transaction is still open at this point.
    FieldChange change = field_change(ChangeKind::Created, Value(table_id),
                                      base_id_of_table(field["table_id"]), field["id"], user_id);
    change.field = core::field_to_dict(field);
    field_changed(change);
    return change.field;
}

// Applies only the keys present in the body; the others keep their stored value. The work is done
// on an in-memory copy of the row, which is written in one statement at the end, so the checks see
// the combined result of old row and new body.
Value FieldService::update_field(const std::string& field_id, const Value& body,
                                 const std::optional<std::string>& user_id) {
    auto& s = store::session();
    Value field = store::find_row(s, "fields", field_id);
    if (field.is_null()) throw web::Refusal("field_does_not_exist");
    // Primary status cannot be taken away by an update. A non-empty "is_primary" passes this test
    // but is not written, as the column is absent from the update below.
    if (field["is_primary"] == true && body.contains("is_primary") &&
        is_empty_value(body["is_primary"]))
        throw web::Refusal("primary_key_status_primary_field_removed");

    std::string target;
    if (body.contains("type")) {
        const Value tv = body["type"];
        // A type that is not a string is turned into its JSON text, 5 into "5", so that it counts
        // as a change and is refused as an unknown type within apply.
        target = tv.is_string() ? core::lower(trim(tv.get<std::string>())) : tv.dump();
    }
    // Compared after trimming and lowering, so sending " Text " for a text field is no type change
    // and does not start a rewrite of stored values.
    const bool type_changes = body.contains("type") && target != string_or_empty(field["type"]);
    // Everything below runs in one transaction: a refusal rolls back whatever was written
    // (a type change rewrites stored values), so no later commit can store half an update.
    // A type change holds the write lock from the start (SQLite) so that no record write of
    // another request lands between reading a value and rewriting it. Each run of the unit
    // starts from the field as read; a failure once the row is being written is a failed update.
    const Value stored = field;
    // Tells the outer handler how far the unit got. It is raised just before the row update, so a
    // failure of the update or of the commit after it becomes a failed update, while an unexpected
    // error from an earlier step is passed on unchanged.
    bool writing = false;
    auto apply = [&] {
        field = stored;
        writing = false;
        if (body.contains("defaultValue") || body.contains("default_value")) {
            // Presence decides here, not content, so that an explicit null reaches write_default
            // and removes the default.
            const Value value =
                body.contains("defaultValue") ? body["defaultValue"] : body["default_value"];
            check_default_value(string_or_empty(field["type"]), field["options"], value);
            Value config = field["config"];
            write_default(config, string_or_empty(field["type"]), value);
            field["config"] = config;
        }
        if (type_changes) {
            if (!core::is_field_type(target))
                throw web::Refusal(i18n::translate("invalid_field_type_supported_types",
                                                   Value::array({joined_types()})));
            try {
                // Nothing in this function assigns the target to the row: the type stored below is
                // read back from field["type"]. A hook must therefore set the new type there, or
                // the row keeps the old one.
                type_change_hook()(field, target, body);
            } catch (const web::Refusal&) {
                throw;
            } catch (const std::exception& e) {
                // A database failure while values are checked or rewritten (a deadlock with record
                // writers, a lost connection) ends the update like a failed commit: nothing stays.
                QV_ERROR(std::string("[FieldService] update_field: ") + e.what());
                throw web::Refusal("failed_update_field_try_again_later");
            }
        }
        if (body.contains("config")) field["config"] = body["config"];
        for (const char* k : {"name", "description", "is_required", "options"})
            if (body.contains(k)) field[k] = body[k];

        const std::string type = string_or_empty(field["type"]);
        if (type == "formula") {
            Value options = field["options"].is_object() ? field["options"] : Value::object();
            Value config = field["config"].is_object() ? field["config"] : Value::object();
            // The formula is kept in both options and config, and options win. If only config has
            // one, "A+B" say, it is copied to options as well; if both are empty, neither is
            // touched. Readers of either place then see the same formula.
            Value formula = options.value("formula", Value());
            if (is_empty_value(formula)) formula = config.value("formula", Value());
            if (!is_empty_value(formula)) {
                options["formula"] = formula;
                config["formula"] = formula;
                field["options"] = options;
                field["config"] = config;
            }
        }
        // Comes after the body has been merged, so a change to a type that needs choices succeeds
        // when the same body brings them, and removing the last choice of such a field is refused.
        if (util::contains(OPTIONS_REQUIRED_TYPES(), type) && !has_choices(field["options"]))
            throw web::Refusal(
                i18n::translate("options_required_for_field_type", Value::array({type})));
        if (type == "lookup") check_lookup(field["config"], string_or_empty(field["table_id"]));

        writing = true;
        // Table, order and primary status are left out on purpose of this statement's column list,
        // so an update cannot move a field or alter them.
        store::update_row(s, "fields", field["id"],
                          {{"type", field["type"]},
                           {"name", field["name"]},
                           {"description", field["description"]},
                           {"is_required", field["is_required"]},
                           {"options", field["options"]},
                           {"config", field["config"]}});
    };
    try {
        // An unknown target takes the plain path: apply refuses it before the hook is reached, so
        // no stored value is rewritten and the stricter unit is not needed.
        if (type_changes && core::is_field_type(target))
            store::atomic_unit(apply, store::Retry::Never);
        else
            store::write_within(apply);  // part of the caller's transaction when one is open
    } catch (const web::Refusal&) {
        throw;
    } catch (const std::exception& e) {
        if (!writing) throw;
        QV_ERROR(std::string("[FieldService] update_field: ") + e.what());
        throw web::Refusal("failed_update_field_try_again_later");
    }

    // Read again, so that both the event and the answer show the row as stored rather than the
    // working copy.
    field = store::find_row(s, "fields", field_id);
    FieldChange change = field_change(ChangeKind::Updated, field["table_id"],
                                      base_id_of_table(field["table_id"]), field["id"], user_id);
    change.field = core::field_to_dict(field);
    // Listeners get the request body next to the finished field, which lets them tell what was
    // asked for from what merely stayed the same.
    change.body = body;
    field_changed(change);
    return change.field;
}

// Refuses primary fields and system types before touching the database. The deletion event is sent
// only after the write unit has returned without an error.
void FieldService::delete_field(const std::string& field_id,
                                const std::optional<std::string>& user_id) {
    auto& s = store::session();
    Value field = store::find_row(s, "fields", field_id);
    if (field.is_null()) throw web::Refusal("field_does_not_exist");
    if (field["is_primary"] == true) throw web::Refusal("primary_field_deleted");
    const std::string type = string_or_empty(field["type"]);
    if (util::contains(SYSTEM_FIELD_TYPES(), type))
        throw web::Refusal(
            i18n::translate("system_field_type_cannot_delete", Value::array({type})));
    // Table and base are looked up before the deletion, because the event is built when the
    // field's row is already gone.
    const Value table_id = field["table_id"];
    const Value base_id = base_id_of_table(table_id);
    try {
        // Part of the caller's transaction when one is open (the link field's relation goes
        // with it), else a unit of its own.
        store::write_within([&] {
            s.execute("DELETE FROM fields WHERE id = ?", {store::check_uuid_value(field["id"])});
        });
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FieldService] delete_field: ") + e.what());
        throw web::Refusal("failed_delete_field_try_again_later");
    }
    field_changed(field_change(ChangeKind::Deleted, table_id, base_id, field["id"], user_id));
}

bool FieldService::reorder_fields(const std::string& table_id, const Value& orders) {
    return write_orders("fields", "field_id", "table_id", table_id, orders,
                        "[FieldService] reorder_fields: ");
}

// Copies a field within its table and returns the new one. The copy is placed last and is never
// primary, so a table does not end up with two primary fields and delete_field does not refuse the
// copy on that ground.
Value FieldService::duplicate_field(const std::string& field_id, const Value& new_name) {
    // A field deleted meanwhile is answered as one that never existed.
    const web::Refusal gone("field", 404, "not_found");
    auto& s = store::session();
    Value source = store::find_row(s, "fields", field_id);
    if (source.is_null()) throw gone;
    Value copy;
    try {
        copy = store::write_unit([&] {
            // The copy is made of the field as it stands once its table is held: the field or its
            // table may have been deleted since the first read.
            if (!hold_table(source["table_id"])) throw gone;
            source = store::find_row(s, "fields", field_id);
            if (source.is_null()) throw gone;
            // A copy of a long name is cut so that the name with its suffix still fits its column.
            const std::string name =
                new_name.is_string() && !new_name.get<std::string>().empty()
                    ? new_name.get<std::string>()
                    : web::route_kit::cut_text(string_or_empty(source["name"]), 97) + " 副本";
            return store::insert_row(s, "fields",
                                     {{"table_id", source["table_id"]},
                                      {"name", name},
                                      {"type", source["type"]},
                                      {"description", source["description"]},
                                      {"order", highest_order(source["table_id"]) + 1},
                                      {"is_primary", false},
                                      {"is_required", source["is_required"]},
                                      {"options", source["options"]},
                                      {"config", source["config"]}});
        });
    } catch (const web::Refusal&) {
        throw;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FieldService] duplicate_field: ") + e.what());
        throw web::Refusal("failed_copy_field_try_again_later", 500);
    }
    return core::field_to_dict(copy);
}

// Returns silently when the value fits and throws otherwise. A failed check that gives no message
// is refused with an empty text.
void FieldService::validate_field_value(const std::string& field_id, const Value& value) {
    Value field = store::find_row(store::session(), "fields", field_id);
    if (field.is_null()) throw web::Refusal("field_does_not_exist");
    core::ValueCheck check = core::validate_value(field, value);
    if (!check.valid) throw web::Refusal(check.message.value_or(""));
}

// ------------------------------------------------------------------ the type catalogue

Value FieldService::get_field_type_info(const std::string& type) {
    // "system" is present only for system types, so readers must treat a missing key as false. An
    // unknown type still gets a complete entry, with its own name as label, so a listing does not
    // fail on it.
    if (const core::FieldTypeSpec* e = core::field_type_spec(type)) {
        Value v = {{"name", e->label},
                   {"icon", e->icon},
                   {"description", e->description},
                   {"configurable", e->configurable}};
        if (e->system) v["system"] = true;
        return v;
    }
    return {{"name", type},
            {"icon", "help-circle"},
            {"description", "未知类型"},
            {"configurable", Value::array()}};
}

Value FieldService::get_all_field_types() {
    Value out = Value::array();
    for (const auto& t : core::field_types()) out.push_back(get_field_type_info(t));
    return out;
}

// ------------------------------------------------------------------ auto numbers

std::int64_t FieldService::max_sequence_from_db(const std::string& table_id,
                                                const std::string& field_id, const Value& field) {
    // Finds the highest number by reading every record of the table, so its cost grows with the
    // table; next_auto_number_sequence calls it only to seed or lift a counter or when Redis
    // cannot be used. With no usable number the result is 0.
    const Value config = core::get_auto_number_config(field);
    const std::string suffix =
        config.is_object() ? core::value_text(config.value("suffix", Value(""))) : "";
    std::int64_t highest = 0;
    auto r = store::session().execute("SELECT \"values\" FROM records WHERE table_id = ?",
                                      {store::check_uuid_value(Value(table_id))});
    for (const auto& row : r.rows) {
        Value values = row[0];
        // The column may arrive as JSON text or as an already parsed object; both are brought to
        // an object. A record whose text cannot be parsed is skipped, so one bad row does not stop
        // the numbering.
        if (values.is_string()) {
            Value parsed;
            if (!util::parse_stored_json(values.get<std::string>(), parsed)) continue;
            values = std::move(parsed);
        }
        if (!values.is_object() || !values.contains(field_id)) continue;
        const Value& v = values[field_id];
        if (is_empty_value(v)) continue;
        std::string text = core::value_text(v);
        // The suffix has to go before the digits are searched from the end. With suffix "-X",
        // "INV-0042-X" becomes "INV-0042", whose trailing digits "0042" give 42. With the suffix
        // left on, the text would end in a letter and the record would be passed over.
        if (!suffix.empty() && text.size() >= suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
            text.resize(text.size() - suffix.size());
        std::size_t start = text.size();
        while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
        if (start == text.size()) continue;
        const std::string digits = text.substr(start);
        try {
            // A run of digits too long for 64 bits makes stoll throw; that record is ignored and
            // the highest so far stays.
            highest = std::max<std::int64_t>(highest, std::stoll(digits));
        } catch (...) {
        }
    }
    return highest;
}

namespace {

// Counters that handed out numbers from the stored values while Redis failed: the Redis
// counter may lag behind those numbers and is lifted past them at its next use.
std::mutex g_lagging_mutex;
// Holds Redis keys and is shared by the threads of this process, so it is reached only through
// note_lagging and is_lagging, which take the mutex.
std::set<std::string> g_lagging_counters;

void note_lagging(const std::string& key, bool lagging) {
    std::lock_guard lock(g_lagging_mutex);
    if (lagging)
        g_lagging_counters.insert(key);
    else
        g_lagging_counters.erase(key);
}

bool is_lagging(const std::string& key) {
    std::lock_guard lock(g_lagging_mutex);
    return g_lagging_counters.count(key) > 0;
}

}  // namespace

// Reserves count consecutive numbers and returns the first; the caller owns that number and the
// count - 1 after it. A count below 1 is treated as 1. No returned number is below the field's
// "startNumber", which is 1 when absent or unreadable.
std::int64_t FieldService::next_auto_number_sequence(const std::string& table_id,
                                                     const std::string& field_id,
                                                     const Value& field, std::int64_t count) {
    const Value config = core::get_auto_number_config(field);
    const std::int64_t start =
        to_int(config.is_object() ? config.value("startNumber", Value(1)) : Value(1), 1);
    count = std::max<std::int64_t>(count, 1);
    const std::string key = "auto_number:seq:" + table_id + ":" + field_id;
    // The reply may come as a number or as text. Text that is no number throws, which leads to the
    // fallback on the stored values.
    auto as_int = [](const Value& v) {
        return v.is_number() ? v.get<std::int64_t>() : std::stoll(v.get<std::string>());
    };
    if (auto redis = cache::redis_client()) {
        try {
            if (is_lagging(key)) {
                // Numbers were handed out from the stored values meanwhile: the counter goes
                // up to the highest stored one, never down.
                const std::int64_t m = max_sequence_from_db(table_id, field_id, field);
                Value current = redis->command({"GET", key});
                if (!current.is_null()) {
                    const std::int64_t v = std::stoll(current.get<std::string>());
                    // Adds the difference instead of setting the value, so steps made by other
                    // requests in the meantime are kept. With the counter at 10 and 14 as the
                    // highest stored number it adds 4, and the next number is 15.
                    if (v < m) redis->command({"INCRBY", key, std::to_string(m - v)});
                }
                // Cleared only after the commands above went through. If one throws, the mark
                // stays and the lift is tried again at the next call.
                note_lagging(key, false);
            }
            // Also covers a lagging counter whose key is missing. The seed is one below the next
            // number, because the increment that follows adds it back: a highest stored number of
            // 41 with start 1 seeds 41 and gives 42, while a highest of 5 with start 100 seeds 99
            // and gives 100.
            if (redis->command({"GET", key}).is_null()) {
                const std::int64_t m = max_sequence_from_db(table_id, field_id, field);
                // Set only if absent, so a concurrent seeding never sets back a counter that
                // another request already advanced.
                redis->command({"SET", key, std::to_string(std::max(m + 1, start) - 1), "NX"});
            }
            Value n = count == 1 ? redis->command({"INCR", key})
                                 : redis->command({"INCRBY", key, std::to_string(count)});
            // The reply is the last number of the block. If the counter goes from 41 to 44 for a
            // count of 3, the first is 44 - 3 + 1 = 42, and the block is 42 to 44.
            std::int64_t first = as_int(n) - count + 1;
            if (first < start) {
                // A start number raised after seeding: move the counter up by one atomic step, so
                // every number handed out stays distinct and at least the start number.
                Value lifted = redis->command({"INCRBY", key, std::to_string(start - first)});
                first = as_int(lifted) - count + 1;
            }
            return first;
        } catch (const std::exception& e) {
            QV_WARNING(
                std::string("[RecordService] Redis atomic counter failed, falling back to DB: ") +
                e.what());
        }
    }
    // Reached when there is no Redis client as well as after a failure. The mark is set before the
    // number is returned, so the next call that does reach Redis lifts the counter first and does
    // not hand out the same numbers again.
    note_lagging(key, true);
    return std::max(max_sequence_from_db(table_id, field_id, field) + 1, start);
}

}  // namespace quorvel::tables
