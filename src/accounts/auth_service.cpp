/*
 * Handles account sign-up, credential checks, signed user tokens and password changes over the
 * calling thread's database session. Tokens can be refused in two ways: one by one through a
 * blocklist row mirrored in the cache, or all at once for a user by raising the version number
 * that new tokens carry. Most operations first look the user up here, then write in a unit of
 * work, and turn failures into a refusal or a false result. Notices are sent after the write they
 * report, so a mail problem cannot undo it.
 */
#include "accounts/auth_service.h"

#include <chrono>

#include "access/tokens.h"
#include "accounts/security_config.h"
#include "cache/cache.h"
#include "core/model.h"
#include "core/settings.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "mail/notifications.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/html.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"

namespace quorvel::accounts {

using access::create_token;
using access::current_token_version;
using access::raise_token_version;

namespace {

std::string utc_text() {
    return util::format_utc(util::now_utc(), "%Y-%m-%d %H:%M:%S");
}

// Runs in a unit of its own, so an entry about a failed attempt is kept even when the password
// change it describes was rolled back. A failure here is only logged, which lets change_password
// go on to throw the refusal meant for the client. An empty address or agent is stored as null.
void history(const std::string& user_id, const std::string& operation, const nlohmann::json& detail,
             const std::string& ip, const std::string& user_agent) {
    try {
        store::write_unit(
            [&](store::Session& s) {
                core::log_history(s, Value(user_id), "user", user_id, operation, nullptr, detail,
                                  ip.empty() ? Value() : Value(ip),
                                  user_agent.empty() ? Value() : Value(user_agent));
            },
            store::Retry::OnConflict, store::Begin::Deferred);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("记录密码操作历史失败：") + e.what());
    }
}

}  // namespace

// The configured minutes are widened before the multiplication, and the result is in seconds: a 30
// minute session gives 1800. The same figure is the access token's lifetime and the expires_in
// told to the client.
long long AuthService::get_access_token_expires() {
    return static_cast<long long>(SecurityConfigService::get_session_timeout_minutes()) * 60;
}

Value AuthService::register_user(const std::string& email, const std::string& password,
                                 const std::string& name) {
    // The address is stored in lower case, the form get_user_by_email searches for. Storing it as
    // typed would hide the account from later look-ups.
    const std::string address = core::lower(email);
    if (get_user_by_email(address))
        throw web::Refusal("email_already_registered", 409, "email_already_exists");
    // Checked before anything is written, and the policy's own reason key is passed on to the
    // client.
    auto [strong, reason] = SecurityConfigService::validate_password_strength(password);
    if (!strong) throw web::Refusal(reason, 500);
    auto& s = store::session();
    Value user;
    std::string verification_token;
    try {
        // Strips ASCII white space from both ends: for two spaces, "Ann" and a tab, b is 2 and the
        // last kept position is 4, so three characters remain. A name of nothing but white space
        // becomes empty instead of reaching substr with npos.
        std::string trimmed = name;
        const char* ws = " \t\r\n\f\v";
        auto b = trimmed.find_first_not_of(ws);
        trimmed =
            b == std::string::npos ? "" : trimmed.substr(b, trimmed.find_last_not_of(ws) - b + 1);
        user = store::write_unit(
            [&] {
                return core::create_user(s, core::NewUser{address, password, trimmed});
            },
            store::Retry::OnConflict, store::Begin::Deferred);
        // Runs after the unit has returned, so the user row already exists if this step throws;
        // the handler below tells the two cases apart by whether user is still null.
        verification_token = core::generate_verification_token(s, user);
    } catch (const std::exception& e) {
        // Two sign-ups of one address at once both pass the look-up above; the second meets the
        // unique address when it writes, and is answered as the look-up would have answered it.
        if (user.is_null() && get_user_by_email(address))
            throw web::Refusal("email_already_registered", 409, "email_already_exists");
        QV_ERROR(std::string("注册用户失败：") + e.what());
        throw web::Refusal("registration_failed_try_again_later", 500);
    }
    // The account stands by now, so a failure to build, store or mail the notice is logged and the
    // sign-up still succeeds.
    try {
        send_registration_notice(user, _build_registration_message(user, verification_token));
    } catch (const std::exception& e) {
        QV_ERROR(std::string("发送注册通知失败：") + e.what());
    }
    return user;
}

