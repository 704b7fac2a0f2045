/*
 * Carries out the admin console's operations on accounts, system settings, the operation log and
 * the mail configuration. An account operation resolves its target through live_user, checks its
 * input, writes inside store::write_unit and then logs the result. Notices to the user go through
 * notify, which logs a mail failure instead of letting it fail the operation. Expected failures
 * leave as web::Refusal with a message key, while the operation logging and the SMTP password
 * helpers rethrow or throw plain exceptions. Setting changes must reach both the system_configs
 * table and ConfigCacheService, because reads are answered by the cache. Listing and exporting log
 * entries share one filter builder, so both select the same rows.
 */
#include "accounts/admin_service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "access/tokens.h"
#include "accounts/common.h"
#include "accounts/config_cache.h"
#include "accounts/security_config.h"
#include "core/model.h"
#include "core/settings.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "mail/notifications.h"
#include "mail/smtp_client.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/clean_text.h"
#include "util/fernet.h"
#include "util/lists.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"

namespace quorvel::accounts {

using access::raise_token_version;

namespace {

using store::Value;

// Goes into the deletion and suspension notices as admin_name, so the recipient sees this general
// title and not which administrator acted.
const char* const kAdminName = "系统管理员";
// Serves both as part of the alphabet for temporary passwords and as the test for their special
// character, so an edit here keeps the two in step.
const char* const kSpecials = "!@#$%^&*";

using util::trim;

// The console's refusals: a user that is not there answers 404 "user"; any other reason of the
// account operations answers 500 with its key.
[[noreturn]] void no_such_user() {
    throw web::Refusal("user", 404, "not_found");
}
[[noreturn]] void refuse(const std::string& message) {
    throw web::Refusal(message, 500);
}
// The SMTP check and the test mail refuse with 400 and their own error words.
[[noreturn]] void refuse_check(const std::string& message) {
    throw web::Refusal(message, 400, "invalid_email_config");
}
[[noreturn]] void refuse_send(const std::string& message) {
    throw web::Refusal(message, 400, "send_test_email_failed");
}

// The user by id, or nothing for an id that does not parse, no user or a deleted one.
std::optional<Value> live_user(const std::string& user_id) {
    // A text that is no UUID names no user; a UUID text is looked up as given, so on SQLite
    // only the canonical form finds its row.
    if (!util::is_uuid(user_id)) return std::nullopt;
    auto user = core::find_user(store::session(), user_id);
    // Deletion only sets a status, so the row is still found by id and has to be filtered out
    // here. Callers that build on this treat a deleted account like one that never existed.
    if (!user || core::user_status_value((*user)["status"]) == "deleted") return std::nullopt;
    return user;
}

// Best effort: any std::exception from building or sending the request is logged under
// failure_text and dropped, so a mail problem cannot turn a finished account change into an error.
// The user row must carry its id, which names the recipient.
void notify(const Value& user, const std::string& template_key, const json& data,
            const std::string& failure_text) {
    try {
        mail::NotificationRequest request;
        request.recipient_user_id = core::string_or_empty(user["id"]);
        request.template_key = template_key;
        request.template_data = data;
        request.source = "admin";
        mail::NotificationService::send_notification(request);
    } catch (const std::exception& e) {
        QV_ERROR(failure_text + e.what());
    }
}

// Uniform draws from `alphabet` with a secure source (rejection sampling, no bias).
char draw(const std::string& alphabet) {
    // Bytes at or above the largest multiple of the alphabet size are redrawn, since keeping them
    // would favour the first characters. With 70 characters, 256 % 70 is 46, so limit is 210 and
    // each character is reached by exactly 3 byte values. The alphabet must hold 1 to 256
    // characters: an empty one divides by zero, and a longer one gives limit 0 and loops forever.
    const unsigned limit = 256 - 256 % alphabet.size();
    for (;;) {
        unsigned char b = 0;
        // RAND_bytes reports success only with 1; on anything else b must not be used, so the draw
        // throws. In reset_password that becomes the general refusal of the reset.
        if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("no random bytes");
        if (b < limit) return alphabet[b % alphabet.size()];
    }
}

// A "%Y-%m-%d %H:%M:%S" text of a stored time (UTC), or "" for none.
std::string stored_time_text(const Value& stored) {
    if (!stored.is_string()) return "";
    auto t = util::parse_time(stored.get<std::string>());
    // A text that parse_time cannot read also gives "", so one odd timestamp leaves an empty cell
    // and does not stop the export.
    return t ? util::format_utc(*t, "%Y-%m-%d %H:%M:%S") : std::string();
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b", while plain text passes unchanged.
std::string csv_field(const std::string& v) {
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"')
            out += "\"\"";
        else
            out.push_back(c);
    }
    return out + "\"";
}

// Null becomes an empty text and a string is taken without JSON quotes; anything else is its JSON
// form, so the number 587 gives 587 and an object gives its serialized text.
std::string cell_text(const Value& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Decides whether a text may be compared with a column at all. Callers answer a text that fails
// with a condition that matches nothing, so it is never bound as a parameter.
bool comparable(const std::string& text) {
    return util::is_clean_text(text);
}

// The WHERE text and its values for an operation-log filter.
std::pair<std::string, store::Params> log_where(const OperationLogFilter& f) {
    // An unusable action or entity type matches no row, so the other conditions are skipped and
    // the parameter list stays empty to fit a text without placeholders.
    for (const auto* t : {&f.action, &f.entity_type})
        if (*t && !comparable(**t)) return {"1 = 0", {}};
    // Starting from a true condition lets every filter append itself with AND. Each value is
    // pushed right after its placeholder, and that order must hold: action and end alone give "1 =
    // 1 AND action = ? AND created_at <= ?" with the action first and the end second.
    std::string where = "1 = 1";
    store::Params params;
    if (f.user_id) {
        where += " AND user_id = ?";
        params.push_back(*f.user_id);
    }
    if (f.action) {
        where += " AND action = ?";
        params.push_back(*f.action);
    }
    if (f.entity_type) {
        where += " AND entity_type = ?";
        params.push_back(*f.entity_type);
    }
    // Both time bounds are inclusive, so an entry stamped exactly at start or end is kept.
    if (f.start) {
        where += " AND created_at >= ?";
        params.push_back(*f.start);
    }
    if (f.end) {
        where += " AND created_at <= ?";
        params.push_back(*f.end);
    }
    return {where, params};
}

// Indexes the config directly, so missing_required must have passed first; the host also has to be
// a JSON string. The port and password come in separately because the callers validate the one and
// may decipher the other beforehand.
mail::SmtpSettings smtp_settings(const json& config, int port, const std::string& password) {
    mail::SmtpSettings s;
    s.host = config["smtp_host"].get<std::string>();
    s.port = port;
    s.username = cell_text(config["smtp_username"]);
    s.password = password;
    // The member is first read as raw JSON to test its type, because reading a non-boolean as bool
    // would throw. An absent, null or textual value falls back to true, so even the string "false"
    // leaves TLS on.
    s.use_tls = config.value("smtp_use_tls", json(true)).is_boolean()
                    ? config.value("smtp_use_tls", true)
                    : true;
    // Same type test as for TLS, but the fallback is false: only a real JSON true turns SSL on.
    s.use_ssl = config.value("smtp_use_ssl", json(false)).is_boolean()
                    ? config.value("smtp_use_ssl", false)
                    : false;
    return s;
}

// The first required key that is absent or empty, filled into "missing_required_field".
std::optional<std::string> missing_required(const json& config) {
    // The order of the keys decides which one is reported when several are missing, as only the
    // first is named.
    for (const char* key :
         {"smtp_host", "smtp_port", "smtp_username", "smtp_password", "from_email"}) {
        if (!config.contains(key) || core::is_empty_value(config[key]))
            return i18n::translate("missing_required_field", key);
    }
    return std::nullopt;
}

// Accepts a JSON integer or a text that is an integer from end to end after trimming. " 587 "
// gives 587; "587x" gives nothing because stoll stops after 3 of 4 characters; a fractional number
// such as 587.0 gives nothing either.
std::optional<long long> whole_number(const json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_string()) {
        // stoll throws on text without a number, such as "", and on values too large for long
        // long; both end as "no number" and not as an error.
        try {
            std::size_t used = 0;
            const std::string t = trim(v.get<std::string>());
            long long n = std::stoll(t, &used);
            if (used == t.size()) return n;
        } catch (...) {
        }
    }
    return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ users

json AdminService::get_all_users(long long page, long long per_page, const std::string& search,
                                 const std::string& role, const std::string& status) {
    // The condition text and its parameters grow together, and both the count and the page query
    // use them, so the total fits the rows that are listed.
    std::string where = "status <> ?";
    store::Params params = {"DELETED"};
    if (!comparable(search)) {
        where = "1 = 0";
        // The "DELETED" value belongs to the placeholder just replaced; leaving it would shift
        // every parameter added below. Role and status may still append their conditions.
        params.clear();
    } else if (!search.empty()) {
        // "%" and "_" of the text stay wildcards; a backslash is taken as itself on both
        // databases.
        std::string escaped;
        // The search is lowered to match lower() on the columns, and a backslash is doubled
        // because it is the ESCAPE character. A search for A\b is thus bound as %a\\b%, which
        // finds a\b in either column.
        for (char c : core::lower(search)) {
            if (c == '\\')
                escaped += "\\\\";
            else
                escaped.push_back(c);
        }
        where += " AND (lower(email) LIKE ? ESCAPE '\\' OR lower(name) LIKE ? ESCAPE '\\')";
        // Pushed twice, once for the email placeholder and once for the name placeholder.
        params.push_back("%" + escaped + "%");
        params.push_back("%" + escaped + "%");
    }
    if (!role.empty()) {
        const std::string r = core::lower(role);
        // An unknown role is logged and then ignored, so the list comes back without a role filter
        // and not empty.
        if (util::contains(core::user_roles(), r)) {
            where += " AND role = ?";
            // The request uses the lower-case value, while the column holds the name given by
            // user_role_name, so the value is converted before it is bound.
            params.push_back(core::user_role_name(r));
        } else {
            QV_WARNING("无效的角色值：" + role);
        }
    }
    if (!status.empty()) {
        const std::string st = core::lower(status);
        if (util::contains(core::user_statuses(), st)) {
            // "deleted" is a known status, so it raises no warning, but it adds no condition
            // either: deleted accounts stay excluded and the result equals a list without a status
            // filter.
            if (st != "deleted") {
                where += " AND status = ?";
                params.push_back(core::user_status_name(st));
            }
        } else {
            QV_WARNING("无效的状态值：" + status);
        }
    }
    auto& s = store::session();
    auto count = s.execute("SELECT COUNT(*) FROM users WHERE " + where, params);
    const long long total = count.empty() ? 0 : count.front()[0].get<long long>();
    json users = json::array();
    // The id breaks ties between equal creation times, so rows do not move between pages from one
    // request to the next.
    for (const auto& u :
         store::select_rows(s, "users", where, params,
                            "created_at DESC, id DESC LIMIT " + std::to_string(per_page) +
                                " OFFSET " + std::to_string(core::page_offset(page, per_page))))
        users.push_back(core::user_to_dict(u, true));
    // The page count rounds up: 41 users at 20 per page give (41 + 19) / 20 = 3. per_page must not
    // be zero once there are rows, as it is the divisor.
    return {{"users", users},
            {"total", total},
            {"page", page},
            {"per_page", per_page},
            {"pages", total == 0 ? 0 : (total + per_page - 1) / per_page}};
}

// Hands out the row as stored, not the user_to_dict form that the list uses. A malformed id, an
// unknown one and a deleted account all look the same to the caller.
std::optional<json> AdminService::get_user(const std::string& user_id) {
    return live_user(user_id);
}

json AdminService::create_user(const std::string& email, const std::string& password,
                               const std::string& name, const std::string& role,
                               bool must_change_password) {
    // The checks run in the order email form, duplicate, role, password, and the first failure
    // answers. They stand before the try block so that their own keys reach the caller and not the
    // general creation failure.
    if (email.find('@') == std::string::npos) refuse("invalid_email_address_format");
    // The lowered address is used for the duplicate lookup and for storing, so addresses that
    // differ only in case count as one account.
    const std::string address = core::lower(email);
    auto& s = store::session();
    if (core::find_user_by_email(s, address))
        throw web::Refusal("email_already_registered", 409, "email_already_exists");
    const std::string r = core::lower(role);
    if (!util::contains(core::user_roles(), r)) refuse(i18n::translate("invalid_role", role));
    auto [strong, reason] = SecurityConfigService::validate_password_strength(password);
    if (!strong) refuse(reason);
    try {
        Value user = store::write_unit([&] {
            core::NewUser nu(address, password, trim(name));
            nu.role = r;
            nu.must_change_password = must_change_password;
            return core::create_user(s, nu);
        });
        QV_INFO("创建用户成功：" + address);
        return user;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("创建用户失败：") + e.what());
        // refuse does not return, which is why this path needs no return value.
        refuse("failed_create_user_try_again_later");
    }
}

// Collects all validated changes first and writes them in one update, so a refusal on any member
// leaves the row untouched. Members that are absent or not strings are skipped.
json AdminService::update_user(const std::string& user_id, const json& data) {
    auto user = live_user(user_id);
    if (!user) no_such_user();
    auto& s = store::session();
    // A null member changes nothing.
    auto given = [&](const char* k) { return data.contains(k) && data[k].is_string(); };
    Value changes = Value::object();
    if (given("email")) {
        const std::string address = core::lower(data["email"].get<std::string>());
        // An unchanged address must skip the lookup, since it would find this same user and refuse
        // the update as a duplicate.
        if (address != core::string_or_empty((*user)["email"])) {
            if (core::find_user_by_email(s, address)) refuse("email_already_used_another_user");
            changes["email"] = address;
        }
    }
    if (given("name")) changes["name"] = trim(data["name"].get<std::string>());
    if (given("role")) {
        const std::string r = core::lower(data["role"].get<std::string>());
        if (!util::contains(core::user_roles(), r))
            refuse(i18n::translate("invalid_role", data["role"]));
        changes["role"] = core::user_role_name(r);
    }
    if (given("status")) {
        const std::string st = core::lower(data["status"].get<std::string>());
        // Tested before the list of known statuses so that it gets its own message. Deleting has
        // to go through delete_user, which also sends the notice.
        if (st == "deleted") refuse("directly_set_user_status_deleted");
        if (!util::contains(core::user_statuses(), st))
            refuse(i18n::translate("invalid_status", data["status"]));
        changes["status"] = core::user_status_name(st);
    }
    try {
        store::write_unit([&] {
            // The timestamp means the update has at least one column, even when the request
            // contained nothing usable.
            changes["updated_at"] = util::db_time(util::now_utc());
            store::update_row(s, "users", (*user)["id"], changes);
        });
        // Read again so that the caller gets the stored values; the copy in user still holds the
        // old ones.
        Value after = store::find_row(s, "users", (*user)["id"]);
        QV_INFO("更新用户成功：" + core::string_or_empty(after["email"]));
        return after;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("更新用户失败：") + e.what());
        refuse("failed_update_user_try_again_later");
    }
}

// Keeps the row and only marks it DELETED, so log entries can still be matched to a name. A second
// call no longer finds a live user and answers 404.
void AdminService::delete_user(const std::string& user_id) {
    auto user = live_user(user_id);
    if (!user) no_such_user();
    // The notice is requested while the account still has its live status. A failure inside notify
    // is only logged, so the deletion goes on.
    notify(*user, "account_deleted",
           {{"user_name", (*user)["name"]},
            {"operation_time", util::format_local_now()},
            {"admin_name", kAdminName}},
           "发送账号删除通知邮件失败: ");
    auto& s = store::session();
    try {
        store::write_unit([&] {
            store::update_row(
                s, "users", (*user)["id"],
                {{"status", "DELETED"}, {"updated_at", util::db_time(util::now_utc())}});
        });
        QV_INFO("删除用户成功：" + core::string_or_empty((*user)["email"]));
    } catch (const std::exception& e) {
        QV_ERROR(std::string("删除用户失败：") + e.what());
        refuse("failed_delete_user_try_again_later");
    }
}

namespace {

// A change of the account's status by the console: its value as read and as stored, the refusal
// when the user holds it already, and the texts of the log and of a failed write.
struct StatusChange {
    const char* status;
    const char* stored;
    const char* already;
    const char* done_log;
    const char* failed_log;
    const char* failed;
};

// The entries are positional and all of the same type, so a swapped pair would still compile; keep
// them in the order of the struct's fields.
const StatusChange kSuspend{"suspended",           "SUSPENDED",
                            "user_been_suspended", "暂停用户成功：",
                            "暂停用户失败：",      "failed_suspend_user_try_again_later"};
const StatusChange kActivate{
    "active",         "ACTIVE",         "user_already_active",
    "激活用户成功：", "激活用户失败：", "failed_activate_user_try_again_later"};

// The live user's row after the change.
Value change_status(const std::string& user_id, const StatusChange& change) {
    auto user = live_user(user_id);
    if (!user) no_such_user();
    // Repeating a change is refused: suspending a suspended user answers 500 with
    // "user_been_suspended". The throw also leaves the caller before its notify, so no second mail
    // goes out. Any other live status is accepted as a starting point.
    if (core::user_status_value((*user)["status"]) == change.status) refuse(change.already);
    auto& s = store::session();
    try {
        store::write_unit([&] {
            store::update_row(
                s, "users", (*user)["id"],
                {{"status", change.stored}, {"updated_at", util::db_time(util::now_utc())}});
        });
        Value after = store::find_row(s, "users", (*user)["id"]);
        QV_INFO(change.done_log + core::string_or_empty(after["email"]));
        return after;
    } catch (const std::exception& e) {
        QV_ERROR(std::string(change.failed_log) + e.what());
        refuse(change.failed);
    }
}

}  // namespace

json AdminService::suspend_user(const std::string& user_id) {
    // Returns only once the status is stored, so the notice below is never sent for a refused or
    // failed change.
    const Value after = change_status(user_id, kSuspend);
    notify(after, "account_suspended",
           {{"user_name", after["name"]},
            {"operation_time", util::format_local_now()},
            {"reason", "账号已被管理员暂停使用"},
            {"admin_name", kAdminName}},
           "发送账号停用通知邮件失败: ");
    return after;
}

json AdminService::activate_user(const std::string& user_id) {
    const Value after = change_status(user_id, kActivate);
    std::string login_link;
    // The account is already active here, so a failure to get the front-end address must not fail
    // the call. The link then stays empty and the notice is still requested.
    try {
        login_link = mail::EmailConfigService::get_frontend_url() + "/login";
    } catch (const std::exception& e) {
        QV_ERROR(std::string("发送账号启用通知邮件失败: ") + e.what());
    }
    notify(after, "account_activated",
           {{"user_name", after["name"]},
            {"operation_time", util::format_local_now()},
            {"login_link", login_link}},
           "发送账号启用通知邮件失败: ");
    return after;
}

std::string AdminService::generate_temporary_password() {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789" + std::string(kSpecials);
    // Twelve characters is the floor and a stricter policy raises it: a minimum of 8 still gives
    // 12, a minimum of 16 gives 16.
    const std::size_t length =
        static_cast<std::size_t>(std::max(12, SecurityConfigService::get_password_min_length()));
    // A draw that lacks an upper-case letter, a lower-case letter, a digit or a special character
    // is thrown away whole. Patching in the missing kind would make some passwords likelier than
    // others; redrawing keeps all accepted ones equally likely.
    for (;;) {
        std::string pw;
        for (std::size_t i = 0; i < length; ++i) pw.push_back(draw(alphabet));
        auto any = [&](auto pred) { return std::any_of(pw.begin(), pw.end(), pred); };
        if (any([](char c) { return c >= 'A' && c <= 'Z'; }) &&
            any([](char c) { return c >= 'a' && c <= 'z'; }) &&
            any([](char c) { return c >= '0' && c <= '9'; }) &&
            any([](char c) { return std::string(kSpecials).find(c) != std::string::npos; }))
            return pw;
    }
}

// Returns the new password in plain text, the caller's only way to learn a generated one. The
// steps are ordered so that the policy check comes before the write, and the token change and the
// notice come after it.
std::string AdminService::reset_password(const std::string& user_id,
                                         const std::optional<std::string>& temporary_password) {
    auto user = live_user(user_id);
    if (!user) no_such_user();
    auto& s = store::session();
    std::string password;
    // A password that the policy refuses is refused as it is, not as a failure of the reset.
    std::string weak;
    try {
        // An empty text counts as no password given and leads to a generated one. Both kinds then
        // pass the same policy check.
        password = temporary_password && !temporary_password->empty()
                       ? *temporary_password
                       : generate_temporary_password();
        auto [strong, reason] = SecurityConfigService::validate_password_strength(password);
        if (!strong) weak = reason;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("重置用户密码失败：") + e.what());
        refuse("failed_reset_password_try_again_later_2");
    }
    if (!weak.empty()) refuse(weak);
    try {
        store::write_unit([&] {
            // The password and the must_change_password flag are written in one unit, so that the
            // temporary password is not stored without the demand to replace it.
            core::set_password(s, *user, password);
            store::update_row(
                s, "users", (*user)["id"],
                {{"must_change_password", true}, {"updated_at", util::db_time(util::now_utc())}});
        });
        QV_INFO("重置用户密码成功：" + core::string_or_empty((*user)["email"]));
    } catch (const std::exception& e) {
        QV_ERROR(std::string("重置用户密码失败：") + e.what());
        refuse("failed_reset_password_try_again_later_2");
    }
    // Sessions opened with the old password end here, as after the user's own reset.
    try {
        // Runs after the new password is stored. A failure is logged and the reset continues,
        // because the caller still has to receive the password that is now in force.
        raise_token_version(core::string_or_empty((*user)["id"]));
    } catch (const std::exception& e) {
        QV_ERROR(std::string("提升令牌版本失败：") + e.what());
    }
    // The notice carries the name and time only; the password itself is not put into the mail
    // data.
    notify(*user, "password_changed",
           {{"user_name", (*user)["name"]}, {"operation_time", util::format_local_now()}},
           "发送密码重置通知邮件失败: ");
    return password;
}

