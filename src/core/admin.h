// The default administrator and the administrator sub-commands.
#pragma once

#include <string>

namespace quorvel::core {

// Creates the default administrator when no user holds the global role "admin".
void ensure_default_admin_exists(const std::string& email, const std::string& password);
// Creates an administrator; prints what it did. Answers false when it refused.
bool create_admin(const std::string& email, const std::string& password, const std::string& name);

}  // namespace quorvel::core
