#include "web/guards.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "accounts/tokens.h"
#include "app/application.h"
#include "cache/cache.h"
#include "core/bases.h"
#include "core/settings.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "sharing/form_shares.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"

namespace quorvel::web {

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// 16 bytes of an address (IPv4 as IPv4-mapped IPv6), or nothing.
std::optional<std::array<unsigned char, 16>> address_bytes(const std::string& text,
                                                           bool* v4 = nullptr) {
    std::array<unsigned char, 16> out{};
    in_addr a4{};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &a4, 4);
        if (v4) *v4 = true;
        return out;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        std::memcpy(out.data(), &a6, 16);
        if (v4) {
            static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            *v4 = std::memcmp(out.data(), mapped, 12) == 0;
        }
        return out;
    }
    return std::nullopt;
}

std::vector<std::string> trusted_proxies() {
    if (auto a = app::serving_app()) return a->config.trusted_proxies;
    return {"127.0.0.1", "::1"};
}

std::string lower_text(const std::string& s) {
    return core::lower(s);
}

bool is_operational(const std::exception& e) {
    if (auto* db = dynamic_cast<const store::DatabaseError*>(&e))
        if (db->kind() == store::ErrorKind::Operational) return true;
    std::string text = e.what();
    return text.find("No such table") != std::string::npos ||
           text.find("no such table") != std::string::npos;
}

const char* failure_kind(accounts::TokenFailure f) {
    switch (f) {
        case accounts::TokenFailure::Missing:
            return "NoAuthorizationError";
        case accounts::TokenFailure::Malformed:
            return "DecodeError";
        case accounts::TokenFailure::Signature:
            return "InvalidSignatureError";
        case accounts::TokenFailure::Expired:
            return "ExpiredSignatureError";
        case accounts::TokenFailure::WrongKind:
            return "WrongTokenError";
        case accounts::TokenFailure::Revoked:
            return "RevokedTokenError";
        default:
            return "JWTError";
    }
}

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
    if (!util::is_uuid(user_id) || !util::is_uuid(table_id)) return false;
    auto& s = store::session();
    store::Value table = store::find_row(s, "tables", table_id);
    if (table.is_null()) return false;
    store::Value base = store::find_row(s, "bases", table["base_id"]);
    if (base.is_null()) return false;
    int level = 0;
    if (base["owner_id"].is_string() && util::canonical_uuid(base["owner_id"].get<std::string>()) ==
                                            util::canonical_uuid(user_id)) {
        level = base_role_level("owner");
    } else {
        auto rows = store::select_rows(s, "base_members", "base_id = ? AND user_id = ?",
                                       {base["id"], user_id}, "", 1);
        if (rows.empty()) return false;
        level = base_role_level(rows.front()["role"].get<std::string>());
    }
    return level >= base_role_level(required);
}

Response too_many(const std::string& text) {
    return error_response(text, 429, "too_many_requests");
}

}  // namespace

// ------------------------------------------------------------------ request readers

bool is_trusted_proxy(const std::string& address, const std::vector<std::string>& trusted) {
    bool v4 = false;
    auto bytes = address_bytes(address, &v4);
    if (!bytes) return false;
    for (const auto& entry : trusted) {
        std::string net = entry;
        int prefix = -1;
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            net = entry.substr(0, slash);
            try {
                prefix = std::stoi(entry.substr(slash + 1));
            } catch (...) {
                continue;
            }
        }
        bool net_v4 = false;
        auto nbytes = address_bytes(net, &net_v4);
        if (!nbytes) continue;
        int bits = prefix < 0 ? 128 : (net_v4 ? prefix + 96 : prefix);
        if (bits < 0 || bits > 128) continue;
        bool same = true;
        for (int i = 0; i < bits && same; ++i) {
            int byte = i / 8, bit = 7 - i % 8;
            same = (((*bytes)[byte] >> bit) & 1) == (((*nbytes)[byte] >> bit) & 1);
        }
        if (same) return true;
    }
    return false;
}

std::string peer_address(const Request& request) {
    return request.peer_address.empty() ? "unknown" : request.peer_address;
}