json AdminService::log_operation(const std::string& user_id, const std::string& action,
                                 const std::string& entity_type,
                                 const std::optional<std::string>& entity_id, const json& old_value,
                                 const json& new_value, const std::string& ip_address,
                                 const std::optional<std::string>& user_agent) {
    auto& s = store::session();
    try {
        // Ids are brought to their canonical form before storing. A malformed one throws, and the
        // handler below logs it and passes it on.
        auto uid = util::canonical_uuid(user_id);
        if (!uid) throw std::invalid_argument("badly formed hexadecimal UUID string");
        // Stays null when the operation concerns no particular entity.
        Value eid;
        if (entity_id) {
            auto e = util::canonical_uuid(*entity_id);
            if (!e) throw std::invalid_argument("badly formed hexadecimal UUID string");
            eid = *e;
        }
        // A retry is requested on conflict, so the callback must be repeatable; it only reads its
        // captures and changes none of them.
        return store::write_unit(
            [&] {
                return core::log_operation(s, *uid, action, entity_type, eid, old_value, new_value,
                                           ip_address, user_agent ? Value(*user_agent) : Value());
            },
            store::Retry::OnConflict, store::Begin::Deferred);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("记录操作日志失败：") + e.what());
        // The original exception goes on to the caller, not a Refusal, so the caller decides
        // whether a missing log entry matters.
        throw;
    }
}

