// Route guards: small wrappers around a handler that run before it (the outermost runs
// first), plus the request readers they share.
//
//   router.post(prefix + "/tables/<table_id>/records",
//               web::jwt_required(web::write_rate_limit(create_record)));
//   router.get(prefix + "/admin/users", web::jwt_required(web::admin_required(list_users)));
//
// Inside a guarded handler:
//   const auto& user = web::current_context()->current_user;   // the stored users row
//   web::current_user_role();                                   // "editor", ...
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/http.h"

namespace quorvel::web {

// ------------------------------------------------------------------ request readers

// The client's address: the forwarding headers (X-Forwarded-For, X-Real-IP, Forwarded) count
// only when the direct peer is a trusted proxy (configuration TRUSTED_PROXIES); otherwise, and
// when they give nothing, the peer address, or "unknown".
std::string get_client_ip(const Request& request);
std::string get_client_ip();  // of the current request
// The User-Agent header, or nothing.
std::optional<std::string> get_user_agent(const Request& request);
// The peer address of the connection itself, or "unknown".
std::string peer_address(const Request& request);

// True when `address` is one of the trusted proxies (exact addresses or CIDR blocks).
bool is_trusted_proxy(const std::string& address, const std::vector<std::string>& trusted);

// ------------------------------------------------------------------ authentication

// Verifies the bearer access token, loads its user and refuses a missing or inactive one;
// leaves the user row in current_user and its id in current_user_id / user_id.
// 401 "invalid_authentication_token" / "authentication_token_expired_log_again" /
// "user_does_not_exist" / "user_account_disabled"; 500
// "service_configuration_error_contact_administrator".
Handler authenticate(Handler handler);
inline Handler jwt_required(Handler handler) {
    return authenticate(std::move(handler));
}

// Stacked after authenticate: 401 "log_first" without a user, 403
// "insufficient_permissions_perform_operation" unless the user's global role value is listed.
Handler role_required(std::vector<std::string> roles, Handler handler);
// Global role admin or workspace_admin; writes an access entry to the operation log.
Handler admin_required(Handler handler);

// Routes that anonymous visitors of a public form may also read. A signed-in caller needs
// the base role viewer on the table named by the route value `table_param` (or, with
// `require_role`, one of those global roles); without a token, the query value `share_token`
// of a valid public form of the same base is required.
Handler form_share_or_jwt(Handler handler, std::string table_param = "table_id",
                          std::vector<std::string> require_role = {});

struct OperationLogOptions {
    std::string entity_id_field;  // empty: the first of user_id, id, table_id, field_id, record_id
    bool capture_old_value = false;
    bool capture_new_value = true;
};
// Runs the route, then records an operation-log entry for the signed-in user (failures ignored).
Handler operation_log(std::string action, std::string entity_type, Handler handler,
                      OperationLogOptions options = {});

// The global role value of the signed-in user ("" when none).
std::string current_user_role();

// ------------------------------------------------------------------ rate limits

// Sign-in style limiter: counts only what record_login_attempt reports, per lower-cased
// body e-mail or peer address; 429 "login_attempts_exceeded" / "login_attempts_locked".
Handler rate_limit(Handler handler, int max_attempts = 5, int window = 900);
// Called by the sign-in route: a failure adds one, a success clears count and lockout.
void record_login_attempt(bool success = false);

struct ApiRateLimitOptions {
    int max_requests = 100;
    int window = 60;
    std::string key_prefix = "api";
    bool by_user = true;
    bool by_ip = true;
};
// Fixed-window counters per user and per client address; 429 "request_too_frequent".
Handler api_rate_limit(Handler handler, ApiRateLimitOptions options = {});
Handler upload_rate_limit(Handler handler, int max_uploads = 30, int window = 300);
Handler query_rate_limit(Handler handler, int max_queries = 200, int window = 60);
Handler write_rate_limit(Handler handler, int max_writes = 100, int window = 60);
Handler open_api_rate_limit(Handler handler, int max_requests = 600, int window = 60);

// The wait text of a refusal ("1 分钟", "4 分 10 秒", "35 秒").
std::string wait_text(long long seconds);

}  // namespace quorvel::web
