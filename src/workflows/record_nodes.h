// The node kinds that read and write table data: find-records, create-record and update-record
// (with its related-table updates). Writes go through the record service as the system actor.
#pragma once

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;

// Each answers the node's result object or throws with the failure's text. Find-records leaves
// its result variable in `context_patch`, which the engine stores with the node's end.
Value execute_find_records(const Value& instance, const Value& node, Value& context_patch);
Value execute_create_record(const Value& instance, const Value& node);
Value execute_update_record(const Value& instance, const Value& node);

}  // namespace quorvel::workflows
