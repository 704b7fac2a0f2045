/*
 * Keeps dashboards and their widgets in the database and turns their rows into response objects. A
 * dashboard row carries its own layout and widgets columns, while the rows of dashboard_widgets
 * are kept apart and have their own methods; writing one does not rewrite the other. Methods that
 * change an existing row look it up first, give null, false or an empty list when it is missing,
 * write inside store::write_unit, and the updating ones then read the row again for their result.
 * Making a dashboard the default clears the flag on its base's other dashboards in the same unit.
 * Roles are not checked here, so callers must do that first.
 */
#include "sharing/dashboards.h"

#include "sharing/common.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::sharing {

namespace {

// The current UTC time in the database's text form. The updates below set updated_at with it
// themselves.
std::string now_text() {
    return util::db_time(util::now_utc());
}

// Takes the flag from the base's default dashboards, sparing `except` when one is given. It runs
// on the caller's session so that clearing the old default and setting the new one belong to one
// write unit; apart, a failure between them could leave the base without a default.
void clear_defaults(store::Session& s, const Value& base_id, const Value& except = nullptr) {
    if (except.is_null())
        s.execute("UPDATE dashboards SET is_default = ? WHERE base_id = ? AND is_default = ?",
                  {false, store::check_uuid_value(base_id), true});
    else
        s.execute(
            "UPDATE dashboards SET is_default = ? WHERE base_id = ? AND is_default = ? AND id <> ?",
            {false, store::check_uuid_value(base_id), true, store::check_uuid_value(except)});
}

}  // namespace

// The widgets here are the row's own column, not rows of dashboard_widgets. With include_widgets
// false the key is left out altogether, so a reader can tell "not asked for" from an empty list.
Value dashboard_to_dict(const Value& d, bool include_widgets) {
    Value out = {{"id", d["id"]},
                 {"base_id", d["base_id"]},
                 {"user_id", d["user_id"]},
                 {"name", d["name"]},
                 {"description", d["description"]},
                 {"layout", core::json_or(d["layout"], Value::object())},
                 {"is_public", d["is_public"]},
                 {"is_default", d["is_default"]},
                 {"created_at", core::iso_time(d["created_at"])},
                 {"updated_at", core::iso_time(d["updated_at"])}};
    if (include_widgets) out["widgets"] = core::json_or(d["widgets"], Value::array());
    return out;
}

// The position and size members are passed on as stored; the methods below write only type, title,
// config, order and updated_at.
Value widget_to_dict(const Value& w) {
    return {{"id", w["id"]},
            {"dashboard_id", w["dashboard_id"]},
            {"type", w["type"]},
            {"title", w["title"]},
            {"config", core::json_or(w["config"], Value::object())},
            {"position_x", w["position_x"]},
            {"position_y", w["position_y"]},
            {"width", w["width"]},
            {"height", w["height"]},
            {"order", w["order"]},
            {"created_at", core::iso_time(w["created_at"])},
            {"updated_at", core::iso_time(w["updated_at"])}};
}

std::vector<Value> DashboardService::get_all_dashboards(const std::string& base_id) {
    // In descending order true comes before false, so the default dashboard leads and the rest
    // follow from newest to oldest.
    return store::select_rows(store::session(), "dashboards", "base_id = ?", {base_id},
                              "is_default DESC, created_at DESC");
}

Value DashboardService::get_dashboard(const std::string& id) {
    return find_by_uuid("dashboards", id);
}

Value DashboardService::create_dashboard(const std::string& base_id, const Value& body,
                                         const std::string& user_id) {
    const bool is_default = truthy(body.value("is_default", Value()));
    // Null counts like a missing key, so {"name": null} still gets the default name. The
    // description has no fallback and stays null.
    auto or_default = [&](const char* key, const Value& fallback) {
        const Value v = body.value(key, Value());
        return v.is_null() ? fallback : v;
    };
    // The old default is cleared before the new row exists, so no exception for its own id is
    // needed.
    Value d = store::write_unit([&](store::Session& s) {
        if (is_default) clear_defaults(s, base_id);
        return store::insert_row(s, "dashboards",
                                 {{"base_id", base_id},
                                  {"user_id", user_id},
                                  {"name", or_default("name", "未命名仪表盘")},
                                  {"description", body.value("description", Value())},
                                  {"is_default", is_default},
                                  {"layout", or_default("layout", Value::object())},
                                  {"widgets", or_default("widgets", Value::array())}});
    });
    QV_INFO("[DashboardService] 创建仪表盘: " + core::text_of(d["id"]) + " base=" + base_id);
    return d;
}

