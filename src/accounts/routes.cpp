/*
 * Answers the HTTP requests for sign-up, sign-in, sessions, profile, password, e-mail
 * confirmation, captcha and user lookup. The install functions at the end bind the handlers to
 * paths and wrap many of them in rate limits or token checks, so a handler with a VerifiedToken
 * parameter runs behind token_required. A typical handler reads the body, loads it through a
 * schema, makes its checks, calls AuthService or the store, and wraps the result in an envelope.
 * Refusals leave either as a returned error response or as a thrown web error. Captchas link two
 * requests: captcha_route creates one under a key built from scene and client, and the later form
 * request must build the same key to verify it.
 */
#include "accounts/routes.h"

#include <ctime>

#include "access/guards.h"
#include "access/tokens.h"
#include "accounts/auth_service.h"
#include "accounts/captcha.h"
#include "accounts/common.h"
#include "accounts/schemas.h"
#include "accounts/security_config.h"
#include "accounts/signup_limit.h"
#include "core/bases.h"
#include "core/model.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "mail/notifications.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/errors.h"
#include "web/guards.h"
#include "web/secret_attempts.h"

namespace quorvel::accounts {

using access::token_required;
using access::VerifiedToken;

namespace {

using web::error_response;
using web::Request;
using web::Response;
using web::success_response;
using json = nlohmann::json;

using util::trim;

// Decides what counts as an empty body: null, false, 0, 0.0, "", [] and {} do, while [0] and {"a":
// null} do not, since only the outermost value is looked at. The type tests come before each get,
// which would throw on another type.
bool is_falsy_json(const json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
           (v.is_number() && v.get<double>() == 0) ||
           (v.is_string() && v.get<std::string>().empty()) ||
           ((v.is_array() || v.is_object()) && v.empty());
}

// The request's JSON body: 415 for another content type, 400 "bad_request" for a missing or
// malformed body; nothing when the body is empty JSON (the caller answers "request_body_empty_2").
std::optional<json> read_body(Request& r) {
    // The content type is tested first, so an empty body sent with another type gets 415, not 400.
    if (!r.is_json())
        throw web::HttpError(415, "415 Unsupported Media Type: the request body is not JSON");
    if (r.body().empty()) throw web::HttpError(400, "Failed to decode JSON object");
    const json& body = r.json_body();
    // An empty optional means that the body parsed but holds nothing, which callers must test
    // before using the value.
    if (is_falsy_json(body)) return std::nullopt;
    return body;
}

Response validation(const web::SchemaValidationError& e) {
    return web::validation_error_response(e.errors());
}

json user_json(const Value& user) {
    return core::user_to_dict(user, true);
}

// The prologue of the routes on the caller's own account: the token's user, or 404 "user".
Value token_user(const VerifiedToken& t) {
    // The token may outlive its account, so a verified token is no proof that the row still
    // exists. Throwing here lets callers use the returned row without a null test.
    auto user = AuthService::get_current_user(t.subject);
    if (!user) throw web::Refusal("user", 404, "not_found");
    return *user;
}

// Captcha check of sign-up and sign-in, for the client of key `client` (web::client_key): 403
// with the combined message on a refusal.
std::optional<Response> check_auth_captcha(const std::string& scene, const std::string& client,
                                           const json& captcha, const std::string& email) {
    // A captcha of another JSON type, such as a number, is treated like a missing one and gets
    // "captcha_required" instead of a conversion error.
    std::string answer = captcha.is_string() ? captcha.get<std::string>() : "";
    if (answer.empty()) {
        QV_WARNING("[Auth] 缺少验证码: scene=" + scene + ", client=" + client);
        return error_response("enter_captcha", 403, "captcha_required");
    }
    // The key must equal the one captcha_route built. For scene "login" and client key K it is
    // "auth:login:K", so a captcha fetched for "register" or by another client is not found under
    // it.
    auto [ok, reason] = verify_captcha("auth:" + scene + ":" + client, answer);
    if (!ok) {
        QV_WARNING("[Auth] 验证码错误: client=" + client + ", email=" + email +
                   ", reason=" + reason);
        // Two message keys are joined into one text here, and the joined text is no key any more,
        // so both halves are translated before joining.
        return error_response(i18n::translate("incorrect_captcha") + ": " + i18n::translate(reason),
                              403, "captcha_invalid");
    }
    // Nothing returned means the check passed; a returned response is a refusal that the caller
    // must send on.
    return std::nullopt;
}

// ------------------------------------------------------------------ sign-up, sign-in, sessions

Response register_route(Request& r) {
    const std::string ip = web::get_client_ip(r);
    // Tested before the body is read or a sign-up place is taken, so closed registration costs the
    // client none of its places.
    if (!SecurityConfigService::is_registration_enabled()) {
        QV_WARNING("[Auth] 注册已关闭，拒绝注册请求: ip=" + ip);
        return error_response("registration_currently_disabled_system", 403,
                              "registration_disabled");
    }
    SignupPlace place;
    // The place is taken per client key before any input is examined. It is confirmed by keep()
    // only after the account exists, so each earlier return or exception leaves this function with
    // the place not kept.
    if (auto refused = place.take(web::client_key(r))) return *refused;
    auto body = read_body(r);
    if (!body) return body_empty();
    json data;
    try {
        data = schemas::load_registration(*body);
    } catch (const web::SchemaValidationError& e) {
        return validation(e);
    }
    // "name" wins over "username"; with neither present as text the name stays empty and
    // registration goes on. For {"username": "ann"} the result is "ann".
    std::string name;
    if (data.contains("name") && data["name"].is_string())
        name = data["name"];
    else if (data.contains("username") && data["username"].is_string())
        name = data["username"];
    const std::string email = data["email"], password = data["password"];
    // Runs before the captcha check, so a weak password is refused without the captcha being
    // looked at. The reason is itself a message key and goes straight into the answer.
    auto [strong, reason] = SecurityConfigService::validate_password_strength(password);
    if (!strong) return error_response(reason, 400, "invalid_password_strength");
    if (auto refused = check_auth_captcha("register", web::client_key(r),
                                          data.value("captcha", json()), email))
        return *refused;
    const Value user = AuthService::register_user(email, password, name);
    // Must stay after register_user: if that throws, for instance over an e-mail already in use,
    // this line is not reached.
    place.keep();
    const std::string id = user["id"];
    QV_INFO("[Auth] 用户注册成功: ip=" + ip + ", user_id=" + id +
            ", email=" + user["email"].get<std::string>());
    // Tokens are issued along with the new account, so the client is signed in without a separate
    // login request.
    return success_response(
        {{"user", user_json(user)}, {"tokens", AuthService::generate_tokens(id)}},
        "register_success", 201);
}

// Each refusal on the way, from an unreadable body to a wrong password, is recorded as a failed
// attempt before it is answered. A new early return added here needs the same
// record_login_attempt(false), or requests ending there would go uncounted.
Response login_route(Request& r) {
    const std::string ip = web::get_client_ip(r);
    std::optional<json> body;
    try {
        body = read_body(r);
    } catch (...) {
        // Counts the 415 and 400 errors thrown by read_body, then rethrows them unchanged so that
        // the client still gets the original status.
        web::record_login_attempt(false);
        throw;
    }
    if (!body) {
        web::record_login_attempt(false);
        return body_empty();
    }
    json data;
    try {
        data = schemas::load_login(*body);
    } catch (const web::SchemaValidationError& e) {
        web::record_login_attempt(false);
        return validation(e);
    }
    const std::string email = data["email"], password = data["password"];
    // Checked before the password, so a request without a valid captcha learns nothing about
    // whether the credentials are right.
    if (auto refused =
            check_auth_captcha("login", web::client_key(r), data.value("captcha", json()), email)) {
        web::record_login_attempt(false);
        return *refused;
    }
    Value user;
    try {
        user = AuthService::authenticate_user(email, password);
    } catch (const web::APIError&) {
        // Only web::APIError counts as a failed sign-in. Another exception, such as a database
        // failure, passes through without being held against the client.
        web::record_login_attempt(false);
        throw;
    }
    const std::string id = user["id"];
    AuthService::update_last_login(id);
    web::record_login_attempt(true);
    QV_INFO("[Auth] 用户登录成功: ip=" + ip + ", user_id=" + id);
    // The row is read again because update_last_login ran after authentication, so the first copy
    // may lack the new time. If the second read finds nothing, the first copy is used.
    auto fresh = AuthService::get_current_user(id);
    return success_response(
        {{"user", user_json(fresh ? *fresh : user)}, {"tokens", AuthService::generate_tokens(id)}},
        "login_success");
}

// Expects the refresh token as the bearer, as set in install_auth_routes. The answer holds a new
// access token but no new refresh token, so the client goes on using the one it has.
Response refresh_route(Request&, const VerifiedToken& t) {
    return success_response({{"access_token", AuthService::refresh_access_token(t.subject)},
                             {"token_type", "Bearer"},
                             {"expires_in", AuthService::get_access_token_expires()}},
                            "token_refreshed_successfully");
}

Response logout_route(Request&, const VerifiedToken& t) {
    // Ends just the presented token, identified by its jti. A token without a type is handled as
    // an access token, the kind this route is registered for.
    AuthService::logout_user(t.jti, t.subject, t.type.empty() ? "access" : t.type);
    return success_response(nullptr, "logged_out_successfully");
}

Response logout_all_route(Request&, const VerifiedToken& t) {
    // A failure to revoke this one token is not answered: raising the version ends it too.
    AuthService::revoke_token(t.jti, t.subject, t.type.empty() ? "access" : t.type);
    AuthService::revoke_all_user_tokens(t.subject);
    return success_response(nullptr, "logged_out_all_devices");
}

Response verify_token_route(Request&, const VerifiedToken& t) {
    // A valid signature is not enough here: the account must still exist (404 otherwise) and be
    // active (401 otherwise). Clients can thus notice a disabled account while its token has time
    // left.
    const Value user = token_user(t);
    if (!core::is_active(user)) return error_response("user_account_disabled", 401, "unauthorized");
    return success_response({{"valid", true}, {"user", user_json(user)}}, "token_valid");
}

Response check_email_route(Request& r) {
    std::string email = core::lower(trim(r.arg("email").value_or("")));
    if (email.empty()) return error_response("provide_email_address", 400);
    bool exists = AuthService::check_email_exists(email);
    return success_response({{"available", !exists}, {"email", email}},
                            exists ? "email_already_registered_2" : "email_available");
}

// ------------------------------------------------------------------ profile, password, e-mail

Response me_route(Request&, const VerifiedToken& t) {
    return success_response(user_json(token_user(t)), "fetched_successfully");
}

Response update_me_route(Request& r, const VerifiedToken& t) {
    // Comes before the body is read, so a vanished account is answered with 404 even when the body
    // is malformed.
    std::optional<Value> user = token_user(t);
    auto body = read_body(r);
    if (!body) return body_empty();
    json data;
    try {
        data = schemas::load_user_update(*body);
    } catch (const web::SchemaValidationError& e) {
        return validation(e);
    }
    try {
        // Only these two members are copied, so nothing else in the loaded data can reach the
        // users row. An absent member leaves its column as it is.
        json changes = json::object();
        if (data.contains("name")) changes["name"] = data["name"];
        if (data.contains("avatar")) changes["avatar"] = data["avatar"];
        // With neither member given no write is made, and the request still succeeds with the
        // current profile.
        if (!changes.empty()) {
            // Retry::OnConflict means the lambda may run more than once. That is harmless as it
            // only sets fixed values; anything added to it has to bear repetition too.
            store::write_unit(
                [&](store::Session& s) { store::update_row(s, "users", (*user)["id"], changes); },
                store::Retry::OnConflict, store::Begin::Deferred);
        }
        // Read back after the write so that the answer shows the stored values instead of the row
        // fetched at the start.
        user = AuthService::get_current_user(t.subject);
    } catch (const std::exception& e) {
        // The request id goes into both the log and the answer, so a user's report of a failure
        // can be matched with its trace.
        QV_ERROR("更新用户资料失败 [" + web::current_request_id() + "]：" + e.what() + "\n" +
                 util::current_trace());
        return error_response("update_failed_try_again_later", 500, "internal_server_error",
                              std::nullopt, web::current_request_id());
    }
    return success_response(user_json(*user), "updated_successfully");
}

Response change_password_route(Request& r, const VerifiedToken& t) {
    // Wrong old passwords count per user as refused sign-ins do, so that a stolen access token
    // does not let anyone guess the password.
    if (auto locked = web::check_secret_attempts("password_change", t.subject)) return *locked;
    auto body = read_body(r);
    if (!body) return body_empty();
    json data;
    try {
        data = schemas::load_change_password(*body);
    } catch (const web::SchemaValidationError& e) {
        return validation(e);
    }
    const std::string new_password = data["new_password"];
    // A weak new password is refused before the old one is compared, and it is not counted as a
    // guess.
    auto [strong, reason] = SecurityConfigService::validate_password_strength(new_password);
    if (!strong) return error_response(reason, 400, "invalid_password_strength");
    try {
        AuthService::change_password(t.subject, data["old_password"], new_password,
                                     web::get_client_ip(r), web::get_user_agent(r).value_or(""));
    } catch (const web::APIError& e) {
        // A wrong old password counts as a refused attempt.
        if (e.message() == "old_password_incorrect")
            web::record_secret_attempt("password_change", t.subject, false);
        throw;
    }
    // Reports the success under the same name and user as the failures, so both kinds reach the
    // same counter.
    web::record_secret_attempt("password_change", t.subject, true);
    return success_response(nullptr, "password_changed_successfully_log_again_new_password");
}

Response verify_email_route(Request& r) {
    auto token = r.arg("token");
    if (!token || token->empty()) return error_response("provide_verification_token", 400);
    auto& s = store::session();
    auto user = core::find_user_by_verification_token(s, *token);
    // An unknown token and an expired one get different codes: "invalid_token" when no user holds
    // it, "token_expired" when a user is found but verify_email refuses it.
    if (!user) return error_response("verification_token_invalid", 400, "invalid_token");
    if (!core::verify_email(s, *user, *token))
        return error_response("verification_token_expired", 400, "token_expired");
    return success_response({{"email_verified", true}}, "email_verification_succeeded");
}

Response resend_verification_route(Request&, const VerifiedToken& t) {
    Value user = token_user(t);
    // A missing member counts as unverified, so the mail is sent in that case.
    if (user.value("email_verified", false))
        return error_response("email_verified", 400, "already_verified");
    json message;
    try {
        // Creating the token and building the message share one try block: if either fails, the
        // client gets 500 and nothing is sent. Sending starts only with a finished message.
        const std::string token = core::generate_verification_token(store::session(), user);
        message = AuthService::_build_registration_message(user, token);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("重新发送验证邮件失败：") + e.what());
        return error_response("failed_send_verification_email_try_again_later", 500);
    }
    AuthService::send_registration_notice(user, message);
    return success_response(nullptr, "verification_email_sent_check_inbox");
}

Response forgot_password_route(Request& r) {
    auto body = read_body(r);
    if (!body) return body_empty();
    const json& b = *body;
    // Both members are tested with contains first, because operator[] on a const json object must
    // not be given a key that is absent. A body that is an array or a plain text is treated as one
    // without members.
    const json email_v = b.is_object() && b.contains("email") ? b["email"] : json("");
    const json captcha_v = b.is_object() && b.contains("captcha") ? b["captcha"] : json("");
    // Members that are present but not text are refused like missing ones.
    const std::string email =
        email_v.is_string() ? core::lower(trim(email_v.get<std::string>())) : "";
    const std::string captcha = captcha_v.is_string() ? trim(captcha_v.get<std::string>()) : "";
    if (email.empty()) return error_response("provide_email_address", 400);
    // Needs a captcha fetched with key=forgot_password. It is checked before the account lookup,
    // so a request with a bad captcha cannot probe for addresses.
    auto [ok, reason] = verify_captcha("auth:forgot_password:" + web::client_key(r), captcha);
    if (!ok) return error_response(reason, 400);
    const char* done = "if_email_registered_password_reset_email_will_sent";
    auto user = AuthService::get_user_by_email(email);
    // An unknown address gets the very answer a known one gets, so the response body does not tell
    // whether an account exists. Changing one of the two answers means changing both.
    if (!user) return success_response(nullptr, done);
    try {
        const std::string token = core::generate_reset_token(store::session(), *user);
        const std::string link =
            mail::EmailConfigService::get_frontend_url() + "/reset-password?token=" + token;
        mail::NotificationRequest n;
        n.recipient_email = email;
        n.recipient_user_id = (*user)["id"].get<std::string>();
        n.template_key = "password_reset";
        n.source = "auth";
        // Every password_reset template the install may hold finds its names: the default
        // set's `reset_link`, the first-use set's `reset_url` and `expiry_hours`, the reset
        // contents' `expires_in`. The link lives one hour.
        n.template_data = {{"user_name", (*user).value("name", "")},
                           {"reset_link", link},
                           {"reset_url", link},
                           {"expiry_hours", 1},
                           {"expires_in", 1}};
        mail::NotificationService::send_notification(n);
    } catch (const std::exception& e) {
        // The failure is only logged. Answering with an error would happen solely for registered
        // addresses and so give them away.
        QV_ERROR(std::string("发送密码重置邮件失败：") + e.what());
    }
    return success_response(nullptr, done);
}

Response reset_password_route(Request& r) {
    auto body = read_body(r);
    if (!body) return body_empty();
    json data;
    try {
        data = schemas::load_reset_confirm(*body);
    } catch (const web::SchemaValidationError& e) {
        return validation(e);
    }
    const std::string token = data["token"], new_password = data["new_password"];
    auto [strong, reason] = SecurityConfigService::validate_password_strength(new_password);
    if (!strong) return error_response(reason, 400, "invalid_password_strength");
    auto& s = store::session();
    auto user = core::find_user_by_reset_token(s, token);
    // An unknown token and one that verify_reset_token refuses share one answer, so the client
    // cannot tell the cases apart.
    if (!user || !core::verify_reset_token(*user, token))
        return error_response("reset_token_invalid_expired", 400, "invalid_token");
    const std::string id = (*user)["id"];
    try {
        // The new password and the clearing of the token belong to one unit of work. Done
        // separately, a failure in between could leave a used reset link working.
        store::write_unit(
            [&] {
                core::set_password(s, *user, new_password);
                store::update_row(s, "users", id,
                                  {{"reset_token", nullptr}, {"reset_token_expires", nullptr}});
            },
            store::Retry::OnConflict, store::Begin::Deferred);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("重置密码失败：") + e.what());
        return error_response("failed_reset_password_try_again_later", 500);
    }
    // Whoever held a session of this account before the reset holds it no longer.
    AuthService::revoke_all_user_tokens(id);
    mail::NotificationRequest n;
    n.recipient_email = (*user)["email"].get<std::string>();
    n.recipient_user_id = id;
    n.template_key = "password_changed";
    n.source = "auth";
    n.template_data = {{"user_name", (*user).value("name", "")},
                       {"operation_time", util::format_local_now()}};
    mail::NotificationService::send_notification(n);
    return success_response(nullptr, "password_reset_successfully_log_new_password");
}

