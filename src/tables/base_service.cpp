/*
 * Keeps bases and their members in the store: it creates, lists, changes, stars and deletes bases,
 * manages memberships, weighs roles and admits users through share links. Ownership is held in the
 * base's owner_id, while roles and stars are held in base_members, which is why an owner gets a
 * row there too. Writes run inside store units; the access listener and the mails come after the
 * unit has returned, so their failure leaves the change in place. The methods that change bases or
 * members do not call check_permission themselves and leave that decision to their callers.
 */
#include "tables/base_service.h"

#include <ctime>
#include <set>

#include "core/bases.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "mail/notifications.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/access_listener.h"
#include "tables/permissions.h"
#include "tables/table_service.h"
#include "tables/unfinished_bases.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"

namespace quorvel::tables {

namespace {

// Gives one spelling to ids that may be written differently, so they can serve as set and map
// keys. Text that is not a UUID comes back unchanged instead of failing.
std::string canonical(const std::string& id) {
    auto c = util::canonical_uuid(id);
    return c ? *c : id;
}

// Returns a copy of the membership row, or nullopt if the pair has none. The copy does not follow
// later writes, so a caller that needs the new values has to read the row again.
std::optional<Value> membership(store::Session& s, const std::string& base_id,
                                const std::string& user_id) {
    auto rows = store::select_rows(s, "base_members", "base_id = ? AND user_id = ?",
                                   {base_id, user_id}, "", 1);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// The owner's own membership row, which holds the owner's star.
void add_owner_membership(store::Session& s, const Value& base_id, const std::string& user_id,
                          bool starred) {
    store::insert_row(
        s, "base_members",
        {{"base_id", base_id}, {"user_id", user_id}, {"role", "owner"}, {"is_starred", starred}});
}

std::string user_name(store::Session& s, const std::optional<std::string>& user_id,
                      const std::string& fallback) {
    // The id's form is tested before the lookup, so an absent or malformed id ends in the fallback
    // without reaching the users table.
    if (!user_id || !util::is_uuid(*user_id)) return fallback;
    auto u = core::find_user(s, *user_id);
    if (!u) return fallback;
    return core::string_or((*u)["name"], fallback);
}

std::string base_link(const std::string& base_id) {
    return mail::EmailConfigService::get_frontend_url() + "/base/" + base_id;
}

// Mails never undo a membership change: every failure is logged and ignored.
void notify(const std::string& log_prefix, mail::NotificationRequest request) {
    try {
        mail::NotificationService::send_notification(request);
    } catch (const std::exception& e) {
        QV_ERROR(log_prefix + e.what());
    }
}

// The static is built on first use, so connecting a listener does not depend on the order in which
// other globals are initialised. Setter and notifier share this one object through the reference.
AccessRevokedListener& access_revoked_listener() {
    static AccessRevokedListener listener;
    return listener;
}

}  // namespace

// Replaces the earlier listener, as only one is held; an empty function turns the telling off. The
// assignment takes no lock, so it belongs to start-up, before other threads can be notifying.
void set_access_revoked_listener(AccessRevokedListener listener) {
    access_revoked_listener() = std::move(listener);
}

void notify_access_revoked(const std::string& base_id, const std::optional<std::string>& user_id) {
    const AccessRevokedListener& listener = access_revoked_listener();
    if (!listener) return;
    // The change being told about is already stored by now, so a failing listener is logged and
    // the calling method still reports its own result.
    try {
        listener(base_id, user_id);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[BaseService] access change listener failed: ") + e.what());
    }
}

// Used for the role texts in mails. A role outside the five known ones is shown as it is stored.
std::string role_display_name(const std::string& role) {
    if (role == "owner") return "所有者";
    if (role == "admin") return "管理员";
    if (role == "editor") return "编辑者";
    if (role == "commenter") return "评论者";
    if (role == "viewer") return "查看者";
    return role;
}

// Lists owned bases first, then those reached through memberships, each once. The stars are
// gathered beforehand because an owned base is added from its own row, which does not tell whether
// this user starred it.
std::vector<Value> BaseService::get_all_bases(const std::string& user_id) {
    auto& s = store::session();
    std::vector<Value> out;
    std::set<std::string> seen;
    std::map<std::string, bool> stars;
    for (const Value& m : store::select_rows(s, "base_members", "user_id = ?", {user_id}))
        stars[canonical(core::string_or_empty(m["base_id"]))] = m["is_starred"] == true;
    auto add = [&](Value base) {
        const std::string id = canonical(core::string_or_empty(base["id"]));
        // The first occurrence wins. An owner normally has a membership row as well, so an owned
        // base turns up in both passes and the second one is dropped here.
        if (!seen.insert(id).second) return;
        auto it = stars.find(id);
        base["is_starred"] = it != stars.end() && it->second;
        out.push_back(std::move(base));
    };
    for (Value& b : store::select_rows(
             s, "bases", std::string("owner_id = ? AND ") + core::kBaseInUse, {user_id}))
        add(std::move(b));
    for (const Value& m : store::select_rows(s, "base_members", "user_id = ?", {user_id})) {
        // A membership whose base cannot be found yields null and is left out of the list.
        Value b = core::find_base(s, m["base_id"]);
        if (!b.is_null()) add(std::move(b));
    }
    return out;
}

Value BaseService::get_base(const std::string& base_id) {
    return core::find_base(store::session(), base_id);
}

// Defaults for name, color and is_personal apply only when the key is absent; a key that is
// present with null keeps its null. A missing description or icon is stored as null.
Value BaseService::create_base(const Value& data, const std::string& user_id) {
    const Value row = {
        {"name", data.contains("name") ? data["name"] : Value("未命名基础数据")},
        {"owner_id", user_id},
        {"description", data.value("description", Value())},
        {"icon", data.value("icon", Value())},
        {"color", data.contains("color") ? data["color"] : Value("#6366F1")},
        {"is_personal", data.contains("is_personal") ? data["is_personal"] : Value(false)}};
    // Base and owner membership are written in one unit, so a failure of the second insert does
    // not leave a base without its owner's row.
    return store::write_unit([&](store::Session& s) {
        Value base = store::insert_row(s, "bases", row);
        add_owner_membership(s, base["id"], user_id, false);
        return base;
    });
}

Value BaseService::update_base(const std::string& base_id, const Value& data) {
    auto& s = store::session();
    Value base = core::find_base(s, base_id);
    if (base.is_null()) return nullptr;
    // Only the listed keys are taken over, so {"name": "A", "owner_id": "x"} changes the name and
    // leaves the owner alone. A listed key that is present with null is written as null.
    Value changes = Value::object();
    for (const char* k : {"name", "description", "icon", "color", "is_personal"})
        if (data.contains(k)) changes[k] = data[k];
    // updated_at is set on every update
    store::write_unit([&] { store::update_row(s, "bases", base_id, changes); });
    // Read again so that the caller gets the stored row, including values set by the update
    // itself.
    return core::find_base(s, base_id);
}

namespace {

// On SQLite: the base is marked unfinished at once (seen by no one from then on, and removed by
// the next start should this process stop first), then removed in short steps.
bool delete_base_in_steps(const std::string& base_id) {
    auto& s = store::session();
    const std::string mark = unfinished_mark();
    Value id;
    try {
        // Lookup and marking share one unit, and the id is taken from the found row. Null means
        // there was no such base; an exception means the mark was not set, and both are reported
        // as false.
        id = store::write_unit([&]() -> Value {
            Value base = core::find_base(s, base_id);
            if (base.is_null()) return nullptr;
            store::update_row(s, "bases", base["id"], {{"unfinished_by", mark}});
            return base["id"];
        });
    } catch (const std::exception& e) {
        QV_ERROR("[BaseService] 删除 Base 失败：" + base_id + ", " + e.what());
        return false;
    }
    if (id.is_null()) return false;
    // Told before the long removal begins, because the mark alone already ends access to the base.
    notify_access_revoked(base_id, std::nullopt);
    try {
        remove_base_in_steps(id);
    } catch (const std::exception& e) {
        QV_ERROR("[BaseService] 删除 Base 未完成（下次启动时完成）：" + base_id + ", " +
                 e.what());
        // Clears whatever the failed step left open in the session, so later work on it does not
        // start inside a broken transaction. The result stays true: the base is already out of
        // sight and its mark lets the removal be finished later.
        store::rollback_quietly();
    }
    return true;
}

}  // namespace

// Returns false both for a missing base and for a failed delete; only the latter is logged. Stores
// that write in steps take the other path, the rest delete everything in a single unit.
bool BaseService::delete_base(const std::string& base_id) {
    auto& s = store::session();
    if (write_in_steps()) return delete_base_in_steps(base_id);
    try {
        // Under the write lock from the start and run again whole when it clashes with other
        // writers (records or tables of the base changing meanwhile).
        bool deleted = false;
        store::atomic_unit([&] {
            // The block may run several times, so the flag is reset and the table ids are
            // collected anew on each run. Otherwise a run that deleted and was then rolled back
            // could leave true behind although the next run finds no base.
            deleted = false;
            Value base = core::find_base(s, base_id);
            if (base.is_null()) return;
            std::vector<std::string> table_ids;
            for (const Value& t : store::select_rows(s, "tables", "base_id = ?", {base_id}))
                table_ids.push_back(core::string_or_empty(t["id"]));
            // The links are dealt with while the base and its tables are still there; the
            // cascading delete of the base comes last.
            if (!table_ids.empty()) delete_links_of_tables(table_ids);
            store::delete_with_cascades(s, "bases", base["id"]);
            deleted = true;
        });
        // Outside the unit, so that a rerun does not tell the listener twice and a rolled-back
        // delete does not tell it at all.
        if (deleted) notify_access_revoked(base_id, std::nullopt);
        return deleted;
    } catch (const std::exception& e) {
        QV_ERROR("[BaseService] 删除 Base 失败：" + base_id + ", " + e.what());
        return false;
    }
}

// Flips the user's own star and returns the base with the new state, or null if the base is
// missing or the user has no part in it. The star belongs to the membership row, so other members'
// stars are untouched.
Value BaseService::toggle_star(const std::string& base_id, const std::string& user_id) {
    auto& s = store::session();
    Value base = core::find_base(s, base_id);
    if (base.is_null()) return nullptr;
    // The star as it stands once the write lock is held; a caller who is neither a member nor
    // the owner writes nothing.
    const std::optional<bool> starred = store::write_unit([&]() -> std::optional<bool> {
        if (auto m = membership(s, base_id, user_id)) {
            // Anything but true counts as not starred, so a null star becomes true on the first
            // call and false on the next.
            const bool star = (*m)["is_starred"] != true;
            store::update_row(s, "base_members", (*m)["id"], {{"is_starred", star}});
            return star;
        }
        if (!same_id(base["owner_id"], Value(user_id))) return std::nullopt;
        // An owner without a membership row gets one with the star already set, since a missing
        // row means not starred and the toggle turns that into starred.
        add_owner_membership(s, base["id"], user_id, true);
        return true;
    });
    if (!starred) return nullptr;
    base["is_starred"] = *starred;
    return base;
}

std::vector<Value> BaseService::get_members(const std::string& base_id) {
    auto& s = store::session();
    std::vector<Value> out;
    for (const Value& m : store::select_rows(s, "base_members", "base_id = ?", {base_id}))
        out.push_back(core::member_to_dict(s, m, true));
    return out;
}

Value BaseService::add_member(const std::string& base_id, const std::string& email,
                              const std::string& role, const std::string& invited_by) {
    auto& s = store::session();
    auto user = core::find_user_by_email(s, core::lower(email));
    if (!user) throw web::Refusal("user_does_not_exist");
    const std::string user_id = core::string_or_empty((*user)["id"]);
    // This check comes first, so an owner with a membership row is refused as an existing member;
    // the owner check further down catches an owner who has no such row.
    if (membership(s, base_id, user_id)) throw web::Refusal("user_already_member");
    Value base = core::find_base(s, base_id);
    if (!base.is_null() && same_id(base["owner_id"], Value(user_id)))
        throw web::Refusal("owner_owner_base_added_member");
    std::string role_value;
    try {
        // The role is converted before anything is written, and every failure of the conversion
        // becomes the same refusal. The converted value, not the caller's text, is stored and
        // named in the mail.
        role_value = core::member_role(Value(role));
    } catch (const std::exception&) {
        throw web::Refusal("invalid_role_type");
    }
    const Value m = store::write_unit(
        [&] { return core::add_member(s, base_id, user_id, role_value, Value(invited_by)); });

    mail::NotificationRequest n;
    n.recipient_email = core::string_or_empty((*user)["email"]);
    n.recipient_user_id = user_id;
    n.template_key = "share_invitation";
    n.source = "system";
    std::string description = base.is_null() ? "" : core::string_or_empty(base["description"]);
    n.template_data = {
        {"sharer_name", user_name(s, invited_by, "系统管理员")},
        {"base_name",
         base.is_null() ? "未命名多维表" : core::string_or(base["name"], "未命名多维表")},
        {"base_description", description.empty() ? "暂无描述" : description},
        {"permission", role_display_name(role_value)},
        {"base_link", base_link(base_id)}};
    // Sent only after the membership is stored, so nobody is invited to a base they were not added
    // to.
    notify("发送分享邀请邮件失败: ", n);
    return core::member_to_dict(s, m, true);
}

// False means that there was no membership or that the delete failed. The listener is told as soon
// as the row is gone, while the mail also needs both the base and the user to be found and is
// skipped otherwise.
bool BaseService::remove_member(const std::string& base_id, const std::string& user_id,
                                const std::optional<std::string>& removed_by) {
    auto& s = store::session();
    auto m = membership(s, base_id, user_id);
    if (!m) return false;
    try {
        store::write_unit([&] {
            s.execute("DELETE FROM base_members WHERE id = ?",
                      {store::check_uuid_value((*m)["id"])});
        });
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[BaseService] 移除成员失败：") + e.what());
        return false;
    }
    notify_access_revoked(base_id, user_id);
    Value base = core::find_base(s, base_id);
    auto user = core::find_user(s, user_id);
    if (!base.is_null() && user) {
        mail::NotificationRequest n;
        n.recipient_email = core::string_or_empty((*user)["email"]);
        n.recipient_user_id = user_id;
        n.template_key = "share_removed";
        n.source = "system";
        n.template_data = {{"user_name", core::string_or_empty((*user)["name"])},
                           {"base_name", core::string_or_empty(base["name"])},
                           {"operation_time", util::format_local_now()},
                           {"operator_name", user_name(s, removed_by, "系统管理员")}};
        notify("发送分享移除通知邮件失败: ", n);
    }
    return true;
}

Value BaseService::update_member_role(const std::string& base_id, const std::string& user_id,
                                      const std::string& new_role,
                                      const std::optional<std::string>& changed_by) {
    auto& s = store::session();
    auto m = membership(s, base_id, user_id);
    if (!m) throw web::Refusal("member_does_not_exist");
    std::string role_value;
    try {
        role_value = core::member_role(Value(new_role));
    } catch (const std::exception&) {
        throw web::Refusal("invalid_role_type");
    }
    // Kept before the update because the mail names both the old and the new role.
    const std::string old_role = core::string_or_empty((*m)["role"]);
    store::write_unit([&] {
        store::update_row(s, "base_members", (*m)["id"], {{"role", role_value}});
    });
    // Told on every role change, upward or to the same role as well; the two roles are not
    // compared here.
    notify_access_revoked(base_id, user_id);
    Value updated = store::find_row(s, "base_members", (*m)["id"]);
    Value base = core::find_base(s, base_id);
    auto user = core::find_user(s, user_id);
    mail::NotificationRequest n;
    if (user) n.recipient_email = core::string_or_empty((*user)["email"]);
    n.recipient_user_id = user_id;
    n.template_key = "permission_changed";
    n.source = "system";
    n.template_data = {{"user_name", user ? core::string_or_empty((*user)["name"]) : ""},
                       {"base_name", base.is_null() ? "" : core::string_or_empty(base["name"])},
                       {"old_permission", role_display_name(old_role)},
                       {"new_permission", role_display_name(role_value)},
                       {"operation_time", util::format_local_now()},
                       {"operator_name", user_name(s, changed_by, "系统管理员")},
                       {"base_link", base_link(base_id)}};
    notify("发送权限变更通知邮件失败: ", n);
    return core::member_to_dict(s, updated, true);
}

// The owner passes whatever their membership row says. Others need a row whose role level is at
// least the required one, so equal levels pass; a missing base or membership gives false.
bool BaseService::check_permission(const std::string& base_id, const std::string& user_id,
                                   const std::string& least_role) {
    auto& s = store::session();
    Value base = core::find_base(s, base_id);
    if (base.is_null()) {
        QV_ERROR("[BaseService] Base 不存在：" + base_id);
        return false;
    }
    QV_INFO("[BaseService] 权限检查: base=" + base_id + " user=" + user_id +
            " owner=" + core::string_or_empty(base["owner_id"]) + " required=" + least_role);
    if (same_id(base["owner_id"], Value(user_id))) return true;
    auto m = membership(s, base_id, user_id);
    if (!m) {
        QV_ERROR("[BaseService] 用户不是成员，无权限");
        return false;
    }
    const std::string role = core::string_or_empty((*m)["role"]);
    const int have = role_level(role);
    const int need = required_level(least_role);
    QV_INFO("[BaseService] 角色=" + role + " 用户级别=" + std::to_string(have) +
            " 所需级别=" + std::to_string(need));
    if (have < need) {
        QV_ERROR("[BaseService] 权限不足");
        return false;
    }
    return true;
}

std::optional<std::string> BaseService::get_user_role(const std::string& base_id,
                                                      const std::string& user_id) {
    return PermissionService::get_user_role(base_id, user_id);
}

// Finds the table's base and applies that base's roles; an unknown table is answered with false.
bool BaseService::check_permission_for_table(const std::string& table_id,
                                             const std::string& user_id,
                                             const std::string& least_role) {
    Value table = store::find_row(store::session(), "tables", table_id);
    if (table.is_null()) return false;
    return check_permission(core::string_or_empty(table["base_id"]), user_id, least_role);
}

namespace {

// A share link that admits nobody: the base's refusal with the link's reason.
web::Refusal share_refusal(const std::string& reason) {
    // Both parts are translated before they are joined, so this refusal carries finished text,
    // whereas the others in these methods are given a bare message key.
    return web::Refusal(
        i18n::translate("no_permission_access_base") + ": " + i18n::translate(reason), 403,
        "forbidden");
}

}  // namespace

// Checks the link in full before looking at membership, so even an existing member is refused when
// the link is inactive or expired. Returns the role the user holds afterwards.
std::string BaseService::verify_share_token_and_add_member(const std::string& base_id,
                                                           const std::string& user_id,
                                                           const std::string& share_token) {
    auto& s = store::session();
    // The token must belong to this very base; a token of another base is treated as not existing.
    auto rows = store::select_rows(s, "base_shares", "share_token = ? AND base_id = ?",
                                   {share_token, base_id}, "", 1);
    if (rows.empty()) {
        QV_INFO("[BaseService] 分享令牌不存在: " + base_id);
        throw share_refusal("share_token_does_not_exist");
    }
    const Value& share = rows.front();
    if (share["is_active"] != true) {
        QV_INFO("[BaseService] 分享链接已失效: " + base_id);
        throw share_refusal("share_link_no_longer_active");
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Compared in whole seconds since the epoch, and the last second still counts: with expires_at
    // 1000 the link works at 1000 and is refused at 1001. An expires_at that is not a number sets
    // no limit.
    if (share["expires_at"].is_number() && share["expires_at"].get<std::int64_t>() < now) {
        QV_INFO("[BaseService] 分享链接已过期: " + base_id);
        throw share_refusal("share_link_expired");
    }
    if (auto m = membership(s, base_id, user_id)) {
        QV_INFO("[BaseService] 用户已是成员: " + user_id);
        // A link does not change an existing role: a viewer who opens an edit link stays a viewer,
        // and an admin who opens a view link stays an admin.
        return core::string_or_empty((*m)["role"]);
    }
    // Only "edit" gives editor; every other permission falls back to viewer, the lesser of the
    // two. The link's creator is passed on as the inviter.
    const std::string role =
        core::share_permission_value(share["permission"]) == "edit" ? "editor" : "viewer";
    store::write_unit([&] { core::add_member(s, base_id, user_id, role, share["created_by"]); });
    QV_INFO("[BaseService] 通过分享链接加入: " + user_id + " -> " + base_id + " (" + role + ")");
    return role;
}

}  // namespace quorvel::tables
