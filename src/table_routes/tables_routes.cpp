// tables_bp: the tables of a base.
#include "access/guards.h"
#include "core/fields.h"
#include "store/database.h"
#include "table_routes/prologues.h"
#include "table_routes/route_groups.h"
#include "tables/base_service.h"
#include "tables/table_service.h"
#include "web/guards.h"
#include "web/route_kit.h"

namespace quorvel::table_routes {

namespace {

// Each route here that answers with a table builds it through this one, so list, get, create,
// update and duplicate all give the same shape.
Value table_with_stats(const Value& table) {
    return core::table_to_dict(store::session(), table, true);
}

// Python-like truth of a flag: false, null, 0 and empty values are false.
bool truthy(const Value& v) {
    return !core::is_empty_value(v);
}

// The prologue yields the base id and comes before any query. Each table is then serialised on its
// own, so a base with 30 tables costs 30 table_to_dict calls; a base without tables answers an
// empty list.
Response list_tables(Request& request) {
    const std::string base_id = base_for(request, "viewer", "no_permission_access_base");
    Value data = Value::array();
    for (const Value& t : TableService::get_all_tables(base_id))
        data.push_back(table_with_stats(t));
    return web::success_response(data, "fetched_table_list_successfully");
}

Response create_table(Request& request) {
    const std::string base_id = base_for(request, "admin", "do_not_permission_create_table_base");
    // The role prologue has run by now, so the body is read and judged only after it.
    Value body = route_kit::body_object(request);
    route_kit::check_members(body, {{"name", route_kit::Expect::Text},
                                 {"description", route_kit::Expect::Text},
                                 {"primary_field_name", route_kit::Expect::Text, 100}});
    // Works on body itself, and the same body goes to the service below, so the name is passed on
    // as trim_name left it.
    if (!route_kit::trim_name(body)) return route_kit::bad_request("table_name_exceed_characters");
    // A missing key means the default fields are made. A key that is present, even as an explicit
    // null, is judged by truthy instead.
    const bool defaults =
        body.contains("create_default_fields") ? truthy(body["create_default_fields"]) : true;
    // The flag travels as the separate `defaults` argument; it is taken out so that body holds
    // only members of the table when the service gets it. It must be read before this.
    body.erase("create_default_fields");
    Value table = TableService::create_table(base_id, body, defaults);
    return web::created_response(table_with_stats(table), "table_created_successfully");
}

Response get_table(Request& request) {
    Value table = TableService::get_table(request.params["table_id"]);
    if (table.is_null()) return route_kit::not_found("table");
    return web::success_response(table_with_stats(table), "fetched_table_successfully");
}

Response update_table(Request& request) {
    // Called for its refusal alone; the result is dropped and the table is addressed by the path
    // id from here on.
    table_for(request, "admin", "do_not_permission_modify_table");
    const std::string table_id = request.params["table_id"];
    Value body = route_kit::body_object(request);
    route_kit::check_members(body,
                          {{"name", route_kit::Expect::Text}, {"description", route_kit::Expect::Text}});
    if (!route_kit::trim_name(body)) return route_kit::bad_request("table_name_exceed_characters");
    Value table = TableService::update_table(table_id, body);
    if (table.is_null()) return route_kit::not_found("table");
    return web::success_response(table_with_stats(table), "table_updated_successfully");
}

Response delete_table(Request& request) {
    table_for(request, "admin", "do_not_permission_delete_table");
    const std::string table_id = request.params["table_id"];
    // A false answer does not say why, so the table is looked up again: gone or still there
    // decides what refuse_undeleted answers. That call has to throw, because control would
    // otherwise run on into the success response.
    if (!TableService::delete_table(table_id))
        refuse_undeleted(TableService::get_table(table_id).is_null(), "table");
    return web::success_response(nullptr, "table_deleted_successfully");
}

Response reorder_tables(Request& request) {
    const std::string base_id = base_for(request, "admin", "do_not_permission_modify_base");
    Value body = route_kit::body_object(request);
    const Value orders = body.value("orders", Value());
    // Tested before check_orders, so a missing, null or empty `orders` gets this text of its own,
    // and check_orders only has to judge the entries of a list that was really given.
    if (core::is_empty_value(orders)) return route_kit::bad_request("provide_sort_data");
    route_kit::check_orders(body, "table_id");
    if (!TableService::reorder_tables(base_id, orders))
        return route_kit::server_error("failed_reorder_try_again_later");
    return web::success_response(nullptr, "table_order_updated_successfully");
}

Response duplicate_table(Request& request) {
    table_for(request, "admin", "do_not_permission_copy_table");
    // The name goes to the service just as copy_name read it from the request; a null copy from
    // the service is answered as a server error, not as a 404.
    const auto name = copy_name(request, "table_name_exceed_characters");
    Value copy = TableService::duplicate_table(request.params["table_id"], name);
    if (copy.is_null()) return route_kit::server_error("copy_failed_try_again_later");
    return web::created_response(table_with_stats(copy), "table_copied_successfully");
}

}  // namespace

// In each route uuid_params is the outermost wrapper, so the path id is looked at before the login
// guard and the handler. The role in the base is no part of the mounting: the handlers that need
// one ask for it in their first line through base_for or table_for.
void install_tables_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string base = prefix + "/bases/<base_id>";
    const std::string table = prefix + "/tables/<table_id>";
    router.get(base + "/tables", route_kit::uuid_params({"base_id"}, jwt_required(list_tables)));
    router.post(base + "/tables/reorder",
                route_kit::uuid_params({"base_id"}, jwt_required(reorder_tables)));
    router.post(base + "/tables", route_kit::uuid_params({"base_id"}, jwt_required(create_table)));
    router.get(table, route_kit::uuid_params({"table_id"}, access::form_share_or_jwt(get_table)));
    router.put(table, route_kit::uuid_params({"table_id"}, jwt_required(update_table)));
    router.del(table, route_kit::uuid_params({"table_id"}, jwt_required(delete_table)));
    router.post(table + "/duplicate",
                route_kit::uuid_params({"table_id"}, jwt_required(duplicate_table)),
                web::BodySize::Small);
}

}  // namespace quorvel::table_routes