// ------------------------------------------------------------------ captcha

Response captcha_route(Request& r) {
    // The key has to name the scene the captcha is meant for: "register", "login" or
    // "forgot_password". Client K asking with key=login gets "auth:login:K", the key
    // check_auth_captcha later builds.
    const std::string key = r.arg("key").value_or("default");
    try {
        // The code is the solution, so it is dropped and only the picture goes to the client. The
        // picture is sent as a data URI, for example "data:image/png;base64,..." when the mime
        // type is image/png.
        auto [code, image, mime] = generate_captcha("auth:" + key + ":" + web::client_key(r));
        (void)code;
        return success_response({{"image", "data:" + mime + ";base64," + image},
                                 {"expire", CaptchaService::CAPTCHA_EXPIRE}},
                                "captcha_generated_successfully");
    } catch (const std::exception& e) {
        QV_ERROR("生成验证码失败 [" + web::current_request_id() + "]：" + e.what() + "\n" +
                 util::current_trace());
        return error_response("failed_generate_captcha_try_again_later", 500,
                              "internal_server_error", std::nullopt, web::current_request_id());
    }
}

// ------------------------------------------------------------------ user directory

json directory_entry(const Value& u) {
    json d = {{"id", u["id"]}, {"name", u["name"]}, {"email", u["email"]}, {"avatar", u["avatar"]}};
    // Role and status are converted in separate try blocks: a stored value that cannot be
    // converted becomes null in its own member, and one odd row does not fail a whole list.
    try {
        d["role"] = u["role"].is_null() ? json() : json(core::user_role_value(u["role"]));
    } catch (...) {
        d["role"] = nullptr;
    }
    try {
        d["status"] = u["status"].is_null() ? json() : json(core::user_status_value(u["status"]));
    } catch (...) {
        d["status"] = nullptr;
    }
    return d;
}

