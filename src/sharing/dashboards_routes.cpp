// dashboards_bp: dashboards of a base and their widget rows.
#include "access/guards.h"
#include "sharing/common.h"
#include "sharing/dashboards.h"
#include "sharing/route_groups.h"
#include "tables/base_service.h"
#include "web/errors.h"
#include "web/route_kit.h"

namespace quorvel::sharing {

namespace {

using namespace web::route_kit;
using tables::BaseService;
using web::Request;
using web::Response;

// A member that must be a list when given.
void check_list(const Value& body, const char* name) {
    // Missing and null both pass; only a value of another kind, such as an object or text, is
    // refused.
    if (body.contains(name) && !body[name].is_null() && !body[name].is_array())
        refuse_member(name, "Not a valid list.");
}

// A widget row's `order`: a whole number its column holds.
void check_order(const Value& body) {
    // Null passes here because a new widget without an order is put at the end. The route that
    // updates one widget refuses null separately.
    if (!body.contains("order") || body["order"].is_null()) return;
    const Value& o = body["order"];
    // Large unsigned numbers need the second test: 18446744073709551615 turns into -1 when read as
    // signed and could pass the first.
    if (!o.is_number_integer() || !fits_integer_column(o.get<std::int64_t>()) ||
        (o.is_number_unsigned() && o.get<std::uint64_t>() > 2147483647ULL))
        refuse_member("order", "Not a valid integer.");
}

// A member whose column holds no null.
void check_not_null(const Value& body, const char* name) {
    // A missing member passes, since an update then leaves the column alone. Only an explicit null
    // would be written.
    if (body.contains(name) && body[name].is_null()) refuse_member(name, "Field may not be null.");
}

// Shared by creation and update, so it demands no member. The name's length is left to trim_name,
// and whether a null name is allowed to the handler.
void check_dashboard_body(const Value& body) {
    check_members(body, {{"name", Expect::Text},
                         {"description", Expect::Text},
                         {"layout", Expect::Settings},
                         {"is_default", Expect::Any}});
    check_list(body, "widgets");
}

// `with_type` is false where one existing widget is updated: that update never writes the type, so
// a "type" in the body is neither checked nor used.
void check_widget_body(const Value& body, bool with_type) {
    if (with_type)
        check_members(body, {{"type", Expect::Text, 50},
                             {"title", Expect::Text, 100},
                             {"config", Expect::Settings}});
    else
        check_members(body, {{"title", Expect::Text, 100}, {"config", Expect::Settings}});
    check_order(body);
}

// The prologue of the routes on one dashboard: the dashboard of the path when the caller holds
// `role` in its base; refuses "dashboard" (404, "not_found") or `refusal_key` (403, "forbidden").
Value dashboard_for(Request& request, const char* role, const char* refusal_key) {
    // The base is taken from the dashboard's row, so the role is judged where the dashboard lives.
    // A missing dashboard is answered before the role is looked at.
    Value d = DashboardService::get_dashboard(request.params["dashboard_id"]);
    if (d.is_null()) throw web::Refusal("dashboard", 404, "not_found");
    if (!BaseService::check_permission(core::text_of(d["base_id"]), caller_id(), role))
        throw web::Refusal(refusal_key, 403, "forbidden");
    return d;
}

// The widget of the path when it belongs to the dashboard; refuses "widget" (404, "not_found").
Value widget_of(Request& request, const Value& d) {
    // The caller's role was checked for the dashboard in the path only. Without this comparison,
    // an admin of one base could name their own dashboard with the id of a widget from another
    // base and change it. Such a widget is answered as missing.
    Value w = DashboardService::get_widget(request.params["widget_id"]);
    if (w.is_null() || core::text_of(w["dashboard_id"]) != core::text_of(d["id"]))
        throw web::Refusal("widget", 404, "not_found");
    return w;
}

Response list_dashboards(Request& request) {
    const std::string base_id = request.params["base_id"];
    if (!BaseService::check_permission(base_id, caller_id(), "viewer"))
        return forbidden("no_permission_access_base");
    Value data = Value::array();
    // The list leaves the widgets out; they come with the single dashboard.
    for (const Value& d : DashboardService::get_all_dashboards(base_id))
        data.push_back(dashboard_to_dict(d, false));
    return web::success_response(std::move(data), "fetched_dashboard_list_successfully");
}

Response create_dashboard(Request& request) {
    const std::string base_id = request.params["base_id"];
    // The role is checked before the body is read, so a caller without it learns nothing about the
    // body's faults.
    if (!BaseService::check_permission(base_id, caller_id(), "admin"))
        return forbidden("do_not_permission_create_dashboard");
    Value body = body_object(request);
    check_dashboard_body(body);
    if (!trim_name(body)) return bad_request("name_exceed_characters");
    Value d = DashboardService::create_dashboard(base_id, body, caller_id());
    return web::created_response(dashboard_to_dict(d), "dashboard_created_successfully");
}

Response get_dashboard(Request& request) {
    Value d = dashboard_for(request, "viewer", "no_permission_access_dashboard");
    // Only "true", in upper or lower case, includes the widgets, and it is the default. Other
    // values, "1" among them, leave them out.
    const std::string include = core::lower(request.arg("include_widgets").value_or("true"));
    return web::success_response(dashboard_to_dict(d, include == "true"),
                                 "fetched_dashboard_successfully");
}

Response update_dashboard(Request& request) {
    Value d = dashboard_for(request, "admin", "do_not_permission_modify_dashboard");
    Value body = body_object(request);
    check_dashboard_body(body);
    // Creation accepts a null name and uses the default, but an update writes each key that is
    // present, so null must be stopped here.
    check_not_null(body, "name");
    if (!trim_name(body)) return bad_request("name_exceed_characters");
    Value updated = DashboardService::update_dashboard(core::text_of(d["id"]), body);
    // The dashboard was there when the role was checked; null now means that it was deleted in
    // between.
    if (updated.is_null()) return not_found("dashboard");
    return web::success_response(dashboard_to_dict(updated), "dashboard_updated_successfully");
}

Response delete_dashboard(Request& request) {
    Value d = dashboard_for(request, "admin", "do_not_permission_delete_dashboard");
    if (!DashboardService::delete_dashboard(core::text_of(d["id"])))
        return server_error("deletion_failed_try_again_later");
    return web::success_response(nullptr, "dashboard_deleted_successfully");
}

Response add_widget(Request& request) {
    Value d = dashboard_for(request, "admin", "do_not_permission_modify_dashboard");
    Value body = body_object(request);
    check_widget_body(body, true);
    // Someone adding a single widget must name its type, and an empty text does not count. The
    // service's default type therefore serves only the batch route.
    if (!truthy(body.value("type", Value()))) return bad_request("provide_widget_type");
    Value w = DashboardService::add_widget(core::text_of(d["id"]), body);
    if (w.is_null()) return not_found("dashboard");
    return web::created_response(widget_to_dict(w), "widget_added_successfully");
}

Response batch_widgets(Request& request) {
    Value d = dashboard_for(request, "admin", "do_not_permission_modify_dashboard");
    Value body = body_object(request);
    // A body without "widgets" counts as an empty list and succeeds with an empty result. An
    // explicit null is not an array and is refused.
    Value widgets = body.value("widgets", Value::array());
    if (!widgets.is_array()) return bad_request("widgets_array");
    // All entries are checked before the service is called, so one bad entry refuses the batch
    // with nothing written. The test for an object comes first because the member checks and the
    // service read entries by key.
    for (const Value& entry : widgets) {
        if (!entry.is_object()) refuse_member("widgets", "Not a valid mapping type.");
        check_widget_body(entry, true);
    }
    Value data = Value::array();
    for (const Value& w : DashboardService::batch_update_widgets(core::text_of(d["id"]), widgets))
        data.push_back(widget_to_dict(w));
    return web::success_response(std::move(data), "widgets_batch_updated_successfully");
}

Response update_widget(Request& request) {
    Value d = dashboard_for(request, "admin", "do_not_permission_modify_dashboard");
    // The role on the dashboard comes first, then the widget's tie to it; only then is the body
    // read.
    Value w = widget_of(request, d);
    Value body = body_object(request);
    check_widget_body(body, false);
    // An update writes a null order as given, whereas adding a widget replaces it with the next
    // number, so only this route refuses it.
    check_not_null(body, "order");
    Value updated = DashboardService::update_widget(core::text_of(w["id"]), body);
    if (updated.is_null()) return not_found("widget");
    return web::success_response(widget_to_dict(updated), "widget_updated_successfully");
}

Response delete_widget(Request& request) {
    Value d = dashboard_for(request, "admin", "do_not_permission_modify_dashboard");
    // Looked up before the deletion so that an unknown or foreign widget gives 404, and a false
    // from the service can be reported as a server error.
    Value w = widget_of(request, d);
    if (!DashboardService::delete_widget(core::text_of(w["id"])))
        return server_error("deletion_failed_try_again_later");
    return web::success_response(nullptr, "widget_deleted_successfully");
}

// The body itself is the layout: its type, config and widgets are merged into the stored one, and
// other members are ignored.
Response update_layout(Request& request) {
    Value d = dashboard_for(request, "admin", "do_not_permission_modify_dashboard");
    Value body = body_object(request);
    // A layout without a type passes, which lets a request change only the config or the widgets.
    const Value type = body.value("type", Value());
    if (!type.is_null() && type != "grid" && type != "free")
        return bad_request("layout_type_grid_free");
    check_list(body, "widgets");
    Value updated = DashboardService::update_layout(core::text_of(d["id"]), body);
    if (updated.is_null()) return not_found("dashboard");
    return web::success_response(dashboard_to_dict(updated), "layout_updated_successfully");
}

Response duplicate_dashboard(Request& request) {
    Value d = dashboard_for(request, "admin", "do_not_permission_copy_dashboard");
    Value body = body_object(request);
    check_members(body, {{"name", Expect::Text}});
    if (!trim_name(body)) return bad_request("name_exceed_characters");
    // Only a text name is handed on. With a missing or null name the optional stays empty, and the
    // service builds one from the source's name.
    std::optional<std::string> name;
    if (body.contains("name") && body["name"].is_string()) name = body["name"].get<std::string>();
    Value copy = DashboardService::duplicate_dashboard(core::text_of(d["id"]), caller_id(), name);
    if (copy.is_null()) return not_found("dashboard");
    return web::created_response(dashboard_to_dict(copy), "dashboard_copied_successfully");
}

// Needs no body. The answer leaves the widgets out, as the list does, because only the flag has
// changed.
Response set_default(Request& request) {
    Value d = dashboard_for(request, "admin", "do_not_permission_modify_dashboard");
    Value updated = DashboardService::set_default_dashboard(core::text_of(d["id"]));
    if (updated.is_null()) return not_found("dashboard");
    return web::success_response(dashboard_to_dict(updated, false),
                                 "default_dashboard_set_successfully");
}

}  // namespace

// Each route runs behind jwt_required, which the handlers rely on when they ask for caller_id().
void install_dashboards_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string p = prefix;
    const std::string one = p + "/dashboards/<uuid:dashboard_id>";
    router.get(p + "/bases/<uuid:base_id>/dashboards", jwt_required(list_dashboards));
    router.post(p + "/bases/<uuid:base_id>/dashboards", jwt_required(create_dashboard));
    router.get(one, jwt_required(get_dashboard));
    router.put(one, jwt_required(update_dashboard));
    router.del(one, jwt_required(delete_dashboard));
    router.post(one + "/widgets", jwt_required(add_widget));
    // PUT on the collection is the batch update, while PUT with a widget id, in the next route,
    // changes a single one; POST on the collection adds.
    router.put(one + "/widgets", jwt_required(batch_widgets));
    router.put(one + "/widgets/<uuid:widget_id>", jwt_required(update_widget));
    router.del(one + "/widgets/<uuid:widget_id>", jwt_required(delete_widget));
    router.put(one + "/layout", jwt_required(update_layout));
    router.post(one + "/duplicate", jwt_required(duplicate_dashboard));
    router.post(one + "/set-default", jwt_required(set_default));
}

}  // namespace quorvel::sharing
