#include "access/guards.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>

#include "access/kept_tokens.h"
#include "access/tokens.h"
#include "cache/cache.h"
#include "cache/redis.h"
#include "core/bases.h"
#include "core/settings.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/guards.h"
#include "web/route_guards.h"

namespace quorvel::access {

using web::current_context;
using web::error_response;
using web::Request;
using web::Response;

namespace {

using json = nlohmann::json;

std::mutex g_share_mutex;
ShareAccessCheck g_share_check;
ShareAccessCheck g_share_search_check;

std::optional<std::string> check_share_access(const std::string& share_token,
                                              const std::string& table_id,
                                              bool link_search = false) {
    ShareAccessCheck check;
    {
        std::lock_guard lock(g_share_mutex);
        check = link_search ? g_share_search_check : g_share_check;
    }
    if (!check) return std::string();
    return check(share_token, table_id);
}

bool is_operational(const std::exception& e) {
    if (auto* db = dynamic_cast<const store::DatabaseError*>(&e))
        if (db->kind() == store::ErrorKind::Operational) return true;
    std::string text = e.what();
    return text.find("No such table") != std::string::npos ||
           text.find("no such table") != std::string::npos;
}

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
    store::Value base = core::find_base(s, table["base_id"]);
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

}  // namespace

void set_share_access_check(ShareAccessCheck check) {
    std::lock_guard lock(g_share_mutex);
    g_share_check = std::move(check);
}

void set_share_link_search_check(ShareAccessCheck check) {
    std::lock_guard lock(g_share_mutex);
    g_share_search_check = std::move(check);
}

std::string token_subject(Request& request) {
    try {
        TokenCheck check = verify_request_token(request, "access");
        if (check.ok()) return check.token->subject;
    } catch (const std::exception&) {
        // An unverifiable token names nobody.
    }
    return "";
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

namespace {

// authenticate's answer to a token that failed its check.
Response token_refusal(const TokenCheck& check) {
    if (check.failure == TokenFailure::Expired) {
        QV_ERROR("[JWT] Token 已过期：" + check.message);
        return error_response("authentication_token_expired_log_again", 401, "unauthorized");
    }
    if (check.failure == TokenFailure::Signature) {
        QV_ERROR("[JWT] Token 签名验证失败：" + check.message);
        return error_response("invalid_authentication_token", 401, "unauthorized");
    }
    QV_ERROR(std::string("[JWT] JWT 验证失败 [") + failure_kind(check.failure) + "]：" +
             check.message);
    return error_response("invalid_authentication_token", 401, "unauthorized");
}

// authenticate's answer to a failure of its own steps.
Response authenticate_failure(const std::exception& e) {
    if (is_operational(e)) {
        QV_ERROR(std::string("[JWT] 数据库表不存在，请运行数据库迁移：") + e.what() + "\n" +
                 util::current_trace());
        return error_response("service_configuration_error_contact_administrator", 500);
    }
    QV_ERROR(std::string("[JWT] JWT 验证失败 [Exception]：") + e.what());
    return error_response("invalid_authentication_token", 401, "unauthorized");
}

// The user checks after a valid token: refuses a subject that is no UUID, names no user or an
// inactive one; otherwise leaves the user in the request context. `loaded` is the user row
// when the caller looked it up already.
std::optional<Response> admit_user(const std::string& subject,
                                   const std::optional<store::Value>* loaded = nullptr) {
    auto* ctx = current_context();
    if (ctx) ctx->token_subject = subject;
    QV_INFO("[JWT] User ID: " + subject);
    if (!util::is_uuid(subject)) {
        QV_ERROR("[JWT] JWT 验证失败 [ValueError]：badly formed hexadecimal UUID string");
        return error_response("invalid_authentication_token", 401, "unauthorized");
    }
    auto user = loaded ? *loaded : core::find_user(store::session(), subject);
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
    return std::nullopt;
}

// The token check and the user checks, one marker and one store at a time.
std::optional<Response> check_token_and_user(Request& request) {
    try {
        TokenCheck check = verify_request_token(request, "access");
        if (!check.ok()) return token_refusal(check);
        return admit_user(check.token->subject);
    } catch (const std::exception& e) {
        return authenticate_failure(e);
    }
}

// The checks of a signed-in request on a rate-limited route as one Redis script, run on the
// cache's server.
//   KEYS: the revoked-token set, the user's token-version entry, then the limiter's counters.
//   ARGV: whether to look in the set ("1"/"0"), the token's jti, its token version, whether to
//         count ("1"/"0"), now (seconds since the epoch, as JSON text), the window, the limit.
// Answers {1} when the set holds the jti; {2} when the token is older than the user's version;
// {3, entry} when the version entry is no plain whole number, for the caller to read (nothing
// counted); {0} when not revoked and not asked to count; {0, refused} once counted; {4} when a
// counter holds text that this script does not read (nothing counted).
// Counters are read and written as the limiter does in C++: {"count":N,"first_request":T},
// renewed for `window` seconds at each write; the script only keeps number texts it has
// checked to be JSON, or writes the caller's "now", so both sides read each other's entries.
constexpr const char* kRequestChecksScript = R"lua(
local function whole(s)
  return #s <= 15 and (s == '0' or string.find(s, '^%-?[1-9]%d*$') ~= nil)
end
local function number(s)
  local rest = string.match(s, '^%-?0(.*)$') or string.match(s, '^%-?[1-9]%d*(.*)$')
  if not rest then return nil end
  rest = string.match(rest, '^%.%d+(.*)$') or rest
  if rest ~= '' and not string.find(rest, '^[eE][%+%-]?%d+$') then return nil end
  local v = tonumber(s)
  if v == nil or v ~= v or v == math.huge or v == -math.huge then return nil end
  return v
end
if ARGV[1] == '1' and redis.call('SISMEMBER', KEYS[1], ARGV[2]) == 1 then return {1} end
local stored = redis.call('GET', KEYS[2])
local version = 0
if stored then
  if not whole(stored) then return {3, stored} end
  version = tonumber(stored)
end
if tonumber(ARGV[3]) < version then return {2} end
if ARGV[4] ~= '1' then return {0} end
local now_text, now = ARGV[5], tonumber(ARGV[5])
local window, limit = tonumber(ARGV[6]), tonumber(ARGV[7])
local entries = {}
for i = 3, #KEYS do
  local raw = redis.call('GET', KEYS[i])
  local entry = false
  if raw then
    local count, first = string.match(raw, '^{"count":(%-?%d+),"first_request":([^,}]+)}$')
    local start = first and number(first)
    if not (count and whole(count) and start) then return {4} end
    entry = {tonumber(count), first, start}
  end
  entries[i] = entry
end
local refused = 0
for i = 3, #KEYS do
  local entry, count, first = entries[i], 1, now_text
  if entry then
    count = entry[1]
    if entry[3] <= now then
      first = entry[2]
      if now - entry[3] > window then count, first = 0, now_text end
    end
    count = count + 1
    if count > limit then refused, first = 1, now_text end
  end
  redis.call('SET', KEYS[i],
             '{"count":' .. string.format('%d', count) .. ',"first_request":' .. first .. '}',
             'EX', ARGV[6])
end
return {0, refused}
)lua";

// Runs the request-check script (by its digest; the client sends the text when the server
// does not know it yet).
json run_request_checks(cache::RedisClient& redis, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args) {
    return redis.eval(kRequestChecksScript, keys, args);
}

bool same_server(const cache::RedisAddress& a, const cache::RedisAddress& b) {
    return a.host == b.host && a.port == b.port && a.db == b.db;
}

// Token versions that Redis scripts compare exactly (their numbers are doubles).
constexpr long long kExactVersion = 1'000'000'000'000'000LL;

// What authenticate learnt from checking a request on a rate-limited route at once.
struct CombinedCheck {
    std::optional<Response> reply;  // answer this
    bool admitted = false;          // the caller passed the checks: run the route
    bool counted = false;           // and was counted by the limiter already
};

// authenticate over api_rate_limit when the cache lives in Redis: the database steps first
// (the blocklist row, the user), then the revocation markers in Redis and, for a caller whom
// the limiter would see, its counters, all in one script. The outcome, replies and logs are
// those of the separate steps. Until the script has answered nothing is logged, counted or
// kept, so any failure up to there (Redis or the database unreachable, a malformed token)
// leaves nothing set, and the separate steps then run and answer as they always do.
CombinedCheck check_and_count(Request& request, const web::RateLimited& limited) {
    CombinedCheck out;
    cache::RedisClient* redis = cache::cache().redis_connection();
    if (!redis || !current_context() || limited.options.window <= 0 ||
        remembered_token_check(request, "access"))
        return out;
    TokenCheck check;
    std::optional<store::Value> user;
    bool count = false;
    bool set_in_script = false;
    // A token verified and kept before needs neither its signature nor its blocklist row
    // checked again; the markers in Redis are read in the script as always.
    std::optional<TokenCheck> kept;
    const TokenKeeping keeping = start_token_keeping();
    try {
        kept = kept_token_check(request, "access");
        check = kept ? *kept : decode_request_token(request, "access");
        if (!check.ok()) return out;
        const VerifiedToken& token = *check.token;
        if (token.token_version <= -kExactVersion || token.token_version >= kExactVersion)
            return out;
        // The revoked set of application tokens is read in the script when the process-wide
        // client talks to the cache's server, else on its own and first, as always.
        auto client = cache::redis_client();
        set_in_script = client && same_server(client->address(), redis->address());
        if (client && !set_in_script && in_revoked_set(token.jti)) {
            remember_token_check(request, "access", revoked_check());
            out.reply = token_refusal(revoked_check());
            return out;
        }
        if (!kept && in_blocklist(token.jti)) {
            remember_token_check(request, "access", revoked_check());
            out.reply = token_refusal(revoked_check());
            return out;
        }
        if (util::is_uuid(token.subject)) {
            user = core::find_user(store::session(), token.subject);
            count = user && core::is_active(*user);
        }
    } catch (const std::exception&) {
        return out;
    }
    const VerifiedToken& token = *check.token;
    const web::ApiRateLimitOptions& options = limited.options;
    std::vector<std::string> keys{"oauth:revoked_jti", token_version_key(token.subject)};
    json reply;
    try {
        if (count) {
            // The limiter names the caller by the token; it is taken as valid here, and counts
            // only if the script finds it so.
            remember_token_check(request, "access", check);
            for (const auto& id : web::rate_limit_identifiers(request, options))
                keys.push_back(web::rate_limit_key(options, id));
        }
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        reply = run_request_checks(
            *redis, keys,
            {set_in_script ? "1" : "0", token.jti, std::to_string(token.token_version),
             count ? "1" : "0", json(now).dump(), std::to_string(options.window),
             std::to_string(options.max_requests)});
        if (!reply.is_array() || reply.empty() || !reply[0].is_number_integer())
            throw std::runtime_error("unexpected reply");
    } catch (const std::exception&) {
        forget_token_check();
        return out;
    }
    const long long verdict = reply[0].get<long long>();
    bool revoked = verdict == 1 || verdict == 2;
    bool version_read = true;
    if (verdict == 3) {
        // The entry is no plain whole number: read it as the separate check reads it.
        std::optional<std::string> entry;
        if (reply.size() > 1 && reply[1].is_string()) entry = reply[1].get<std::string>();
        try {
            revoked = older_than_version_entry(token.token_version, entry);
        } catch (const std::exception& e) {
            version_read = false;
            QV_ERROR(std::string("[JWT] 检查令牌版本失败：") + e.what());
        }
    }
    if (revoked) {
        remember_token_check(request, "access", revoked_check());
        out.reply = token_refusal(revoked_check());
        return out;
    }
    remember_token_check(request, "access", check);
    // Kept when the script read every marker in Redis (the blocklist row was read before).
    if (!kept && set_in_script && version_read) keep_token_check(request, "access", check, keeping);
    try {
        if (auto refusal = admit_user(token.subject, &user)) {
            out.reply = std::move(*refusal);
            return out;
        }
    } catch (const std::exception& e) {
        out.reply = authenticate_failure(e);
        return out;
    }
    out.counted = verdict == 0 && reply.size() > 1;
    // A refusal restarts the window at the request, so the wait is the whole window.
    if (out.counted && reply[1] == 1)
        out.reply = web::rate_limit_refusal(options.window);
    else
        out.admitted = true;
    return out;
}

}  // namespace

Handler authenticate(Handler handler) {
    web::note_token_guard({web::TokenNeed::Required, false});
    return [handler = std::move(handler)](Request& request) -> Response {
        QV_INFO("[JWT] Request method: " + request.method + ", Path: " + request.path);
        if (const auto* limited = handler.target<web::RateLimited>()) {
            CombinedCheck combined = check_and_count(request, *limited);
            if (combined.reply) return std::move(*combined.reply);
            if (combined.admitted)
                return combined.counted ? limited->inner(request) : handler(request);
        }
        if (auto refusal = check_token_and_user(request)) return std::move(*refusal);
        return handler(request);
    };
}

Handler role_required(std::vector<std::string> roles, Handler handler) {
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
                return error_response("insufficient_permissions_perform_operation", 403,
                                      std::string("forbidden"));
            if (!ctx->current_user_id.empty()) {
                try {
                    auto ua = web::get_user_agent(request);
                    store::write_unit(
                        [&](store::Session& s) {
                            core::log_operation(s, ctx->current_user_id, "login", "system", nullptr,
                                                nullptr, nullptr, web::get_client_ip(request),
                                                ua ? store::Value(*ua) : store::Value());
                        },
                        store::Retry::OnConflict, store::Begin::Deferred);
                } catch (const std::exception& e) {
                    QV_ERROR(std::string("记录管理员访问日志失败：") + e.what());
                }
            }
            return std::nullopt;
        },
        std::move(handler));
}

