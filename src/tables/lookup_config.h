// The check of a lookup field's configuration (source table of the same base, target field,
// up to five filter conditions, aggregation and format).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/model.h"

namespace quorvel::tables {

// (valid, message key when not valid)
std::pair<bool, std::optional<std::string>> validate_lookup_config(
    const core::Value& config, const std::string& current_table_id);

}  // namespace quorvel::tables
