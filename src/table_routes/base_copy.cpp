// Copying a base: a new base owned by the copier with the source's tables, fields, records,
// link fields with their link values, views and dashboards under new ids, every stored
// reference to a copied table, field or record rewritten through id maps. The source base gains
// nothing (link fields are recreated against the copies of their targets, after every table of
// the copy exists).
//
// The copy is all or nothing as users see it. On SQLite, whose one writer everyone else's writes
// wait for, it is written in short steps (parts of a few hundred records, for at most a few
// tenths of a second, ended early when another user's write waits) that others' writes take
// turns between, under a base marked unfinished (tables/unfinished_bases.h) that no look-up sees
// until the last step clears the mark; a failure removes what the steps wrote, and a copy cut
// short with its process is removed by the sweep of gone processes. Elsewhere the steps run
// inside one unit of work.
#include "table_routes/base_copy.h"

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/bases.h"
#include "core/fields.h"
#include "links/link_fields_service.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/record_batches.h"
#include "tables/table_service.h"
#include "tables/unfinished_bases.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"
#include "web/route_kit.h"

namespace quorvel::table_routes {

using tables::for_each_record_batch;
using tables::RecordRow;
using tables::records_def;
using tables::TableService;

namespace {

using core::text_of;

using IdMap = std::unordered_map<std::string, std::string>;

std::mutex g_fault_mutex;
std::function<void(const std::string&)> g_fault_hook;

void fault_point(const std::string& step) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(g_fault_mutex);
        hook = g_fault_hook;
    }
    if (hook) hook(step);
}

bool is_link_type(const Value& type) {
    return type == "link" || type == "link_to_record";
}

Value object_or_empty(const Value& v) {
    return v.is_object() ? v : Value::object();
}
Value list_or_empty(const Value& v) {
    return v.is_array() ? v : Value::array();
}

// The mapped id of a stored id, or the id itself when the map does not know it.
Value mapped(const IdMap& map, const Value& id) {
    if (!id.is_string()) return id;
    auto it = map.find(id.get<std::string>());
    return it == map.end() ? id : Value(it->second);
}

Value mapped_list(const IdMap& map, const Value& list) {
    Value out = Value::array();
    for (const Value& v : list_or_empty(list)) out.push_back(mapped(map, v));
    return out;
}

// An object's member `key` replaced by its mapped id, when present.
void map_member(Value& obj, const char* key, const IdMap& map) {
    if (obj.is_object() && obj.contains(key)) obj[key] = mapped(map, obj[key]);
}

std::string linked_table_of(const Value& holder) {
    if (!holder.is_object()) return "";
    for (const char* k : {"linkedTableId", "linked_table_id"}) {
        const Value v = holder.value(k, Value());
        if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
    }
    return "";
}

}  // namespace

// The state of one copy: the four id maps and what the later steps need.
struct BaseCopy::CopyState {
    std::string user_id;
    Value new_base;
    IdMap table_map;   // source table -> new table
    IdMap field_map;   // source field -> new field
    IdMap record_map;  // source record -> new record
    struct LinkEntry {
        std::string field_id;
        std::string target_table;
        std::optional<std::string> relation_id;
    };
    std::unordered_map<std::string, LinkEntry> link_map;     // source link field -> entry
    std::set<std::string> source_tables;                     // tables of the source base
    std::vector<std::pair<Value, std::string>> link_fields;  // (source link field, new table)
    std::vector<std::pair<std::string, std::string>> copied_tables;  // (source, new) in order
    std::unordered_set<std::string> copied_records;  // source records written so far
    bool steps = false;                              // each step its own transaction (SQLite)
    std::string mark;  // the new base's unfinished mark while written in steps

    // Runs `work` as one step of the copy: its own short transaction when the copy is written
    // in steps (which first checks that the new base is still this copy's), else a savepoint
    // of the one unit of work.
    template <class F>
    void step(F&& work, store::Retry retry = store::Retry::Never) {
        store::atomic_unit(
            [&] {
                if (steps && new_base.is_object()) tables::check_unfinished(new_base["id"], mark);
                work();
            },
            retry);
    }

