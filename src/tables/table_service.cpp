/*
 * Creates, changes, orders, copies and deletes the tables of a base, along with the rows that hang
 * on them. Writes of several steps run inside a store unit, so a failure part way leaves no
 * half-made table. Creation, update and deletion then pass a TableChange to table_changed, after
 * the unit has ended, so a write that throws announces nothing. Rows are read again after a unit
 * where the value in hand predates a later update. Deletion and ordering turn exceptions from
 * their writes into a logged false, while creation, update and copying let them reach the caller.
 */
#include "tables/table_service.h"

#include "core/fields.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/base_service.h"
#include "tables/changes.h"
#include "util/log.h"
#include "util/time.h"
#include "web/route_kit.h"

namespace quorvel::tables {

namespace {

using core::string_or_empty;

// Fills only what the three kinds of change share; the caller adds the table or the changed values
// where its kind needs them.
TableChange table_change(ChangeKind kind, const Value& table_id, const Value& base_id) {
    TableChange change;
    change.kind = kind;
    change.table_id = string_or_empty(table_id);
    change.base_id = base_id;
    return change;
}

}  // namespace

std::int64_t next_table_order(const std::string& base_id) {
    auto r = store::session().execute("SELECT MAX(\"order\") FROM tables WHERE base_id = ?",
                                      {store::check_uuid_value(Value(base_id))});
    // MAX over no rows still gives one row, holding null, so the number test fails and 0 stays:
    // the first table gets 1. Orders 1, 2 and 5 give 6, as gaps are not filled.
    std::int64_t highest = 0;
    if (!r.empty() && r.front()[0].is_number()) highest = r.front()[0].get<std::int64_t>();
    return highest + 1;
}

void delete_links_of_tables(const std::vector<std::string>& table_ids) {
    // Without ids the lists below would be an empty IN (), which PostgreSQL refuses.
    if (table_ids.empty()) return;
    auto& s = store::session();
    store::Params ids;
    for (const auto& id : table_ids) ids.push_back(store::check_uuid_value(Value(id)));
    const std::string list = store::placeholders(ids.size());
    // Each statement holds the id list two times, once for the source side and once for the target
    // side, so the ids are bound twice over: A, B becomes A, B, A, B.
    store::Params twice = ids;
    twice.insert(twice.end(), ids.begin(), ids.end());
    // Goes through the records, so it must run while the records of these tables still exist.
    s.execute(
        "DELETE FROM link_values WHERE source_record_id IN (SELECT id FROM records WHERE table_id "
        "IN (" +
            list + ")) OR target_record_id IN (SELECT id FROM records WHERE table_id IN (" + list +
            "))",
        twice);
    // Values of the relations that go, whatever records they join.
    s.execute(
        "DELETE FROM link_values WHERE link_relation_id IN (SELECT id FROM link_relations WHERE "
        "source_table_id IN (" +
            list + ") OR target_table_id IN (" + list + "))",
        twice);
    // Relations go last, because the statement before finds its link values through these rows.
    s.execute("DELETE FROM link_relations WHERE source_table_id IN (" + list +
                  ") OR target_table_id IN (" + list + ")",
              twice);
}

Value insert_field_copy(const Value& field, const Value& table_id, const Value& options,
                        const Value& config) {
    // The source's id is not passed on, so the copy is a row of its own; options and config come
    // as arguments so that a caller can change them for the new table.
    return store::insert_row(store::session(), "fields",
                             {{"table_id", table_id},
                              {"name", field["name"]},
                              {"type", field["type"]},
                              {"description", field["description"]},
                              {"order", field["order"]},
                              {"is_primary", field["is_primary"]},
                              {"is_required", field["is_required"]},
                              {"options", options},
                              {"config", config}});
}

bool write_orders(const char* table, const char* id_key, const char* parent_column,
                  const std::string& parent_id, const Value& orders,
                  const std::string& log_prefix) {
    auto& s = store::session();
    // Identifiers cannot be bound as parameters, hence the quoting. The parent test confines the
    // write: an id that belongs to another parent matches no row and is passed over without an
    // error.
    const std::string sql = std::string("UPDATE ") + store::quote_ident(table) +
                            " SET \"order\" = ? WHERE id = ? AND " +
                            store::quote_ident(parent_column) + " = ?";
    try {
        store::write_unit([&] {
            // Thrown inside the unit so that a malformed list or entry undoes the updates made
            // before it: with a good first entry and a number as the second, the first is not kept
            // either.
            if (!orders.is_array()) throw std::invalid_argument("orders is not a list");
            for (const Value& entry : orders) {
                if (!entry.is_object()) throw std::invalid_argument("order entry is not an object");
                const Value id = entry.value(id_key, Value());
                const Value order = entry.value("order", Value());
                // A skipped entry leaves its row's order as it was; an order of 0 is not null and
                // is written.
                if (core::is_empty_value(id) || order.is_null()) continue;
                s.execute(sql, {order, store::check_uuid_value(id),
                                store::check_uuid_value(Value(parent_id))});
            }
        });
        return true;
    } catch (const std::exception& e) {
        QV_ERROR(log_prefix + e.what());
        return false;
    }
}

std::vector<Value> TableService::get_all_tables(const std::string& base_id) {
    return store::select_rows(store::session(), "tables", "base_id = ?", {base_id},
                              "\"order\" ASC");
}

Value TableService::get_table(const std::string& table_id) {
    return store::find_row(store::session(), "tables", table_id);
}

Value TableService::create_table(const std::string& base_id, const Value& data,
                                 bool create_default_fields) {
    auto& s = store::session();
    const Value made = store::write_unit([&] {
        // A missing or null name takes the default, while an empty text is stored as given.
        Value row = {
            {"base_id", base_id},
            {"name",
             data.contains("name") && !data["name"].is_null() ? data["name"] : Value("未命名表格")},
            {"description", data.value("description", Value())},
            {"order", next_table_order(base_id)}};
        Value table = store::insert_row(s, "tables", row);
        if (create_default_fields) {
            Value name = data.value("primary_field_name", Value());
            if (name.is_null()) name = "文本";
            Value field = store::insert_row(
                s, "fields",
                {{"table_id", table["id"]},
                 {"name", name},
                 {"type", "single_line_text"},
                 {"order", 0},
                 {"is_primary", true},
                 {"is_required", true},
                 {"description", "索引字段：用来标识每条记录。不能被删除、移动或隐藏。"}});
            // The table and its primary field point at each other. The field needs the table's id
            // to be inserted, so the table's own reference can only be filled in afterwards.
            store::update_row(s, "tables", table["id"], {{"primary_field_id", field["id"]}});
        } else {
            QV_INFO("[TableService] 跳过默认字段创建: " + string_or_empty(table["id"]));
        }
        // The default view is made whether or not the default field was.
        store::insert_row(s, "views",
                          {{"table_id", table["id"]},
                           {"name", i18n::translate("default_table_view_name")},
                           {"description", i18n::translate("default_table_view_description")},
                           {"type", "table"},
                           {"order", 0},
                           {"is_default", true},
                           {"is_public", true},
                           {"filters", Value::array()},
                           {"sort_config", Value::array()},
                           {"group_config", Value::object()},
                           {"field_visibility", Value::object()}});
        return table;
    });
    // `made` was captured at insertion, before primary_field_id was set; the row is read again so
    // that both the announcement and the caller get the finished one.
    Value table = store::find_row(s, "tables", made["id"]);
    TableChange change = table_change(ChangeKind::Created, table["id"], table["base_id"]);
    change.table = core::table_to_dict(s, table, false);
    table_changed(change);
    return table;
}

Value TableService::update_table(const std::string& table_id, const Value& data) {
    auto& s = store::session();
    Value table = store::find_row(s, "tables", table_id);
    if (table.is_null()) return nullptr;
    // Only these two keys reach the row. A key that is absent keeps its column, whereas a key
    // present with null is written as null: {"name": "A", "order": 3} changes the name alone.
    Value changes = Value::object();
    if (data.contains("name")) changes["name"] = data["name"];
    if (data.contains("description")) changes["description"] = data["description"];
    store::write_unit([&] { store::update_row(s, "tables", table_id, changes); });
    // Read again so that the caller gets the stored values rather than the ones from before the
    // update.
    table = store::find_row(s, "tables", table_id);
    TableChange change = table_change(ChangeKind::Updated, table["id"], table["base_id"]);
    change.changes = data;
    table_changed(change);
    return table;
}

// False stands both for a table that does not exist and for a failed deletion; only the failure is
// logged.
bool TableService::delete_table(const std::string& table_id) {
    auto& s = store::session();
    // Kept outside the unit because the announcement needs them once the row is gone.
    Value base_id;
    Value id;
    try {
        // Run again whole when it clashes with another writer (a deadlock on PostgreSQL).
        bool found = true;
        // The block may run more than once, so it looks the table up afresh and sets `found` again
        // on each run.
        store::atomic_unit([&] {
            Value table = store::find_row(s, "tables", table_id);
            found = !table.is_null();
            if (!found) return;
            base_id = table["base_id"];
            id = table["id"];
            // Must precede the cascade: links are found through the table's records, which are
            // deleted with it.
            delete_links_of_tables({string_or_empty(id)});
            store::delete_with_cascades(s, "tables", id);
        });
        if (!found) return false;
    } catch (const std::exception& e) {
        QV_ERROR("[TableService] 删除表格失败: " + table_id + ", " + e.what());
        return false;
    }
    // Outside the try, so an exception raised while announcing is not reported as a failed
    // deletion.
    table_changed(table_change(ChangeKind::Deleted, id, base_id));
    return true;
}

bool TableService::reorder_tables(const std::string& base_id, const Value& orders) {
    // Entries carry "table_id" and "order"; the base id keeps the write to tables of this base.
    return write_orders("tables", "table_id", "base_id", base_id, orders,
                        "[TableService] 表格排序失败: ");
}

Value TableService::duplicate_table(const std::string& table_id,
                                    const std::optional<std::string>& new_name) {
    auto& s = store::session();
    Value source = store::find_row(s, "tables", table_id);
    if (source.is_null()) return nullptr;
    // The cut at 97 leaves room for the suffix, a space and two characters, which makes 100. A
    // name given by the caller is used uncut, and an empty one counts as none.
    const Value copy = store::write_unit([&] {
        // A copy of a long name is cut so that the name with its suffix still fits its column.
        const std::string name =
            new_name && !new_name->empty()
                ? *new_name
                : web::route_kit::cut_text(string_or_empty(source["name"]), 97) + " 副本";
        Value copy =
            store::insert_row(s, "tables",
                              {{"base_id", source["base_id"]},
                               {"name", name},
                               {"description", source["description"]},
                               {"order", next_table_order(string_or_empty(source["base_id"]))}});
        for (const Value& f :
             store::select_rows(s, "fields", "table_id = ?", {source["id"]}, "\"order\" ASC")) {
            Value nf = insert_field_copy(f, copy["id"], f["options"], f["config"]);
            // The copy must refer to its own new field, not to the source's primary field, whose
            // id differs.
            if (f["is_primary"] == true)
                store::update_row(s, "tables", copy["id"], {{"primary_field_id", nf["id"]}});
        }
        return copy;
    });
    // The captured `copy` dates from before primary_field_id was written, so the row is fetched
    // again.
    return store::find_row(s, "tables", copy["id"]);
}

Value TableService::get_table_stats(const std::string& table_id) {
    auto& s = store::session();
    Value table = store::find_row(s, "tables", table_id);
    // A missing table gives an empty object, without the count keys, which tells it apart from an
    // empty table with counts of 0.
    if (table.is_null()) return Value::object();
    auto count = [&](const char* t) {
        auto r = s.execute(
            std::string("SELECT COUNT(*) FROM ") + store::quote_ident(t) + " WHERE table_id = ?",
            {store::check_uuid_value(table["id"])});
        return r.empty() ? std::int64_t{0} : r.front()[0].get<std::int64_t>();
    };
    return {{"record_count", count("records")},
            {"field_count", count("fields")},
            {"view_count", count("views")}};
}

// A table has no roles of its own here: the answer is that of its base, and a missing table is
// refused before any role is looked at.
bool TableService::check_permission(const std::string& table_id, const std::string& user_id,
                                    const std::string& least_role) {
    Value table = store::find_row(store::session(), "tables", table_id);
    if (table.is_null()) return false;
    return BaseService::check_permission(string_or_empty(table["base_id"]), user_id, least_role);
}

}  // namespace quorvel::tables