json AdminService::roles() {
    // A fixed list for display. Role checks elsewhere use core::user_roles(), so a new role has to
    // be added in both places to be offered and accepted.
    return json::array({
        {{"value", "owner"}, {"name", "所有者"}, {"description", "系统最高权限，可以执行所有操作"}},
        {{"value", "admin"},
         {"name", "管理员"},
         {"description", "管理员权限，可以管理用户和系统配置"}},
        {{"value", "workspace_admin"},
         {"name", "工作区管理员"},
         {"description", "工作区级别管理员权限"}},
        {{"value", "editor"}, {"name", "编辑者"}, {"description", "可以查看和编辑数据"}},
        {{"value", "commenter"}, {"name", "评论者"}, {"description", "可以查看数据和添加评论"}},
        {{"value", "viewer"}, {"name", "查看者"}, {"description", "仅可以查看数据"}},
    });
}

// ------------------------------------------------------------------ settings

json AdminService::get_all_configs() {
    // Answered by the cache service, which is why update_config and delete_config have to tell it
    // about their writes.
    return ConfigCacheService::get_all_configs();
}

std::optional<json> AdminService::get_config(const std::string& key) {
    return ConfigCacheService::get_config(key);
}

// Inserts the key or updates the existing row, and returns the row. Database errors are not turned
// into a Refusal here but reach the caller as they are.
json AdminService::update_config(const std::string& key, const json& value, const json& group,
                                 const json& description) {
    auto& s = store::session();
    Value row;
    store::write_unit([&] {
        // The lookup sits inside the same unit as the write, so the choice between insert and
        // update belongs to the write it leads to.
        auto rows = store::select_rows(s, "system_configs", "config_key = ?", {key}, "", 1);
        if (rows.empty()) {
            // A null group reaches the database, whose NOT NULL rule refuses it.
            row = store::insert_row(s, "system_configs",
                                    {{"config_key", key},
                                     {"config_value", value},
                                     {"config_group", group},
                                     {"description", description}});
        } else {
            // The value is replaced even when it is null, but an empty group or description keeps
            // what is stored. An update can therefore change these two but not clear them.
            Value changes = {{"config_value", value}};
            if (group.is_string() && !group.get<std::string>().empty())
                changes["config_group"] = group;
            if (!core::is_empty_value(description)) changes["description"] = description;
            store::update_row(s, "system_configs", rows.front()["id"], changes);
            row = store::find_row(s, "system_configs", rows.front()["id"]);
        }
    });
    QV_INFO("更新配置成功：" + key);
    // Follows the finished write: if the unit throws, the cache keeps the old value, in line with
    // the table.
    ConfigCacheService::update_config(key, value,
                                      group.is_string() ? group.get<std::string>() : "");
    return row;
}

