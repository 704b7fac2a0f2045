// What the table engine tells the layers above it when read access to a base may have been
// taken away: a membership removed or its role changed (with the user), or the base deleted
// (without one). The application connects the listener at start-up (the real-time service takes
// such users' connections out of the base's room); without one nothing is told.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvel::tables {

using AccessRevokedListener =
    std::function<void(const std::string& base_id, const std::optional<std::string>& user_id)>;

void set_access_revoked_listener(AccessRevokedListener listener);
// Calls the listener, if any; never fails its caller.
void notify_access_revoked(const std::string& base_id, const std::optional<std::string>& user_id);

}  // namespace quorvel::tables
