// Answers and checks shared by the workflow route groups.
#pragma once

#include <string>

#include "core/model.h"
#include "tables/permissions.h"
#include "tables/route_util.h"
#include "web/envelope.h"

namespace quorvel::workflows::detail {

inline web::Response forbidden(const std::string& key) {
    return web::error_response(key, 403, std::string("forbidden"));
}
inline web::Response not_found(const std::string& key) {
    return web::error_response(key, 404, std::string("not_found"));
}
inline web::Response bad_request(const std::string& key) {
    return web::error_response(key, 400, std::string("bad_request"));
}
inline web::Response plain_400(const std::string& key) { return web::error_response(key, 400); }

// Whether the signed-in caller holds at least `role` in the base.
inline bool has_role(const core::Value& base_id, const std::string& role) {
    return tables::PermissionService::check_permission(core::text_of(base_id),
                                                       tables::detail::caller_id(), role);
}

}  // namespace quorvel::workflows::detail
