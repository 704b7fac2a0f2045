// Base roles and the permission checks every data route of the table engine rests on.
//
//   if (!tables::PermissionService::check_permission(base_id, user_id, "editor"))
//       return web::error_response("no_permission_create_records_table", 403, "forbidden");
//   tables::TableService::check_permission(table_id, user_id, "viewer");  // table -> base
//   tables::FieldService::check_permission(field_id, user_id, "admin");   // field -> base
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/model.h"

namespace quorvel::tables {

using core::Value;

// ROLE_LEVELS: owner 5, admin 4, editor 3, commenter 2, viewer 1. A role outside the table
// counts -1 as the user's role and 0 as the required role.
int role_level(const std::string& role);
int required_level(const std::string& role);

struct ShareCheck {
    bool valid = false;
    Value share;          // the share row when valid
    std::string message;  // "" when valid
};

struct AccessCheck {
    bool allowed = false;
    std::optional<std::string> level;  // owner/admin/editor/commenter/viewer, or view/edit
    std::string message;               // "" when allowed
};

struct PermissionService {
    // The user's MemberRole value in the base: "owner" for the base's owner (whatever membership
    // row it also has), else the membership's role; nothing for a missing base or membership.
    static std::optional<std::string> get_user_role(const std::string& base_id,
                                                    const std::string& user_id);
    // True when the user holds at least `least_role` in the base.
    static bool check_permission(const std::string& base_id, const std::string& user_id,
                                 const std::string& least_role = "viewer");

    static ShareCheck validate_share_token(const std::string& share_token);
    // "view" or "edit" for a valid token of that base, else nothing.
    static std::optional<std::string> get_share_permission(const std::string& base_id,
                                                           const std::string& share_token);
    // Adds one access and the access time to the share row; commits.
    static void increment_share_access(const Value& share);
    static AccessCheck can_access_base(
        const std::string& base_id, const std::optional<std::string>& user_id,
        const std::optional<std::string>& share_token = std::nullopt);
    static AccessCheck can_edit_base(const std::string& base_id,
                                     const std::optional<std::string>& user_id,
                                     const std::optional<std::string>& share_token = std::nullopt);
    static AccessCheck can_manage_members(const std::string& base_id, const std::string& user_id);
};

// True when two identifier texts name the same id (canonical comparison).
bool same_id(const Value& a, const Value& b);

}  // namespace quorvel::tables
