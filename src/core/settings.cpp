/*
 * Reads and writes settings by key, appends to the two logs (operation_logs and
 * operation_history), and turns their rows into JSON objects. The logs keep their payload
 * differently: log_operation stores old and new values as JSON text, which operation_log_to_dict
 * parses back, while log_history hands `detail` to a JSON column as it is. Both to_dict functions
 * for log entries query the acting user, one lookup for each entry.
 */
#include "core/settings.h"

#include "core/users.h"
#include "util/json_limits.h"

namespace quorvel::core {

namespace {

// Null for an entry without a user and for an id that finds no user row, so log entries stay
// readable after their user is gone.
Value user_brief(store::Session& s, const Value& user_id) {
    if (user_id.is_null()) return nullptr;
    auto user = find_user(s, user_id);
    if (!user) return nullptr;
    return {{"name", member(*user, "name")}, {"avatar", member(*user, "avatar")}};
}

// Only null, "", {} and [] count as empty here. The values false and 0 are real values and are
// kept, as the texts false and 0, so a setting switched off still shows in the log.
Value json_text_or_null(const Value& v) {
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
        ((v.is_object() || v.is_array()) && v.empty()))
        return nullptr;
    return store::json_text(v);
}

// The reverse of json_text_or_null: null or empty text gives null. Text that does not parse as
// JSON is answered as the stored string, so an odd entry is shown and does not fail the listing.
Value parse_text(const Value& stored) {
    if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return nullptr;
    Value parsed;
    return util::parse_stored_json(stored.get<std::string>(), parsed) ? parsed : stored;
}

}  // namespace

// The fallback stands in for a missing row only; a row whose value is empty, such as {}, is
// answered as stored.
Value get_config(store::Session& s, const std::string& key, const Value& fallback) {
    auto rows = store::select_rows(s, "system_configs", "config_key = ?", {key}, "", 1);
    return rows.empty() ? fallback : rows.front()["config_value"];
}

Value set_config(store::Session& s, const std::string& key, const Value& value,
                 const std::string& group, const Value& description) {
    auto rows = store::select_rows(s, "system_configs", "config_key = ?", {key}, "", 1);
    // A new row takes group and description just as passed; the rule that empty ones are ignored
    // applies only to the update below.
    if (rows.empty()) {
        return store::insert_row(s, "system_configs",
                                 {{"config_key", key},
                                  {"config_value", value},
                                  {"config_group", group},
                                  {"description", description}});
    }
    Value row = rows.front();
    // The declaration defaults `group` to "basic", so a call that leaves it out moves an existing
    // row into "basic". Pass "" to keep the group the row has.
    Value changes = {{"config_value", value}};
    if (!group.empty()) changes["config_group"] = group;
    if (!is_empty_value(description)) changes["description"] = description;
    store::update_row(s, "system_configs", row["id"], changes);
    // Read again because `row` still holds the values from before the update.
    return store::find_row(s, "system_configs", row["id"]);
}

// Keys are unique across all groups, so no entry overwrites another in the result. A group without
// rows gives an empty object.
Value get_group_configs(store::Session& s, const std::string& group) {
    Value out = Value::object();
    for (auto& row : store::select_rows(s, "system_configs", "config_group = ?", {group}))
        out[row["config_key"].get<std::string>()] = row["config_value"];
    return out;
}

Value config_to_dict(const Value& row) {
    Value d = Value::object();
    for (const char* k : {"id", "config_key", "config_value", "config_group", "description"})
        d[k] = member(row, k);
    d["created_at"] = iso_time(member(row, "created_at"));
    d["updated_at"] = iso_time(member(row, "updated_at"));
    return d;
}

// ip_address is a plain string because its column takes no null; an unknown address is logged as
// "". The same column of operation_history may be null, so log_history takes a Value.
Value log_operation(store::Session& s, const Value& user_id, const std::string& action,
                    const std::string& entity_type, const Value& entity_id, const Value& old_value,
                    const Value& new_value, const std::string& ip_address,
                    const Value& user_agent) {
    return store::insert_row(s, "operation_logs",
                             {{"user_id", user_id},
                              {"action", action},
                              {"entity_type", entity_type},
                              {"entity_id", entity_id},
                              {"old_value", json_text_or_null(old_value)},
                              {"new_value", json_text_or_null(new_value)},
                              {"ip_address", ip_address},
                              {"user_agent", user_agent}});
}

Value operation_log_to_dict(store::Session& s, const Value& entry) {
    Value d = Value::object();
    for (const char* k : {"id", "user_id", "action", "entity_type", "entity_id", "ip_address"})
        d[k] = member(entry, k);
    d["user"] = user_brief(s, member(entry, "user_id"));
    d["old_value"] = parse_text(member(entry, "old_value"));
    d["new_value"] = parse_text(member(entry, "new_value"));
    d["created_at"] = iso_time(member(entry, "created_at"));
    return d;
}

Value log_history(store::Session& s, const Value& user_id, const std::string& resource_type,
                  const std::string& resource_id, const std::string& operation_type,
                  const Value& base_id, const Value& detail, const Value& ip_address,
                  const Value& user_agent) {
    return store::insert_row(s, "operation_history",
                             {{"user_id", user_id},
                              {"resource_type", resource_type},
                              {"resource_id", resource_id},
                              {"operation_type", operation_type},
                              {"base_id", base_id},
                              {"detail", detail},
                              {"ip_address", ip_address},
                              {"user_agent", user_agent}});
}

std::vector<Value> get_resource_history(store::Session& s, const std::string& resource_type,
                                        const std::string& resource_id, int limit) {
    // Entries written at the same instant share created_at; the serial id then puts the later one
    // first, so the order, and what the limit cuts off, stays the same from call to call.
    return store::select_rows(s, "operation_history", "resource_type = ? AND resource_id = ?",
                              {resource_type, resource_id}, "created_at DESC, id DESC", limit);
}

Value operation_history_to_dict(store::Session& s, const Value& entry) {
    Value d = Value::object();
    for (const char* k : {"id", "user_id", "resource_type", "resource_id", "base_id",
                          "operation_type", "ip_address"})
        d[k] = member(entry, k);
    d["user"] = user_brief(s, member(entry, "user_id"));
    d["detail"] = json_or(member(entry, "detail"), Value::object());
    d["created_at"] = iso_time(member(entry, "created_at"));
    return d;
}

}  // namespace quorvel::core