void AdminService::delete_config(const std::string& key) {
    auto& s = store::session();
    // Remembers the lookup result so that the 404 can be raised after the try block; inside it,
    // the handler could turn it into a general failure.
    bool found = true;
    try {
        auto rows = store::select_rows(s, "system_configs", "config_key = ?", {key}, "", 1);
        found = !rows.empty();
        if (found) {
            store::write_unit([&] {
                // Unlike users, a setting is really removed, so the same key can be inserted
                // afresh later.
                s.execute("DELETE FROM system_configs WHERE id = ?", {rows.front()["id"]});
            });
            // Comes after the delete, since a cache entry dropped earlier could be filled again
            // from the row that is still there.
            ConfigCacheService::invalidate_config_cache(key);
        }
    } catch (const std::exception& e) {
        QV_ERROR(std::string("删除配置失败：") + e.what());
        refuse("failed_delete_configuration_try_again_later");
    }
    if (!found) throw web::Refusal("configuration_does_not_exist", 404, "not_found");
}

// ------------------------------------------------------------------ operation log

json AdminService::get_operation_logs(long long page, long long per_page,
                                      const OperationLogFilter& filter) {
    auto [where, params] = log_where(filter);
    auto& s = store::session();
    auto count = s.execute("SELECT COUNT(*) FROM operation_logs WHERE " + where, params);
    const long long total = count.empty() ? 0 : count.front()[0].get<long long>();
    json logs = json::array();
    // Uses the same condition and parameters as the count above, newest entries first, with the id
    // deciding between equal times.
    for (const auto& e :
         store::select_rows(s, "operation_logs", where, params,
                            "created_at DESC, id DESC LIMIT " + std::to_string(per_page) +
                                " OFFSET " + std::to_string(core::page_offset(page, per_page))))
        logs.push_back(core::operation_log_to_dict(s, e));
    return {{"logs", logs},
            {"total", total},
            {"page", page},
            {"per_page", per_page},
            {"pages", total == 0 ? 0 : (total + per_page - 1) / per_page}};
}