std::string get_client_ip(const Request& request) {
    if (!request.peer_address.empty() &&
        is_trusted_proxy(request.peer_address, trusted_proxies())) {
        if (auto xff = request.headers.get("X-Forwarded-For")) {
            std::string first = trim(xff->substr(0, xff->find(',')));
            if (!first.empty()) return first;
        }
        if (auto real = request.headers.get("X-Real-IP")) {
            std::string v = trim(*real);
            if (!v.empty()) return v;
        }
        if (auto fwd = request.headers.get("Forwarded")) {
            std::size_t start = 0;
            const std::string& f = *fwd;
            while (start <= f.size()) {
                auto semi = f.find(';', start);
                std::string part = trim(
                    f.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
                if (part.rfind("for=", 0) == 0) {
                    auto eq1 = part.find('=');
                    auto eq2 = part.find('=', eq1 + 1);
                    std::string v = trim(part.substr(
                        eq1 + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq1 - 1));
                    auto strip = [](char c) { return c == '"' || c == '[' || c == ']'; };
                    while (!v.empty() && strip(v.front())) v.erase(v.begin());
                    while (!v.empty() && strip(v.back())) v.pop_back();
                    if (!v.empty()) return v;
                }
                if (semi == std::string::npos) break;
                start = semi + 1;
            }
        }
    }
    return peer_address(request);
}

std::string get_client_ip() {
    auto* ctx = current_context();
    if (!ctx || !ctx->request) return "unknown";
    return get_client_ip(*ctx->request);
}

std::optional<std::string> get_user_agent(const Request& request) {
    return request.headers.get("User-Agent");
}

std::string current_user_role() {
    auto* ctx = current_context();
    if (!ctx || !ctx->current_user.is_object()) return "";
    try {
        return core::user_role_value(ctx->current_user["role"]);
    } catch (const std::exception&) {
        return "";
    }
}

// ------------------------------------------------------------------ authentication

Handler authenticate(Handler handler) {
    return [handler = std::move(handler)](Request& request) -> Response {
        auto* ctx = current_context();
        std::string subject;
        try {
            QV_INFO("[JWT] Request method: " + request.method + ", Path: " + request.path);
            accounts::TokenCheck check = accounts::verify_request_token(request, "access");
            if (!check.ok()) {
                if (check.failure == accounts::TokenFailure::Expired) {
                    QV_ERROR("[JWT] Token 已过期：" + check.message);
                    return error_response("authentication_token_expired_log_again", 401,
                                          "unauthorized");
                }
                if (check.failure == accounts::TokenFailure::Signature) {
                    QV_ERROR("[JWT] Token 签名验证失败：" + check.message);
                    return error_response("invalid_authentication_token", 401, "unauthorized");
                }
                QV_ERROR(std::string("[JWT] JWT 验证失败 [") + failure_kind(check.failure) + "]：" +
                         check.message);
                return error_response("invalid_authentication_token", 401, "unauthorized");
            }
            subject = check.token->subject;
            if (ctx) ctx->token_subject = subject;
            QV_INFO("[JWT] User ID: " + subject);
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
            if (ctx) {
                ctx->current_user = *user;
                ctx->current_user_id = subject;
                ctx->user_id = subject;
            }
        } catch (const std::exception& e) {
            if (is_operational(e)) {
                QV_ERROR(std::string("[JWT] 数据库表不存在，请运行数据库迁移：") + e.what() + "\n" +
                         util::current_trace());
                return error_response("service_configuration_error_contact_administrator", 500);
            }
            QV_ERROR(std::string("[JWT] JWT 验证失败 [Exception]：") + e.what());
            return error_response("invalid_authentication_token", 401, "unauthorized");
        }
        return handler(request);
    };
}

Handler role_required(std::vector<std::string> roles, Handler handler) {
    return [roles = std::move(roles), handler = std::move(handler)](Request& request) -> Response {
        auto* ctx = current_context();
        if (!ctx || !ctx->current_user.is_object()) return error_response("log_first", 401);
        if (std::find(roles.begin(), roles.end(), current_user_role()) == roles.end())
            return error_response("insufficient_permissions_perform_operation", 403);
        return handler(request);
    };
}

Handler admin_required(Handler handler) {
    return [handler = std::move(handler)](Request& request) -> Response {
        auto* ctx = current_context();
        if (!ctx || !ctx->current_user.is_object()) return error_response("log_first", 401);
        const std::string role = current_user_role();
        if (role != "admin" && role != "workspace_admin")
            return error_response("insufficient_permissions_perform_operation", 403);
        if (!ctx->current_user_id.empty()) {
            auto& s = store::session();
            try {
                s.begin();
                auto ua = get_user_agent(request);
                core::log_operation(s, ctx->current_user_id, "login", "system", nullptr, nullptr,
                                    nullptr, get_client_ip(request),
                                    ua ? store::Value(*ua) : store::Value());
                s.commit();
            } catch (const std::exception& e) {
                try {
                    s.rollback();
                } catch (...) {
                }
                QV_ERROR(std::string("记录管理员访问日志失败：") + e.what());
            }
        }
        return handler(request);
    };
}

Handler form_share_or_jwt(Handler handler, std::string table_param,
                          std::vector<std::string> require_role) {
    return [handler = std::move(handler), table_param = std::move(table_param),
            require_role = std::move(require_role)](Request& request) -> Response {
        auto* ctx = current_context();
        auto it = request.params.find(table_param);
        const std::string table_id = it == request.params.end() ? "" : it->second;

        accounts::TokenCheck check = accounts::verify_request_token(request, "access");
        if (check.ok() && !check.token->subject.empty()) {
            const std::string user_id = check.token->subject;
            store::Value user;
            if (util::is_uuid(user_id)) {
                if (auto u = core::find_user(store::session(), user_id)) user = *u;
            }
            if (ctx) {
                ctx->token_subject = user_id;
                ctx->current_user_id = user_id;
                ctx->current_user = user;
            }
            // A suspended or deactivated account keeps no read access through a token.
            if (user.is_object() && !core::is_active(user))
                return error_response("user_account_disabled", 401, "unauthorized");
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
        auto [allowed, reason] =
            sharing::FormShareService::verify_share_access_to_table(*share_token, table_id);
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
        Response reply = handler(request);
        auto* ctx = current_context();
        if (!ctx || ctx->current_user_id.empty()) {
            QV_WARNING("operation_log: 未找到当前用户 ID");
            return reply;
        }
        auto& s = store::session();
        try {
            store::Value entity_id;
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
            if (options.capture_old_value && !ctx->old_value.is_null()) old_value = ctx->old_value;
            store::Value new_value;
            if (options.capture_new_value && reply.is_json()) {
                json body = json::parse(reply.body, nullptr, false);
                if (body.is_object() && body.contains("data")) new_value = body["data"];
            }
            auto ua = get_user_agent(request);
            s.begin();
            core::log_operation(s, ctx->current_user_id, action, entity_type, entity_id, old_value,
                                new_value, get_client_ip(request),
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

// ------------------------------------------------------------------ rate limits

std::string wait_text(long long seconds) {
    if (seconds >= 60) {
        long long m = seconds / 60, s = seconds % 60;
        if (s == 0) return std::to_string(m) + " 分钟";
        return std::to_string(m) + " 分 " + std::to_string(s) + " 秒";
    }
    return std::to_string(seconds) + " 秒";
}

Handler rate_limit(Handler handler, int max_attempts, int window) {
    return [handler = std::move(handler), max_attempts, window](Request& request) -> Response {
        json body = request.lenient_json();
        std::string identifier;
        if (body.is_object() && body.contains("email") && body["email"].is_string())
            identifier = trim(lower_text(body["email"].get<std::string>()));
        if (identifier.empty()) identifier = get_client_ip(request);
        const std::string attempts_key = "login_attempts:" + identifier;
        const std::string lockout_key = "login_lockout:" + identifier;
        auto& c = cache::cache_or_local();
        const double now = now_seconds();

        if (auto lockout = c.get(lockout_key); lockout && lockout->is_number()) {
            long long remaining = static_cast<long long>(lockout->get<double>() - now);
            if (remaining > 0)
                return too_many(i18n::translate("login_attempts_exceeded",
                                                json::array({remaining / 60, remaining % 60})));
            c.remove(attempts_key);
            c.remove(lockout_key);
        }
        json attempts = {{"count", 0}, {"first_attempt", now}};
        if (auto stored = c.get(attempts_key); stored && stored->is_object()) {
            double first = stored->value("first_attempt", now);
            if (now - first <= window) attempts = *stored;
        }
        if (attempts.value("count", 0LL) >= max_attempts) {
            c.set(lockout_key, now + window, window);
            return too_many(i18n::translate("login_attempts_locked", json::array({window / 60})));
        }
        if (auto* ctx = current_context()) {
            ctx->login = {{"login_attempts", attempts},
                          {"login_cache_key", attempts_key},
                          {"login_lockout_key", lockout_key},
                          {"login_window", window},
                          {"max_attempts", max_attempts}};
        }
        return handler(request);
    };
}

void record_login_attempt(bool success) {
    auto* ctx = current_context();
    if (!ctx || !ctx->login.is_object() || !ctx->login.contains("login_attempts")) return;
    auto& c = cache::cache_or_local();
    const std::string attempts_key = ctx->login["login_cache_key"];
    if (success) {
        c.remove(attempts_key);
        c.remove(ctx->login["login_lockout_key"].get<std::string>());
        return;
    }
    json attempts = ctx->login["login_attempts"];
    attempts["count"] = attempts.value("count", 0LL) + 1;
    ctx->login["login_attempts"] = attempts;
    c.set(attempts_key, attempts, ctx->login["login_window"].get<int>());
}

Handler api_rate_limit(Handler handler, ApiRateLimitOptions options) {
    return
        [handler = std::move(handler), options = std::move(options)](Request& request) -> Response {
            std::vector<std::string> identifiers;
            if (options.by_user) {
                try {
                    auto check = accounts::verify_request_token(request, "access");
                    if (check.ok() && !check.token->subject.empty())
                        identifiers.push_back("user:" + check.token->subject);
                } catch (const std::exception&) {
                    // An unverifiable token only means the request is counted by address.
                }
            }
            if (options.by_ip || identifiers.empty())
                identifiers.push_back("ip:" + get_client_ip(request));

            auto& c = cache::cache_or_local();
            const double now = now_seconds();
            bool refused = false;
            long long wait = 0;
            for (const auto& id : identifiers) {
                const std::string key = "rate_limit:" + options.key_prefix + ":" + id;
                auto stored = c.get(key);
                if (!stored || !stored->is_object()) {
                    c.set(key, {{"count", 1}, {"first_request", now}}, options.window);
                    continue;
                }
                json entry = *stored;
                long long count = entry.value("count", 0LL);
                double start = now;
                const json& first =
                    entry.contains("first_request") ? entry["first_request"] : json(now);
                if (first.is_number() && first.get<double>() <= now) {
                    start = first.get<double>();
                    if (now - start > options.window) {
                        start = now;
                        count = 0;
                    }
                }
                count += 1;
                if (count > options.max_requests) {
                    refused = true;
                    start = now;  // the window restarts at the refusal
                    long long w = options.window - static_cast<long long>(now - start);
                    w = std::clamp<long long>(w, 0, options.window);
                    wait = std::max(wait, w);
                }
                c.set(key, {{"count", count}, {"first_request", start}}, options.window);
            }
            if (refused)
                return too_many(
                    i18n::translate("request_too_frequent", json::array({wait_text(wait)})));
            return handler(request);
        };
}

Handler upload_rate_limit(Handler handler, int max_uploads, int window) {
    return api_rate_limit(std::move(handler), {max_uploads, window, "upload", true, true});
}
Handler query_rate_limit(Handler handler, int max_queries, int window) {
    return api_rate_limit(std::move(handler), {max_queries, window, "query", true, true});
}
Handler write_rate_limit(Handler handler, int max_writes, int window) {
    return api_rate_limit(std::move(handler), {max_writes, window, "write", true, true});
}
Handler open_api_rate_limit(Handler handler, int max_requests, int window) {
    return api_rate_limit(std::move(handler), {max_requests, window, "open", true, false});
}

}  // namespace quorvel::web