// Accepts a value only if the whole trimmed text is a number. " 20 " gives 20; for "20x" stoll
// uses 2 of 3 characters, so the fallback is returned. Empty text and numbers too large for long
// long make stoll throw and end in the fallback as well.
long long trimmed_int_arg(Request& r, const char* name, long long fallback) {
    auto v = r.arg(name);
    if (!v) return fallback;
    try {
        std::size_t used = 0;
        std::string t = trim(*v);
        long long n = std::stoll(t, &used);
        if (used != t.size()) return fallback;
        return n;
    } catch (...) {
        return fallback;
    }
}

// Whether the user owns the base or holds a membership in it (false for a text that is no id).
bool is_base_member(const std::string& base_id, const std::string& user_id) {
    // Both ids are brought to canonical form first, so differences in spelling do not hide a
    // match. Past the next test both hold a value, which the later dereferences rely on.
    auto base = util::canonical_uuid(base_id), user = util::canonical_uuid(user_id);
    if (!base || !user) return false;
    auto& s = store::session();
    Value row = core::find_base(s, *base);
    if (row.is_null()) return false;
    const Value& owner = row["owner_id"];
    // The owner passes without a row in base_members, so ownership alone is enough.
    if (owner.is_string() && util::canonical_uuid(owner.get<std::string>()) == user) return true;
    const auto rows = store::select_rows(s, "base_members", "base_id = ? AND user_id = ?",
                                         {*base, *user}, "", 1);
    return !rows.empty();
}