// Builds the CSV of every matching entry in memory, without paging, so its size grows with the
// width of the filter.
std::string AdminService::export_operation_logs(const OperationLogFilter& filter) {
    auto [where, params] = log_where(filter);
    auto& s = store::session();
    // The ten headings must stay in the order of the fields array below, as nothing else ties a
    // column to its title.
    std::string out =
        "日志 ID,用户 ID,用户姓名,操作类型,实体类型,实体 ID,旧值,新值,IP 地址,创建时间\r\n";
    // Holds the name for each user id already met, so a user with many entries is looked up once.
    // An unknown user is kept as an empty name and is not searched again.
    std::map<std::string, std::string> names;
    for (const auto& e :
         store::select_rows(s, "operation_logs", where, params, "created_at DESC, id DESC")) {
        const std::string uid = cell_text(e["user_id"]);
        std::string name;
        if (!uid.empty()) {
            auto it = names.find(uid);
            if (it == names.end()) {
                // Uses find_user and not live_user, so entries made by accounts deleted since then
                // still show a name.
                auto user = core::find_user(s, uid);
                it = names.emplace(uid, user ? cell_text((*user)["name"]) : "").first;
            }
            name = it->second;
        }
        const std::string fields[] = {cell_text(e["id"]),
                                      uid,
                                      name,
                                      cell_text(e["action"]),
                                      cell_text(e["entity_type"]),
                                      cell_text(e["entity_id"]),
                                      cell_text(e["old_value"]),
                                      cell_text(e["new_value"]),
                                      cell_text(e["ip_address"]),
                                      stored_time_text(e["created_at"])};
        // The separator goes before each field but the first. Values such as JSON texts contain
        // commas and quotes, so every field passes through csv_field.
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            if (i) out.push_back(',');
            out += csv_field(fields[i]);
        }
        out += "\r\n";
    }
    return out;
}

