/*
 * Turns workflow rows, held as JSON objects keyed by column, into the objects the API returns and
 * into short log texts, and answers which type names are valid. The representations copy plain
 * columns through, send columns holding nested JSON through core::json_or with an empty default,
 * and send time columns through utc_time. Node types pass through two steps, logged_node_type and
 * then shown_node_type, before a node is represented. The functions keep no state beyond lists
 * built on first use, so the conversions can be called in any order; only the two deletions at the
 * end take a session and change stored data.
 */
#include "workflows/entities.h"

#include <algorithm>

#include "store/database.h"
#include "store/schema.h"
#include "util/time.h"
#include "workflows/node_types.h"

namespace quorvel::workflows {

using core::member;

namespace {

// The string test comes first because get<std::string>() must not run on another kind of value.
// Null, a number or an object is therefore simply not a member, and callers may pass unchecked
// input. The comparison is exact, so case matters.
bool one_of(const Value& v, const std::vector<std::string>& values) {
    return v.is_string() &&
           std::find(values.begin(), values.end(), v.get<std::string>()) != values.end();
}

// Renders a value for the debug texts: a string without the quotes dump() would add, null as None,
// and the rest as JSON text. With workflow_id "w1" and version_number 3, version_debug gives
// <WorkflowVersion w1 v3>.
std::string text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

}  // namespace

const std::vector<std::string>& workflow_statuses() {
    static const std::vector<std::string> v = {"draft", "active", "paused", "archived"};
    return v;
}

const std::vector<std::string>& node_types() {
    // The lambda runs once, on the first call, and copies the names out of node_type_specs() in
    // that table's order. A type added to the table is thus accepted by is_node_type with no
    // change here, while later calls get a reference to the same list.
    static const std::vector<std::string> v = [] {
        std::vector<std::string> names;
        for (const auto& t : node_type_specs()) names.emplace_back(t.name);
        return names;
    }();
    return v;
}

const std::vector<std::string>& trigger_types() {
    static const std::vector<std::string> v = {"record_created", "record_updated",
                                               "field_changed",  "manual",
                                               "specified_time", "record_time_reached"};
    return v;
}

bool is_node_type(const Value& v) {
    return one_of(v, node_types());
}
bool is_trigger_type(const Value& v) {
    return one_of(v, trigger_types());
}

// A known node type is not enough: its spec must also be marked as an action. An unknown name,
// including the empty string, finds no spec and answers false before the pointer is read.
bool is_action_type(const std::string& t) {
    const NodeTypeSpec* spec = node_type_spec(t);
    return spec && spec->action;
}

std::string logged_node_type(const Value& node) {
    const std::string type = core::string_or_empty(member(node, "node_type"));
    if (type == "action") {
        const Value& config = member(node, "config");
        const std::string action = core::string_or_empty(member(config, "action_type"));
        // An action node whose config names no valid action type falls through and keeps "action"
        // as its type, so the result never carries an unchecked name from the config.
        if (is_action_type(action)) return action;
    }
    return type;
}

std::string shown_node_type(const Value& node) {
    const std::string type = core::string_or_empty(member(node, "node_type"));
    const std::string logged = logged_node_type(node);
    // The node's own type is tested as well, so only an action node is renamed. An action node
    // with action_type "trigger_webhook" is logged under that name and shown as "webhook"; a node
    // whose node_type is itself "trigger_webhook" keeps it.
    if (type == "action" && logged == "trigger_webhook") return "webhook";
    return logged;
}

// A value that is not a string, such as the null of an unfinished instance's completed_at, gives
// null. Text that cannot be parsed is returned unchanged rather than dropped, so callers can't
// assume that every string result ends in the offset.
Value utc_time(const Value& stored) {
    if (!stored.is_string()) return nullptr;
    auto t = util::parse_time(stored.get<std::string>());
    if (!t) return stored;
    return util::iso_utc(*t) + "+00:00";
}

// The is_deleted member is a boolean in every result: a null column reads as false.
Value workflow_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"base_id", member(r, "base_id")},
            {"table_id", member(r, "table_id")},
            {"name", member(r, "name")},
            {"description", member(r, "description")},
            {"status", member(r, "status")},
            {"current_version", member(r, "current_version")},
            {"created_by", member(r, "created_by")},
            {"created_at", utc_time(member(r, "created_at"))},
            {"updated_at", utc_time(member(r, "updated_at"))},
            {"is_deleted",
             member(r, "is_deleted").is_boolean() ? member(r, "is_deleted") : Value(false)}};
}

// The creator's name is not read from the row, which supplies only created_by; the caller looks it
// up and passes it in.
Value version_to_dict(const Value& r, const Value& creator_name) {
    return {{"id", member(r, "id")},
            {"workflow_id", member(r, "workflow_id")},
            {"version_number", member(r, "version_number")},
            {"config_snapshot", core::json_or(member(r, "config_snapshot"), Value::object())},
            {"created_by", member(r, "created_by")},
            {"created_by_name", creator_name},
            {"created_at", utc_time(member(r, "created_at"))}};
}

