// Link-field routes: creation with the inverse field, changes (name, display field, type,
// two-way flag), deletion with the relation, and the link relations of a table.
#include "access/guards.h"
#include "core/fields.h"
#include "core/views.h"
#include "i18n/i18n.h"
#include "links/link_fields_service.h"
#include "links/link_service.h"
#include "links/route_groups.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/field_service.h"
#include "tables/table_service.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/stacktrace.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/errors.h"
#include "web/guards.h"
#include "web/route_kit.h"

namespace quorvel::links {

namespace {

using namespace web::route_kit;
using tables::FieldService;
using tables::TableService;
using web::Request;
using web::Response;

// A value that is not a string or not a UUID counts as lacking permission, so the caller answers
// forbidden, not bad request. The order matters: get needs a string, and canonical_uuid is
// dereferenced only once is_uuid has accepted the text.
bool admin_of_table(const Value& table_id) {
    return table_id.is_string() && util::is_uuid(table_id.get<std::string>()) &&
           TableService::check_permission(*util::canonical_uuid(table_id.get<std::string>()),
                                          caller_id(), "admin");
}

// Ends a failed route: the exception's text and stack trace go to the log only, while the reply
// carries the translated message key and the same request id, by which the two can be matched. The
// session is rolled back before the reply is built.
Response logged_failure(const std::string& key, const std::string& words, const std::exception& e) {
    const std::string rid = web::current_request_id();
    QV_ERROR("[" + rid + "] " + words + e.what());
    QV_ERROR("[" + rid + "] 堆栈跟踪: " + util::last_throw_trace());
    store::rollback_quietly();
    return web::error_response(key, 500, std::string("internal_server_error"), std::nullopt, rid);
}

// Checks in a fixed order: required members, link type, rights on both tables, then the optional
// members. The service does the creation and reports a refusal in its result. There is no try
// block here, so an exception leaves the route.
Response create_link_field_route(Request& request) {
    Value body = body_object(request);
    // A missing member reads as null and counts as empty. The first gap decides the answer: a body
    // holding only table_id is answered with provide_target_table_id.
    for (auto [key, refusal] : {std::pair{"table_id", "provide_table_id_2"},
                                std::pair{"target_table_id", "provide_target_table_id"},
                                std::pair{"relationship_type", "provide_link_type"}})
        if (core::is_empty_value(body.value(key, Value()))) return bad_request(refusal);
    const Value type = body["relationship_type"];
    // is_string comes first because get would throw on another type; a relationship_type of 3 is
    // thus a bad request, not a server error.
    if (!type.is_string() || !LinkService::is_relationship_type(type.get<std::string>()))
        return bad_request(
            i18n::translate("link_type_must_be",
                            Value::array({"one_to_one, one_to_many, many_to_one, many_to_many"})));
    // A link adds a field (or link values) to both tables: admin in both bases.
    if (!admin_of_table(body["table_id"]) || !admin_of_table(body["target_table_id"]))
        return forbidden("do_not_permission_create_field_table");
    // These members are checked after the rights, so a caller without them is answered forbidden
    // whatever the name or description holds.
    check_members(body, {{"name", Expect::Text},
                         {"description", Expect::Text},
                         {"display_field_id", Expect::Any},
                         {"bidirectional", Expect::Any}});
    if (!trim_name(body)) return bad_request("field_name_exceed_characters_2");
    // Both canonical_uuid results can be dereferenced unchecked because admin_of_table has already
    // refused ids that are not UUIDs. The service receives both ids in canonical form.
    body["target_table_id"] = *util::canonical_uuid(string_or_empty(body["target_table_id"]));
    Value result = create_link_field(*util::canonical_uuid(string_or_empty(body["table_id"])), body,
                                     caller_id());
    // A result without "success" counts as refused too; the service's own "error" text is then the
    // answer.
    if (result.value("success", false) != true)
        return bad_request(string_or_empty(result.value("error", Value())));
    // A link created without an inverse field answers inverse_field as null, so the key is present
    // in every successful reply.
    return web::created_response({{"field", result["field"]},
                                  {"inverse_field", result.value("inverse_field", Value())},
                                  {"link_relation", result.value("link_relation", Value())}},
                                 "link_field_created_successfully");
}

// Splits the change between two services: name, description and display field go through
// FieldService, the link type and two-way flag through the relation. The rights, the field's kind
// and the members are checked before the write unit opens.
Response update_link_field_route(Request& request) {
    const std::string field_id = request.params["field_id"];
    if (!FieldService::check_permission(field_id, caller_id(), "admin"))
        return forbidden("do_not_permission_modify_field");
    Value field = FieldService::get_field(field_id);
    if (field.is_null()) return not_found("field");
    if (!is_link_type(field)) return bad_request("field_not_link_field");
    Value body = body_object(request);
    check_members(body, {{"name", Expect::Text},
                         {"description", Expect::Text},
                         {"display_field_id", Expect::Any},
                         {"bidirectional", Expect::Flag}});
    if (!trim_name(body)) return bad_request("field_name_exceed_characters_2");
    try {
        // Every refusal of the type change is known before anything is written.
        if (body.contains("relationship_type"))
            check_link_field_relationship(field_id, body["relationship_type"]);
        // The field, its relation and its inverse change together, or not at all.
        store::write_unit(
            [&] {
                // Only members present in the body are copied, so an absent name or description is
                // not part of the update.
                Value update = Value::object();
                for (const char* k : {"name", "description"})
                    if (body.contains(k)) update[k] = body[k];
                if (body.contains("display_field_id")) {
                    // Starts from the field's present config so that its other keys stay in the
                    // update: {"a": 1} with display field "x" becomes {"a": 1, "displayFieldId":
                    // "x"}. A config that is not an object is replaced by a new one.
                    Value config = field["config"].is_object() ? field["config"] : Value::object();
                    config["displayFieldId"] = body["display_field_id"];
                    update["config"] = config;
                }
                // A body that changes only the link type or the two-way flag leaves `update`
                // empty, and the field update is skipped.
                if (!update.empty()) FieldService::update_field(field_id, update, caller_id());
                if (body.contains("relationship_type")) {
                    update_link_field_relationship(field_id, body["relationship_type"],
                                                   caller_id());
                } else if (body.contains("bidirectional")) {
                    // A link field without a relation has no flag to change; the request still
                    // succeeds.
                    Value relation = LinkService::get_link_relation_by_field(field_id);
                    if (!relation.is_null())
                        LinkService::update_link_relation(
                            string_or_empty(relation["id"]),
                            {{"bidirectional", body["bidirectional"]}});
                }
            },
            store::Retry::Never);
        // The cache is cleared only after the write unit has returned, so a failed change leaves
        // it alone. By then the change is made, so a failure to clear is only logged and the reply
        // still reports success.
        if (body.contains("display_field_id")) {
            try {
                LinkService::invalidate_all_record_links_cache();
            } catch (const std::exception& e) {
                QV_WARNING_REPEATING(std::string("[update_link_field] 清除关联缓存失败: ") +
                                     e.what());
            }
        }
        // Read again because `field` still holds the values from before the update.
        return web::success_response(core::field_to_dict(FieldService::get_field(field_id)),
                                     "link_field_updated_successfully");
    } catch (const web::Refusal&) {
        throw;  // a refused type change is answered as refused
    } catch (const std::exception& e) {
        return logged_failure("failed_update_link_field_try_again_later", "更新关联字段失败: ", e);
    }
}

// Removes the link values, the relation and the field in one write unit. Permission is checked
// first, then that the field exists; unlike the update route, this one does not ask whether the
// field is a link field.
Response delete_link_field_route(Request& request) {
    const std::string field_id = request.params["field_id"];
    if (!FieldService::check_permission(field_id, caller_id(), "admin"))
        return forbidden("do_not_permission_delete_field");
    Value field = FieldService::get_field(field_id);
    if (field.is_null()) return not_found("field");
    try {
        // The relation and the field go together: a refused field deletion keeps the relation.
        store::write_unit(
            [&](store::Session& s) {
                // Looked up before the field is deleted, since the field's id is the way to its
                // relation. When there is none, only the field is deleted.
                Value relation = LinkService::get_link_relation_by_field(field_id);
                if (!relation.is_null()) {
                    // Counted before the cascade, which takes these rows away; the number serves
                    // only the log line below.
                    auto count =
                        s.execute("SELECT COUNT(*) FROM link_values WHERE link_relation_id = ?",
                                  {relation["id"]});
                    store::delete_with_cascades(s, "link_relations", relation["id"]);
                    QV_INFO(
                        "[LinkService] 删除关联关系: " + string_or_empty(relation["id"]) +
                        ", 级联删除 " +
                        std::to_string(count.empty() ? 0 : count.front()[0].get<std::int64_t>()) +
                        " 个关联值");
                }
                FieldService::delete_field(field_id, caller_id());
            },
            store::Retry::Never);
        return web::success_response(nullptr, "link_field_deleted_successfully");
    } catch (const web::Refusal&) {
        throw;  // a refused field deletion is answered as refused
    } catch (const std::exception& e) {
        return logged_failure("failed_delete_link_field_try_again_later", "删除关联字段失败: ", e);
    }
}

// Needs only the viewer role, as it just reads. One session serves the conversion of all relations
// in the list.
Response list_table_links(Request& request) {
    const std::string table_id = request.params["table_id"];
    if (!TableService::check_permission(table_id, caller_id(), "viewer"))
        return forbidden("no_permission_access_table_2");
    try {
        auto& s = store::session();
        // Starting from an array makes a table without links answer [] rather than null.
        Value data = Value::array();
        for (const Value& r : LinkService::get_table_link_relations(table_id))
            data.push_back(core::link_relation_to_dict(s, r, true));
        return web::success_response(data, "fetched_link_relation_list_successfully");
    } catch (const std::exception& e) {
        return logged_failure("failed_fetch_link_relation_list_try_again_later",
                              "获取关联关系列表失败: ", e);
    }
}

}  // namespace

// uuid_params is the outer wrapper, so path ids are checked before the login and the handlers use
// them without a check of their own. The creation route has no path id and checks the ids in its
// body through admin_of_table. The handlers all call caller_id(), so each must stay behind
// jwt_required.
void install_link_field_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    router.post(prefix + "/fields/link", jwt_required(create_link_field_route));
    router.put(prefix + "/fields/<field_id>/link",
               uuid_params({"field_id"}, jwt_required(update_link_field_route)));
    router.del(prefix + "/fields/<field_id>/link",
               uuid_params({"field_id"}, jwt_required(delete_link_field_route)));
    router.get(prefix + "/tables/<table_id>/links",
               uuid_params({"table_id"}, jwt_required(list_table_links)));
}

}  // namespace quorvel::links
