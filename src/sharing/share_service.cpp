/*
 * Keeps the share links of bases as rows of base_shares and redeems their tokens. Create and
 * update turn body members into column values through the same helpers, permission_of and
 * expiry_of, and refuse a bad value before the write unit begins. Redeeming a token finds the row,
 * tests that it is active and unexpired, counts the access and then loads the base. No method here
 * tests the caller's role: on update and delete the user id only reaches the log, so the caller
 * must have checked the role beforehand, as the share routes do.
 */
#include "sharing/share_service.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "core/bases.h"
#include "sharing/common.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"

namespace quorvel::sharing {

namespace {

// Returns the refusal instead of throwing it, so the throw stays visible at the place where
// control leaves.
web::Refusal refuse(const std::string& key, int status = 400) {
    return web::Refusal(key, status);
}

// A link that is not there (or whose base is gone) answers as a missing resource.
web::Refusal share_not_found() {
    // Uses the same key, status and code as share_for in the routes, so a missing link reads alike
    // whichever of them notices it.
    return web::Refusal("share_link", 404, "not_found");
}

// "view" or "edit" from the body's text (trimmed, lower-cased), or nothing.
std::optional<std::string> permission_of(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    std::string t = core::lower(v.get<std::string>());
    const auto b = t.find_first_not_of(" \t\r\n\f\v");
    const auto e = t.find_last_not_of(" \t\r\n\f\v");
    // Blank text has no first character to keep, and substr at npos would throw, so it becomes ""
    // and fails the next test. " Edit\n" becomes "edit" and passes.
    t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
    if (t != "view" && t != "edit") return std::nullopt;
    return t;
}

// The expiry in whole seconds; refuses a value that is no time or lies in the past. Values
// above 100000000000 are read as milliseconds. A moment the expiry column cannot hold is refused
// as not a valid time.
std::int64_t expiry_of(const Value& v) {
    auto n = to_whole_number(v);
    if (!n) throw refuse("expiry_time_valid_unix_timestamp");
    std::int64_t at = *n;
    // 1800000000999 becomes 1800000000, the milliseconds being dropped. Exactly 100000000000 is
    // still read as seconds.
    if (at > 100000000000LL) at = at / 1000;
    // Must follow the division, or a past moment given in milliseconds would look far ahead. The
    // current second itself is accepted.
    if (at < unix_now()) throw refuse("expiry_time_past");
    // Tests the scaled number, since that is what gets stored; a millisecond value tested earlier
    // would be judged by a size the column never sees.
    if (!fits_integer_column(at)) throw refuse("expiry_time_valid_unix_timestamp");
    return at;
}

Value load_share(const std::string& share_id) {
    // An id that is not UUID text gives null without a query, and the callers turn that null into
    // the 404.
    if (!util::is_hyphenated_uuid(share_id)) return nullptr;
    return store::find_row(store::session(), "base_shares", share_id);
}

}  // namespace

std::string ShareService::generate_token() {
    unsigned char b[16];
    // Anything but 1 means the buffer cannot be relied on as random, so no token may be built from
    // it.
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random source failed");
    // Sets the high four bits to the version, 4: 0xFF becomes 0x4F. The next line sets the top two
    // bits of byte 8 to binary 10, so 0xFF becomes 0xBF. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the closing null make 37.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

Value ShareService::create_share(const std::string& base_id, const std::string& user_id,
                                 const Value& body) {
    const Value given_permission = body.value("permission", Value());
    // An absent permission and an explicit null both mean "view". Any other value that is not view
    // or edit is refused.
    auto permission = permission_of(given_permission.is_null() ? Value("view") : given_permission);
    if (!permission) throw refuse("permission_type_view_edit");
    // A null expiry means the link does not expire, because access_share compares only when the
    // column holds a number.
    Value expires_at = nullptr;
    const Value given = body.value("expires_at", Value());
    if (!given.is_null()) {
        expires_at = expiry_of(given);
    }
    Value share = store::write_unit([&](store::Session& s) {
        // The permission is stored through share_permission_name and read back through
        // share_permission_value in access_share, so the two must stay inverse to each other.
        return store::insert_row(s, "base_shares",
                                 {{"base_id", base_id},
                                  {"share_token", generate_token()},
                                  {"created_by", user_id},
                                  {"permission", core::share_permission_name(*permission)},
                                  {"expires_at", expires_at},
                                  {"access_count", 0},
                                  {"is_active", true}});
    });
    QV_INFO("[ShareService] 创建分享链接: base=" + base_id + " user=" + user_id);
    return share;
}

Value ShareService::update_share(const std::string& share_id, const std::string& user_id,
                                 const Value& body) {
    Value share = load_share(share_id);
    if (share.is_null()) throw share_not_found();
    // Collects only the members that the body holds, so an absent one keeps its stored value.
    Value changes = Value::object();
    if (body.contains("is_active")) changes["is_active"] = truthy(body["is_active"]);
    if (body.contains("permission")) {
        // Null has no default here, unlike on create: a permission that is present must be view or
        // edit.
        auto permission = permission_of(body["permission"]);
        if (!permission) throw refuse("permission_type_view_edit");
        changes["permission"] = core::share_permission_name(*permission);
    }
    if (body.contains("expires_at")) {
        // An explicit null removes the expiry, while leaving the member out keeps it.
        if (body["expires_at"].is_null()) {
            changes["expires_at"] = nullptr;
        } else {
            changes["expires_at"] = expiry_of(body["expires_at"]);
        }
    }
    // Set on every update, so changes is not empty even for an empty body.
    changes["updated_at"] = util::db_time(util::now_utc());
    auto& s = store::session();
    store::write_unit([&] { store::update_row(s, "base_shares", share["id"], changes); });
    QV_INFO("[ShareService] 更新分享链接: share=" + share_id + " user=" + user_id);
    // Read again after the write, so the answer shows the row as stored and not the one loaded at
    // the start.
    return store::find_row(s, "base_shares", share["id"]);
}

void ShareService::delete_share(const std::string& share_id, const std::string& user_id) {
    Value share = load_share(share_id);
    if (share.is_null()) throw share_not_found();
    store::write_unit(
        [&](store::Session& s) { store::delete_with_cascades(s, "base_shares", share["id"]); });
    QV_INFO("[ShareService] 删除分享链接: share=" + share_id + " user=" + user_id);
}

ShareAccess ShareService::access_share(const std::string& token) {
    auto& s = store::session();
    auto rows = store::select_rows(s, "base_shares", "share_token = ?", {token}, "", 1);
    if (rows.empty()) throw share_not_found();
    const Value& share = rows.front();
    // Requires true itself, so a null column counts as inactive.
    if (share["is_active"] != true) throw refuse("share_link_been_invalidated", 403);
    // Strictly greater: with an expiry of 1000 the link still works at second 1000 and is refused
    // from 1001.
    if (share["expires_at"].is_number() && unix_now() > share["expires_at"].get<std::int64_t>())
        throw refuse("share_link_expired_2", 403);
    store::write_unit([&] {
        // The addition happens inside the database, so two accesses at the same moment both count.
        // Adding to the value read above could lose one of them.
        s.execute(
            "UPDATE base_shares SET access_count = access_count + 1, last_accessed_at = ? "
            "WHERE id = ?",
            {util::db_time(util::now_utc()), store::check_uuid_value(share["id"])});
    });
    // Loaded after the count is written, so the access is recorded even when the base turns out to
    // be gone and the answer is a 404.
    Value base = core::find_base(s, share["base_id"]);
    if (base.is_null()) throw share_not_found();
    return {.base = std::move(base),
            .permission = core::share_permission_value(share["permission"]),
            .share_token = token};
}

std::vector<Value> ShareService::get_shares_by_base(const std::string& base_id) {
    return store::select_rows(store::session(), "base_shares", "base_id = ?", {base_id},
                              "created_at DESC");
}

std::vector<Value> ShareService::get_shared_by_me(const std::string& user_id) {
    auto& s = store::session();
    std::vector<Value> out;
    for (const Value& share :
         store::select_rows(s, "base_shares", "created_by = ?", {user_id}, "created_at DESC")) {
        Value base = core::find_base(s, share["base_id"]);
        if (base.is_null()) continue;
        Value entry = core::base_share_to_dict(share);
        entry["base"] = core::base_to_dict(s, base, true);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace quorvel::sharing
