// Small value helpers shared by the workflow engine, its nodes and its routes.
#pragma once

#include <string>

#include "core/model.h"
#include "workflows/conditions.h"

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

// A list value; an empty list for anything else.
inline core::Value array_or_empty(const core::Value& v) {
    return v.is_array() ? v : core::Value::array();
}

// An object value; an empty object for anything else.
inline core::Value object_or_empty(const core::Value& v) {
    return v.is_object() ? v : core::Value::object();
}

// Truth of a value: null, false, 0 and empty texts, lists and objects are false.
inline bool truthy(const core::Value& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// A text as it is; "" for null; any other value in its text form.
inline std::string text_or_form(const core::Value& v) {
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

}  // namespace quorvel::workflows
