/*
 * Decides what a user or the holder of a share link may do with a base. A user's role comes from
 * the base's owner or from the membership rows and is compared through numeric levels; a share
 * token leads to a share row that must be active, unexpired and made for the same base. The access
 * check tries the role first and the token second, and the edit check builds on its answer. Member
 * management looks at the role alone.
 */
#include "tables/permissions.h"

#include <chrono>
#include <map>

#include "core/bases.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::tables {

namespace {

const std::map<std::string, int>& role_levels() {
    static const std::map<std::string, int> levels{
        {"owner", 5}, {"admin", 4}, {"editor", 3}, {"commenter", 2}, {"viewer", 1}};
    return levels;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// An unlisted role gets -1, which is below even the 0 that required_level gives for an unlisted
// requirement, so a member holding such a role fails every comparison.
int role_level(const std::string& role) {
    auto it = role_levels().find(role);
    return it == role_levels().end() ? -1 : it->second;
}

int required_level(const std::string& role) {
    auto it = role_levels().find(role);
    return it == role_levels().end() ? 0 : it->second;
}

// Two empty identifiers do not match, so a row without an owner is not owned by an empty user id.
bool same_id(const Value& a, const Value& b) {
    const std::string x = core::id_text(a);
    return !x.empty() && x == core::id_text(b);
}

std::optional<std::string> PermissionService::get_user_role(const std::string& base_id,
                                                            const std::string& user_id) {
    auto& s = store::session();
    Value base = core::find_base(s, base_id);
    if (base.is_null()) return std::nullopt;
    // Ownership is read from the base row and wins over a membership row, so an owner needs no
    // membership.
    if (same_id(base["owner_id"], Value(user_id))) return std::string("owner");
    auto rows = store::select_rows(s, "base_members", "base_id = ? AND user_id = ?",
                                   {base_id, user_id}, "", 1);
    if (rows.empty() || !rows.front()["role"].is_string()) return std::nullopt;
    return rows.front()["role"].get<std::string>();
}

bool PermissionService::check_permission(const std::string& base_id, const std::string& user_id,
                                         const std::string& least_role) {
    auto role = get_user_role(base_id, user_id);
    if (!role) return false;
    return role_level(*role) >= required_level(least_role);
}

ShareCheck PermissionService::validate_share_token(const std::string& share_token) {
    auto& s = store::session();
    auto rows = store::select_rows(s, "base_shares", "share_token = ?", {share_token}, "", 1);
    if (rows.empty()) return {false, nullptr, "share_link_does_not_exist"};
    const Value& share = rows.front();
    if (share["is_active"] != true) return {false, nullptr, "share_link_been_invalidated"};
    // Both sides are in whole seconds and the last second still counts: an expiry of 1000 passes
    // at 1000 and fails at 1001. A share whose expiry is not a number does not expire.
    if (share["expires_at"].is_number() && unix_now() > share["expires_at"].get<std::int64_t>())
        return {false, nullptr, "share_link_expired_2"};
    return {true, share, ""};
}

std::optional<std::string> PermissionService::get_share_permission(const std::string& base_id,
                                                                   const std::string& share_token) {
    ShareCheck c = validate_share_token(share_token);
    if (!c.valid || !same_id(c.share["base_id"], Value(base_id))) return std::nullopt;
    return core::share_permission_value(c.share["permission"]);
}

void PermissionService::increment_share_access(const Value& share) {
    store::write_unit([&](store::Session& s) {
        // The database adds the 1 itself, because the count in the passed share row may be out of
        // date and writing it back could lose another visit.
        s.execute("UPDATE base_shares SET access_count = access_count + 1 WHERE id = ?",
                  {store::check_uuid_value(share["id"])});
        store::update_row(s, "base_shares", share["id"],
                          {{"last_accessed_at", util::db_time(util::now_utc())}});
    });
}

AccessCheck PermissionService::can_access_base(const std::string& base_id,
                                               const std::optional<std::string>& user_id,
                                               const std::optional<std::string>& share_token) {
    if (user_id && !user_id->empty()) {
        // A user with a role returns here, so a token sent along is neither checked nor counted as
        // a visit.
        if (auto role = get_user_role(base_id, *user_id)) return {true, *role, ""};
    }
    if (share_token && !share_token->empty()) {
        ShareCheck c = validate_share_token(*share_token);
        if (!c.valid) return {false, std::nullopt, c.message};
        // This has to come before the increment, or a link for another base would have its visits
        // counted here.
        if (!same_id(c.share["base_id"], Value(base_id)))
            return {false, std::nullopt, "share_link_does_not_match_base"};
        increment_share_access(c.share);
        return {true, core::share_permission_value(c.share["permission"]), ""};
    }
    return {false, std::nullopt, "no_permission_access_base_2"};
}

AccessCheck PermissionService::can_edit_base(const std::string& base_id,
                                             const std::optional<std::string>& user_id,
                                             const std::optional<std::string>& share_token) {
    // A visit through a matching share link is counted in this call, even if editing is then
    // refused.
    AccessCheck a = can_access_base(base_id, user_id, share_token);
    if (!a.allowed) return a;
    const std::string& level = *a.level;
    // The level may be a member's role or a share's permission, which is why edit stands beside
    // editor. Reading it relies on can_access_base filling the level whenever it allows access.
    if (level == "owner" || level == "admin" || level == "editor" || level == "edit") return a;
    return {false, a.level, "do_not_edit_permission"};
}

AccessCheck PermissionService::can_manage_members(const std::string& base_id,
                                                  const std::string& user_id) {
    auto role = get_user_role(base_id, user_id);
    if (!role) return {false, std::nullopt, "not_member_base"};
    if (*role == "owner" || *role == "admin") return {true, *role, ""};
    // The refusal still carries the role, which tells a member with too low a role from someone
    // who is no member.
    return {false, *role, "do_not_permission_manage_members"};
}

}  // namespace quorvel::tables