// Expects the object made by _build_registration_message: the title, content, content_text and
// template_data keys must all be present, since they are read without a check. The user row must
// hold its email and id as strings.
void AuthService::send_registration_notice(const Value& user, const nlohmann::json& message) {
    mail::NotificationRequest n;
    n.recipient_email = user["email"].get<std::string>();
    n.recipient_user_id = user["id"].get<std::string>();
    n.template_key = "user_registration";
    n.source = "auth";
    n.title = message["title"].get<std::string>();
    n.content = message["content"].get<std::string>();
    n.content_text = message["content_text"].get<std::string>();
    n.template_data = message["template_data"];
    mail::NotificationService::send_notification(n);
}

// Builds the same notice twice, as plain text and as HTML, from one set of translated strings. The
// HTML version escapes each inserted value, because the name and address come from whoever signed
// up and would otherwise be read as markup.
nlohmann::json AuthService::_build_registration_message(const Value& user,
                                                        const std::string& verification_token) {
    const std::string login_url = mail::EmailConfigService::get_frontend_url();
    const std::string registration_time = utc_text();
    const std::string user_name = user.value("name", "");
    const std::string user_email = user.value("email", "");
    const std::string title = i18n::translate("notification_register_title");
    const std::string content_text = i18n::translate("notification_register_content",
                                                     {{"user_name", user_name},
                                                      {"user_email", user_email},
                                                      {"registration_time", registration_time}});
    const std::string content =
        "<div style=\"max-width: 600px; margin: 0 auto; font-family: Arial, sans-serif; "
        "line-height: 1.6; color: "
        "#333; padding: 20px;\">"
        "<div style=\"background-color: #6366F1; color: white; text-align: center; padding: 20px; "
        "border-radius: "
        "4px;\"><h1 style=\"margin: 0;\">" +
        util::html_escape(title) +
        "</h1></div>"
        "<div style=\"background-color: #f9f9f9; padding: 20px; margin: 20px 0; border-radius: "
        "4px;\"><p>" +
        util::html_escape(content_text) +
        "</p><div style=\"text-align: center; margin: 30px 0;\"><a href=\"" +
        util::html_escape(login_url) +
        "\" style=\"background-color: #6366F1; color: white; padding: 12px 24px; text-decoration: "
        "none; "
        "border-radius: 4px;\">" +
        util::html_escape(i18n::translate("notification_register_login_btn")) +
        "</a></div></div>"
        "<div style=\"text-align: center; color: #666; font-size: 12px;\">" +
        util::html_escape(i18n::translate("notification_register_auto_notice")) + "</div></div>";
    // The template data carries the raw values, not the escaped ones used in the HTML above.
    nlohmann::json data = {{"user_name", user_name},
                           {"user_email", user_email},
                           {"registration_time", registration_time},
                           {"login_url", login_url}};
    // The token is URL-safe as issued.
    if (!verification_token.empty())
        data["verification_link"] = login_url + "/verify-email?token=" + verification_token;
    return {{"title", title},
            {"content", content},
            {"content_text", content_text},
            {"template_data", data}};
}

Value AuthService::authenticate_user(const std::string& email, const std::string& password) {
    // An unknown address and a wrong password get the same answer, so the reply does not tell
    // which addresses have an account. The disabled state is looked at only after the password
    // matched, so it is shown just to someone who knows the password.
    auto user = get_user_by_email(email);
    if (!user || !core::check_password(*user, password))
        throw web::Refusal("invalid_email_password", 401, "authentication_failed");
    if (!core::is_active(*user))
        throw web::Refusal("account_disabled_contact_administrator", 401, "authentication_failed");
    return *user;
}

namespace {

// The version new tokens carry. While the cache cannot be read, 0: such tokens pass the check
// while the cache stays unreadable and are refused once it answers with a higher version,
// so an outage never revives tokens that were revoked before it.
long long version_to_issue(const std::string& user_id) {
    try {
        return current_token_version(user_id);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[JWT] 检查令牌版本失败：") + e.what());
        return 0;
    }
}

}  // namespace

// The version is read once and put into both tokens, so one raise of the user's version outdates
// the pair together. Only the access token follows the configured session timeout; the refresh
// token has the fixed lifetime of 2592000 seconds, which is 30 days.
nlohmann::json AuthService::generate_tokens(const std::string& user_id) {
    const long long version = version_to_issue(user_id);
    const long long expires = get_access_token_expires();
    return {
        {"access_token", create_token(user_id, "access", expires, {{"token_version", version}})},
        {"refresh_token", create_token(user_id, "refresh", DEFAULT_REFRESH_TOKEN_EXPIRES,
                                       {{"token_version", version}})},
        {"token_type", "Bearer"},
        {"expires_in", expires}};
}

