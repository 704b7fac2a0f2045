// The prologues of the base, table and field routes: find what the path names, check the
// caller's role in its base, or refuse (403 "forbidden" with the route's key; a resource that
// does not exist is refused as one the caller may not use, as the role check cannot find its
// base). Each route reads: prologue, check the body, call the service, answer success.
#pragma once

#include <optional>
#include <string>

#include "tables/base_service.h"
#include "tables/field_service.h"
#include "tables/table_service.h"
#include "web/errors.h"
#include "web/http.h"
#include "web/route_kit.h"

namespace quorvel::table_routes {

// The names the table engine's route files read by their short names.
using namespace tables;  // the engine services behind these routes
namespace route_kit = web::route_kit;
using web::Request;
using web::Response;

inline web::Refusal role_refusal(const char* key) {
    return web::Refusal(key, 403, "forbidden");
}

// The `base_id` of the path when the caller holds `role` in that base.
inline std::string base_for(web::Request& request, const char* role, const char* refusal_key) {
    const std::string base_id = request.params["base_id"];
    if (!tables::BaseService::check_permission(base_id, web::route_kit::caller_id(), role))
        throw role_refusal(refusal_key);
    return base_id;
}

// The base row; refuses "base" (404) when there is none.
inline core::Value existing_base(const std::string& base_id) {
    core::Value base = tables::BaseService::get_base(base_id);
    if (base.is_null()) throw web::Refusal("base", 404, "not_found");
    return base;
}

// The table row of the path's `table_id` when the caller holds `role` in its base; refuses
// "table" (404) when it went after the role check.
inline core::Value table_for(web::Request& request, const char* role, const char* refusal_key) {
    const std::string table_id = request.params["table_id"];
    if (!tables::TableService::check_permission(table_id, web::route_kit::caller_id(), role))
        throw role_refusal(refusal_key);
    core::Value table = tables::TableService::get_table(table_id);
    if (table.is_null()) throw web::Refusal("table", 404, "not_found");
    return table;
}

// The field row of the path's `field_id` when the caller holds `role` in its base; refuses
// `missing_key` (404) when it went after the role check.
inline core::Value field_for(web::Request& request, const char* role, const char* refusal_key,
                             const char* missing_key = "field") {
    const std::string field_id = request.params["field_id"];
    if (!tables::FieldService::check_permission(field_id, web::route_kit::caller_id(), role))
        throw role_refusal(refusal_key);
    core::Value field = tables::FieldService::get_field(field_id);
    if (field.is_null()) throw web::Refusal(missing_key, 404, "not_found");
    return field;
}

// Refuses a deletion the service did not make: `resource` (404) when another request deleted it
// meanwhile, as for one that never existed; otherwise as a failed deletion (500).
[[noreturn]] inline void refuse_undeleted(bool gone, const char* resource) {
    if (gone) throw web::Refusal(resource, 404, "not_found");
    throw web::Refusal("deletion_failed_try_again_later", 500);
}

// The `name` of a copy's body, taken as sent (a text, or nothing); refuses `too_long_key` (400)
// for one longer than the 100 characters a name holds.
inline std::optional<std::string> copy_name(web::Request& request, const char* too_long_key) {
    const web::json body = web::route_kit::body_object(request);
    web::route_kit::check_members(body, {{"name", web::route_kit::Expect::Text}});
    std::optional<std::string> name;
    if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>();
    if (name && web::route_kit::char_count(*name) > 100) throw web::Refusal(too_long_key);
    return name;
}

}  // namespace quorvel::table_routes
