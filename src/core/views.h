// Views and link relations / link values.
#pragma once

#include "core/model.h"

namespace quorvel::core {

Value view_to_dict(const Value& view);

// With `include_related`, the source and target tables and fields that exist (looked up).
Value link_relation_to_dict(store::Session& s, const Value& relation, bool include_related = false);
// With `include_records`, the source and target records that exist (looked up).
Value link_value_to_dict(store::Session& s, const Value& link, bool include_records = false);

}  // namespace quorvel::core
