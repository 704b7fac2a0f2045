// fields_bp: the fields of a table, the field-type catalogue and single-value checks.
#include "access/guards.h"
#include "core/fields.h"
#include "store/database.h"
#include "table_routes/prologues.h"
#include "table_routes/route_groups.h"
#include "tables/base_service.h"
#include "tables/field_service.h"
#include "tables/table_service.h"
#include "util/uuid.h"
#include "web/guards.h"
#include "web/route_kit.h"

namespace quorvel::table_routes {

namespace {

// The tables that a field body points at: link settings (config, then options, camel case and
// snake case) and a lookup's source table.
std::vector<Value> referenced_tables(const Value& body) {
    // A table named in both config and options is listed twice, which only means that it is
    // checked twice.
    std::vector<Value> out;
    for (const char* holder : {"config", "options"}) {
        const Value obj = body.value(holder, Value());
        // A holder that is absent or not an object names no table and is passed over.
        if (!obj.is_object()) continue;
        for (const char* key : {"linkedTableId", "linked_table_id", "sourceTableId"}) {
            const Value v = obj.value(key, Value());
            // An empty id counts as no reference. A value of the wrong type is kept on purpose: a
            // linkedTableId of 7 goes into the list so that may_reference_tables can refuse it,
            // where dropping it would let it through unchecked.
            if (!core::is_empty_value(v)) out.push_back(v);
        }
    }
    return out;
}

// A field may point at another table only when the caller administers that table's base.
bool may_reference_tables(const Value& body) {
    // One table that fails is enough to refuse the body, and a body that names no table passes
    // without a permission check.
    for (const Value& t : referenced_tables(body)) {
        // The order matters: get<std::string> throws on a value that is not text, and only a
        // well-formed id should reach the permission lookup.
        if (!t.is_string() || !util::is_uuid(t.get<std::string>())) return false;
        if (!TableService::check_permission(t.get<std::string>(), route_kit::caller_id(), "admin"))
            return false;
    }
    return true;
}

// The members of a field body, as the field's columns hold them. An update never stores
// `is_primary`: any false value there is the service's own refusal for the primary field.
void check_field_body(const Value& body, bool creating) {
    // `creating` changes one entry only, is_primary. Whether a type is given at all is not settled
    // here but in create_field, since an update may leave it out.
    route_kit::check_members(body,
                          {{"type", route_kit::Expect::Any},
                           {"name", route_kit::Expect::Text},
                           {"description", route_kit::Expect::Text},
                           {"is_required", route_kit::Expect::Flag},
                           {"is_primary", creating ? route_kit::Expect::Flag : route_kit::Expect::Any},
                           {"options", route_kit::Expect::Settings},
                           {"config", route_kit::Expect::Settings},
                           {"defaultValue", route_kit::Expect::Any},
                           {"default_value", route_kit::Expect::Any},
                           {"confirmLossy", route_kit::Expect::Flag}});
}

Response list_fields(Request& request) {
    Value data = Value::array();
    for (const Value& f : FieldService::get_all_fields(request.params["table_id"]))
        data.push_back(core::field_to_dict(f));
    return web::success_response(data, "fetched_field_list_successfully");
}

Response create_field(Request& request) {
    // The result is dropped: the call is made for its refusal, which has to come before the body
    // is read.
    table_for(request, "admin", "do_not_permission_create_field_table");
    const std::string table_id = request.params["table_id"];
    Value body = route_kit::body_object(request);
    // Only the presence of the member is tested, so a null type passes this line and is left to
    // the service.
    if (!body.contains("type")) return route_kit::bad_request("field_type_empty");
    check_field_body(body, true);
    if (!route_kit::trim_name(body)) return route_kit::bad_request("field_name_exceed_characters_2");
    // Rights on the table that gets the field do not cover the tables it points at, so those are
    // checked separately. The refusal uses the same message as missing rights on the table itself.
    if (!may_reference_tables(body))
        return route_kit::forbidden("do_not_permission_create_field_table");
    return web::created_response(FieldService::create_field(table_id, body, route_kit::caller_id()),
                                 "field_created_successfully");
}

Response get_field(Request& request) {
    // The permission check hands back the field it loaded, so the reply needs no second read.
    Value field = field_for(request, "viewer", "no_permission_access_field");
    return web::success_response(core::field_to_dict(field), "fetched_field_successfully");
}

Response update_field(Request& request) {
    field_for(request, "admin", "do_not_permission_modify_field");
    const std::string field_id = request.params["field_id"];
    Value body = route_kit::body_object(request);
    // Passing false lets any is_primary value through to the service. No type is asked for either,
    // so a body may hold just the members to change.
    check_field_body(body, false);
    if (!route_kit::trim_name(body)) return route_kit::bad_request("field_name_exceed_characters_2");
    // An update can point an existing field at another table, so it needs the same check as a
    // creation.
    if (!may_reference_tables(body)) return route_kit::forbidden("do_not_permission_modify_field");
    return web::success_response(FieldService::update_field(field_id, body, route_kit::caller_id()),
                                 "field_updated_successfully");
}

Response convertible_types(Request& request) {
    Value field =
        field_for(request, "admin", "do_not_permission_modify_field", "field_does_not_exist");
    return web::success_response(FieldService::get_convertible_types(field), "operation_success");
}

Response delete_field(Request& request) {
    field_for(request, "admin", "do_not_permission_delete_field");
    // No result is looked at, so a failed deletion has to leave by a throw; otherwise the success
    // reply follows.
    FieldService::delete_field(request.params["field_id"], route_kit::caller_id());
    return web::success_response(nullptr, "field_deleted_successfully");
}

Response reorder_fields(Request& request) {
    Value body = route_kit::body_object(request);
    // The table comes from the body and not from the path, so the usual table_for prologue is
    // replaced by the checks below.
    const Value table_id = body.value("table_id", Value());
    if (core::is_empty_value(table_id)) return route_kit::bad_request("provide_table_id_2");
    const Value orders = body.value("orders", Value());
    if (core::is_empty_value(orders)) return route_kit::bad_request("provide_sort_data");
    const std::string tid = route_kit::string_or_empty(table_id);
    // A table_id that is no UUID, such as 7, gets the same refusal as a table the caller does not
    // administer, and the permission lookup never sees it.
    if (!util::is_uuid(tid) || !TableService::check_permission(tid, route_kit::caller_id(), "admin"))
        return route_kit::forbidden("do_not_permission_modify_table");
    // The entries are checked only after the rights, so a caller without them learns nothing about
    // the form of the list.
    route_kit::check_orders(body, "field_id");
    if (!FieldService::reorder_fields(tid, orders))
        return route_kit::server_error("failed_reorder_try_again_later");
    return web::success_response(nullptr, "field_order_updated_successfully");
}

Response duplicate_field(Request& request) {
    field_for(request, "admin", "do_not_permission_copy_field");
    const auto name = copy_name(request, "field_name_exceed_characters_2");
    // Without a name the service is given null, which keeps "no name given" apart from an empty
    // text.
    return web::created_response(
        FieldService::duplicate_field(request.params["field_id"], name ? Value(*name) : Value()),
        "field_copied_successfully");
}

Response field_types(Request&) {
    return web::success_response(FieldService::get_all_field_types(),
                                 "fetched_field_type_list_successfully");
}

Response field_type(Request& request) {
    // The type comes straight from the path as free text, so an unknown one is left to the service
    // to answer.
    return web::success_response(FieldService::get_field_type_info(request.params["field_type"]),
                                 "fetched_field_type_details_successfully");
}

Response validate_value(Request& request) {
    field_for(request, "viewer", "no_permission_access_field");
    Value body = route_kit::body_object(request);
    // The result is not used: "verified" is sent unless the service throws. A body without a value
    // is checked as if it held null.
    FieldService::validate_field_value(request.params["field_id"], body.value("value", Value()));
    return web::success_response(nullptr, "verified");
}

}  // namespace

void install_fields_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string table = prefix + "/tables/<table_id>";
    const std::string field = prefix + "/fields/<field_id>";
    // This is the one route here that is not under plain jwt_required. Its handler does not ask
    // for the caller's id, which a request let in through a form share may lack.
    router.get(table + "/fields",
               route_kit::uuid_params({"table_id"}, access::form_share_or_jwt(list_fields)));
    router.post(table + "/fields", route_kit::uuid_params({"table_id"}, jwt_required(create_field)));
    // Fixed paths first: they would otherwise be read as a field id.
    router.get(prefix + "/fields/types", jwt_required(field_types));
    // The last part is a type name and not an id, so it must not be wrapped in uuid_params.
    router.get(prefix + "/fields/types/<field_type>", jwt_required(field_type));
    router.post(prefix + "/fields/reorder", jwt_required(reorder_fields));
    router.get(field, route_kit::uuid_params({"field_id"}, jwt_required(get_field)));
    router.put(field, route_kit::uuid_params({"field_id"}, jwt_required(update_field)));
    router.del(field, route_kit::uuid_params({"field_id"}, jwt_required(delete_field)));
    router.get(field + "/convertible-types",
               route_kit::uuid_params({"field_id"}, jwt_required(convertible_types)));
    router.post(field + "/duplicate",
                route_kit::uuid_params({"field_id"}, jwt_required(duplicate_field)),
                web::BodySize::Small);
    // The body holds a field value, which may be long, so this route is not marked BodySize::Small
    // as the duplicate route is.
    router.post(field + "/validate",
                route_kit::uuid_params({"field_id"}, jwt_required(validate_value)));
}

}  // namespace quorvel::table_routes