Response search_users_route(Request& r) {
    const std::string query = trim(r.arg("query").value_or(""));
    auto base_id = r.arg("base_id");
    long long page = trimmed_int_arg(r, "page", 1), per_page = trimmed_int_arg(r, "per_page", 20);
    // Out-of-range values are corrected instead of refused: per_page 500 becomes 100, per_page 0
    // becomes 20, and page -3 becomes 1. The division further down relies on per_page being at
    // least 1.
    if (per_page > 100) per_page = 100;
    if (per_page < 1) per_page = 20;
    if (page < 1) page = 1;
    // The condition and its parameters grow together. Each "?" appended needs its value pushed in
    // the same order, or the values bind to the wrong placeholders.
    std::string where = "status = ?";
    store::Params params = {"ACTIVE"};
    auto& s = store::session();
    if (base_id && !base_id->empty()) {
        // The members of a base are shown only to its own members.
        if (!is_base_member(*base_id, web::current_context()->current_user_id))
            return error_response("no_permission_access_base", 403, "forbidden");
        where += " AND id IN (SELECT user_id FROM base_members WHERE base_id = ?)";
        // The dereference holds because is_base_member has already returned false for a text that
        // is no id.
        params.push_back(*util::canonical_uuid(*base_id));
    }
    if (!query.empty()) {
        // The query matches as written: "%" and "_" are no wildcards.
        const std::string pattern = "%" + core::escape_like_pattern(core::lower(query)) + "%";
        where += " AND (lower(name) LIKE ? ESCAPE '\\' OR lower(email) LIKE ? ESCAPE '\\')";
        params.push_back(pattern);
        params.push_back(pattern);
    }
    // Uses the same condition and parameters as the select below, so the total counts the matches
    // on all pages, not just this one.
    auto count = s.execute("SELECT COUNT(*) FROM users WHERE " + where, params);
    const long long total = count.empty() ? 0 : count.front()[0].get<long long>();
    // "IS NULL" yields 0 or 1 and sorts first, which puts users who never signed in after all the
    // others. The two limits are written into the text as numbers computed here, not as text from
    // the request.
    const std::string order = "(last_login_at IS NULL), last_login_at DESC LIMIT " +
                              std::to_string(per_page) + " OFFSET " +
                              std::to_string(core::page_offset(page, per_page));
    json users = json::array();
    for (const auto& u : store::select_rows(s, "users", where, params, order))
        users.push_back(directory_entry(u));
    // Rounds up: 41 users at 20 per page give (41 + 19) / 20 = 3 pages, and 40 give 2.
    const long long pages = total == 0 ? 0 : (total + per_page - 1) / per_page;
    return success_response({{"users", users},
                             {"total", total},
                             {"page", page},
                             {"per_page", per_page},
                             {"total_pages", pages}});
}

