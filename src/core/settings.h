// System settings, the administrator's operation log and the activity history. None of these
// operations commits; the caller does.
#pragma once

#include <string>

#include "core/model.h"

namespace quorvel::core {

// Settings rows (one per key across all groups).
Value get_config(store::Session& s, const std::string& key, const Value& fallback = nullptr);
// Replaces the value of an existing row (and its group unless `group` is empty, its description
// unless `description` is null or empty) or adds a new row; answers the row.
Value set_config(store::Session& s, const std::string& key, const Value& value,
                 const std::string& group = "basic", const Value& description = nullptr);
Value get_group_configs(store::Session& s, const std::string& group);
Value config_to_dict(const Value& row);

// Operation log: old and new values are kept as JSON text, null when empty (null, {}, [] or "").
Value log_operation(store::Session& s, const Value& user_id, const std::string& action,
                    const std::string& entity_type, const Value& entity_id = nullptr,
                    const Value& old_value = nullptr, const Value& new_value = nullptr,
                    const std::string& ip_address = "", const Value& user_agent = nullptr);
Value operation_log_to_dict(store::Session& s, const Value& entry);

// Activity history (password changes, approval actions).
Value log_history(store::Session& s, const Value& user_id, const std::string& resource_type,
                  const std::string& resource_id, const std::string& operation_type,
                  const Value& base_id = nullptr, const Value& detail = nullptr,
                  const Value& ip_address = nullptr, const Value& user_agent = nullptr);
std::vector<Value> get_resource_history(store::Session& s, const std::string& resource_type,
                                        const std::string& resource_id, int limit = 50);
Value operation_history_to_dict(store::Session& s, const Value& entry);

}  // namespace quorvel::core
