// The sign-in and role guards: wrappers around a handler that run before it (the outermost
// runs first), built on the frame's generic guard mechanism.
//
//   router.post(prefix + "/tables/<table_id>/records",
//               access::jwt_required(web::write_rate_limit(create_record)));
//   router.get(prefix + "/admin/users",
//   access::jwt_required(access::admin_required(list_users)));
//
// Inside a guarded handler:
//   const auto& user = web::current_context()->current_user;   // the stored users row
//   access::current_user_role();                              // "editor", ...
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/http.h"

namespace quorvel::access {

using web::Handler;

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
// of a valid public form of the same base is required. With `link_search`, a form token reads
// only the tables its shown link fields link to (the check of set_share_link_search_check).
Handler form_share_or_jwt(Handler handler, std::string table_param = "table_id",
                          std::vector<std::string> require_role = {}, bool link_search = false);

// How form_share_or_jwt checks a public-form token for reading a table: nothing when it may,
// else the refusal's message key. Public forms live above this folder, so the application
// installs the check; without one every share token is refused.
using ShareAccessCheck = std::function<std::optional<std::string>(const std::string& share_token,
                                                                  const std::string& table_id)>;
void set_share_access_check(ShareAccessCheck check);
// The check of a form token on the linkable-record search; without one every token is refused.
void set_share_link_search_check(ShareAccessCheck check);

struct OperationLogOptions {
    std::string entity_id_field;  // empty: the first of user_id, id, table_id, field_id, record_id
    bool capture_old_value = false;
    bool capture_new_value = true;
};
// Runs the route, then records an operation-log entry for the signed-in user (failures ignored).
Handler operation_log(std::string action, std::string entity_type, Handler handler,
                      OperationLogOptions options = {});

// The open API's guards. open_api_auth_required admits a valid, unrevoked application token
// of an existing, active application and leaves the application, its id and the effective
// scopes (the token's scopes the application still holds) in the request context;
// require_open_scope refuses a request whose effective scopes lack any of `scopes`.
Handler open_api_auth_required(Handler handler);
Handler require_open_scope(std::vector<std::string> scopes, Handler handler);

// The global role value of the signed-in user ("" when none).
std::string current_user_role();

// The subject of the request's valid access token, or "" (any failure included).
std::string token_subject(web::Request& request);

}  // namespace quorvel::access