    // Writes the gathered `rows` with `sql` and empties them, in steps (each again after a
    // conflict) of kPartRows rows at a time: a step goes on with its next part only while no
    // other owner's request waits to write and it has held the writer less than kStepTime, so
    // that a step stays short however slow the machine is at the moment.
    static constexpr std::size_t kPartRows = 250;
    static constexpr std::chrono::milliseconds kStepTime{400};
    void write_rows(const std::string& sql, std::vector<store::Params>& rows) {
        std::size_t done = 0;
        while (done < rows.size()) {
            const std::size_t from = done;
            step(
                [&] {
                    auto& s = store::session();
                    done = from;
                    store::write_parts_while_unwaited(s, kStepTime, [&] {
                        const std::size_t to = std::min(rows.size(), done + kPartRows);
                        s.execute_many(sql, std::vector<store::Params>(rows.begin() + done,
                                                                       rows.begin() + to));
                        done = to;
                        return done < rows.size();
                    });
                },
                store::Retry::OnConflict);
        }
        rows.clear();
    }
};

void BaseCopy::set_copy_fault_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(g_fault_mutex);
    g_fault_hook = std::move(hook);
}

Value BaseCopy::_copy_base_info(const Value& source, const std::string& user_id,
                                const std::optional<std::string>& new_name,
                                const std::string& unfinished_by) {
    auto& s = store::session();
    const std::string stem =
        new_name && !new_name->empty() ? *new_name : text_of(source["name"]) + " 副本";
    std::string name = stem;
    auto taken = [&](const std::string& candidate) {
        return !s.execute("SELECT 1 FROM bases WHERE name = ? LIMIT 1", {candidate}).empty();
    };
    for (int n = 2; taken(name); ++n) name = stem + "(" + std::to_string(n) + ")";
    // The name is not shortened: one longer than its column fails the copy on every database.
    if (web::route_kit::char_count(name) > 100)
        throw std::length_error("base name longer than 100 characters: " + name);
    Value base = store::insert_row(
        s, "bases",
        {{"name", name},
         {"owner_id", user_id},
         {"description", source["description"]},
         {"icon", source["icon"]},
         {"color", source["color"]},
         {"is_personal", source["is_personal"]},
         {"is_starred", false},
         {"unfinished_by", unfinished_by.empty() ? Value() : Value(unfinished_by)}});
    store::insert_row(
        s, "base_members",
        {{"base_id", base["id"]}, {"user_id", user_id}, {"role", "owner"}, {"is_starred", false}});
    return base;
}

Value BaseCopy::_copy_field(const Value& field, const std::string& new_table_id, CopyState& state) {
    if (is_link_type(field["type"])) {
        // Recreated once every table, field and record of the copy exists.
        state.link_fields.emplace_back(field, new_table_id);
        return nullptr;
    }
    Value copy =
        tables::insert_field_copy(field, Value(new_table_id), field["options"], field["config"]);
    state.field_map[text_of(field["id"])] = text_of(copy["id"]);
    return copy;
}

Value BaseCopy::_copy_table_and_fields(const Value& table, const std::string& new_base_id,
                                       CopyState& state) {
    auto& s = store::session();
    Value copy = store::insert_row(s, "tables",
                                   {{"base_id", new_base_id},
                                    {"name", table["name"]},
                                    {"description", table["description"]},
                                    {"order", table["order"]}});
    const std::string new_id = text_of(copy["id"]);
    state.table_map[text_of(table["id"])] = new_id;
    for (const Value& f : store::select_rows(s, "fields", "table_id = ?", {table["id"]}))
        _copy_field(f, new_id, state);
    const Value primary = table["primary_field_id"];
    if (primary.is_string() && state.field_map.count(primary.get<std::string>()))
        store::update_row(s, "tables", copy["id"],
                          {{"primary_field_id", state.field_map[primary.get<std::string>()]}});
    return copy;
}

