// The workflow node types, one entry each: how a node of the type runs, what is checked when a
// workflow holding it is saved, whether an "action" node may name it and whether it finishes at
// once. A node type is added here (and as a label of the stored node_type enumeration, which a
// test holds against this table).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;
class WorkflowExecutionEngine;

// Runs the node: its result ("status", "output" and the rest); throws with the failure's text.
// `context_patch` collects what the node adds to the instance's context.
using NodeExecutor = Value (*)(WorkflowExecutionEngine& engine, const Value& instance,
                               const Value& node, Value& context_patch);
// Checks the node of a workflow being saved (`ids`: the ids of the saved list's nodes); throws
// WorkflowValidationError.
using NodeValidator = void (*)(const Value& node, const std::optional<std::set<std::string>>& ids);

struct NodeTypeSpec {
    std::string_view name;
    // Null for "action", which runs the node type its config.action_type names.
    NodeExecutor execute = nullptr;
    // Null when nothing is checked on saving.
    NodeValidator validate = nullptr;
    // May be named by an "action" node's config.action_type.
    bool action = false;
    // Finishes at once: the run's pending writes wait for its end only around other kinds.
    bool short_node = false;
};

// Every node type, in the order of the WorkflowNodeType enumeration. Checked when first read:
// names are unique and every type but "action" has an executor.
const std::vector<NodeTypeSpec>& node_type_specs();
// The entry of a type name; null for a name that is no node type.
const NodeTypeSpec* node_type_spec(std::string_view name);

}  // namespace quorvel::workflows