// The node_type given here is the shown one and may differ from the column, while config still
// carries the action_type it came from.
Value node_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"workflow_id", member(r, "workflow_id")},
            {"node_type", shown_node_type(r)},
            {"name", member(r, "name")},
            {"config", core::json_or(member(r, "config"), Value::object())},
            {"order", member(r, "order")},
            {"next_nodes", core::json_or(member(r, "next_nodes"), Value::array())},
            {"ui_layout", core::json_or(member(r, "ui_layout"), Value::object())}};
}

Value trigger_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"workflow_id", member(r, "workflow_id")},
            {"trigger_type", member(r, "trigger_type")},
            {"filter_config", core::json_or(member(r, "filter_config"), Value::object())},
            {"field_ids", core::json_or(member(r, "field_ids"), Value::array())}};
}

Value instance_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"workflow_id", member(r, "workflow_id")},
            {"version_number", member(r, "version_number")},
            {"trigger_type", member(r, "trigger_type")},
            {"trigger_record_id", member(r, "trigger_record_id")},
            {"status", member(r, "status")},
            {"context", core::json_or(member(r, "context"), Value::object())},
            {"started_at", utc_time(member(r, "started_at"))},
            {"completed_at", utc_time(member(r, "completed_at"))}};
}

Value task_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"instance_id", member(r, "instance_id")},
            {"node_id", member(r, "node_id")},
            {"assignee_id", member(r, "assignee_id")},
            {"status", member(r, "status")},
            {"comment", member(r, "comment")},
            {"acted_at", utc_time(member(r, "acted_at"))},
            {"transferred_from_id", member(r, "transferred_from_id")}};
}

// Unlike node_to_dict, this gives node_type as stored, without the renaming to "webhook". A log
// row holding "trigger_webhook" shows exactly that.
Value execution_log_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"instance_id", member(r, "instance_id")},
            {"node_id", member(r, "node_id")},
            {"node_name", member(r, "node_name")},
            {"node_type", member(r, "node_type")},
            {"status", member(r, "status")},
            {"input_context", core::json_or(member(r, "input_context"), Value::object())},
            {"output_result", core::json_or(member(r, "output_result"), Value::object())},
            {"error_message", member(r, "error_message")},
            {"started_at", utc_time(member(r, "started_at"))},
            {"completed_at", utc_time(member(r, "completed_at"))}};
}

Value record_time_trigger_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"workflow_id", member(r, "workflow_id")},
            {"record_id", member(r, "record_id")},
            {"field_id", member(r, "field_id")},
            {"triggered_at", utc_time(member(r, "triggered_at"))}};
}

std::string workflow_debug(const Value& r) {
    return "<Workflow " + text(member(r, "name")) + ">";
}
std::string version_debug(const Value& r) {
    return "<WorkflowVersion " + text(member(r, "workflow_id")) + " v" +
           text(member(r, "version_number")) + ">";
}
// Prints the stored node_type, so an action node reads as (action) whatever its config names.
std::string node_debug(const Value& r) {
    return "<WorkflowNode " + text(member(r, "name")) + " (" + text(member(r, "node_type")) + ")>";
}
std::string trigger_debug(const Value& r) {
    return "<WorkflowTrigger " + text(member(r, "trigger_type")) + ">";
}
std::string instance_debug(const Value& r) {
    return "<WorkflowInstance " + text(member(r, "workflow_id")) + " v" +
           text(member(r, "version_number")) + ">";
}
std::string task_debug(const Value& r) {
    return "<WorkflowTask " + text(member(r, "id")) + ">";
}
std::string execution_log_debug(const Value& r) {
    return "<WorkflowExecutionLog " + text(member(r, "instance_id")) + " " +
           text(member(r, "node_type")) + ">";
}
std::string record_time_trigger_debug(const Value& r) {
    return "<WorkflowRecordTimeTrigger " + text(member(r, "workflow_id")) + " " +
           text(member(r, "record_id")) + " " + text(member(r, "field_id")) + ">";
}

void delete_instance_row(store::Session& s, const Value& instance_id) {
    store::delete_with_cascades(s, "workflow_instances", instance_id);
}

void delete_workflow_row(store::Session& s, const Value& workflow_id) {
    // Removes the record-time rows by an explicit statement, ahead of the workflow row they refer
    // to, so their removal does not depend on what the cascade below covers. Both steps use the
    // caller's session, and no commit is issued here.
    s.execute("DELETE FROM workflow_record_time_triggers WHERE workflow_id = ?", {workflow_id});
    store::delete_with_cascades(s, "workflows", workflow_id);
}

}  // namespace quorvel::workflows
