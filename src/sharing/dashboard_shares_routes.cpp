// dashboards_share_bp: the shares of a dashboard for its editors, and the two public routes
// that open a share.
#include "access/guards.h"
#include "sharing/common.h"
#include "sharing/dashboard_shares.h"
#include "sharing/dashboards.h"
#include "sharing/route_groups.h"
#include "tables/base_service.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/errors.h"
#include "web/guards.h"
#include "web/route_kit.h"

namespace quorvel::sharing {

namespace {

using namespace web::route_kit;
using tables::BaseService;
using web::Request;
using web::Response;

// The caller must be an editor of the dashboard's base, else `refusal_key` (403, "forbidden").
void require_editor(const Value& dashboard, const char* refusal_key) {
    // The role is judged in the base that the dashboard row names, not in one the request could
    // name.
    if (!BaseService::check_permission(core::text_of(dashboard["base_id"]), caller_id(), "editor"))
        throw web::Refusal(refusal_key, 403, "forbidden");
}

// The prologue of the routes on a dashboard's shares: the dashboard of the path ("dashboard",
// 404, "not_found" when missing) that the caller edits.
Value dashboard_for(Request& request, const char* refusal_key) {
    // The order fixes the answers: a missing dashboard gives 404 before its base is known, and
    // only then is the role judged. Callers get a row that is not null and can read its id without
    // a further test.
    Value d = DashboardService::get_dashboard(request.params["dashboard_id"]);
    if (d.is_null()) throw web::Refusal("dashboard", 404, "not_found");
    require_editor(d, refusal_key);
    return d;
}

// An editor's list. Each row goes through dashboard_share_to_dict, so the codes stay out of it; a
// dashboard without shares gives an empty array, not an error.
Response list_dashboard_shares(Request& request) {
    Value d = dashboard_for(request, "do_not_permission_manage_shares_dashboard");
    Value data = Value::array();
    for (const Value& s : DashboardShareService::get_shares_by_dashboard(core::text_of(d["id"])))
        data.push_back(dashboard_share_to_dict(s));
    return web::success_response(std::move(data), "fetched_share_link_list_successfully");
}

// The creation body's members, each of the kind it must have.
DashboardShareService::NewShare read_new_share(const Value& body) {
    // "permission" must be checked as text here, because it is read with get<std::string>() below.
    // "requireAccessCode" may be of any kind, as truthy() reduces it to a yes or no.
    check_members(body, {{"permission", Expect::Text},
                         {"title", Expect::Text, 200},
                         {"description", Expect::Text},
                         {"requireAccessCode", Expect::Any}});
    DashboardShareService::NewShare n;
    n.require_access_code = truthy(body.value("requireAccessCode", Value()));
    // Null and missing both leave the expiry unset. The bound is 24 * 366 * 100 = 878400 hours, a
    // hundred years of 366 days, and it holds for both signs. Fractions are allowed, so 0.5 means
    // half an hour.
    const Value hours = body.value("expiresInHours", Value());
    if (!hours.is_null()) {
        if (!hours.is_number() || std::abs(hours.get<double>()) > 24.0 * 366 * 100)
            refuse_member("expiresInHours", "Not a valid number.");
        n.expires_in_hours = hours.get<double>();
    }
    const Value limit = body.value("maxAccessCount", Value());
    if (!limit.is_null()) {
        // The unsigned test is needed as well as the column test: 18446744073709551615 read as a
        // signed 64-bit number becomes -1, which could pass as a small value. Compared unsigned
        // with 2147483647 it is refused.
        if (!limit.is_number_integer() || !fits_integer_column(limit.get<std::int64_t>()) ||
            (limit.is_number_unsigned() && limit.get<std::uint64_t>() > 2147483647ULL))
            refuse_member("maxAccessCount", "Not a valid integer.");
        n.max_access_count = limit.get<std::int64_t>();
    }
    // A null permission counts as left out, so the "view" default of NewShare stays.
    const Value permission = body.value("permission", Value());
    if (!permission.is_null()) n.permission = permission.get<std::string>();
    n.title = body.value("title", Value());
    n.description = body.value("description", Value());
    return n;
}

// The dashboard and the body are checked before the try block, so their refusals leave the handler
// as thrown. Only a failure while the share is made or put into the answer becomes the 500 below.
Response create_dashboard_share(Request& request) {
    Value d = dashboard_for(request, "do_not_permission_create_share_link");
    Value body = body_object(request);
    DashboardShareService::NewShare settings = read_new_share(body);
    try {
        auto [share, code] =
            DashboardShareService::create_share(core::text_of(d["id"]), caller_id(), settings);
        // The representation has no access code, so it is added by hand, and only when
        // create_share made one. This answer is where the editor learns it.
        Value data = dashboard_share_to_dict(share);
        if (code) data["access_code"] = *code;
        return web::created_response(std::move(data), "share_link_created_successfully");
    } catch (const std::exception& e) {
        // The exception text and the trace go to the log only. The client gets a general message
        // with the same request id, by which the log entry can be found.
        QV_ERROR("[DashboardShare] 创建分享链接失败 [" + web::current_request_id() + "]：" +
                 e.what() + "\n" + util::last_throw_trace());
        return web::error_response("failed_create_share_link_try_again_later", 500,
                                   std::string("internal_server_error"), std::nullopt,
                                   web::current_request_id());
    }
}

// The prologue of the routes on one share: the share of the path ("share_link", 404) whose
// dashboard ("dashboard", 404) the caller edits, else `refusal_key` (403).
Value share_for(Request& request, const char* refusal_key) {
    // An id that is not a hyphenated UUID never reaches the query; it leaves a null row and is
    // answered as a missing share.
    const std::string id = request.params["share_id"];
    Value s = util::is_hyphenated_uuid(id)
                  ? store::find_row(store::session(), "dashboard_shares", id)
                  : Value();
    if (s.is_null()) throw web::Refusal("share_link", 404, "not_found");
    // A share holds no base of its own, so the role is found by way of its dashboard: share, then
    // dashboard, then base.
    Value d = DashboardService::get_dashboard(core::text_of(s["dashboard_id"]));
    if (d.is_null()) throw web::Refusal("dashboard", 404, "not_found");
    require_editor(d, refusal_key);
    return s;
}

Response delete_dashboard_share(Request& request) {
    Value share = share_for(request, "do_not_permission_delete_share_link");
    if (!DashboardShareService::delete_share(core::text_of(share["id"])))
        return server_error("failed_delete_share_link");
    return web::success_response(nullptr, "share_link_deleted_successfully");
}

Response deactivate_share(Request& request) {
    Value share = share_for(request, "do_not_permission_disable_share_link");
    if (!DashboardShareService::deactivate_share(core::text_of(share["id"])))
        return server_error("failed_disable_share_link");
    return web::success_response(nullptr, "share_link_been_disabled");
}

// One shape for the refusals of the public routes: the same 401 message key, with only the error
// word telling the reasons apart.
Response unauthorized(const std::string& reason) {
    return web::error_response("invalid_authentication_token", 401, reason);
}

// Opens a share for a visitor in two rounds. Without a code, a share that has one is answered with
// requires_access_code and no dashboard; the second request carries the code and gets the
// dashboard and its tables.
Response validate_share(Request& request) {
    const std::string token = request.params["token"];
    const Value& body = request.json_body();
    if (!body.is_null() && !body.is_object())
        throw web::HttpError(400, "The request body must be a JSON object");
    // A missing and a null accessCode both mean that none was given, which leads to the question
    // for the code. Another value, such as the number 123456, is passed on unchanged and counts as
    // a wrong code.
    std::optional<Value> code;
    if (body.is_object() && body.contains("accessCode") && !body["accessCode"].is_null())
        code = body["accessCode"];
    // Two notions of the client are used: the address is recorded with the access, while
    // client_key is what wrong codes are counted under.
    const std::string client = web::get_client_ip(request);
    ShareVisit check = DashboardShareService::validate_share(token, code, web::client_key(request));
    if (check.requires_access_code)
        return web::success_response(
            {{"share", dashboard_share_to_dict(check.share)}, {"requires_access_code", true}},
            "access_password_required");
    const std::string share_id = core::text_of(check.share["id"]);
    DashboardShareService::record_access(share_id, client,
                                         web::get_user_agent(request).value_or(""));
    // The row is read again after record_access so that the answer shows the share as it stands
    // after this visit. If the share or its dashboard is gone by now, the visitor gets the same
    // 401 as for an unknown token.
    Value share = store::find_row(store::session(), "dashboard_shares", check.share["id"]);
    Value dashboard = DashboardService::get_dashboard(core::text_of(check.share["dashboard_id"]));
    if (share.is_null() || dashboard.is_null()) return unauthorized("share_not_found");
    Value data = {{"share", dashboard_share_to_dict(share)},
                  {"dashboard", dashboard_to_dict(dashboard)},
                  {"tables", DashboardShareService::collect_tables(dashboard)}};
    return web::success_response(std::move(data), "verification_succeeded");
}

// Opens a share by its token alone, and returns the dashboard without table records.
Response share_dashboard(Request& request) {
    Value share = DashboardShareService::get_share_by_token(request.params["token"]);
    if (share.is_null() || share["is_active"] != true) return unauthorized("share_not_found");
    const Value& expires = share["expires_at"];
    // An expiry that is null or 0 means no expiry. The current time keeps its fraction, so a share
    // expiring at 1000 is refused from just after 1000, for example at 1000.5.
    if (expires.is_number() && expires.get<std::int64_t>() != 0 &&
        unix_now_exact() > expires.get<double>())
        return unauthorized("share_expired");
    // Either column marks a share that has a code. This route has no way to take one, so such a
    // share is refused here and must be opened through the validate route.
    if (truthy(share.value("access_code", Value())) ||
        truthy(share.value("access_code_hash", Value())))
        return unauthorized("requires_access_code");
    Value dashboard = DashboardService::get_dashboard(core::text_of(share["dashboard_id"]));
    if (dashboard.is_null()) return unauthorized("share_not_found");
    return web::success_response(dashboard_to_dict(dashboard), "fetched_successfully");
}

}  // namespace

// The four routes for editors run behind jwt_required, which their use of caller_id() depends on.
void install_dashboards_share_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string p = prefix;
    router.get(p + "/dashboards/<uuid:dashboard_id>/shares", jwt_required(list_dashboard_shares));
    router.post(p + "/dashboards/<uuid:dashboard_id>/shares", jwt_required(create_dashboard_share),
                web::BodySize::Small);
    router.del(p + "/dashboard-shares/<uuid:share_id>", jwt_required(delete_dashboard_share));
    router.post(p + "/shares/<uuid:share_id>/deactivate", jwt_required(deactivate_share),
                web::BodySize::Small);
    // Visitors have no login, only the token in the path, so the two public routes are wrapped in
    // a rate limit instead. Each has its own name and settings.
    web::ApiRateLimitOptions validate{20, 60, "share_validate", false, true};
    web::ApiRateLimitOptions open{30, 60, "share_dashboard", false, true};
    router.post(p + "/shares/<token>/validate", web::api_rate_limit(validate_share, validate),
                web::BodySize::Small);
    router.get(p + "/shares/<token>/dashboard", web::api_rate_limit(share_dashboard, open));
}

}  // namespace quorvel::sharing