// Writes only the keys that the body contains: {"description": null} empties the description and
// leaves the name as it is. A null name would be written too, so the caller must refuse it
// beforehand.
Value DashboardService::update_dashboard(const std::string& id, const Value& body) {
    Value d = find_by_uuid("dashboards", id);
    if (d.is_null()) return nullptr;
    auto& s = store::session();
    store::write_unit([&] {
        // Other defaults are cleared only when this dashboard is about to become the default; if
        // it already is, there is nothing to move. Its own id is spared, since its flag is written
        // with the other changes.
        if (body.contains("is_default") && truthy(body["is_default"]) && d["is_default"] != true)
            clear_defaults(s, d["base_id"], d["id"]);
        Value changes = Value::object();
        for (const char* key : {"name", "description", "layout", "widgets"})
            if (body.contains(key)) changes[key] = body[key];
        // The flag is stored as a real boolean whatever the body held, so 1 becomes true. Turning
        // it off picks no other default for the base.
        if (body.contains("is_default")) changes["is_default"] = truthy(body["is_default"]);
        changes["updated_at"] = now_text();
        store::update_row(s, "dashboards", d["id"], changes);
    });
    // Read again so that the caller gets the stored state, including the new updated_at.
    return store::find_row(s, "dashboards", d["id"]);
}

namespace {

// Deletes the row of `table` with id `id` and what belongs to it; false (the failure logged
// after `failure`) when it does not exist or the deletion fails.
bool delete_logged(const char* table, const std::string& id, const std::string& failure) {
    Value row = find_by_uuid(table, id);
    if (row.is_null()) return false;
    try {
        // The row and its dependents go in one write unit. An exception ends here as false, so
        // callers need no handler of their own but cannot tell a failure from a missing row.
        store::write_unit(
            [&](store::Session& s) { store::delete_with_cascades(s, table, row["id"]); });
        return true;
    } catch (const std::exception& e) {
        QV_ERROR(failure + e.what());
        return false;
    }
}

}  // namespace

bool DashboardService::delete_dashboard(const std::string& id) {
    return delete_logged("dashboards", id, "[DashboardService] 删除仪表盘失败：");
}

namespace {

// Inserts a widget of the dashboard from `body` at `order`; a type, title or config that the
// body leaves out or gives as null takes its default.
Value insert_widget(store::Session& s, const Value& dashboard_id, const Value& body,
                    const Value& order) {
    auto or_default = [&](const char* key, const Value& fallback) {
        const Value v = body.value(key, Value());
        return v.is_null() ? fallback : v;
    };
    return store::insert_row(s, "dashboard_widgets",
                             {{"dashboard_id", dashboard_id},
                              {"type", or_default("type", "text_block")},
                              {"title", or_default("title", "未命名组件")},
                              {"config", or_default("config", Value::object())},
                              {"order", order}});
}

}  // namespace

Value DashboardService::add_widget(const std::string& dashboard_id, const Value& body) {
    Value d = find_by_uuid("dashboards", dashboard_id);
    if (d.is_null()) return nullptr;
    return store::write_unit([&](store::Session& s) {
        // A given order is used as it is. Otherwise the widget goes to the end: with orders 1, 2
        // and 5 it gets 6. MAX over no rows yields one row holding NULL, which counts as 0, so the
        // first widget gets 1.
        Value order = body.value("order", Value());
        if (order.is_null()) {
            auto r =
                s.execute("SELECT MAX(\"order\") FROM dashboard_widgets WHERE dashboard_id = ?",
                          {store::check_uuid_value(d["id"])});
            const Value& top = r.rows.front()[0];
            order = (top.is_number() ? top.get<std::int64_t>() : 0) + 1;
        }
        return insert_widget(s, d["id"], body, order);
    });
}

Value DashboardService::update_widget(const std::string& widget_id, const Value& body) {
    Value w = find_by_uuid("dashboard_widgets", widget_id);
    if (w.is_null()) return nullptr;
    Value changes = Value::object();
    // The type is not among the keys, so a widget keeps the type it was created with. updated_at
    // is set even when the body changes nothing else.
    for (const char* key : {"title", "config", "order"})
        if (body.contains(key)) changes[key] = body[key];
    changes["updated_at"] = now_text();
    auto& s = store::session();
    store::write_unit([&] { store::update_row(s, "dashboard_widgets", w["id"], changes); });
    return store::find_row(s, "dashboard_widgets", w["id"]);
}

bool DashboardService::delete_widget(const std::string& widget_id) {
    return delete_logged("dashboard_widgets", widget_id, "[DashboardService] 删除组件失败：");
}

Value DashboardService::get_widget(const std::string& widget_id) {
    return find_by_uuid("dashboard_widgets", widget_id);
}