// Reads the user row again, so an account deleted or disabled since sign-in gets no further access
// tokens. It takes just the user id and inspects no token; checking the refresh token is up to the
// caller. The new token carries the version current now.
std::string AuthService::refresh_access_token(const std::string& user_id) {
    auto user = get_current_user(user_id);
    if (!user) throw web::Refusal("user_does_not_exist", 401, "unauthorized");
    if (!core::is_active(*user)) throw web::Refusal("user_account_disabled", 401, "unauthorized");
    const long long version = version_to_issue(user_id);
    return create_token(user_id, "access", get_access_token_expires(),
                        {{"token_version", version}});
}

// Writes the blocklist row first and the cache entry second. Only a failure of the row makes the
// result false; a failed cache write still counts as revoked, because is_token_revoked goes on to
// the table when the cache has no entry.
bool AuthService::revoke_token(const std::string& jti, const std::string& user_id,
                               const std::string& token_type,
                               std::optional<long long> expires_at_epoch) {
    try {
        // One reading of the clock serves the revocation time, the default expiry and the cache
        // lifetime, so they agree with each other.
        const auto now = util::now_utc();
        util::TimePoint expires = expires_at_epoch
                                      ? util::TimePoint(std::chrono::seconds(*expires_at_epoch))
                                      : now + std::chrono::hours(24 * 7);
        store::write_unit(
            [&](store::Session& s) {
                store::insert_row(s, "token_blocklist",
                                  {{"jti", jti},
                                   {"token_type", token_type},
                                   {"user_id", user_id},
                                   {"revoked_at", util::db_time(now)},
                                   {"expires_at", util::db_time(expires)}});
            },
            store::Retry::OnConflict, store::Begin::Deferred);
        // The stored row revokes the token; the cache entry only speeds up the check.
        try {
            // The cache entry lasts as long as the row's expiry: with 90.4 seconds left it is kept
            // for 90. An expiry already passed gives zero or less, and then no entry is set, while
            // the row is still written.
            long long left =
                std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
            if (left > 0)
                cache::cache().set("token_blacklist:" + jti, true, static_cast<int>(left));
        } catch (const std::exception& e) {
            QV_WARNING_REPEATING(std::string("撤销令牌缓存写入失败：") + e.what());
        }
        return true;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("撤销令牌失败：") + e.what());
        return false;
    }
}

// Works by raising the user's version, so no list of issued tokens is needed: tokens with a lower
// version then fail validate_token_version. Failure is returned as false, which the caller has to
// check.
bool AuthService::revoke_all_user_tokens(const std::string& user_id) {
    try {
        raise_token_version(user_id);
        return true;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("撤销用户全部令牌失败：") + e.what());
        return false;
    }
}

// A cache hit settles the question at once, but a miss proves nothing, since the cache write may
// have failed or the entry may be gone, so the table decides. A cache error is treated like a
// miss; a database error goes to the caller.
bool AuthService::is_token_revoked(const std::string& jti) {
    try {
        if (cache::cache().get("token_blacklist:" + jti)) return true;
    } catch (const std::exception& e) {
        QV_WARNING_REPEATING(std::string("读取撤销令牌缓存失败：") + e.what());
    }
    return !store::session().execute("SELECT 1 FROM token_blocklist WHERE jti = ?", {jti}).empty();
}

// With a current version of 3, a token carrying 2 is refused and one carrying 3 passes. An error
// while reading the version is not caught here, unlike in version_to_issue, so callers must handle
// it.
bool AuthService::validate_token_version(const std::string& user_id, long long token_version) {
    return token_version >= current_token_version(user_id);
}

void AuthService::logout_user(const std::string& jti, const std::string& user_id,
                              const std::string& token_type) {
    // revoke_token reports a failed write by returning false, not by throwing, so the result must
    // be turned into a refusal here or the client would believe it was logged out.
    if (!revoke_token(jti, user_id, token_type))
        throw web::Refusal("logout_failed_try_again_later", 500);
}

