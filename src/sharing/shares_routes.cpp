// shares_bp: base share links, the anonymous summary and the lists of shared bases.
#include "access/guards.h"
#include "core/bases.h"
#include "sharing/common.h"
#include "sharing/route_groups.h"
#include "sharing/share_service.h"
#include "store/schema.h"
#include "tables/base_service.h"
#include "util/uuid.h"
#include "web/route_kit.h"

namespace quorvel::sharing {

namespace {

using namespace web::route_kit;
using tables::BaseService;
using web::Request;
using web::Response;

Value check_share_body(Request& request) {
    Value body = body_object(request);
    check_members(body, {{"permission", Expect::Text}, {"is_active", Expect::Any}});
    return body;
}

Response create_share(Request& request) {
    const std::string base_id = request.params["base_id"];
    if (!BaseService::check_permission(base_id, caller_id(), "admin"))
        return forbidden("do_not_permission_create_share_link");
    Value body = check_share_body(request);
    ShareResult r = ShareService::create_share(base_id, caller_id(), body);
    if (!r.success) return bad_request(r.error);
    return web::created_response(core::base_share_to_dict(r.share),
                                 "share_link_created_successfully");
}

Response list_shares(Request& request) {
    const std::string base_id = request.params["base_id"];
    if (!BaseService::check_permission(base_id, caller_id(), "admin"))
        return forbidden("do_not_permission_view_share_list");
    Value data = Value::array();
    for (const Value& s : ShareService::get_shares_by_base(base_id))
        data.push_back(core::base_share_to_dict(s));
    return web::success_response(std::move(data), "fetched_share_list_successfully");
}

// The link named by the path, or null (also for an id that is not UUID text).
Value find_share(const std::string& share_id) {
    if (!util::is_hyphenated_uuid(share_id)) return nullptr;
    return store::find_row(store::session(), "base_shares", share_id);
}

Response update_share(Request& request) {
    const std::string share_id = request.params["share_id"];
    Value share = find_share(share_id);
    if (share.is_null()) return not_found("share_link");
    if (!BaseService::check_permission(core::text_of(share["base_id"]), caller_id(), "admin"))
        return forbidden("do_not_permission_update_share_link");
    Value body = check_share_body(request);
    ShareResult r = ShareService::update_share(share_id, caller_id(), body);
    if (!r.success) {
        if (r.status == 404) return not_found("share_link");
        return web::error_response(r.error, r.status);
    }
    return web::success_response(core::base_share_to_dict(r.share),
                                 "share_link_updated_successfully");
}

Response delete_share(Request& request) {
    const std::string share_id = request.params["share_id"];
    Value share = find_share(share_id);
    if (share.is_null()) return not_found("share_link");
    if (!BaseService::check_permission(core::text_of(share["base_id"]), caller_id(), "admin"))
        return forbidden("do_not_permission_delete_share_link");
    ShareResult r = ShareService::delete_share(share_id, caller_id());
    if (!r.success) {
        if (r.status == 404) return not_found("share_link");
        return web::error_response(r.error, r.status);
    }
    return web::success_response(nullptr, "share_link_deleted_successfully");
}

Response access_share(Request& request) {
    ShareResult r = ShareService::access_share(request.params["share_token"]);
    if (!r.success) {
        if (r.status == 404) return not_found("share_link");
        return web::error_response(r.error, r.status);
    }
    Value data = {{"base", core::base_to_dict(store::session(), r.base, true)},
                  {"permission", r.permission},
                  {"share_token", r.share_token}};
    return web::success_response(std::move(data), "access_succeeded");
}

Response shared_with_me(Request&) {
    auto& s = store::session();
    const std::string me = caller_id();
    auto memberships = store::select_rows(s, "base_members", "user_id = ?", {me});
    if (memberships.empty())
        return web::success_response(Value::array(), "no_bases_been_shared_yet");
    Value data = Value::array();
    for (const Value& m : memberships) {
        Value base = store::find_row(s, "bases", m["base_id"]);
        if (base.is_null() || core::text_of(base["owner_id"]) == me) continue;
        data.push_back(core::base_to_dict(s, base, true));
    }
    return web::success_response(std::move(data), "fetched_bases_shared_successfully");
}

Response shared_by_me(Request&) {
    Value data = Value::array();
    for (Value& entry : ShareService::get_shared_by_me(caller_id()))
        data.push_back(std::move(entry));
    return web::success_response(std::move(data), "fetched_shares_created_successfully");
}

}  // namespace

void install_shares_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string p = prefix;
    router.post(p + "/bases/<uuid:base_id>/shares", jwt_required(create_share));
    router.get(p + "/bases/<uuid:base_id>/shares", jwt_required(list_shares));
    router.put(p + "/shares/<share_id>", jwt_required(update_share));
    router.del(p + "/shares/<share_id>", jwt_required(delete_share));
    router.get(p + "/share/<share_token>", access_share);
    router.get(p + "/bases/shared-with-me", jwt_required(shared_with_me));
    router.get(p + "/bases/shared-by-me", jwt_required(shared_by_me));
}

}  // namespace quorvel::sharing