// ------------------------------------------------------------------ mail check

std::string AdminService::encrypt_smtp_password(const std::string& password,
                                                const std::string& secret_key) {
    try {
        return mail::EmailConfigService::encrypt_password(password, secret_key);
    } catch (const std::exception& e) {
        // The failure is logged and the original exception passed on; no Refusal is made of it.
        QV_ERROR(std::string("加密 SMTP 密码失败：") + e.what());
        throw;
    }
}

std::string AdminService::decrypt_smtp_password(const std::string& token,
                                                const std::string& secret_key) {
    // An empty key is treated as a failed decryption without trying, so both cases end in the same
    // exception. send_test_email relies on that throw to fall back to the text as given.
    auto plain = secret_key.empty() ? std::nullopt
                                    : mail::EmailConfigService::decrypt_password(token, secret_key);
    if (!plain) {
        QV_ERROR("解密 SMTP 密码失败：InvalidToken");
        throw std::invalid_argument("InvalidToken");
    }
    return *plain;
}

// Returns normally only when the server accepts the settings; each other outcome leaves through
// refuse_check.
void AdminService::verify_email_config(const json& config) {
    if (auto missing = missing_required(config)) refuse_check(*missing);
    auto port = whole_number(config["smtp_port"]);
    if (!port) refuse_check("invalid_smtp_port_format");
    // The range has its own key, apart from the format: "abc" is a format error, 70000 a range
    // error. It also guarantees that the cast to int below loses nothing.
    if (*port < 1 || *port > 65535) refuse_check("smtp_port_between");
    // The password is used as given: a stored token is not deciphered here.
    mail::SmtpSettings settings =
        smtp_settings(config, static_cast<int>(*port), cell_text(config["smtp_password"]));
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    auto outcome = mail::SmtpClient::verify(settings);
    // refuse_check does not return, so the cases need no break and cannot run into each other.
    // Only a network failure leaves the switch, to have its detail logged.
    switch (outcome.failure) {
        case mail::SmtpFailure::None:
            QV_INFO("SMTP 配置验证成功：" + where);
            return;
        case mail::SmtpFailure::Auth:
            refuse_check("smtp_authentication_failed_check_username_password");
        case mail::SmtpFailure::Greeting:
            refuse_check("connect_smtp_server_check_server_address_port");
        case mail::SmtpFailure::Protocol:
        case mail::SmtpFailure::Recipient:
        case mail::SmtpFailure::Sender:
            refuse_check("smtp_connection_error_check_configuration");
        case mail::SmtpFailure::Network:
            break;
    }
    // The detail goes to the log only; the caller gets a general message.
    QV_ERROR("验证 SMTP 配置失败：" + outcome.detail);
    refuse_check("verification_failed_try_again_later");
}