// Checks run from cheapest to most final: the user exists, the old password matches, the new one
// meets the policy, and then the write. An unknown user, a wrong old password and a failed write
// each leave an activity entry through history before the refusal; a weak new password leaves
// none.
void AuthService::change_password(const std::string& user_id, const std::string& old_password,
                                  const std::string& new_password, const std::string& ip,
                                  const std::string& user_agent) {
    auto user = get_current_user(user_id);
    if (!user) {
        history(user_id, "password_change_failed", {{"reason", "user_not_found"}, {"ip", ip}}, ip,
                user_agent);
        throw web::Refusal("user", 404, "not_found");
    }
    const std::string email = (*user).value("email", "");
    if (!core::check_password(*user, old_password)) {
        history(user_id, "password_change_failed",
                {{"reason", "invalid_old_password"}, {"email", email}, {"ip", ip}}, ip, user_agent);
        throw web::Refusal("old_password_incorrect", 400, "invalid_old_password");
    }
    auto [strong, reason] = SecurityConfigService::validate_password_strength(new_password);
    if (!strong) throw web::Refusal(reason, 500);
    try {
        // Not run again on a conflict: raising the token version is not undone by a rollback.
        store::write_unit(
            [&](store::Session& s) {
                // The password, the version raise and the success entry belong to one unit. Since
                // revoke_all_user_tokens returns false on failure, the throw is what rolls the new
                // password back; without it the password would change while old tokens stayed
                // valid. If a later step fails, the old password remains but existing tokens are
                // already outdated.
                core::set_password(s, *user, new_password);
                if (!revoke_all_user_tokens(user_id))
                    throw std::runtime_error("token version could not be raised");
                core::log_history(s, user_id, "user", user_id, "password_changed", nullptr,
                                  {{"email", email}, {"ip", ip}}, ip.empty() ? Value() : Value(ip),
                                  user_agent.empty() ? Value() : Value(user_agent));
            },
            store::Retry::Never, store::Begin::Deferred);
    } catch (const std::exception& e) {
        // The unit has ended by the time this runs, so history can open its own. The exception
        // text goes to the log and the activity entry, while the client gets a general key.
        QV_ERROR(std::string("修改密码失败：") + e.what());
        history(user_id, "password_change_error",
                {{"error", e.what()}, {"email", email}, {"ip", ip}}, ip, user_agent);
        throw web::Refusal("failed_change_password_try_again_later", 500);
    }
    // The new password is in force at this point, so a notice that cannot be sent is logged and
    // the call still returns normally.
    try {
        mail::NotificationRequest n;
        n.recipient_email = email;
        n.recipient_user_id = user_id;
        n.template_key = "password_changed";
        n.source = "auth";
        n.template_data = {{"user_name", (*user).value("name", "")},
                           {"operation_time", utc_text()}};
        mail::NotificationService::send_notification(n);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("发送密码修改通知失败：") + e.what());
    }
}

std::optional<Value> AuthService::get_current_user(const std::string& user_id) {
    // An id that is not a UUID is answered as an unknown user without asking the database.
    if (!util::is_uuid(user_id)) return std::nullopt;
    return core::find_user(store::session(), user_id);
}

// An unknown user, a failed look-up and a failed write all give false, so a caller can ignore the
// result and let the sign-in go on.
bool AuthService::update_last_login(const std::string& user_id) {
    try {
        auto user = get_current_user(user_id);
        if (!user) return false;
        store::write_unit(
            [&](store::Session& s) {
                store::update_row(s, "users", (*user)["id"],
                                  {{"last_login_at", util::db_time(util::now_utc())}});
            },
            store::Retry::OnConflict, store::Begin::Deferred);
        return true;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("更新最后登录时间失败：") + e.what());
        return false;
    }
}

bool AuthService::check_email_exists(const std::string& email) {
    return get_user_by_email(email).has_value();
}

// Lower-cases the address to match the form register_user stores, so the letter case typed at
// sign-in does not matter.
std::optional<Value> AuthService::get_user_by_email(const std::string& email) {
    return core::find_user_by_email(store::session(), core::lower(email));
}

// Compares expires_at with the current time in the same db_time form that revoke_token writes. A
// row expiring exactly now is kept until a later run. The result is the number of rows deleted,
// and 0 can also mean that the deletion failed.
int AuthService::cleanup_expired_tokens() {
    try {
        return store::write_unit(
            [](store::Session& s) {
                return static_cast<int>(
                    s.execute("DELETE FROM token_blocklist WHERE expires_at < ?",
                              {util::db_time(util::now_utc())})
                        .affected);
            },
            store::Retry::OnConflict, store::Begin::Deferred);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("清理过期令牌失败：") + e.what());
        return 0;
    }
}

}  // namespace quorvel::accounts
