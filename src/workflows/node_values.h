// Reading the JSON columns of workflow instances and nodes, shared by the engine and the nodes.
#pragma once

#include "core/model.h"

namespace quorvel::workflows {

// An instance's context; an empty object when it has none or it is no object.
inline core::Value context_of(const core::Value& instance) {
    const core::Value& c = core::member(instance, "context");
    return c.is_object() ? c : core::Value::object();
}

// A node's configuration as stored; an empty object when it has none.
inline core::Value config_of(const core::Value& node) {
    return core::json_or(core::member(node, "config"), core::Value::object());
}

}  // namespace quorvel::workflows