void AdminService::send_test_email(const json& config, const std::string& test_email,
                                   const std::string& secret_key) {
    if (auto missing = missing_required(config)) refuse_send(*missing);
    if (test_email.find('@') == std::string::npos) refuse_send("invalid_test_email_address_format");
    auto port = whole_number(config["smtp_port"]);
    // Format and range failures share one key here, so 70000 is reported as a bad format, unlike
    // in verify_email_config.
    if (!port || *port < 0 || *port > 65535) refuse_send("invalid_smtp_port_format");
    const std::string given = cell_text(config["smtp_password"]);
    std::string password = given;
    // The config may hold either a stored token or a password just typed in. A typed one fails to
    // decrypt and stays as given, so an "InvalidToken" error in the log is normal for that case
    // and does not stop the mail.
    try {
        password = decrypt_smtp_password(given, secret_key);
    } catch (const std::exception&) {
        // Not a token under this key: the text is the password itself.
    }
    mail::SmtpSettings settings = smtp_settings(config, static_cast<int>(*port), password);
    const std::string from_email = cell_text(config["from_email"]);
    mail::MailMessage message;
    // A default sender name is used when the member is absent or not a string; an empty string is
    // kept as it is.
    message.from_name = config.contains("from_name") && config["from_name"].is_string()
                            ? config["from_name"].get<std::string>()
                            : "Quorvel";
    message.from_email = from_email;
    message.to = {test_email};
    message.subject = "Quorvel 邮件配置测试";
    // Repeats the server, sender and UTC sending time so that the recipient can tell which
    // configuration was tested. The user name and password are left out.
    message.body =
        "您好！\n\n这是一封测试邮件，用于验证 Quorvel 系统的邮件配置是否正确。\n\n配置信息：\n"
        "- SMTP 服务器：" +
        settings.host + ":" + std::to_string(settings.port) + "\n- 发件人：" + from_email +
        "\n- 发送时间：" + util::format_utc(util::now_utc(), "%Y-%m-%d %H:%M:%S UTC") +
        "\n\n如果您收到此邮件，说明邮件配置已成功生效。\n\n此邮件由系统自动发送，请勿回复。";
    auto outcome = mail::SmtpClient::send(settings, message);
    // Grouped differently from the check: a rejected recipient has its own message, while a failed
    // login is reported as a general connection error.
    switch (outcome.failure) {
        case mail::SmtpFailure::None:
            QV_INFO("测试邮件发送成功：" + test_email);
            return;
        case mail::SmtpFailure::Greeting:
            refuse_send("connect_smtp_server_check_server_address_port");
        case mail::SmtpFailure::Recipient:
            refuse_send("recipient_address_was_rejected");
        case mail::SmtpFailure::Auth:
        case mail::SmtpFailure::Protocol:
        case mail::SmtpFailure::Sender:
            refuse_send("smtp_connection_error_check_configuration");
        case mail::SmtpFailure::Network:
            break;
    }
    // Reached only by a network failure, whose detail is logged while the caller gets the general
    // message.
    QV_ERROR("发送测试邮件失败：" + outcome.detail);
    refuse_send("sending_failed_try_again_later");
}

}  // namespace quorvel::accounts
