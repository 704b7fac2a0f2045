/*
 * Turns workflow requests into stored rows and picks the workflows an event should start. Writes
 * go through one path: settings are checked, then a write unit stores the workflow, its trigger
 * and its nodes, with store_nodes replacing the request's node ids by stored ones. Publishing
 * freezes the current nodes and triggers into a version row before the workflow becomes active,
 * and then schedules it if its trigger is timed. Matching runs in two stages: trigger_candidates
 * reads active workflows by table and event type, and match_triggers narrows them by watched
 * fields and filter. The methods are static and keep no state of their own; what they share is the
 * database session.
 */
#include "workflows/workflow_service.h"

#include <set>

#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/uuid.h"
#include "workflows/conditions.h"
#include "workflows/entities.h"
#include "workflows/scheduler.h"
#include "workflows/validation.h"

namespace quorvel::workflows {

using core::member;
using core::string_or_empty;
using core::text_of;

namespace {

// Encodes a boolean the way the column's definition stores it, for use as a parameter in
// hand-written SQL. Both the table and the column must exist in the schema, since the looked-up
// column is dereferenced.
Value bool_param(const char* table, const char* column, bool v) {
    return store::encode_cell(*store::table_def(table).column(column), Value(v));
}

// The stored row of a node element, before its ids are mapped.
Value node_row(const std::string& workflow_id, const Value& element, std::size_t position,
               bool normalize) {
    // A missing or non-object config becomes an empty object, so the steps below can look up keys
    // in it.
    Value config = element.contains("config") && element["config"].is_object() ? element["config"]
                                                                               : Value::object();
    // A missing, non-string or empty type falls back to "action", which the next step may still
    // replace by the kind named in the config.
    std::string type = element.contains("node_type") && element["node_type"].is_string() &&
                               !element["node_type"].get<std::string>().empty()
                           ? element["node_type"].get<std::string>()
                           : "action";
    type = upgraded_node_type(type, config);
    // create_workflow and update_workflow ask for normalization; replace_nodes does not, so there
    // a condition config is stored without this step.
    if (normalize && type == "condition") config = normalize_condition_config(config);
    // Positions count from zero but default names from one: the first unnamed node is "节点 1". An
    // empty string counts as a name and is kept.
    Value name = element.contains("name") && !element["name"].is_null()
                     ? element["name"]
                     : Value("节点 " + std::to_string(position + 1));
    // Without an order of its own a node takes its zero-based place in the request, so the third
    // element gets 2.
    Value order = element.contains("order") && !element["order"].is_null()
                      ? element["order"]
                      : Value(static_cast<std::int64_t>(position));
    Value layout = element.contains("ui_layout") && !element["ui_layout"].is_null()
                       ? element["ui_layout"]
                       : Value::object();
    // The links start out empty because they may name elements that have no stored id yet;
    // store_nodes fills them in its second pass.
    return {{"workflow_id", workflow_id}, {"node_type", type}, {"name", name},
            {"config", config},           {"order", order},    {"next_nodes", Value::array()},
            {"ui_layout", layout}};
}

// Translates a list of ids in place order. Ids without a mapping are dropped and duplicates stay:
// with a mapped to u1, the list a, x, a becomes u1, u1. Anything that is not a list gives an empty
// one.
Value map_list(const Value& list, const Value& ids) {
    Value out = Value::array();
    if (!list.is_array()) return out;
    for (const auto& id : list) {
        // The key is formed exactly as store_nodes forms it, so a node id sent as a number still
        // finds its entry.
        const std::string key = id.is_string() ? id.get<std::string>() : text_form(id);
        if (ids.contains(key)) out.push_back(ids[key]);
    }
    return out;
}

// Works on a copy and returns it. Branch targets and data source ids without a mapping keep their
// old value, unlike entries of next_nodes, which map_list drops. `top` is true for a node's own
// config and false for the configs of loop body nodes, whose next_nodes are therefore left as they
// are.
Value remap_config(const Value& config, const Value& ids, bool top) {
    if (!config.is_object()) return config;
    Value out = config;
    if (top && out.contains("next_nodes") && out["next_nodes"].is_array())
        out["next_nodes"] = map_list(out["next_nodes"], ids);
    if (out.contains("branches") && out["branches"].is_array())
        for (auto& branch : out["branches"])
            if (branch.is_object() && branch.contains("target_node_id") &&
                branch["target_node_id"].is_string() &&
                ids.contains(branch["target_node_id"].get<std::string>()))
                branch["target_node_id"] = ids[branch["target_node_id"].get<std::string>()];
    // The reference is into `out`, so the assignment below changes the copy that is returned and
    // not the caller's config.
    if (out.contains("data_source") && out["data_source"].is_object()) {
        Value& source = out["data_source"];
        if (source.contains("node_id") && source["node_id"].is_string() &&
            ids.contains(source["node_id"].get<std::string>()))
            source["node_id"] = ids[source["node_id"].get<std::string>()];
    }
    // The recursion passes the same id map down, so branches and data sources in loops nested
    // inside loops are mapped too.
    if (out.contains("loop_body_nodes") && out["loop_body_nodes"].is_array())
        for (auto& body : out["loop_body_nodes"])
            if (body.is_object() && body.contains("config"))
                body["config"] = remap_config(body["config"], ids, false);
    return out;
}

// Stores the node elements and maps their references through the request's ids.
std::vector<Value> store_nodes(store::Session& s, const std::string& workflow_id,
                               const Value& elements, bool normalize) {
    std::vector<Value> rows;
    // Maps the request's node ids to stored ids. It is filled completely before it is first read,
    // which is why the elements are walked twice.
    Value ids = Value::object();
    std::size_t position = 0;
    for (const auto& element : elements) {
        Value row = store::insert_row(s, "workflow_nodes",
                                      node_row(workflow_id, element, position++, normalize));
        // An element without a usable id is stored all the same, but no other node can refer to
        // it. If two elements carry the same id, the later one overwrites the entry and references
        // lead to it.
        if (element.contains("id") && !element["id"].is_null() && element["id"] != "") {
            const Value& client = element["id"];
            ids[client.is_string() ? client.get<std::string>() : text_form(client)] = row["id"];
        }
        rows.push_back(std::move(row));
    }
    // Second pass: rows[i] belongs to the i-th element, so both must be walked in the same order.
    // If a points to b, the row of a goes from an empty next_nodes to the stored id of b.
    std::size_t i = 0;
    for (const auto& element : elements) {
        Value& row = rows[i++];
        // The links come from the request, because the row still has an empty list; the config
        // comes from the row, where defaults and normalization have already been applied.
        Value changes = {{"next_nodes", map_list(element.value("next_nodes", Value::array()), ids)},
                         {"config", remap_config(row["config"], ids, true)}};
        // Nodes without mapped references need no second write. Where there is one, the row in
        // memory gets the same values, so the returned rows show the mapped ids.
        if (changes["next_nodes"] != row["next_nodes"] || changes["config"] != row["config"]) {
            store::update_row(s, "workflow_nodes", row["id"], changes);
            row["next_nodes"] = changes["next_nodes"];
            row["config"] = changes["config"];
        }
    }
    return rows;
}

// Builds the row for a trigger request; callers pass a non-empty object. A missing, null or empty
// type means "record_created", while an unknown one raises, which happens inside the caller's
// write unit.
Value trigger_row(const std::string& workflow_id, const Value& trigger) {
    Value type = trigger.value("trigger_type", Value());
    if (type.is_null() || type == "") type = "record_created";
    if (!is_trigger_type(type)) throw WorkflowValidationError("param_error");
    Value field_ids = trigger.value("field_ids", Value::array());
    // An explicit null or other non-list value becomes an empty list, which match_triggers reads
    // as no restriction on the changed fields.
    if (!field_ids.is_array()) field_ids = Value::array();
    return {{"workflow_id", workflow_id},
            {"trigger_type", type},
            {"filter_config", clean_filter_config(trigger.value("filter_config", Value::object()))},
            {"field_ids", field_ids}};
}

// Null when the id is not a string or the user row no longer exists, so a version can still be
// shown without its creator's name.
Value creator_name(store::Session& s, const Value& user_id) {
    if (!user_id.is_string()) return nullptr;
    Value user = store::find_row(s, "users", user_id);
    return user.is_null() ? Value() : member(user, "name");
}

}  // namespace

// Other types pass through even when their config has an action_type, and "action" stays as it is
// when that value is missing or not a known action type.
std::string upgraded_node_type(const std::string& node_type, const Value& config) {
    if (node_type != "action") return node_type;
    const std::string action = string_or_empty(member(config, "action_type"));
    return is_action_type(action) ? action : node_type;
}

// Treats the config as a node's own, so its next_nodes are mapped as well and entries without a
// mapping are removed.
Value remap_ids(const Value& config, const Value& ids) {
    return remap_config(config, ids, true);
}

// Gives one candidate per trigger row, so a workflow with two triggers of this type appears twice;
// match_triggers removes the repetition. An unknown event type or a malformed id gives an empty
// list instead of an error.
std::vector<WorkflowService::TriggerCandidate> WorkflowService::trigger_candidates(
    const std::string& table_id, const std::string& event_type,
    const std::optional<std::string>& workflow_id) {
    if (!is_trigger_type(Value(event_type))) {
        QV_WARNING("[WorkflowService] Unknown trigger type: " + event_type);
        return {};
    }
    const auto table = util::canonical_uuid(table_id);
    if (!table) return {};
    auto& s = store::session();
    // Both tables have an id column, so the trigger's columns are selected under t_ names to keep
    // them from colliding with those of the workflow.
    std::string sql =
        "SELECT w.*, t.id AS t_id, t.filter_config AS t_filter_config, t.field_ids AS t_field_ids "
        "FROM workflow_triggers t JOIN workflows w ON w.id = t.workflow_id "
        "WHERE w.table_id = ? AND w.status = ? AND w.is_deleted = ? AND t.trigger_type = ?";
    // Parameters are bound by position and must follow the order of the question marks. The
    // optional workflow condition is appended to the text and to this list together, which keeps
    // them in step.
    store::Params params = {*table, "active", bool_param("workflows", "is_deleted", false),
                            event_type};
    if (workflow_id) {
        const auto wid = util::canonical_uuid(*workflow_id);
        if (!wid) return {};
        sql += " AND w.id = ?";
        params.push_back(*wid);
    }
    // The order of the candidates carries through matching, so it also decides the order of the
    // matched workflows.
    sql += " ORDER BY t.id";
    store::Result r = s.execute(sql, params);
    r.bind_rows();
    const auto& wdef = store::table_def("workflows");
    const auto& tdef = store::table_def("workflow_triggers");
    std::vector<TriggerCandidate> out;
    out.reserve(r.rows.size());
    for (const auto& row : r.rows) {
        TriggerCandidate c;
        c.workflow = store::decode_row(wdef, row, s.dialect());
        c.filter = store::decode_cell(*tdef.column("filter_config"), row.at("t_filter_config"),
                                      s.dialect());
        c.field_ids =
            store::decode_cell(*tdef.column("field_ids"), row.at("t_field_ids"), s.dialect());
        // Leaves only the workflow's own columns in the value that is handed on as a workflow row.
        for (const char* k : {"t_id", "t_filter_config", "t_field_ids"}) c.workflow.erase(k);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<Value> WorkflowService::match_triggers(const std::string& table_id,
                                                   const std::string& event_type,
                                                   const Value& record, const Value& changes,
                                                   const std::optional<std::string>& workflow_id) {
    return match_triggers(trigger_candidates(table_id, event_type, workflow_id), event_type,
                          record, changes);
}

// Has to agree with the cases in which match_triggers evaluates a filter. If the two drift apart,
// a caller that skips loading the record on a false answer would have filters tested against
// missing values. Watched fields do not count, because they are compared with the keys of the
// changes.
bool WorkflowService::matching_reads_record(const std::vector<TriggerCandidate>& candidates,
                                            const std::string& event_type) {
    if (event_type == "specified_time") return false;
    for (const auto& c : candidates)
        if (c.filter.is_object() && !c.filter.empty()) return true;
    return false;
}

// Takes the candidates by value because the workflows that match are moved out of them.
std::vector<Value> WorkflowService::match_triggers(std::vector<TriggerCandidate> candidates,
                                                   const std::string& event_type,
                                                   const Value& record, const Value& changes) {
    // Accepts a record with its fields under "values" or a plain map of fields: {"values": {"f1":
    // 3}} and {"f1": 3} both give {"f1": 3}. A "values" that is not an object, or a record that is
    // not one, gives an empty map.
    Value values = Value::object();
    if (record.is_object()) {
        if (record.contains("values"))
            values = record["values"].is_object() ? record["values"] : Value::object();
        else
            values = record;
    }
    // The list of watched fields matters for these two events only; for others, such as
    // record_created, it is ignored.
    const bool watched = event_type == "record_updated" || event_type == "field_changed";
    std::vector<Value> out;
    std::set<std::string> added;
    for (auto& [workflow, filter, field_ids] : candidates) {
        if (watched && field_ids.is_array() && !field_ids.empty()) {
            // A trigger that watches certain fields cannot match when it is not known what
            // changed.
            if (!changes.is_object() || changes.empty()) continue;
            bool touched = false;
            // The keys of the changes are compared with the watched field ids, and one in common
            // is enough. Watching f1 and f2, a change of f2 goes on to the filter, while a change
            // of f3 alone skips the candidate.
            for (const auto& [key, _] : changes.items())
                for (const auto& f : field_ids)
                    if (f.is_string() && f.get<std::string>() == key) touched = true;
            if (!touched) continue;
        }
        // A timed trigger keeps its schedule in filter_config, so that is not evaluated as a
        // condition. For other events a missing or empty filter lets every record through.
        bool match;
        if (event_type == "specified_time")
            match = true;
        else if (!filter.is_object() || filter.empty())
            match = true;
        else
            match = evaluate_filter_condition(filter, values, changes);
        if (!match) continue;
        // The id is read before the move below, which leaves the candidate's workflow unusable.
        const std::string id = text_of(workflow["id"]);
        // Only workflows that matched are remembered, so when the first trigger of a workflow
        // fails its filter, a second one can still bring the workflow in.
        if (added.insert(id).second) out.push_back(std::move(workflow));
    }
    return out;
}

Value WorkflowService::create_workflow(const std::string& base_id, const std::string& table_id,
                                       const std::string& name, const Value& description,
                                       const std::optional<std::string>& created_by,
                                       const Value& trigger_config, const Value& nodes_config) {
    // The role and the node list are checked before the write unit opens, so a refusal here has
    // touched no rows.
    require_editor(Value(base_id), created_by);
    if (nodes_config.is_array() && !nodes_config.empty()) validate_node_list(nodes_config);
    auto& s = store::session();
    // The workflow, its trigger and its nodes are written in one unit, because the trigger type is
    // checked only while its row is built and an error there must not leave a half-made workflow.
    Value workflow = store::write_unit([&] {
        Value w = store::insert_row(s, "workflows",
                                    {{"base_id", base_id},
                                     {"table_id", table_id},
                                     {"name", name},
                                     {"description", description},
                                     {"status", "draft"},
                                     {"current_version", 0},
                                     {"created_by", created_by ? Value(*created_by) : Value()}});
        const std::string id = text_of(w["id"]);
        if (trigger_config.is_object() && !trigger_config.empty())
            store::insert_row(s, "workflow_triggers", trigger_row(id, trigger_config));
        if (nodes_config.is_array() && !nodes_config.empty())
            store_nodes(s, id, nodes_config, true);
        return w;
    });
    QV_INFO("[WorkflowService] Workflow created: " + text_of(workflow["id"]));
    return workflow;
}

// A malformed id is answered like an unknown one, with null and without a query.
Value WorkflowService::find_workflow(const std::string& workflow_id) {
    const auto id = util::canonical_uuid(workflow_id);
    if (!id) return nullptr;
    Value w = store::find_row(store::session(), "workflows", *id);
    if (w.is_null() || w.value("is_deleted", false) == true) return nullptr;
    return w;
}

// The id breaks ties between nodes of equal order, so repeated reads list them alike. The column
// name is quoted because ORDER is an SQL keyword.
std::vector<Value> WorkflowService::get_nodes(const std::string& workflow_id) {
    return store::select_rows(store::session(), "workflow_nodes", "workflow_id = ?", {workflow_id},
                              "\"order\", id");
}

std::vector<Value> WorkflowService::get_triggers(const std::string& workflow_id) {
    return store::select_rows(store::session(), "workflow_triggers", "workflow_id = ?",
                              {workflow_id}, "id");
}

Value WorkflowService::get_workflow(const std::string& workflow_id) {
    Value w = find_workflow(workflow_id);
    if (w.is_null()) return nullptr;
    auto& s = store::session();
    const std::string id = text_of(w["id"]);
    Value current = nullptr;
    // current_version on the workflow row is a number, not a row id, so the version is looked up
    // by the pair. If no version row has that number, as in a draft never published, the answer
    // holds null; if several had it, the newest would be taken.
    auto versions =
        store::select_rows(s, "workflow_versions", "workflow_id = ? AND version_number = ?",
                           {id, w["current_version"]}, "created_at DESC", 1);
    if (!versions.empty())
        current = version_to_dict(versions[0], creator_name(s, versions[0]["created_by"]));
    Value nodes = Value::array(), triggers = Value::array();
    for (const auto& n : get_nodes(id)) nodes.push_back(node_to_dict(n));
    for (const auto& t : get_triggers(id)) triggers.push_back(trigger_to_dict(t));
    return {{"workflow", workflow_to_dict(w)},
            {"current_version", current},
            {"nodes", nodes},
            {"triggers", triggers}};
}

// The old rows are deleted, not updated, so each node gets a new stored id. References survive
// only through the ids sent with the elements: a next node missing from the request is dropped.
// Anything but a list leaves the workflow without nodes.
std::vector<Value> WorkflowService::replace_nodes(const std::string& workflow_id,
                                                  const Value& nodes) {
    auto& s = store::session();
    return store::write_unit([&] {
        s.execute("DELETE FROM workflow_nodes WHERE workflow_id = ?", {workflow_id});
        std::vector<Value> rows =
            store_nodes(s, workflow_id, nodes.is_array() ? nodes : Value::array(), false);
        // store_nodes returns the rows in request order, so they are sorted here by their order
        // value. The sort is stable: nodes of equal order stay as they were sent, whereas
        // get_nodes sorts those by id.
        std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
            return a["order"].get<std::int64_t>() < b["order"].get<std::int64_t>();
        });
        return rows;
    });
}

// The old triggers go in any case, so an empty or non-object body removes them and answers null.
Value WorkflowService::replace_trigger(const std::string& workflow_id, const Value& trigger) {
    auto& s = store::session();
    return store::write_unit([&] {
        s.execute("DELETE FROM workflow_triggers WHERE workflow_id = ?", {workflow_id});
        Value row = nullptr;
        if (trigger.is_object() && !trigger.empty())
            row = store::insert_row(s, "workflow_triggers", trigger_row(workflow_id, trigger));
        return row;
    });
}

// Reads nodes and triggers from the database at the time of the call, while name and description
// come from the row passed in. That row should therefore be as fresh as the stored nodes.
Value WorkflowService::build_version_snapshot(const Value& workflow) {
    const std::string id = text_of(workflow["id"]);
    Value nodes = Value::array(), triggers = Value::array();
    for (const auto& n : get_nodes(id)) nodes.push_back(node_to_dict(n));
    for (const auto& t : get_triggers(id)) triggers.push_back(trigger_to_dict(t));
    return {{"name", member(workflow, "name")},
            {"description", member(workflow, "description")},
            {"nodes", nodes},
            {"triggers", triggers}};
}

Value WorkflowService::publish_workflow(const std::string& workflow_id,
                                        const std::optional<std::string>& created_by) {
    Value found = find_workflow(workflow_id);
    if (found.is_null()) return nullptr;
    require_editor(found["base_id"], created_by);
    auto& s = store::session();
    std::string from;
    std::int64_t published = 0;
    Value out = store::write_unit([&] {
        // The row is read again inside the unit, because the workflow may have been changed or
        // deleted since the role check. Status and settings are judged on this second reading.
        Value w = store::find_row(s, "workflows", found["id"]);
        if (w.is_null() || w.value("is_deleted", false) == true) {
            // Ends the transaction without a change; the null then passes through the check after
            // the unit to the caller.
            s.rollback();
            return Value();
        }
        // Only a draft or a paused workflow can be published, so publishing one that is already
        // active raises. The old status is kept outside the unit for the log line.
        from = string_or_empty(w["status"]);
        if (from != "draft" && from != "paused")
            throw WorkflowValidationError(
                i18n::translate("workflow_publish_status_invalid", Value(from)));
        // Validation comes before the version number is taken, so a workflow with invalid settings
        // raises before any version is written.
        validate_workflow_config(w);
        const std::int64_t version = take_version_number(s, w["id"]);
        store::insert_row(s, "workflow_versions",
                          {{"workflow_id", w["id"]},
                           {"version_number", version},
                           {"config_snapshot", build_version_snapshot(w)},
                           {"created_by", created_by ? Value(*created_by) : Value()}});
        // The status changes in the same unit as the version row, so trigger_candidates does not
        // find the workflow active without its snapshot.
        store::update_row(s, "workflows", w["id"], {{"status", "active"}});
        published = version;
        return w;
    });
    if (out.is_null()) return out;
    QV_INFO("[WorkflowService] Workflow " + text_of(out["id"]) + " published as version " +
            std::to_string(published) + " (from " + from + ")");
    // The row returned from the unit was read before the status update, so it is read again to
    // show the caller the stored state.
    out = store::find_row(s, "workflows", out["id"]);
    // Scheduling waits until the unit has ended, so it works on a workflow that is already stored
    // as active. Only the trigger with the lowest id decides whether it is timed.
    const auto triggers = get_triggers(text_of(out["id"]));
    if (!triggers.empty() && triggers.front()["trigger_type"] == "specified_time")
        schedule_workflow(text_of(out["id"]));
    return out;
}

Value WorkflowService::update_workflow(const std::string& workflow_id,
                                       const std::optional<std::string>& user_id,
                                       const Value& changes) {
    Value w = find_workflow(workflow_id);
    if (w.is_null()) return nullptr;
    require_editor(w["base_id"], user_id);
    // Name and description can change in any status. The table, trigger and nodes can change in a
    // draft only, and one such key in the request refuses the whole update, including a new name
    // sent with it.
    const bool draft = w["status"] == "draft";
    if (changes.contains("table_id") && !draft) return nullptr;
    const bool trigger = changes.contains("trigger_config");
    const bool nodes = changes.contains("nodes_config");
    if ((trigger || nodes) && !draft) return nullptr;
    const Value trigger_config = trigger ? changes["trigger_config"] : Value();
    const Value nodes_config = nodes ? changes["nodes_config"] : Value();
    // Checks first, so a refusal stores nothing.
    if (trigger && trigger_config.is_object() && !trigger_config.empty() &&
        trigger_config.value("trigger_type", Value()) == "specified_time") {
        // A timed trigger needs an object with a "schedule" key in its filter_config; the schedule
        // itself is then checked before anything is deleted.
        const Value filter = trigger_config.value("filter_config", Value());
        if (!filter.is_object() || !filter.contains("schedule"))
            throw WorkflowValidationError("specified_time_trigger_schedule_configured");
        validate_schedule_config(filter["schedule"]);
    }
    if (nodes && nodes_config.is_array() && !nodes_config.empty()) validate_node_list(nodes_config);
    auto& s = store::session();
    const std::string id = text_of(w["id"]);
    store::write_unit([&] {
        // Presence of a key decides, not its value: {"name": "A"} leaves the description alone,
        // while a description sent as null is written as null.
        Value set = Value::object();
        for (const char* key : {"name", "description", "table_id"})
            if (changes.contains(key)) set[key] = changes[key];
        if (!set.empty()) store::update_row(s, "workflows", w["id"], set);
        // A trigger_config that is present but null or empty clears the triggers: the old rows are
        // deleted and none is inserted. The nodes below follow the same rule.
        if (trigger) {
            s.execute("DELETE FROM workflow_triggers WHERE workflow_id = ?", {id});
            if (trigger_config.is_object() && !trigger_config.empty())
                store::insert_row(s, "workflow_triggers", trigger_row(id, trigger_config));
        }
        // Nodes are replaced as a whole, so their stored ids change even when the same list is
        // sent again.
        if (nodes) {
            s.execute("DELETE FROM workflow_nodes WHERE workflow_id = ?", {id});
            if (nodes_config.is_array() && !nodes_config.empty())
                store_nodes(s, id, nodes_config, true);
        }
    });
    return store::find_row(s, "workflows", w["id"]);
}

}  // namespace quorvel::workflows
