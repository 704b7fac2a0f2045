/*
 * Holds the rules for bases, their members and their share links: which role and permission texts
 * are accepted, when a base is visible, and how rows become reply objects. Role and permission
 * checks throw on unknown text, and the dict builders run stored values through them, so a bad
 * stored value fails the conversion instead of reaching the reply. Counts and user look-ups run on
 * the session the caller passes in.
 */
#include "core/bases.h"

#include <algorithm>
#include <stdexcept>

#include "core/users.h"

namespace quorvel::core {

namespace {

// The table name becomes part of the SQL text because a placeholder can only bind a value, hence
// quote_ident; the id is bound after check_uuid_value.
std::int64_t count_where(store::Session& s, const char* table, const Value& base_id) {
    auto r = s.execute(
        std::string("SELECT COUNT(*) FROM ") + store::quote_ident(table) + " WHERE base_id = ?",
        {store::check_uuid_value(base_id)});
    return r.empty() ? 0 : r.front()[0].get<std::int64_t>();
}

}  // namespace

const std::vector<std::string>& member_roles() {
    static const std::vector<std::string> v{"owner", "admin", "editor", "commenter", "viewer"};
    return v;
}

const std::vector<std::string>& share_permissions() {
    static const std::vector<std::string> v{"view", "edit"};
    return v;
}

// A value that is not a string is compared by its JSON text, so null becomes "null" and is
// rejected. The error quotes the text as given, before lower-casing.
std::string member_role(const Value& text) {
    const std::string raw = text.is_string() ? text.get<std::string>() : text.dump();
    const std::string value = lower(raw);
    const auto& roles = member_roles();
    if (std::find(roles.begin(), roles.end(), value) == roles.end())
        throw std::invalid_argument("'" + raw + "' is not a valid MemberRole");
    return value;
}

// Matches exact lower case, unlike member_role: "View" throws.
std::string share_permission_name(const std::string& value) {
    if (value == "view") return "VIEW";
    if (value == "edit") return "EDIT";
    throw std::invalid_argument("'" + value + "' is not a valid SharePermission");
}

// Inverse of share_permission_name for stored values. Anything but "VIEW" or "EDIT", null
// included, throws runtime_error, whereas bad input there throws invalid_argument.
std::string share_permission_value(const Value& stored) {
    if (stored == "VIEW") return "view";
    if (stored == "EDIT") return "edit";
    throw std::runtime_error("'" +
                             (stored.is_string() ? stored.get<std::string>() : stored.dump()) +
                             "' is not among the defined enum values. Enum name: sharepermission");
}

// The role is checked while the row is being built, so an unknown role throws before insert_row is
// called.
Value add_member(store::Session& s, const Value& base_id, const Value& user_id,
                 const std::string& role, const Value& invited_by) {
    return store::insert_row(s, "base_members",
                             {{"base_id", base_id},
                              {"user_id", user_id},
                              {"role", member_role(role)},
                              {"invited_by", invited_by}});
}

std::int64_t get_member_count(store::Session& s, const Value& base_id) {
    return count_where(s, "base_members", base_id);
}
std::int64_t get_table_count(store::Session& s, const Value& base_id) {
    return count_where(s, "tables", base_id);
}
std::int64_t get_share_count(store::Session& s, const Value& base_id) {
    return count_where(s, "base_shares", base_id);
}

// The is_object test must come first, since value() throws on a null result. A row without the
// unfinished_by key counts as in use, so a query that leaves out that column cannot detect an
// unfinished base.
bool base_in_use(const Value& base) {
    return base.is_object() && base.value("unfinished_by", Value()).is_null();
}

// A missing base and an unfinished one both give null, so callers cannot tell them apart.
Value find_base(store::Session& s, const Value& id) {
    Value base = store::find_row(s, "bases", id);
    return base_in_use(base) ? base : Value();
}

Value base_to_dict(store::Session& s, const Value& base, bool include_stats) {
    Value d = Value::object();
    for (const char* k :
         {"id", "name", "description", "owner_id", "icon", "color", "is_personal", "is_starred"})
        d[k] = member(base, k);
    d["created_at"] = iso_time(member(base, "created_at"));
    d["updated_at"] = iso_time(member(base, "updated_at"));
    // Each base costs three more COUNT queries here, which adds up when converting a list.
    if (include_stats) {
        const Value& id = member(base, "id");
        d["member_count"] = get_member_count(s, id);
        d["table_count"] = get_table_count(s, id);
        d["share_count"] = get_share_count(s, id);
    }
    return d;
}

Value member_to_dict(store::Session& s, const Value& m, bool include_user) {
    Value d = Value::object();
    d["id"] = member(m, "id");
    d["base_id"] = member(m, "base_id");
    d["user_id"] = member(m, "user_id");
    // A null role stays null; any other is normalised, and one outside member_roles() throws.
    d["role"] = member(m, "role").is_null() ? Value() : Value(member_role(member(m, "role")));
    d["invited_by"] = member(m, "invited_by");
    d["joined_at"] = iso_time(member(m, "joined_at"));
    // When no user is found the "user" key is left out rather than set to null. Each member with a
    // user id costs one look-up.
    if (include_user && !member(m, "user_id").is_null())
        if (auto user = find_user(s, member(m, "user_id"))) d["user"] = user_to_dict(*user, false);
    return d;
}

// expires_at is copied as stored, while the other three times pass through iso_time. The
// permission goes out in its lower-case form, "VIEW" as "view".
Value base_share_to_dict(const Value& share) {
    Value d = Value::object();
    for (const char* k :
         {"id", "base_id", "share_token", "expires_at", "access_count", "is_active", "created_by"})
        d[k] = member(share, k);
    d["permission"] = share_permission_value(member(share, "permission"));
    d["created_at"] = iso_time(member(share, "created_at"));
    d["updated_at"] = iso_time(member(share, "updated_at"));
    d["last_accessed_at"] = iso_time(member(share, "last_accessed_at"));
    return d;
}

}  // namespace quorvel::core
