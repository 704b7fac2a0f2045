/*
 * Wraps request handlers in login checks, role checks and an operation log. authenticate verifies
 * the access token, loads the user and puts both in the request context; role_required and
 * admin_required judge by that context, so they have to run inside it. form_share_or_jwt does its
 * own token check and accepts a share token when that check fails. operation_log runs the handler
 * first and records the outcome afterwards. Outside the request context, the shared state is the
 * replaceable share check, kept behind a mutex.
 */
#include "accounts/guards.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "accounts/tokens.h"
#include "core/settings.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/guards.h"

namespace quorvel::accounts {

using web::current_context;
using web::error_response;
using web::Request;
using web::Response;

namespace {

using json = nlohmann::json;

// Held while g_share_check is read or replaced, since requests may use it at the moment
// set_share_access_check swaps it.
std::mutex g_share_mutex;
ShareAccessCheck g_share_check;

std::pair<bool, std::string> check_share_access(const std::string& share_token,
                                                const std::string& table_id) {
    // The function is copied under the lock and called after its release, so a slow check does not
    // hold up other requests, and a check that calls set_share_access_check does not deadlock.
    ShareAccessCheck check;
    {
        std::lock_guard lock(g_share_mutex);
        check = g_share_check;
    }
    // With no check installed, share tokens are refused; the empty reason makes form_share_or_jwt
    // fall back to its own message.
    if (!check) return {false, ""};
    return check(share_token, table_id);
}

// Separates a database that is not set up from a token problem, so that authenticate can answer
// 500 instead of 401. The text search also catches exceptions of other types; both spellings are
// needed because find() is case-sensitive.
bool is_operational(const std::exception& e) {
    if (auto* db = dynamic_cast<const store::DatabaseError*>(&e))
        if (db->kind() == store::ErrorKind::Operational) return true;
    std::string text = e.what();
    return text.find("No such table") != std::string::npos ||
           text.find("no such table") != std::string::npos;
}

// Supplies the name for the log line in authenticate; the client does not see it.
const char* failure_kind(TokenFailure f) {
    switch (f) {
        case TokenFailure::Missing:
            return "NoAuthorizationError";
        case TokenFailure::Malformed:
            return "DecodeError";
        case TokenFailure::Signature:
            return "InvalidSignatureError";
        case TokenFailure::Expired:
            return "ExpiredSignatureError";
        case TokenFailure::WrongKind:
            return "WrongTokenError";
        case TokenFailure::Revoked:
            return "RevokedTokenError";
        default:
            return "JWTError";
    }
}

// Ranks a role by its place in the list, counted from 1: viewer is 1, editor 3, owner 5. An
// unknown role gets 0 and so stays below the known ones. The order of the list is therefore the
// order of power.
int base_role_level(const std::string& role) {
    static const std::vector<std::string> order = {"viewer", "commenter", "editor", "admin",
                                                   "owner"};
    auto it = std::find(order.begin(), order.end(), role);
    return it == order.end() ? 0 : static_cast<int>(it - order.begin()) + 1;
}

// Whether the user holds at least `required` in the base of the table (the base's owner counts
// as owner without a membership row). A missing table, base or membership refuses.
bool table_role_allows(const std::string& user_id, const std::string& table_id,
                       const std::string& required) {
    // Malformed ids are refused before the database is asked, which also covers the empty table id
    // form_share_or_jwt passes when the path has no such parameter.
    if (!util::is_uuid(user_id) || !util::is_uuid(table_id)) return false;
    auto& s = store::session();
    store::Value table = store::find_row(s, "tables", table_id);
    if (table.is_null()) return false;
    store::Value base = store::find_row(s, "bases", table["base_id"]);
    if (base.is_null()) return false;
    int level = 0;
    // Both ids are brought to one form first, so two spellings of the same UUID still match.
    if (base["owner_id"].is_string() && util::canonical_uuid(base["owner_id"].get<std::string>()) ==
                                            util::canonical_uuid(user_id)) {
        level = base_role_level("owner");
    } else {
        auto rows = store::select_rows(s, "base_members", "base_id = ? AND user_id = ?",
                                       {base["id"], user_id}, "", 1);
        if (rows.empty()) return false;
        level = base_role_level(rows.front()["role"].get<std::string>());
    }
    // An editor (3) meets a required viewer (1); a commenter (2) does not meet a required editor
    // (3).
    return level >= base_role_level(required);
}

}  // namespace

// Passing an empty function removes the check, after which check_share_access refuses again.
void set_share_access_check(ShareAccessCheck check) {
    std::lock_guard lock(g_share_mutex);
    g_share_check = std::move(check);
}

// Returns the subject of a valid access token, or "" when the token is missing, invalid or cannot
// be checked. The account is not looked up, so a subject returned here does not show that the user
// exists or is active.
std::string token_subject(Request& request) {
    try {
        TokenCheck check = verify_request_token(request, "access");
        if (check.ok()) return check.token->subject;
    } catch (const std::exception&) {
        // An unverifiable token names nobody.
    }
    return "";
}

// A missing user and an unreadable role both give "", which matches neither of the names
// admin_required accepts, so a failure here ends in a refusal there.
std::string current_user_role() {
    auto* ctx = current_context();
    if (!ctx || !ctx->current_user.is_object()) return "";
    try {
        return core::user_role_value(ctx->current_user["role"]);
    } catch (const std::exception&) {
        return "";
    }
}

Handler authenticate(Handler handler) {
    return [handler = std::move(handler)](Request& request) -> Response {
        auto* ctx = current_context();
        std::string subject;
        try {
            QV_INFO("[JWT] Request method: " + request.method + ", Path: " + request.path);
            TokenCheck check = verify_request_token(request, "access");
            if (!check.ok()) {
                // Expiry has its own message key, so a client can tell that a new login is needed;
                // the other token failures share one answer and differ just in the log.
                if (check.failure == TokenFailure::Expired) {
                    QV_ERROR("[JWT] Token 已过期：" + check.message);
                    return error_response("authentication_token_expired_log_again", 401,
                                          "unauthorized");
                }
                if (check.failure == TokenFailure::Signature) {
                    QV_ERROR("[JWT] Token 签名验证失败：" + check.message);
                    return error_response("invalid_authentication_token", 401, "unauthorized");
                }
                QV_ERROR(std::string("[JWT] JWT 验证失败 [") + failure_kind(check.failure) + "]：" +
                         check.message);
                return error_response("invalid_authentication_token", 401, "unauthorized");
            }
            subject = check.token->subject;
            // Set before the account is checked, so token_subject may be filled on a request that
            // is refused further down. The current_user fields wait until the account is known to
            // be active.
            if (ctx) ctx->token_subject = subject;
            QV_INFO("[JWT] User ID: " + subject);
            // The subject has to be a UUID before it is used to look up the user.
            if (!util::is_uuid(subject)) {
                QV_ERROR("[JWT] JWT 验证失败 [ValueError]：badly formed hexadecimal UUID string");
                return error_response("invalid_authentication_token", 401, "unauthorized");
            }
            auto user = core::find_user(store::session(), subject);
            if (!user) {
                QV_ERROR("[JWT] User not found: " + subject);
                return error_response("user_does_not_exist", 401, "unauthorized");
            }
            if (!core::is_active(*user)) {
                QV_ERROR("[JWT] User inactive: " + subject);
                return error_response("user_account_disabled", 401, "unauthorized");
            }
            // Without a context the request still goes through, but role_required and
            // admin_required would then answer 401 for want of a user.
            if (ctx) {
                ctx->current_user = *user;
                ctx->current_user_id = subject;
                ctx->user_id = subject;
            }
        } catch (const std::exception& e) {
            // Missing tables are a set-up fault, not the caller's, hence 500. Other exceptions end
            // in 401, so an error during the check does not let the request in.
            if (is_operational(e)) {
                QV_ERROR(std::string("[JWT] 数据库表不存在，请运行数据库迁移：") + e.what() + "\n" +
                         util::current_trace());
                return error_response("service_configuration_error_contact_administrator", 500);
            }
            QV_ERROR(std::string("[JWT] JWT 验证失败 [Exception]：") + e.what());
            return error_response("invalid_authentication_token", 401, "unauthorized");
        }
        // Called outside the try, so an exception from the handler is not mistaken for a failed
        // login and turned into a 401.
        return handler(request);
    };
}

Handler role_required(std::vector<std::string> roles, Handler handler) {
    // The check returns nullopt to let the request pass and a response to refuse it: 401 when no
    // user is loaded, 403 when the user's role is not in the list.
    return web::guard(
        [roles = std::move(roles)](Request&) -> std::optional<Response> {
            auto* ctx = current_context();
            if (!ctx || !ctx->current_user.is_object()) return error_response("log_first", 401);
            if (std::find(roles.begin(), roles.end(), current_user_role()) == roles.end())
                return error_response("insufficient_permissions_perform_operation", 403);
            return std::nullopt;
        },
        std::move(handler));
}

Handler admin_required(Handler handler) {
    return web::guard(
        [](Request& request) -> std::optional<Response> {
            auto* ctx = current_context();
            if (!ctx || !ctx->current_user.is_object()) return error_response("log_first", 401);
            const std::string role = current_user_role();
            if (role != "admin" && role != "workspace_admin")
                return error_response("insufficient_permissions_perform_operation", 403);
            // The access entry is written after the role check and before the handler, in a
            // transaction of its own. If it fails, it is rolled back and logged, and the
            // administrator is still let in.
            if (!ctx->current_user_id.empty()) {
                auto& s = store::session();
                try {
                    s.begin();
                    auto ua = web::get_user_agent(request);
                    core::log_operation(s, ctx->current_user_id, "login", "system", nullptr,
                                        nullptr, nullptr, web::get_client_ip(request),
                                        ua ? store::Value(*ua) : store::Value());
                    s.commit();
                } catch (const std::exception& e) {
                    // The rollback can throw as well, for example on a broken connection;
                    // swallowing that lets the first error reach the log.
                    try {
                        s.rollback();
                    } catch (...) {
                    }
                    QV_ERROR(std::string("记录管理员访问日志失败：") + e.what());
                }
            }
            return std::nullopt;
        },
        std::move(handler));
}

// A valid access token takes precedence: once it names a subject, the share token is not
// consulted, even if that user is then refused. The share token counts when the access token is
// missing, expired or otherwise invalid.
Handler form_share_or_jwt(Handler handler, std::string table_param,
                          std::vector<std::string> require_role) {
    return [handler = std::move(handler), table_param = std::move(table_param),
            require_role = std::move(require_role)](Request& request) -> Response {
        auto* ctx = current_context();
        auto it = request.params.find(table_param);
        const std::string table_id = it == request.params.end() ? "" : it->second;

        TokenCheck check = verify_request_token(request, "access");
        if (check.ok() && !check.token->subject.empty()) {
            const std::string user_id = check.token->subject;
            store::Value user;
            // Unlike in authenticate, a subject without an account is not refused at this point;
            // `user` stays null, which leads to a 401 when roles are required.
            if (util::is_uuid(user_id)) {
                if (auto u = core::find_user(store::session(), user_id)) user = *u;
            }
            if (ctx) {
                ctx->token_subject = user_id;
                ctx->current_user_id = user_id;
                // Has to be set before the role test below, because current_user_role() reads the
                // user from the context.
                ctx->current_user = user;
            }
            // A suspended or deactivated account keeps no read access through a token.
            if (user.is_object() && !core::is_active(user))
                return error_response("user_account_disabled", 401, "unauthorized");
            // The two tests exclude each other: with require_role the user's own role decides and
            // the table is not examined; with an empty list the user needs at least viewer in the
            // table's base.
            if (!require_role.empty()) {
                if (!user.is_object()) return error_response("log_first", 401);
                if (std::find(require_role.begin(), require_role.end(), current_user_role()) ==
                    require_role.end())
                    return error_response("insufficient_permissions_perform_operation", 403);
            } else if (!table_role_allows(user_id, table_id, "viewer")) {
                return error_response("no_permission_access_table_2", 403, "forbidden");
            }
            return handler(request);
        }

        auto share_token = request.arg("share_token");
        if (!share_token || share_token->empty())
            return error_response("authentication_required", 401);
        auto [allowed, reason] = check_share_access(*share_token, table_id);
        if (!allowed)
            return error_response(reason.empty() ? "invalid_form_share_token" : reason, 401);
        return handler(request);
    };
}

Handler operation_log(std::string action, std::string entity_type, Handler handler,
                      OperationLogOptions options) {
    return [action = std::move(action), entity_type = std::move(entity_type),
            handler = std::move(handler),
            options = std::move(options)](Request& request) -> Response {
        // The handler runs before anything is logged, so its refusals are recorded too, while an
        // exception it throws passes through without an entry.
        Response reply = handler(request);
        auto* ctx = current_context();
        if (!ctx || ctx->current_user_id.empty()) {
            QV_WARNING("operation_log: 未找到当前用户 ID");
            return reply;
        }
        auto& s = store::session();
        // From here on a failure costs the log entry, not the reply: exceptions are caught and the
        // handler's response is returned unchanged.
        try {
            store::Value entity_id;
            // A named field is sought in the path first and then in a JSON body; if it is in
            // neither, the entry has a null id.
            if (!options.entity_id_field.empty()) {
                auto p = request.params.find(options.entity_id_field);
                if (p != request.params.end()) {
                    entity_id = p->second;
                } else if (request.content_type().find("application/json") != std::string::npos) {
                    json body = request.lenient_json();
                    if (body.is_object() && body.contains(options.entity_id_field))
                        entity_id = body[options.entity_id_field];
                }
            } else {
                // The first name found wins, so the order matters: a path with both table_id and
                // record_id is logged under table_id.
                for (const char* name : {"user_id", "id", "table_id", "field_id", "record_id"}) {
                    auto p = request.params.find(name);
                    if (p != request.params.end()) {
                        entity_id = p->second;
                        break;
                    }
                }
            }
            if (entity_id.is_string()) store::check_uuid_value(entity_id);
            store::Value old_value;
            // Read after the handler has run, so a handler can leave the earlier state in the
            // context for the entry.
            if (options.capture_old_value && !ctx->old_value.is_null()) old_value = ctx->old_value;
            store::Value new_value;
            if (options.capture_new_value && reply.is_json()) {
                // With `false` as third argument a malformed body gives a discarded value instead
                // of an exception; it is not an object, so new_value stays null.
                json body = json::parse(reply.body, nullptr, false);
                if (body.is_object() && body.contains("data")) new_value = body["data"];
            }
            auto ua = web::get_user_agent(request);
            // Begun after the handler has returned, so a rollback here concerns the log entry.
            s.begin();
            core::log_operation(s, ctx->current_user_id, action, entity_type, entity_id, old_value,
                                new_value, web::get_client_ip(request),
                                ua ? store::Value(*ua) : store::Value());
            s.commit();
            QV_INFO("操作日志已记录：user_id=" + ctx->current_user_id + ", action=" + action +
                    ", entity_type=" + entity_type + ", entity_id=" +
                    (entity_id.is_string() ? entity_id.get<std::string>() : "None"));
        } catch (const std::exception& e) {
            try {
                s.rollback();
            } catch (...) {
            }
            QV_ERROR(std::string("记录操作日志失败：") + e.what() + "\n" + util::current_trace());
        }
        return reply;
    };
}

}  // namespace quorvel::accounts