Handler open_api_auth_required(Handler handler) {
    web::note_token_guard({web::TokenNeed::Required, false});
    return web::guard(
        [](Request& request) -> std::optional<Response> {
            TokenCheck check;
            try {
                check = verify_request_token(request, "access");
                // A token revoked through its application stays refused even when the revocation
                // markers cannot be read (Redis down, no blocklist row).
                if (check.ok() && !check.token->jti.empty()) {
                    auto rows = store::select_rows(store::session(), "api_app_tokens", "jti = ?",
                                                   {check.token->jti}, "", 1);
                    if (!rows.empty() && rows.front()["revoked"] == true) check = revoked_check();
                }
            } catch (const std::exception& e) {
                check.failure = TokenFailure::Database;
                check.message = e.what();
            }
            if (!check.ok()) {
                QV_ERROR("[OpenAPI] JWT 验证失败：" + check.message);
                return error_response("invalid_access_token", 401);
            }
            const json& claims = check.token->claims;
            auto claim = [&](const char* name) {
                const json v = claims.value(name, json());
                return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
            };
            std::string app_id = claim("app_id");
            if (app_id.empty()) app_id = claim("sub");
            if (app_id.empty())
                return error_response("token_missing_application_identity_information", 401);
            if (claim("token_type") != "app")
                return error_response("token_not_applicable_open_api", 403);
            auto canonical = util::canonical_uuid(app_id);
            store::Value app;
            if (canonical) app = store::find_row(store::session(), "oauth_apps", *canonical);
            if (app.is_null())
                return error_response("application_does_not_exist_been_deleted", 401);
            if (app["is_active"] != true) return error_response("application_been_disabled", 403);
            std::vector<std::string> held;
            {
                std::istringstream in(app["scopes"].is_string() ? app["scopes"].get<std::string>()
                                                                : std::string());
                for (std::string w; in >> w;) held.push_back(w);
            }
            json scopes = json::array();
            std::istringstream in(claim("scope"));
            for (std::string w; in >> w;)
                if (std::find(held.begin(), held.end(), w) != held.end()) scopes.push_back(w);
            if (auto* ctx = current_context()) {
                ctx->oauth_app = app;
                ctx->oauth_app_id = app["id"].get<std::string>();
                ctx->oauth_scopes = scopes;
                ctx->is_service_account = true;
            }
            return std::nullopt;
        },
        std::move(handler));
}