Response get_user_route(Request& r) {
    // A text that is no UUID names no user; a UUID text is looked up as given, so on SQLite
    // only the canonical form finds its row.
    const std::string& id = r.params["user_id"];
    auto user = util::is_uuid(id) ? core::find_user(store::session(), id) : std::nullopt;
    if (!user) return error_response("user_does_not_exist", 404);
    json d = directory_entry(*user);
    // These three members are added for the single lookup only; the lists are built from
    // directory_entry alone.
    d["email_verified"] = (*user)["email_verified"];
    d["last_login_at"] = core::iso_time((*user)["last_login_at"]);
    d["created_at"] = core::iso_time((*user)["created_at"]);
    return success_response(d);
}

Response users_batch_route(Request& r) {
    json body = r.json_body();
    if (is_falsy_json(body) || !body.is_object() || !body.contains("ids"))
        return error_response("missing_user_id_list", 400);
    if (!body["ids"].is_array()) return error_response("ids_array", 400);
    std::vector<std::string> ids;
    for (const auto& v : body["ids"]) {
        // Entries are turned into text and trimmed; blanks and the text "[]" are dropped before
        // the list is measured.
        std::string t = trim(core::value_text(v));
        if (!t.empty() && t != "[]") ids.push_back(t);
    }
    if (ids.empty()) {
        QV_DEBUG("批量获取用户：ID 列表为空");
        return success_response(json::array());
    }
    // Counts what is left after blanks are dropped, but before duplicates or texts that are no id
    // are sorted out: 101 entries are refused even if half of them are unusable.
    if (ids.size() > 100) return error_response("search_most_users_time", 400);
    // Entries that are no id (numbers, null, other texts) name no user and add nothing.
    std::string marks;
    store::Params params = {"ACTIVE"};
    for (const auto& id : ids) {
        auto canonical = util::canonical_uuid(id);
        if (!canonical) continue;
        // Adds one placeholder per usable id: three ids give "?, ?, ?". "ACTIVE" was put into the
        // parameters first because the status test stands before the IN list.
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(*canonical);
    }
    json out = json::array();
    // Without a usable id the query would end in "IN ()", which standard SQL does not allow, so
    // the empty list is answered here.
    if (marks.empty()) return success_response(out);
    // The result need not follow the request: an id given twice yields one entry, unknown or
    // inactive users are absent, and no order is asked for. Clients have to match entries by id.
    for (const auto& u : store::select_rows(store::session(), "users",
                                            "status = ? AND id IN (" + marks + ")", params))
        out.push_back(directory_entry(u));
    return success_response(out);
}

}  // namespace

