// The executors of the condition, webhook, script and approval nodes (the node type table,
// workflows/node_types.h, names them with the others).
#pragma once

#include <optional>
#include <string>

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;
class WorkflowExecutionEngine;

// Each answers the node's result; throws with the failure's text.
Value execute_condition(const Value& instance, const Value& node);
// "webhook" and "trigger_webhook".
Value execute_webhook_node(const Value& instance, const Value& node);
Value execute_script_node(const Value& instance, const Value& node, Value& context_patch);
Value execute_approval_node(const Value& instance, const Value& node);

}  // namespace quorvel::workflows
