// Placeholders ("{{ path }}") in node settings, rendered against a run's data, and the
// evaluation of condition groups against such data.
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;

struct Placeholder {
    std::size_t begin = 0, end = 0;  // the placeholder's span in the text
    std::string path;
};
// The placeholders of a text, left to right.
std::vector<Placeholder> find_placeholders(const std::string& text);
// The value at a dotted path ("record.<field id>", "node_outputs.<id>.records.0.id"), or null.
Value resolve_path(const Value& context, const std::string& path);
// Non-texts unchanged; a text that is one placeholder gives the value itself; other texts get
// each placeholder replaced by the value's text form (nothing for null).
Value render_template(const Value& value, const Value& context);
// A condition group or leaf against a context (a leaf's field missing from the context is looked
// up in its `record` entry).
bool evaluate_condition(const Value& condition, const Value& context);

}  // namespace quorvel::workflows