// Each record's values are re-keyed by the field map; the record id lists under link fields to
// a table of the source base name the copied records (ids of records not copied are dropped),
// while lists of links to another base's table stay as they are. The records are gathered
// kStepRecords at a time and written in short steps (CopyState::write_rows).
void BaseCopy::_copy_records(const std::string& source_table_id, const std::string& new_table_id,
                             CopyState& state) {
    const store::TableDef& def = records_def();
    const store::ColumnDef& values_col = *def.column("values");
    const Value now =
        store::encode_cell(*def.column("created_at"), Value(util::db_time(util::now_utc())));
    const Value new_table = store::encode_cell(*def.column("id"), Value(new_table_id));
    // The source table's link fields whose lists name records of the source base.
    std::unordered_set<std::string> record_lists;
    for (const auto& [field, table] : state.link_fields) {
        if (table != new_table_id) continue;
        std::string target =
            text_of(object_or_empty(field["options"]).value("linkedTableId", Value()));
        if (target.empty()) target = linked_table_of(field["config"]);
        if (state.table_map.count(target)) record_lists.insert(text_of(field["id"]));
    }
    auto map_list = [&](const Value& list) {
        Value ids = Value::array();
        for (const Value& id : list) {
            auto rec = id.is_string() ? state.record_map.find(id.get<std::string>())
                                      : state.record_map.end();
            if (rec != state.record_map.end()) ids.push_back(rec->second);
        }
        return ids;
    };
    std::vector<store::Params> rows;
    auto flush = [&] {
        if (rows.empty()) return;
        state.write_rows(
            "INSERT INTO records (id, table_id, \"values\", is_deleted, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            rows);
        fault_point("records");
    };
    for_each_record_batch(Value(source_table_id), false, [&](std::vector<RecordRow>& batch) {
        for (RecordRow& r : batch) {
            // Stored values that are no object are copied as they are.
            Value values = r.values.is_object() ? Value::object() : r.values;
            if (r.values.is_object())
                for (auto& [key, v] : r.values.items()) {
                    auto it = state.field_map.find(key);
                    if (it == state.field_map.end()) {
                        values[key] = std::move(v);
                        continue;
                    }
                    values[it->second] =
                        record_lists.count(key) && v.is_array() ? map_list(v) : std::move(v);
                }
            const std::string source_id = text_of(r.id);
            auto planned = state.record_map.find(source_id);
            const std::string new_id = planned != state.record_map.end()
                                           ? planned->second
                                           : (state.record_map[source_id] = util::uuid4());
            state.copied_records.insert(source_id);
            rows.push_back({Value(new_id), new_table, store::encode_cell(values_col, values), false,
                            now, now});
        }
        if (rows.size() >= tables::kStepRecords) flush();
        return true;
    });
    flush();
}

void BaseCopy::_create_fallback_link_field(const Value& field, const std::string& new_table_id,
                                           CopyState& state, const Value& options,
                                           const std::optional<std::string>& target) {
    Value config = object_or_empty(field["config"]);
    if (target)
        config["linkedTableId"] = *target;
    else if (config.contains("linkedTableId"))
        config["linkedTableId"] = mapped(state.table_map, config["linkedTableId"]);
    Value copy = tables::insert_field_copy(field, Value(new_table_id), options, config);
    state.field_map[text_of(field["id"])] = text_of(copy["id"]);
    QV_WARNING("[BaseService] 使用降级方案创建关联字段：" + text_of(copy["id"]));
}

void BaseCopy::_copy_link_field(const Value& field, const std::string& new_table_id,
                                CopyState& state) {
    auto& s = store::session();
    const std::string source_id = text_of(field["id"]);
    if (state.link_map.count(source_id)) return;  // made as the inverse of its pair
    const Value options = object_or_empty(field["options"]);
    const Value config = object_or_empty(field["config"]);

    // The stored target, options first; a table of the source base becomes its copy.
    std::string stored_target;
    if (options.contains("linkedTableId")) stored_target = text_of(options["linkedTableId"]);
    if (stored_target.empty()) stored_target = linked_table_of(config);
    std::optional<std::string> target;
    bool in_base = false;
    if (!stored_target.empty()) {
        auto it = state.table_map.find(stored_target);
        in_base = it != state.table_map.end();
        target = in_base ? it->second : stored_target;
    }
    // A target in another base: only as the link route allows it (admin there), one-way, so
    // that no field is added to a table outside the new base.
    if (target && !in_base && !TableService::check_permission(*target, state.user_id, "admin"))
        target.reset();
    if (!target) {
        _create_fallback_link_field(field, new_table_id, state, options, std::nullopt);
        return;
    }

    Value type = config.value("relationshipType", Value());
    if (core::is_empty_value(type)) type = options.value("relationshipType", Value());
    if (core::is_empty_value(type)) type = "many_to_one";
    bool bidirectional = config.contains("bidirectional")
                             ? config["bidirectional"] == true
                             : options.value("bidirectional", Value(false)) == true;
    // The pair's other field, when the source holds it in a table of this base.
    Value inverse_source;
    if (bidirectional && in_base) {
        const Value inv = config.value("inverseFieldId", Value());
        if (inv.is_string() && util::is_uuid(inv.get<std::string>())) {
            Value row = store::find_row(s, "fields", inv);
            if (!row.is_null() && state.source_tables.count(text_of(row["table_id"])))
                inverse_source = row;
        }
    }
    if (!in_base || inverse_source.is_null()) bidirectional = false;

    Value body = {
        {"name", field["name"]},
        {"target_table_id", *target},
        {"relationship_type", type},
        {"bidirectional", bidirectional},
        {"description", field["description"].is_null() ? Value("") : field["description"]}};
    Value made = links::create_link_field(new_table_id, body, std::nullopt);
    if (made.value("success", false) != true) {
        _create_fallback_link_field(field, new_table_id, state, options,
                                    in_base ? target : std::nullopt);
        return;
    }
    const std::string new_id = text_of(made["field"]["id"]);
    std::optional<std::string> relation;
    if (made["link_relation"].is_object()) relation = text_of(made["link_relation"]["id"]);
    state.field_map[source_id] = new_id;
    state.link_map[source_id] = {new_id, *target, relation};
    if (made["inverse_field"].is_object() && !inverse_source.is_null()) {
        const std::string inverse_id = text_of(made["inverse_field"]["id"]);
        // The inverse takes the source inverse's name and description, and the link values of
        // the source's reverse relation go to the copy's reverse relation.
        store::update_row(
            s, "fields", inverse_id,
            {{"name", inverse_source["name"]}, {"description", inverse_source["description"]}});
        std::optional<std::string> reverse;
        auto rows = store::select_rows(s, "link_relations", "source_field_id = ?",
                                       {Value(inverse_id)}, "", 1);
        if (!rows.empty()) reverse = text_of(rows.front()["id"]);
        const std::string inverse_source_id = text_of(inverse_source["id"]);
        state.field_map[inverse_source_id] = inverse_id;
        state.link_map[inverse_source_id] = {inverse_id, new_table_id, reverse};
    }
    QV_INFO("[BaseService] 关联字段创建成功：" + source_id + " -> " + new_id);
    fault_point("link_field");
}

// The link values of each recreated relation whose source record was copied, a step of
// kStepRecords values at a time.
void BaseCopy::_copy_link_values(const std::string& source_table_id, CopyState& state) {
    auto& s = store::session();
    const bool sqlite = s.dialect() == store::Dialect::SQLite;
    for (const auto& [source_field, entry] : state.link_map) {
        if (!entry.relation_id) continue;
        auto relations =
            store::select_rows(s, "link_relations", "source_field_id = ? AND source_table_id = ?",
                               {Value(source_field), Value(source_table_id)}, "", 1);
        if (relations.empty()) continue;
        const Value source_relation = store::check_uuid_value(relations.front()["id"]);
        const Value relation = Value(*entry.relation_id);
        const Value now = util::db_time(util::now_utc());
        std::vector<store::Params> rows;
        auto flush = [&] {
            state.write_rows(
                "INSERT INTO link_values (id, link_relation_id, source_record_id, "
                "target_record_id, created_at) VALUES (?, ?, ?, ?, ?)",
                rows);
        };
        auto take = [&](const store::Row& lv) {
            auto src = state.record_map.find(text_of(lv[1]));
            if (src == state.record_map.end()) return;
            rows.push_back({Value(util::uuid4()), relation, Value(src->second),
                            mapped(state.record_map, lv[2]), now});
            if (rows.size() >= tables::kStepRecords) flush();
        };
        if (sqlite) {
            // Read a page at a time by rowid, between the steps that write them.
            std::int64_t after = std::numeric_limits<std::int64_t>::min();
            for (;;) {
                const store::Result page = s.execute(
                    "SELECT rowid, source_record_id, target_record_id FROM link_values WHERE "
                    "link_relation_id = ? AND rowid > ? ORDER BY rowid LIMIT " +
                        std::to_string(tables::kStepRecords),
                    {source_relation, after});
                if (page.empty()) break;
                for (const auto& lv : page.rows) take(lv);
                after = page.rows.back()[0].get<std::int64_t>();
                if (page.size() < tables::kStepRecords) break;
            }
        } else {
            const store::Result all = s.execute(
                "SELECT id, source_record_id, target_record_id FROM link_values WHERE "
                "link_relation_id = ?",
                {source_relation});
            for (const auto& lv : all.rows) take(lv);
        }
        flush();
    }
}

// Settings that name tables and fields of the source base: a lookup's source table, target
// field and filter fields name their copies when the copy knows them.
void BaseCopy::_map_field_settings(const std::string& new_table_id, CopyState& state) {
    auto& s = store::session();
    for (const Value& f : store::select_rows(s, "fields", "table_id = ? AND type = ?",
                                             {Value(new_table_id), Value("lookup")})) {
        Value config = f["config"];
        if (!config.is_object()) continue;
        const Value before = config;
        map_member(config, "sourceTableId", state.table_map);
        map_member(config, "targetFieldId", state.field_map);
        if (config.contains("filterConditions") && config["filterConditions"].is_array())
            for (Value& c : config["filterConditions"]) {
                map_member(c, "fieldId", state.field_map);
                map_member(c, "valueFieldId", state.field_map);
            }
        if (config != before) store::update_row(s, "fields", f["id"], {{"config", config}});
    }
}

Value BaseCopy::_copy_view(const Value& view, const std::string& new_table_id,
                           const CopyState& state) {
    const IdMap& fm = state.field_map;
    auto map_objects = [&](const Value& list) {
        Value out = Value::array();
        for (Value v : list_or_empty(list)) {
            map_member(v, "field_id", fm);
            out.push_back(std::move(v));
        }
        return out;
    };
    auto map_keys = [&](const Value& obj) {
        Value out = Value::object();
        const Value source = object_or_empty(obj);
        for (const auto& [k, v] : source.items()) out[text_of(mapped(fm, Value(k)))] = v;
        return out;
    };
    Value group = object_or_empty(view["group_config"]);
    if (group.contains("group_bys")) group["group_bys"] = mapped_list(fm, group["group_bys"]);
    Value form = object_or_empty(view["form_config"]);
    if (form.contains("fields")) form["fields"] = mapped_list(fm, form["fields"]);
    Value parent = view["parent_field_id"];
    if (parent.is_string()) parent = mapped(fm, parent);
    return store::insert_row(store::session(), "views",
                             {{"table_id", new_table_id},
                              {"name", view["name"]},
                              {"type", view["type"]},
                              {"description", view["description"]},
                              {"order", view["order"]},
                              {"is_default", view["is_default"]},
                              {"is_public", view["is_public"]},
                              {"row_height", view["row_height"]},
                              {"filters", map_objects(view["filters"])},
                              {"sort_config", map_objects(view["sort_config"])},
                              {"group_config", group},
                              {"hidden_fields", mapped_list(fm, view["hidden_fields"])},
                              {"frozen_fields", mapped_list(fm, view["frozen_fields"])},
                              {"field_visibility", map_keys(view["field_visibility"])},
                              {"field_widths", map_keys(view["field_widths"])},
                              {"form_config", form},
                              {"parent_field_id", parent}});
}

Value BaseCopy::_copy_dashboard(const Value& dashboard, const std::string& new_base_id,
                                const CopyState& state) {
    Value layout = object_or_empty(dashboard["layout"]);
    map_member(layout, "table_id", state.table_map);
    Value widgets = Value::array();
    for (Value w : list_or_empty(dashboard["widgets"])) {
        map_member(w, "table_id", state.table_map);
        map_member(w, "field_id", state.field_map);
        widgets.push_back(std::move(w));
    }
    return store::insert_row(store::session(), "dashboards",
                             {{"base_id", new_base_id},
                              {"user_id", state.user_id},
                              {"name", dashboard["name"]},
                              {"description", dashboard["description"]},
                              {"is_default", dashboard["is_default"]},
                              {"layout", layout},
                              {"widgets", widgets}});
}

void BaseCopy::_fix_link_field_configs(CopyState& state) {
    auto& s = store::session();
    for (const auto& [source, entry] : state.link_map) {
        if (!entry.relation_id) continue;
        Value field = store::find_row(s, "fields", Value(entry.field_id));
        if (field.is_null()) continue;
        Value config = object_or_empty(field["config"]);
        const std::string current = text_of(config.value("linkedTableId", Value()));
        if (current == entry.target_table) continue;
        QV_WARNING("[BaseService] 修正关联字段配置：field=" + entry.field_id + ", linkedTableId " +
                   current + " -> " + entry.target_table);
        config["linkedTableId"] = entry.target_table;
        store::update_row(s, "fields", field["id"], {{"config", config}});
    }
    if (!state.link_map.empty())
        QV_INFO("[BaseService] 关联字段配置已修正，共 " + std::to_string(state.link_map.size()) +
                " 个关联字段");
}

namespace {

// Reads the ids of the source table's records and gives each its copy's id in advance, so that
// record id lists under link fields name the copies even where the target table's records are
// written later.
void plan_record_ids(const std::string& source_table_id,
                     std::unordered_map<std::string, std::string>& record_map) {
    const store::Result ids =
        store::session().execute("SELECT id FROM records WHERE table_id = ?",
                                 {store::check_uuid_value(Value(source_table_id))});
    for (const auto& row : ids.rows) record_map.emplace(text_of(row[0]), util::uuid4());
}

}  // namespace

Value BaseCopy::copy_base(const std::string& base_id, const std::string& user_id,
                          const std::optional<std::string>& new_name) {
    auto& s = store::session();
    Value source = core::find_base(s, base_id);
    if (source.is_null()) throw web::Refusal("source_base_does_not_exist");
    CopyState state;
    state.user_id = user_id;
    state.steps = tables::write_in_steps();
    if (state.steps) state.mark = tables::unfinished_mark();
    auto run = [&] {
        // The new base with its tables and their fields other than links.
        std::vector<Value> tables;
        state.step([&] {
            state.new_base = _copy_base_info(source, user_id, new_name, state.mark);
            tables = store::select_rows(s, "tables", "base_id = ?", {source["id"]});
            for (const Value& t : tables) state.source_tables.insert(text_of(t["id"]));
            for (const Value& t : tables) {
                Value copy = _copy_table_and_fields(t, text_of(state.new_base["id"]), state);
                state.copied_tables.emplace_back(text_of(t["id"]), text_of(copy["id"]));
            }
        });
        const std::string new_base_id = text_of(state.new_base["id"]);
        for (const auto& [source_table, new_table] : state.copied_tables)
            plan_record_ids(source_table, state.record_map);
        // Link fields, each against the copy of its target once every table exists.
        for (const auto& [field, new_table] : state.link_fields)
            state.step([&] { _copy_link_field(field, new_table, state); });
        for (const auto& [source_table, new_table] : state.copied_tables)
            _copy_records(source_table, new_table, state);
        // Records planned but gone from the source before their turn were not copied.
        for (auto it = state.record_map.begin(); it != state.record_map.end();)
            it = state.copied_records.count(it->first) ? std::next(it) : state.record_map.erase(it);
        state.copied_records.clear();
        for (const auto& [source_table, new_table] : state.copied_tables) {
            _copy_link_values(source_table, state);
            state.step([&] {
                _map_field_settings(new_table, state);
                for (const Value& v :
                     store::select_rows(s, "views", "table_id = ?", {Value(source_table)}))
                    _copy_view(v, new_table, state);
            });
        }
        state.step([&] {
            for (const Value& d :
                 store::select_rows(s, "dashboards", "base_id = ?", {source["id"]}))
                _copy_dashboard(d, new_base_id, state);
            _fix_link_field_configs(state);
            fault_point("commit");
            if (state.steps) tables::finish_unfinished(state.new_base["id"], state.mark);
        });
    };
    try {
        if (state.steps)
            run();
        else
            // Not run again on a conflict: the link fields made on the way have already been
            // announced to the listeners.
            store::atomic_unit(run, store::Retry::Never);
        QV_INFO("[BaseService] Base 复制完成：" + text_of(state.new_base["id"]));
        Value base = store::find_row(s, "bases", state.new_base["id"]);
        return core::base_to_dict(s, base, false);
    } catch (const std::exception& e) {
        QV_ERROR("[BaseService] 复制 Base 失败：" + base_id + ", " + e.what());
        store::rollback_quietly();
        if (state.steps && state.new_base.is_object()) {
            try {
                tables::remove_base_in_steps(state.new_base["id"]);
            } catch (const std::exception& e2) {
                // Still unfinished, so seen by no one; the next start removes it.
                QV_ERROR("[BaseService] 未完成的复制未能删除：" + text_of(state.new_base["id"]) +
                         ", " + e2.what());
                store::rollback_quietly();
            }
        }
        throw web::Refusal("copy_failed_try_again_later");
    }
}

}  // namespace quorvel::table_routes
