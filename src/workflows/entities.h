// Workflow entities: their enumerations, API representations and short debug texts. Rows are
// JSON objects keyed by column name (store::insert_row, select_rows, find_row).
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;

// Enumeration values, in declaration order.
const std::vector<std::string>& workflow_statuses();
const std::vector<std::string>& node_types();
const std::vector<std::string>& trigger_types();
bool is_node_type(const Value& v);
bool is_trigger_type(const Value& v);

// The action types a legacy `action` node may name in `config.action_type`.
bool is_action_type(const std::string& action_type);
// The node kind a node is logged and dispatched under: its type, or for an `action` node the
// action type it names (when it names one of the five).
std::string logged_node_type(const Value& node);
// The type a node's representation shows: as logged, except that `trigger_webhook` named by an
// `action` node shows as "webhook".
std::string shown_node_type(const Value& node);

// ISO 8601 text with "+00:00" of a stored time, or null.
Value utc_time(const Value& stored);

Value workflow_to_dict(const Value& row);
// `creator_name`: the creator's name, or null when there is none.
Value version_to_dict(const Value& row, const Value& creator_name);
Value node_to_dict(const Value& row);
Value trigger_to_dict(const Value& row);
Value instance_to_dict(const Value& row);
Value task_to_dict(const Value& row);
Value execution_log_to_dict(const Value& row);
Value record_time_trigger_to_dict(const Value& row);

// Short texts naming an entity in log lines.
std::string workflow_debug(const Value& row);
std::string version_debug(const Value& row);
std::string node_debug(const Value& row);
std::string trigger_debug(const Value& row);
std::string instance_debug(const Value& row);
std::string task_debug(const Value& row);
std::string execution_log_debug(const Value& row);
std::string record_time_trigger_debug(const Value& row);

// Deletes a workflow row with everything deleted with it (versions, nodes, triggers, instances
// with their tasks and logs, record-time rows), identically on every database.
void delete_workflow_row(store::Session& s, const Value& workflow_id);
// Deletes an instance row with its tasks and execution logs.
void delete_instance_row(store::Session& s, const Value& instance_id);

}  // namespace quorvel::workflows
