/*
 * Keeps the views of a table as database rows and applies requested changes to them. Methods that
 * change or copy a view take a row the caller has already read, and most writes answer with the
 * stored row. Request keys and columns differ in places: `sorts` is stored as `sort_config`, and
 * `group_bys` lives inside `group_config`. Nothing is cached between calls; the position of a view
 * is a plain number in its `order` column.
 */
#include "tables/views_service.h"

#include <algorithm>
#include <cstdint>

#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/permissions.h"
#include "util/log.h"
#include "util/uuid.h"

namespace quorvel::tables {

namespace {

// The match is exact, including case, so "Kanban" is not a view type.
bool is_view_type(const std::string& t) {
    const auto& all = view_types();
    return std::find(all.begin(), all.end(), t) != all.end();
}

std::int64_t next_view_order(const std::string& table_id) {
    // `order` is an SQL keyword, hence the quotes around the column name.
    auto r = store::session().execute("SELECT MAX(\"order\") FROM views WHERE table_id = ?",
                                      {store::check_uuid_value(Value(table_id))});
    std::int64_t highest = 0;
    // MAX over no rows gives one row holding NULL, which is no number, so `highest` stays 0 and
    // the first view gets 1. A highest order of 7 gives 8, and a highest of -3 is lifted to 0 and
    // gives 1.
    if (!r.empty() && r.front()[0].is_number()) highest = r.front()[0].get<std::int64_t>();
    return std::max<std::int64_t>(highest, 0) + 1;
}

}  // namespace

const std::vector<std::string>& view_types() {
    static const std::vector<std::string> t = {"table",    "gallery", "kanban",   "gantt",
                                               "calendar", "form",    "timeline", "list"};
    return t;
}

const std::vector<std::string>& view_form_keys() {
    static const std::vector<std::string> k = {
        "title",          "description",         "submitButtonText", "visibleFieldIds",
        "successMessage", "allowMultipleSubmit", "columns"};
    return k;
}

std::vector<Value> ViewService::get_table_views(const std::string& table_id) {
    return store::select_rows(store::session(), "views", "table_id = ?",
                              {store::check_uuid_value(Value(table_id))}, "\"order\" ASC");
}

Value ViewService::create_view(const std::string& table_id, const Value& name,
                               const std::string& view_type, const Value& filters,
                               const Value& sorts, const Value& group_bys,
                               const Value& parent_field_id) {
    // Stays an empty object when `group_bys` is missing, empty or not an array, so the column
    // holds an object from the start.
    Value group_config = Value::object();
    if (group_bys.is_array() && !group_bys.empty()) group_config["group_bys"] = group_bys;
    return store::write_unit([&](store::Session& s) {
        const Value row = {{"table_id", table_id},
                           {"name", name},
                           {"type", is_view_type(view_type) ? view_type : std::string("table")},
                           {"description", ""},
                           {"order", next_view_order(table_id)},
                           {"filters", filters.is_array() ? filters : Value::array()},
                           {"sort_config", sorts.is_array() ? sorts : Value::array()},
                           {"group_config", group_config},
                           {"field_visibility", Value::object()},
                           {"parent_field_id", parent_field_id}};
        return store::insert_row(s, "views", row);
    });
}

Value ViewService::get_view_by_id(const std::string& view_id) {
    return store::find_row(store::session(), "views", view_id);
}

Value ViewService::update_view(const Value& view, const Value& changes) {
    auto& s = store::session();
    // Collects just the columns to write. A key missing from `changes` leaves its column alone, a
    // key given as null is still written, and a key not handled here is ignored.
    Value set = Value::object();
    for (const char* k :
         {"name", "filters", "hidden_fields", "frozen_fields", "row_height", "is_default",
          "field_widths", "order", "description", "form_config", "parent_field_id"})
        if (changes.contains(k)) set[k] = changes[k];
    if (changes.contains("sorts")) set["sort_config"] = changes["sorts"];
    // The merge starts from the row the caller passed, not from a new read, so that row should be
    // fresh or newer group settings are overwritten.
    Value group = view.value("group_config", Value());
    bool group_changed = false;
    if (changes.contains("group_bys")) {
        if (!group.is_object()) group = Value::object();
        group["group_bys"] = changes["group_bys"];
        group_changed = true;
    }
    if (changes.contains("group_config") && changes["group_config"].is_object()) {
        if (!group.is_object()) group = Value::object();
        // Merged key by key, so stored keys the request leaves out survive: {"a": 1, "b": 2}
        // changed by {"b": 3} becomes {"a": 1, "b": 3}. As this runs after the `group_bys` step, a
        // `group_bys` inside `group_config` wins when both are given.
        for (auto it = changes["group_config"].begin(); it != changes["group_config"].end(); ++it)
            group[it.key()] = it.value();
        group_changed = true;
    }
    if (group_changed) set["group_config"] = group;
    store::write_unit([&] { store::update_row(s, "views", view["id"], set); });
    return store::find_row(s, "views", view["id"]);
}

bool ViewService::delete_view(const Value& view) {
    // A default view is refused before anything is written; another view has to be made the
    // default first. The caller gets the same false as for a failed deletion, but just the failure
    // is logged.
    if (view.value("is_default", false) == true) return false;
    try {
        store::write_unit(
            [&](store::Session& s) { store::delete_with_cascades(s, "views", view["id"]); });
        return true;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[ViewService] delete_view: ") + e.what());
        return false;
    }
}

Value ViewService::duplicate_view(const Value& view, const std::optional<std::string>& new_name) {
    // Frozen fields, row height and the public flag start from fixed values instead of being
    // copied, and the copy is never the default, so copying a default view does not give the table
    // a second one.
    Value row = {{"table_id", view["table_id"]},
                 {"name", new_name ? Value(*new_name)
                                   : Value(view.value("name", std::string()) + " (复制)")},
                 {"order", view.value("order", 0) + 1},
                 {"frozen_fields", Value::array()},
                 {"row_height", "medium"},
                 {"is_default", false},
                 {"is_public", false}};
    // These settings are taken over from the source row; one it lacks becomes null in the copy.
    for (const char* k :
         {"type", "description", "form_config", "filters", "sort_config", "group_config",
          "field_visibility", "hidden_fields", "field_widths", "parent_field_id"})
        row[k] = view.value(k, Value());
    return store::write_unit([&](store::Session& s) { return store::insert_row(s, "views", row); });
}

void ViewService::reorder_views(const std::string& table_id, const Value& view_orders) {
    if (!view_orders.is_array()) return;
    // A skipped entry does not stop the ones after it, but an exception leaves the unit, and then
    // none of the new orders are kept.
    store::write_unit([&](store::Session& s) {
        for (const Value& entry : view_orders) {
            if (!entry.is_object() || !entry.contains("id") || !entry.contains("order")) continue;
            // An entry whose id names no view, or whose order is no whole number the column can
            // hold, is skipped like one that lacks either.
            const Value& id = entry["id"];
            const Value& order = entry["order"];
            if (!id.is_string() || !util::is_uuid(id.get<std::string>())) continue;
            if (!order.is_number_integer()) continue;
            // Unsigned numbers are tested as unsigned, since 18446744073709551615 read as a signed
            // 64-bit value would turn into -1 and pass. 3000000000 is refused by either branch.
            const bool fits = order.is_number_unsigned()
                                  ? order.get<std::uint64_t>() <= INT32_MAX
                                  : order.get<std::int64_t>() >= INT32_MIN &&
                                        order.get<std::int64_t>() <= INT32_MAX;
            if (!fits) continue;
            // The dereference relies on the is_uuid test above, which has already turned away text
            // that is no uuid.
            const std::string view_id = *util::canonical_uuid(id.get<std::string>());
            Value view = store::find_row(s, "views", Value(view_id));
            // A view of another table is passed over, so a request for one table cannot reorder
            // the views of another.
            if (view.is_null() || !same_id(view["table_id"], Value(table_id))) continue;
            store::update_row(s, "views", view["id"], {{"order", order}});
        }
    });
}

Value ViewService::set_default_view(const std::string& table_id, const std::string& view_id) {
    auto& s = store::session();
    // Under the write lock from the start, and run again whole when it clashes with another
    // writer: two requests switching the default at once both succeed, the later one winning.
    store::atomic_unit([&] {
        // The flags are read inside the unit because it may run again: a repeat must see what the
        // other writer stored. The old flags are cleared before the new one is set, so choosing
        // the current default again leaves it set.
        for (const Value& v : get_table_views(table_id))
            if (v.value("is_default", false) == true)
                store::update_row(s, "views", v["id"], {{"is_default", false}});
        store::update_row(s, "views", view_id, {{"is_default", true}});
    });
    return store::find_row(s, "views", view_id);
}

}  // namespace quorvel::tables
