// Bases, base members and base share links.
//
//   Value b = store::insert_row(s, "bases", {{"name", "Plan"}, {"owner_id", user["id"]}});
//   core::add_member(s, b["id"], user["id"], "owner");
//   core::base_to_dict(s, b, true);
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::core {

// MemberRole values in order, and SharePermission values.
const std::vector<std::string>& member_roles();
const std::vector<std::string>& share_permissions();
// The role of a text in any letter case ("EDITOR" -> "editor"); fails for a text naming no role.
std::string member_role(const Value& text);
// The stored member name of a share permission value ("view" -> "VIEW"); fails otherwise.
std::string share_permission_name(const std::string& value);
std::string share_permission_value(const Value& stored);

// Stores a membership (no commit). The role is written in lower case and must be a MemberRole.
Value add_member(store::Session& s, const Value& base_id, const Value& user_id,
                 const std::string& role = "editor", const Value& invited_by = nullptr);

std::int64_t get_member_count(store::Session& s, const Value& base_id);
std::int64_t get_table_count(store::Session& s, const Value& base_id);
std::int64_t get_share_count(store::Session& s, const Value& base_id);

// A base that a server process is still writing (unfinished_by names its lease: a copy being
// made, a base being removed) is seen by no one: every look-up of a base goes through these.
// The condition on a row of `bases` that it is in use, for listings.
inline constexpr const char* kBaseInUse = "unfinished_by IS NULL";
// The base of that id when it is in use, else null.
Value find_base(store::Session& s, const Value& id);
bool base_in_use(const Value& base);

Value base_to_dict(store::Session& s, const Value& base, bool include_stats = false);
// With `include_user`, the member's user (looked up) without e-mail when present.
Value member_to_dict(store::Session& s, const Value& member, bool include_user = false);
Value base_share_to_dict(const Value& share);

}  // namespace quorvel::core
