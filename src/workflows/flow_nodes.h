// The node kinds beyond the record nodes: messages, conditions, webhooks, scripts, approvals and
// loops. The engine hands every kind it does not run itself to `dispatch_flow_node`.
#pragma once

#include <optional>
#include <string>

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;
class WorkflowExecutionEngine;

// The node's result for the kinds handled here; nothing for a kind that is none of them.
// Throws with the failure's text.
std::optional<Value> dispatch_flow_node(WorkflowExecutionEngine& engine, const std::string& kind,
                                        const Value& instance, const Value& node,
                                        Value& context_patch);

}  // namespace quorvel::workflows
