// The loop node: runs a small chain of body nodes (kept in its settings) once per element of an
// array taken from earlier results or the trigger record, through the engine's execute_node,
// and writes a summary row of its own.
#pragma once

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;
class WorkflowExecutionEngine;

// The array a data source gives for the instance (empty when it gives none).
Value resolve_loop_array(const Value& instance, const Value& data_source);
// Runs the loop; answers the node's result or throws with the failure's text. Leaves the
// stored context in `context_patch`, so the run goes on with what the body wrote.
Value execute_loop(WorkflowExecutionEngine& engine, const Value& instance, const Value& node,
                   Value& context_patch);

}  // namespace quorvel::workflows
