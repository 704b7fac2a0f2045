// Plugin entities: the stored enumerations (upper-case member names in the columns, lower-case
// values in the API) and the representations of the five plugin tables. Rows are JSON objects
// keyed by column name (store::insert_row, select_rows, find_row).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::plugins {

using core::Value;

// The API values of each enumeration, in declaration order.
const std::vector<std::string>& plugin_types();          // ui, script
const std::vector<std::string>& plugin_statuses();       // installed, enabled, disabled, error
const std::vector<std::string>& plugin_config_scopes();  // global, base, kv
const std::vector<std::string>& run_statuses();          // running, success, failed, timeout

// The stored member name of an API value ("enabled" -> "ENABLED"), absent when `value` is not a
// member of `members`.
std::optional<std::string> stored_enum(const std::vector<std::string>& members, const Value& value);
// The API value of a stored member name ("ENABLED" -> "enabled"); null stays null.
Value api_enum(const Value& stored);

// ISO 8601 text with "+00:00" of a stored time, or null.
Value utc_time(const Value& stored);

Value plugin_to_dict(const Value& row);
Value version_to_dict(const Value& row);
Value config_to_dict(const Value& row);
Value installation_to_dict(const Value& row);
Value run_log_to_dict(const Value& row);

}  // namespace quorvel::plugins
