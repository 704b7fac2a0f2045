// Bases, their members and stars, the base role check and joining a base by a share link.
// Every writing operation commits its own transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::tables {

using core::Value;

struct BaseService {
    // Owned bases, then bases of the user's memberships, each once; `is_starred` is the caller's
    // star.
    static std::vector<Value> get_all_bases(const std::string& user_id);
    static Value get_base(const std::string& base_id);  // the row, or null
    static Value create_base(const Value& data, const std::string& user_id);
    static Value update_base(const std::string& base_id, const Value& data);  // null when missing
    static bool delete_base(const std::string& base_id);
    // The base row with the caller's new star in `is_starred`, or null.
    static Value toggle_star(const std::string& base_id, const std::string& user_id);

    static std::vector<Value> get_members(
        const std::string& base_id);  // representations with users
    // The new membership's representation with its user; refuses (400) an unknown email, a
    // member or the owner, and a role that is none.
    static Value add_member(const std::string& base_id, const std::string& email,
                            const std::string& role, const std::string& invited_by);
    static bool remove_member(const std::string& base_id, const std::string& user_id,
                              const std::optional<std::string>& removed_by);
    // The changed membership's representation; refuses (400) a non-member and a role that is
    // none.
    static Value update_member_role(const std::string& base_id, const std::string& user_id,
                                    const std::string& new_role,
                                    const std::optional<std::string>& changed_by);

    static bool check_permission(const std::string& base_id, const std::string& user_id,
                                 const std::string& least_role = "viewer");
    static std::optional<std::string> get_user_role(const std::string& base_id,
                                                    const std::string& user_id);
    static bool check_permission_for_table(const std::string& table_id, const std::string& user_id,
                                           const std::string& least_role = "viewer");
    // The caller's role in the base after joining it by the share link `share_token` (a member
    // keeps the role held); refuses (403) a token that is unknown, inactive or expired.
    static std::string verify_share_token_and_add_member(const std::string& base_id,
                                                         const std::string& user_id,
                                                         const std::string& share_token);
};

// Shown role names of notifications ("所有者", ...).
std::string role_display_name(const std::string& role);

}  // namespace quorvel::tables
