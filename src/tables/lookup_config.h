// The check of a lookup field's configuration (source table of the same base, target field,
// up to five filter conditions, aggregation and format).
#pragma once

#include <optional>
#include <string>

#include "core/model.h"

namespace quorvel::tables {

// The message key of what the configuration gets wrong, or nothing when it is valid.
std::optional<std::string> lookup_config_refusal(const core::Value& config,
                                                 const std::string& current_table_id);

}  // namespace quorvel::tables
