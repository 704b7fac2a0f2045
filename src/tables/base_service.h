// Bases, their members and stars, the base role check and joining a base by a share link.
// Every writing operation commits its own transaction.
#pragma once

#include <functional>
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

    // ---- base copy (base_copy.cpp)
    // {success, base, message: "copied_successfully"} or {success: false, error} with
    // "source_base_does_not_exist" or "copy_failed_try_again_later". One unit of work.
    static Value copy_base(const std::string& base_id, const std::string& user_id,
                           const std::optional<std::string>& new_name);
    // Called at named points of a copy ("link_field" after each recreated link field, "commit"
    // before the commit); tests make it throw to fail a copy there. Null removes it.
    static void set_copy_fault_hook(std::function<void(const std::string&)> hook);

    // The steps of a copy, over the id maps of one run.
    struct CopyState;
    static Value _copy_base_info(const Value& source, const std::string& user_id,
                                 const std::optional<std::string>& new_name);
    static Value _copy_table_and_fields(const Value& table, const std::string& new_base_id,
                                        CopyState& state);
    static Value _copy_field(const Value& field, const std::string& new_table_id, CopyState& state);
    static void _copy_link_field(const Value& field, const std::string& new_table_id,
                                 CopyState& state);
    static void _create_fallback_link_field(const Value& field, const std::string& new_table_id,
                                            CopyState& state, const Value& options,
                                            const std::optional<std::string>& target);
    static void _copy_records(const std::string& source_table_id, const std::string& new_table_id,
                              CopyState& state);
    static void _fix_copied_link_keys(const std::string& new_table_id, CopyState& state,
                                      const std::vector<Value>& source_link_fields);
    static void _copy_link_values(const std::string& source_table_id, CopyState& state);
    static void _map_field_settings(const std::string& new_table_id, CopyState& state);
    static Value _copy_view(const Value& view, const std::string& new_table_id,
                            const CopyState& state);
    static Value _copy_dashboard(const Value& dashboard, const std::string& new_base_id,
                                 const CopyState& state);
    static void _fix_link_field_configs(CopyState& state);
};

// Shown role names of notifications ("所有者", ...).
std::string role_display_name(const std::string& role);

}  // namespace quorvel::tables
