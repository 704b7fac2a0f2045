#include "core/admin.h"

#include <stdexcept>

namespace quorvel::core {

void ensure_default_admin_exists(const std::string&, const std::string&) {}

bool create_admin(const std::string&, const std::string&, const std::string&) {
    throw std::runtime_error("user accounts are not available in this build yet");
}

}  // namespace quorvel::core
