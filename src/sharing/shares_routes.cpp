// shares_bp: base share links, the anonymous summary and the lists of shared bases.
#include "access/guards.h"
#include "core/bases.h"
#include "sharing/common.h"
#include "sharing/route_groups.h"
#include "sharing/share_service.h"
#include "store/schema.h"
#include "tables/base_service.h"
#include "util/uuid.h"
#include "web/errors.h"
#include "web/route_kit.h"

namespace quorvel::sharing {

namespace {

using namespace web::route_kit;
using tables::BaseService;
using web::Request;
using web::Response;

// Used by create and update. It tests permission only as text; which words are accepted is decided
// by permission_of in the service. expires_at is not listed here and is judged by expiry_of.
Value check_share_body(Request& request) {
    Value body = body_object(request);
    check_members(body, {{"permission", Expect::Text}, {"is_active", Expect::Any}});
    return body;
}

// The prologue of the routes on a base's links: the caller must administer the base, else
// `refusal_key` (403, "forbidden").
std::string base_for_shares(Request& request, const char* refusal_key) {
    // Returns the id only once the admin check has passed, so a handler that takes its base id
    // from here cannot skip the check. The handlers call it before reading the body, so a caller
    // without the role gets the 403 whatever was sent.
    const std::string base_id = request.params["base_id"];
    if (!BaseService::check_permission(base_id, caller_id(), "admin"))
        throw web::Refusal(refusal_key, 403, "forbidden");
    return base_id;
}

// The prologue of the routes on one link: the link of the path (null for an id that is not
// UUID text: "share_link", 404) when the caller administers its base, else `refusal_key` (403).
Value share_for(Request& request, const char* refusal_key) {
    const std::string share_id = request.params["share_id"];
    Value share;
    // Malformed text leaves share at its default null without a query, and so ends in the same 404
    // as an unknown id.
    if (util::is_hyphenated_uuid(share_id))
        share = store::find_row(store::session(), "base_shares", share_id);
    if (share.is_null()) throw web::Refusal("share_link", 404, "not_found");
    // Comes after the lookup because the stored row, not the request, says which base's admin role
    // counts.
    if (!BaseService::check_permission(core::text_of(share["base_id"]), caller_id(), "admin"))
        throw web::Refusal(refusal_key, 403, "forbidden");
    return share;
}

Response create_share(Request& request) {
    const std::string base_id = base_for_shares(request, "do_not_permission_create_share_link");
    Value body = check_share_body(request);
    Value share = ShareService::create_share(base_id, caller_id(), body);
    return web::created_response(core::base_share_to_dict(share),
                                 "share_link_created_successfully");
}

Response list_shares(Request& request) {
    const std::string base_id = base_for_shares(request, "do_not_permission_view_share_list");
    Value data = Value::array();
    for (const Value& s : ShareService::get_shares_by_base(base_id))
        data.push_back(core::base_share_to_dict(s));
    return web::success_response(std::move(data), "fetched_share_list_successfully");
}

Response update_share(Request& request) {
    // The role check for this route: ShareService::update_share makes none and uses the user id
    // only for its log line.
    Value share = share_for(request, "do_not_permission_update_share_link");
    Value body = check_share_body(request);
    Value updated = ShareService::update_share(request.params["share_id"], caller_id(), body);
    return web::success_response(core::base_share_to_dict(updated),
                                 "share_link_updated_successfully");
}

Response delete_share(Request& request) {
    // Called for its refusals alone, so the returned link is dropped. Without this line any
    // signed-in user could delete any link by its id, because the service does not test the role.
    share_for(request, "do_not_permission_delete_share_link");
    ShareService::delete_share(request.params["share_id"], caller_id());
    return web::success_response(nullptr, "share_link_deleted_successfully");
}

Response access_share(Request& request) {
    // A GET that writes: each successful call raises the link's access count. Refusals for an
    // unknown, inactive or expired token are thrown from here, so the lines below see only a
    // usable link.
    ShareAccess access = ShareService::access_share(request.params["share_token"]);
    Value data = {{"base", core::base_to_dict(store::session(), access.base, true)},
                  {"permission", access.permission},
                  {"share_token", access.share_token}};
    return web::success_response(std::move(data), "access_succeeded");
}

Response shared_with_me(Request&) {
    auto& s = store::session();
    const std::string me = caller_id();
    auto memberships = store::select_rows(s, "base_members", "user_id = ?", {me});
    // Only a caller with no membership rows at all gets this message. One whose memberships are
    // all in bases they own gets an empty list with the usual message at the end.
    if (memberships.empty())
        return web::success_response(Value::array(), "no_bases_been_shared_yet");
    Value data = Value::array();
    for (const Value& m : memberships) {
        Value base = core::find_base(s, m["base_id"]);
        // Skips memberships whose base is gone and bases the caller owns, since an owner may also
        // have a member row. The null test must come first, as owner_id is read from the base.
        if (base.is_null() || core::text_of(base["owner_id"]) == me) continue;
        data.push_back(core::base_to_dict(s, base, true));
    }
    return web::success_response(std::move(data), "fetched_bases_shared_successfully");
}

Response shared_by_me(Request&) {
    Value data = Value::array();
    // The loop keeps the returned vector alive until it ends, and the reference is not const so
    // that each entry can be moved out instead of copied.
    for (Value& entry : ShareService::get_shared_by_me(caller_id()))
        data.push_back(std::move(entry));
    return web::success_response(std::move(data), "fetched_shares_created_successfully");
}

}  // namespace

void install_shares_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string p = prefix;
    // Here the path pattern asks for a UUID, while the /shares/<share_id> routes take any text and
    // leave that test to share_for.
    router.post(p + "/bases/<uuid:base_id>/shares", jwt_required(create_share));
    router.get(p + "/bases/<uuid:base_id>/shares", jwt_required(list_shares));
    router.put(p + "/shares/<share_id>", jwt_required(update_share));
    router.del(p + "/shares/<share_id>", jwt_required(delete_share));
    // The one route of the group without jwt_required: the token in the path stands in for a
    // sign-in, so access_share must not use caller_id().
    router.get(p + "/share/<share_token>", access_share);
    router.get(p + "/bases/shared-with-me", jwt_required(shared_with_me));
    router.get(p + "/bases/shared-by-me", jwt_required(shared_by_me));
}

}  // namespace quorvel::sharing
