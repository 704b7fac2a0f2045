// lookup_bp: creation, update and preview of lookup fields.
#include "access/guards.h"
#include "core/fields.h"
#include "links/lookups_service.h"
#include "links/route_groups.h"
#include "store/database.h"
#include "tables/field_service.h"
#include "tables/permissions.h"
#include "tables/table_service.h"
#include "util/uuid.h"
#include "web/guards.h"
#include "web/route_kit.h"

namespace quorvel::links {

namespace {

using tables::FieldService;
using tables::TableService;
using web::route_kit::caller_id;
using web::route_kit::check_members;
using web::route_kit::Expect;
using web::Request;
using web::Response;

using core::string_or_empty;

// Refusals of these routes carry no error word.
Response refuse(const std::string& key, int status) {
    return web::error_response(key, status);
}

// A body that is an array, text or number is treated like an empty one, so the handlers can look
// members up by key and report the missing ones themselves.
Value body_of(Request& request) {
    const Value& b = request.json_body();
    return b.is_object() ? b : Value::object();
}

// A missing config and a null one both become an empty object. Any other shape, such as text or an
// array, passes through unchanged for validate_config to judge.
Value config_of(const Value& body) {
    const Value c = body.value("config", Value());
    return c.is_null() ? Value::object() : c;
}

// Checks run from existence (404) through permission (403) to input (400), so a caller without the
// editor role learns nothing about the validity of the body.
Response create_lookup_field(Request& request) {
    const std::string table_id = request.params["table_id"];
    // A path value that is no UUID names no table.
    Value table = util::is_uuid(table_id) ? TableService::get_table(table_id) : Value();
    if (table.is_null()) return refuse("table_does_not_exist", 404);
    if (!TableService::check_permission(string_or_empty(table["id"]), caller_id(), "editor"))
        return refuse("no_permission_create_field", 403);
    Value body = body_of(request);
    const Value name = body.value("name", Value());
    // The type test must come first, since reading a number or null as a string would throw. A
    // name of blanks only trims to nothing and is refused like a missing one.
    if (!name.is_string() || web::route_kit::trim_text(name.get<std::string>()).empty())
        return refuse("field_name_empty", 400);
    // The member check runs on a copy holding the trimmed name, so blanks around it do not count
    // against the limit. The body keeps the raw name, which is why the data below takes its name
    // from the copy.
    Value trimmed = body;
    trimmed["name"] = web::route_kit::trim_text(name.get<std::string>());
    check_members(
        trimmed,
        {{"name", Expect::Text, 100}, {"description", Expect::Text}, {"config", Expect::Any}});
    const Value config = config_of(body);
    auto [valid, key] = LookupService::validate_config(config, string_or_empty(table["id"]));
    if (!valid) return refuse(key.value_or("configuration_empty"), 400);
    // Only these four members reach create_field, and the type is fixed here, so a "type" sent in
    // the body has no effect.
    Value data = {{"name", trimmed["name"]},
                  {"description", body.value("description", Value())},
                  {"config", config},
                  {"type", "lookup"}};
    return web::success_response(
        FieldService::create_field(string_or_empty(table["id"]), data, caller_id()),
        "lookup_field_created_successfully");
}

// The configuration is part of each update: a body of {"name": "Total"} has an empty object
// validated as its config, not the stored one.
Response update_lookup_field(Request& request) {
    const std::string field_id = request.params["field_id"];
    // A path value that is no UUID names no field.
    Value field = util::is_uuid(field_id) ? FieldService::get_field(field_id) : Value();
    if (field.is_null()) return refuse("field_does_not_exist", 404);
    // Giving another field a lookup configuration is an ordinary field change: admin.
    const std::string least = field.value("type", Value()) == "lookup" ? "editor" : "admin";
    if (!FieldService::check_permission(string_or_empty(field["id"]), caller_id(), least))
        return refuse("no_permission_update_field", 403);
    Value body = body_of(request);
    check_members(
        body,
        {{"name", Expect::Text, 100}, {"description", Expect::Text}, {"config", Expect::Any}});
    const Value config = config_of(body);
    auto [valid, key] = LookupService::validate_config(config, string_or_empty(field["table_id"]));
    if (!valid) return refuse(key.value_or("configuration_empty"), 400);
    Value data = {{"config", config}};
    // A null counts as not given: {"name": null, "description": "x"} passes on the config and the
    // description, and no name.
    for (const char* k : {"name", "description"})
        if (body.contains(k) && !body[k].is_null()) data[k] = body[k];
    return web::success_response(
        FieldService::update_field(string_or_empty(field["id"]), data, caller_id()),
        "lookup_field_updated_successfully");
}

// Once the field, permission and record id checks pass, whatever rules out a preview gives a
// successful answer with a null value, not an error.
Response preview_lookup(Request& request) {
    const std::string field_id = request.params["field_id"];
    // A path value that is no UUID names no field.
    Value field = util::is_uuid(field_id) ? FieldService::get_field(field_id) : Value();
    if (field.is_null()) return refuse("field_does_not_exist", 404);
    if (!FieldService::check_permission(string_or_empty(field["id"]), caller_id(), "viewer"))
        return refuse("no_permission_access_field_2", 403);
    Value body = body_of(request);
    const Value record_id = body.value("record_id", Value());
    if (core::is_empty_value(record_id)) return refuse("record_id_empty", 400);
    Value config = body.value("config", Value());
    // A configuration in the request wins, so unsaved settings can be tried out. An empty object
    // or a non-object falls back to the field's stored one.
    if (!config.is_object() || config.empty()) config = field.value("config", Value());
    if (!config.is_object()) config = Value::object();

    Value value;
    const std::string rid = string_or_empty(record_id);
    Value record = util::is_uuid(rid) ? store::find_row(store::session(), "records", rid) : Value();
    // Permission was checked on the field alone, so the record must belong to that field's table
    // before its values are used.
    if (!record.is_null() && tables::same_id(record["table_id"], field["table_id"])) {
        // The source table must lie in the field's base (a preview never reads another base).
        Value own = TableService::get_table(string_or_empty(field["table_id"]));
        const Value source_id = config.value("sourceTableId", Value());
        Value source = source_id.is_string() && util::is_uuid(source_id.get<std::string>())
                           ? TableService::get_table(source_id.get<std::string>())
                           : Value();
        // Both tables must be found before their base ids are compared. A missing sourceTableId,
        // or one that is no UUID, leaves source null and ends here.
        if (!own.is_null() && !source.is_null() &&
            tables::same_id(own["base_id"], source["base_id"]))
            value = LookupService::preview_lookup_value(string_or_empty(record["id"]), config);
    }
    return web::success_response({{"value", value}});
}

}  // namespace

// The names in angle brackets must match the request.params keys the handlers read. Each handler
// is wrapped in jwt_required because its permission check relies on caller_id().
void install_lookup_routes(web::Router& router, const std::string& prefix) {
    router.post(prefix + "/tables/<table_id>/fields/lookup",
                access::jwt_required(create_lookup_field));
    router.put(prefix + "/fields/<field_id>/lookup", access::jwt_required(update_lookup_field));
    router.post(prefix + "/fields/<field_id>/lookup/preview", access::jwt_required(preview_lookup));
}

}  // namespace quorvel::links