// The paths are appended directly, so the prefix must already contain the group's own part. The
// first argument of token_required names the token kind: "refresh" for the refresh route, "access"
// for the others.
void install_auth_routes(web::Router& router, const std::string& prefix) {
    router.post(prefix + "/register", web::rate_limit(register_route, 10, 3600),
                web::BodySize::Small);
    router.post(prefix + "/login", web::rate_limit(login_route, 5, 900), web::BodySize::Small);
    router.post(prefix + "/refresh", token_required("refresh", refresh_route),
                web::BodySize::Small);
    router.post(prefix + "/logout", token_required("access", logout_route), web::BodySize::Small);
    router.post(prefix + "/logout-all", token_required("access", logout_all_route),
                web::BodySize::Small);
    router.get(prefix + "/verify-token", token_required("access", verify_token_route));
    router.get(prefix + "/check-email", web::rate_limit(check_email_route, 10, 60));
    router.get(prefix + "/me", token_required("access", me_route));
    router.put(prefix + "/me", token_required("access", update_me_route));
    router.put(prefix + "/password", token_required("access", change_password_route),
               web::BodySize::Small);
    router.get(prefix + "/verify-email", verify_email_route);
    router.post(prefix + "/resend-verification",
                token_required("access", resend_verification_route), web::BodySize::Small);
    router.post(prefix + "/forgot-password", web::rate_limit(forgot_password_route, 3, 300),
                web::BodySize::Small);
    router.post(prefix + "/reset-password", reset_password_route, web::BodySize::Small);
}

void install_auth_captcha_routes(web::Router& router, const std::string& prefix) {
    router.get(prefix + "/auth/captcha", captcha_route);
}

// "/users/search" also fits the pattern "/users/<user_id>". Were it to reach get_user_route, the
// answer would be 404, since "search" is no UUID.
void install_users_routes(web::Router& router, const std::string& prefix) {
    router.get(prefix + "/users/search", access::jwt_required(search_users_route));
    router.post(prefix + "/users/batch", access::jwt_required(users_batch_route));
    router.get(prefix + "/users/<user_id>", access::jwt_required(get_user_route));
}

}  // namespace quorvel::accounts
