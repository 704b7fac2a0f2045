// Answers and checks shared by the workflow route groups.
#pragma once

#include <optional>
#include <string>

#include "core/model.h"
#include "tables/permissions.h"
#include "web/envelope.h"
#include "web/http.h"
#include "web/route_kit.h"

namespace quorvel::workflows::detail {

inline web::Response bad_request(const std::string& key) {
    return web::error_response(key, 400, std::string("bad_request"));
}
inline web::Response plain_400(const std::string& key) { return web::error_response(key, 400); }

// Whether the signed-in caller holds at least `role` in the base.
inline bool has_role(const core::Value& base_id, const std::string& role) {
    return tables::PermissionService::check_permission(core::text_of(base_id),
                                                       web::route_kit::caller_id(), role);
}

// The workflow named by the route's `workflow_id`, or null.
core::Value lookup_workflow(web::Request& r);

// The prologue of the routes on one workflow: the workflow of the path when the caller holds
// `role` in its base; throws web::Refusal "workflow" (404, "not_found") or `refusal_key` (403,
// "forbidden").
core::Value workflow_for(web::Request& r, const char* role, const char* refusal_key);

// Checks a node list of a request: objects, known types, names and orders the columns hold.
// Answers the refusal (with the error word "bad_request" when `error_word`), or nothing when
// the list may be stored.
std::optional<web::Response> check_nodes(const core::Value& nodes, bool error_word);

}  // namespace quorvel::workflows::detail

// The names the workflow route files speak in: the route kit's and the helpers above. A route
// file takes them all with `using namespace detail::route_names;`.
namespace quorvel::workflows::detail::route_names {
using detail::bad_request;
using detail::check_nodes;
using detail::has_role;
using detail::plain_400;
using detail::workflow_for;
using web::Request;
using web::Response;
using web::route_kit::body_object;
using web::route_kit::caller_id;
using web::route_kit::forbidden;
using web::route_kit::not_found;
using web::route_kit::uuid_params;
}  // namespace quorvel::workflows::detail::route_names
