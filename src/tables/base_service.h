// Bases, their members and stars, the base role check and joining a base by a share link.
// Every writing operation commits its own transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::tables {

using core::Value;

// {success, member} or {success: false, error: message key}.
struct MemberResult {
    bool success = false;
    Value member;       // the membership representation with its user
    std::string error;  // message key
};

struct ShareJoinResult {
    bool success = false;
    std::string role;
    std::string error;
};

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
    static MemberResult add_member(const std::string& base_id, const std::string& email,
                                   const std::string& role, const std::string& invited_by);
    static bool remove_member(const std::string& base_id, const std::string& user_id,
                              const std::optional<std::string>& removed_by);
    static MemberResult update_member_role(const std::string& base_id, const std::string& user_id,
                                           const std::string& new_role,
                                           const std::optional<std::string>& changed_by);

    static bool check_permission(const std::string& base_id, const std::string& user_id,
                                 const std::string& least_role = "viewer");
    static std::optional<std::string> get_user_role(const std::string& base_id,
                                                    const std::string& user_id);
    static bool check_permission_for_table(const std::string& table_id, const std::string& user_id,
                                           const std::string& least_role = "viewer");
    static ShareJoinResult verify_share_token_and_add_member(const std::string& base_id,
                                                             const std::string& user_id,
                                                             const std::string& share_token);
};

// Shown role names of notifications ("所有者", ...).
std::string role_display_name(const std::string& role);

}  // namespace quorvel::tables
