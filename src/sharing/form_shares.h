// Public-form token checks used by the routes that anonymous form visitors may read.
#pragma once

#include <optional>
#include <string>

#include "store/database.h"

namespace quorvel::sharing {

struct FormShareCheck {
    bool valid = false;
    store::Value form_share;  // the form_shares row when found
    std::string reason;       // message key when refused
};

struct FormShareService {
    // "form_share_does_not_exist", "form_share_been_invalidated", "form_share_expired",
    // "submission_limit_reached", or valid with the form share. Never raises.
    static FormShareCheck validate_form_share(const std::string& share_token);
    // The checks above, then "table_does_not_exist" when the form's table or the requested table
    // cannot be loaded; allowed for the form's own table or another table of the same base,
    // otherwise "no_permission_access_table_2". Never raises.
    static std::pair<bool, std::string> verify_share_access_to_table(const std::string& share_token,
                                                                     const std::string& table_id);
};

}  // namespace quorvel::sharing