Handler require_open_scope(std::vector<std::string> scopes, Handler handler) {
    return web::guard(
        [scopes = std::move(scopes)](Request&) -> std::optional<Response> {
            auto* ctx = current_context();
            const json held =
                ctx && ctx->oauth_scopes.is_array() ? ctx->oauth_scopes : json::array();
            std::string missing;
            for (const auto& s : scopes) {
                bool has = false;
                for (const auto& h : held) has = has || h == s;
                if (!has) missing += (missing.empty() ? "" : ", ") + s;
            }
            if (missing.empty()) return std::nullopt;
            return error_response(i18n::translate("missing_required_scope", missing), 403,
                                  std::string("forbidden"));
        },
        std::move(handler));
}

Handler form_share_or_jwt(Handler handler, std::string table_param,
                          std::vector<std::string> require_role, bool link_search) {
    web::note_token_guard({web::TokenNeed::Optional, false});
    return [handler = std::move(handler), table_param = std::move(table_param),
            require_role = std::move(require_role), link_search](Request& request) -> Response {
        auto* ctx = current_context();
        auto it = request.params.find(table_param);
        const std::string table_id = it == request.params.end() ? "" : it->second;

        TokenCheck check = verify_request_token(request, "access");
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
        if (auto refused = check_share_access(*share_token, table_id, link_search))
            return error_response(refused->empty() ? "invalid_form_share_token" : *refused, 401);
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
            auto ua = web::get_user_agent(request);
            store::write_unit(
                [&] {
                    core::log_operation(s, ctx->current_user_id, action, entity_type, entity_id,
                                        old_value, new_value, web::get_client_ip(request),
                                        ua ? store::Value(*ua) : store::Value());
                },
                store::Retry::OnConflict, store::Begin::Deferred);
            QV_INFO("操作日志已记录：user_id=" + ctx->current_user_id + ", action=" + action +
                    ", entity_type=" + entity_type + ", entity_id=" +
                    (entity_id.is_string() ? entity_id.get<std::string>() : "None"));
        } catch (const std::exception& e) {
            QV_ERROR(std::string("记录操作日志失败：") + e.what() + "\n" + util::current_trace());
        }
        return reply;
    };
}

}  // namespace quorvel::access