// Numbers widgets by their place in `entries` and returns the rows written, in that order. An
// entry with an id updates that widget, one without an id inserts a new one, and widgets not named
// are left as they are. Each entry must be an object, which the caller has to check.
std::vector<Value> DashboardService::batch_update_widgets(const std::string& dashboard_id,
                                                          const Value& entries) {
    std::vector<Value> out;
    Value d = find_by_uuid("dashboards", dashboard_id);
    if (d.is_null() || !entries.is_array()) return out;
    auto& s = store::session();
    const std::vector<Value> ids = store::write_unit([&] {
        std::vector<Value> ids;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Value& entry = entries[i];
            // The order comes from the index, and an "order" inside the entry is ignored. Skipped
            // entries still use up their number: if the second of three is skipped, the others get
            // 1 and 3.
            const std::int64_t order = static_cast<std::int64_t>(i) + 1;
            const Value id = entry.value("id", Value());
            if (!id.is_null()) {
                // An id that is not text, is unknown or belongs to another dashboard is passed
                // over. It does not fall through to the insert, which would create an unwanted
                // widget.
                Value w = id.is_string() ? find_by_uuid("dashboard_widgets", id.get<std::string>())
                                         : Value();
                if (w.is_null() || core::text_of(w["dashboard_id"]) != core::text_of(d["id"]))
                    continue;
                Value changes = {{"order", order}, {"updated_at", now_text()}};
                for (const char* key : {"title", "config"})
                    if (entry.contains(key)) changes[key] = entry[key];
                store::update_row(s, "dashboard_widgets", w["id"], changes);
                ids.push_back(w["id"]);
            } else {
                Value w = insert_widget(s, d["id"], entry, order);
                ids.push_back(w["id"]);
            }
        }
        return ids;
    });
    // Rows are read only after the unit is done. If an id occurs twice, its row therefore appears
    // twice in the result, both times with the order of its later place.
    for (const Value& id : ids) out.push_back(store::find_row(s, "dashboard_widgets", id));
    return out;
}

Value DashboardService::update_layout(const std::string& dashboard_id, const Value& layout) {
    Value d = find_by_uuid("dashboards", dashboard_id);
    if (d.is_null()) return nullptr;
    // Starts from the stored layout and replaces whole members: with {"type": "grid", "config":
    // {...}} stored, a body of {"type": "free"} changes the type and keeps the config. A stored
    // value that is not an object is dropped for an empty one, as keys could not be set on it.
    Value merged = core::json_or(d["layout"], Value::object());
    if (!merged.is_object()) merged = Value::object();
    for (const char* key : {"type", "config", "widgets"})
        if (layout.contains(key)) merged[key] = layout[key];
    auto& s = store::session();
    store::write_unit([&] {
        const Value widgets = layout.value("widgets", Value());
        if (widgets.is_array()) {
            // For the listed widgets only updated_at is touched; their places live in the layout
            // object. Entries without a well-formed id are skipped, and the dashboard_id condition
            // makes the id of another dashboard's widget match no row.
            for (const Value& entry : widgets) {
                const Value id = entry.is_object() ? entry.value("id", Value()) : Value();
                if (!id.is_string() || !util::is_hyphenated_uuid(id.get<std::string>())) continue;
                s.execute(
                    "UPDATE dashboard_widgets SET updated_at = ? WHERE id = ? AND dashboard_id = ?",
                    {now_text(), core::lower(id.get<std::string>()),
                     store::check_uuid_value(d["id"])});
            }
        }
        store::update_row(s, "dashboards", d["id"],
                          {{"layout", merged}, {"updated_at", now_text()}});
    });
    return store::find_row(s, "dashboards", d["id"]);
}

Value DashboardService::set_default_dashboard(const std::string& id) {
    Value d = find_by_uuid("dashboards", id);
    if (d.is_null()) return nullptr;
    auto& s = store::session();
    store::write_unit([&] {
        // The order matters: this clears the flag on the dashboard itself too, so the update that
        // sets it must come afterwards.
        clear_defaults(s, d["base_id"]);
        store::update_row(s, "dashboards", d["id"],
                          {{"is_default", true}, {"updated_at", now_text()}});
    });
    return store::find_row(s, "dashboards", d["id"]);
}

Value DashboardService::duplicate_dashboard(const std::string& id, const std::string& user_id,
                                            const std::optional<std::string>& new_name) {
    Value d = find_by_uuid("dashboards", id);
    if (d.is_null()) return nullptr;
    std::string name;
    // An empty new name counts as none, and the name is then built from the source's.
    if (new_name && !new_name->empty()) {
        name = *new_name;
    } else {
        // The source's name and " 副本", cut to what the name column holds.
        const std::string suffix = " 副本";
        std::string source = core::string_or_empty(d["name"]);
        // Counts characters, not bytes. In UTF-8 the bytes after the first of a character have the
        // form 10xxxxxx and are skipped, so the cut falls on the start of a character and never
        // splits one. 97 characters plus the suffix of 3 make 100: a name of 100 keeps its first
        // 97, and one of 97 stays whole.
        std::size_t chars = 0, cut = source.size();
        for (std::size_t i = 0; i < source.size(); ++i) {
            if ((static_cast<unsigned char>(source[i]) & 0xC0) == 0x80) continue;
            if (chars == 97) {
                cut = i;
                break;
            }
            ++chars;
        }
        name = source.substr(0, cut) + suffix;
    }
    return store::write_unit([&](store::Session& s) {
        // The copy belongs to the user who makes it and is never the default, so the base keeps
        // the default it has.
        return store::insert_row(s, "dashboards",
                                 {{"base_id", d["base_id"]},
                                  {"user_id", user_id},
                                  {"name", name},
                                  {"description", d["description"]},
                                  {"layout", core::json_or(d["layout"], Value::object())},
                                  {"widgets", core::json_or(d["widgets"], Value::array())},
                                  {"is_default", false}});
    });
}

}  // namespace quorvel::sharing
