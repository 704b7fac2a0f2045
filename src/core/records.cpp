/*
 * Turns stored record and history rows into the JSON objects callers answer with, and builds the
 * column values of a new history entry. The overloads that take a session look up the one related
 * row they need, the record's table or the acting user, and hand it to the overloads without a
 * session, which read only their arguments. Nothing here writes to the database.
 */
#include "core/records.h"

#include "core/users.h"

namespace quorvel::core {

std::string get_primary_value(const Value& record, const Value& table) {
    // Whatever the lookups or value_text throw ends in the placeholder, so one malformed row costs
    // its title and not a whole listing.
    try {
        const Value& primary = member(table, "primary_field_id");
        if (!primary.is_string()) return kUnnamedRecord;
        const Value& values = member(record, "values");
        if (!values.is_object()) return kUnnamedRecord;
        // Values are keyed by field id: with primary_field_id "f1" and values {"f1": "x"} the
        // title is the text of "x".
        auto it = values.find(primary.get<std::string>());
        if (it == values.end() || is_empty_value(*it)) return kUnnamedRecord;
        return value_text(*it);
    } catch (...) {
        return kUnnamedRecord;
    }
}

Value record_to_dict(const Value& record, const Value& table, bool include_values,
                     bool include_meta) {
    Value d = Value::object();
    d["id"] = member(record, "id");
    d["table_id"] = member(record, "table_id");
    if (include_values) {
        d["values"] = json_or(member(record, "values"), Value::object());
        d["primary_value"] = get_primary_value(record, table);
    }
    if (include_meta) {
        d["created_by"] = member(record, "created_by");
        d["updated_by"] = member(record, "updated_by");
        d["created_at"] = iso_time(member(record, "created_at"));
        d["updated_at"] = iso_time(member(record, "updated_at"));
    }
    return d;
}

Value record_to_dict(store::Session& s, const Value& record, bool include_values,
                     bool include_meta) {
    Value table;
    // The table serves only the primary value, so no query is made when values are left out. If
    // the lookup throws, the table stays null and the record is still answered, under the
    // placeholder title.
    if (include_values && !member(record, "table_id").is_null()) {
        try {
            table = store::find_row(s, "tables", member(record, "table_id"));
        } catch (...) {
            table = nullptr;
        }
    }
    return record_to_dict(record, table, include_values, include_meta);
}

Value create_history(const Value& record_id, const Value& table_id, const std::string& action,
                     const Value& changed_by, const Value& changes, const Value& snapshot) {
    return {{"record_id", record_id},   {"table_id", table_id}, {"action", action},
            {"changed_by", changed_by}, {"changes", changes},   {"snapshot", snapshot}};
}

Value history_to_dict(const Value& entry, const Value& changer, bool include_changer) {
    Value d = Value::object();
    for (const char* k : {"id", "record_id", "table_id", "action"}) d[k] = member(entry, k);
    d["changed_at"] = iso_time(member(entry, "changed_at"));
    d["changes"] = json_or(member(entry, "changes"), Value::array());
    d["snapshot"] = json_or(member(entry, "snapshot"), Value::object());
    // The fallback also serves include_changer = false: the stored id is still answered, but with
    // the unknown-user name.
    if (include_changer && changer.is_object())
        d["changed_by"] = {{"id", member(changer, "id")},
                           {"name", member(changer, "name")},
                           {"avatar", member(changer, "avatar")}};
    else
        d["changed_by"] = {
            {"id", member(entry, "changed_by")}, {"name", kUnknownUser}, {"avatar", nullptr}};
    return d;
}

Value history_to_dict(store::Session& s, const Value& entry, bool include_changer) {
    Value changer;
    if (include_changer && !member(entry, "changed_by").is_null())
        if (auto user = find_user(s, member(entry, "changed_by"))) changer = *user;
    return history_to_dict(entry, changer, include_changer);
}

}  // namespace quorvel::core
