/*
 * Serves the HTTP routes to create, read, edit, publish and pause workflows, to list their
 * instances and to start one by hand for a record. Handlers on one workflow begin with
 * `workflow_for`, which either yields the workflow or throws the refusal, and then leave the work
 * to `WorkflowService`. Node lists pass `check_nodes` before they are stored, on creation as well
 * as on replacement. Nodes and triggers can be replaced only while the workflow is a draft or
 * paused, whereas a manual start needs an active one. A manual start first creates the instance
 * through the engine and then submits its id. The handlers keep no state between requests; rows
 * are read through the services and the store session.
 */
#include "workflows/routes.h"

#include <cmath>
#include <limits>

#include "access/guards.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "tables/permissions.h"
#include "tables/records_service.h"
#include "tables/table_service.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/uuid.h"
#include "web/envelope.h"
#include "web/errors.h"
#include "web/route_kit.h"
#include "workflows/conditions.h"
#include "workflows/engine.h"
#include "workflows/entities.h"
#include "workflows/lifecycle_routes.h"
#include "workflows/node_routes.h"
#include "workflows/node_values.h"
#include "workflows/route_helpers.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

namespace {

using namespace detail::route_names;

// A whole number that the integer columns hold.
bool int_column_value(const core::Value& v) {
    // Unsigned numbers are compared in their own type: read as signed 64-bit, 18446744073709551615
    // would turn into -1 and pass the range test below. Floats such as 3.0 are refused here, as
    // are strings.
    if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 2147483647ULL;
    const auto n = v.get<std::int64_t>();
    return n >= -2147483648LL && n <= 2147483647LL;
}

// Reads a whole number from the query and answers `fallback` for a missing, empty, overlong or
// malformed value, so a bad page number never fails the request. "+5" gives 5, while "-" and "12a"
// give the fallback.
long long query_int(Request& r, const std::string& name, long long fallback) {
    auto v = r.arg(name);
    // At most 18 characters, sign included, keep the number below the limit of a signed 64-bit
    // integer, so `stoll` at the end cannot throw for range.
    if (!v || v->empty() || v->size() > 18) return fallback;
    std::size_t i = (*v)[0] == '-' || (*v)[0] == '+' ? 1 : 0;
    if (i == v->size()) return fallback;
    // The digits are checked up to the end because `stoll` stops at the first foreign character
    // and would read "12a" as 12.
    for (std::size_t k = i; k < v->size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>((*v)[k]))) return fallback;
    return std::stoll(*v);
}

// ------------------------------------------------------------------ routes

Response create_workflow(Request& r) {
    // The role is checked before the body is read, so a caller who is not an admin of the base
    // gets the permission answer whatever was sent.
    const std::string base_id = r.params.at("base_id");
    if (!has_role(base_id, "admin")) return forbidden("do_not_permission_create_workflow_base");
    const core::Value body = body_object(r);
    if (util::holds_nul(body)) return plain_400("param_error");
    const std::string name =
        web::route_kit::trim_text(text_or_form(body.value("name", core::Value())));
    // The name is already trimmed, so one made of blanks alone counts as empty, and outer blanks
    // do not count towards the 200 characters.
    if (name.empty()) return plain_400("workflow_name_empty");
    if (web::route_kit::char_count(name) > 200) return plain_400("workflow_name_exceed_characters");
    const core::Value table_id = body.value("table_id", core::Value());
    // Null, an empty string and false mean that no table was chosen. Another value that is not a
    // UUID, such as 7, goes on and is answered below as a table that does not exist.
    if (table_id.is_null() || table_id == "" || table_id == false)
        return plain_400("select_linked_data_table");
    const auto canonical =
        table_id.is_string() ? util::canonical_uuid(table_id.get<std::string>()) : std::nullopt;
    core::Value table =
        canonical ? tables::TableService::get_table_by_id(*canonical) : core::Value();
    // A malformed id, an unknown table and a table of another base share one answer, so the caller
    // does not learn that the table exists elsewhere.
    if (table.is_null() || core::text_of(table["base_id"]) != base_id)
        return plain_400("linked_table_does_not_exist_does_not_belong_current_base");
    const core::Value nodes = body.value("nodes_config", core::Value());
    // Null or absent nodes are allowed and are handed to the service as null; an empty array
    // passes as well.
    if (!nodes.is_null()) {
        if (!nodes.is_array()) return plain_400("nodes_config_array");
        if (auto refusal = check_nodes(nodes, false)) return *refusal;
    }
    const core::Value description = body.value("description", core::Value());
    if (!description.is_null() && !description.is_string()) return plain_400("param_error");
    // `*canonical` holds a value here: without one, `table` would be null and the request already
    // refused.
    try {
        core::Value w =
            WorkflowService::create_workflow(base_id, *canonical, name, description, caller_id(),
                                             body.value("trigger_config", core::Value()), nodes);
        return web::created_response(workflow_to_dict(w), "workflow_created_successfully");
    } catch (const WorkflowValidationError& e) {
        // The exception text is itself a message key. It is translated first and then put into the
        // surrounding message as its argument.
        return plain_400(
            i18n::translate("workflow_creation_failed", core::Value(i18n::translate(e.what()))));
    }
}

Response get_workflow(Request& r) {
    core::Value w = workflow_for(r, "viewer", "no_permission_access_workflow");
    return web::success_response(WorkflowService::get_workflow(core::text_of(w["id"])),
                                 "fetched_workflow_details_successfully");
}

Response get_nodes(Request& r) {
    core::Value w = workflow_for(r, "viewer", "no_permission_access_workflow");
    core::Value out = core::Value::array();
    for (const auto& n : WorkflowService::get_nodes(core::text_of(w["id"])))
        out.push_back(node_to_dict(n));
    return web::success_response(out, "fetched_node_list_successfully");
}

Response get_trigger(Request& r) {
    core::Value w = workflow_for(r, "viewer", "no_permission_access_workflow");
    // Only the first trigger is shown. A workflow without one is answered with success and null
    // data, not with 404.
    const auto triggers = WorkflowService::get_triggers(core::text_of(w["id"]));
    return web::success_response(
        triggers.empty() ? core::Value() : trigger_to_dict(triggers.front()),
        "fetched_trigger_successfully");
}

Response put_nodes(Request& r) {
    core::Value w = workflow_for(r, "admin", "do_not_permission_modify_workflow");
    // An active workflow must be paused before its nodes can be replaced; the test comes before
    // the body is read.
    if (w["status"] != "draft" && w["status"] != "paused")
        return bad_request("workflows_draft_paused_status_edit_nodes");
    const core::Value body = body_object(r);
    if (util::holds_nul(body)) return bad_request("param_error");
    // A body without `nodes` counts as an empty list, so it replaces the present nodes with none.
    // An explicit null is not an array and is refused.
    const core::Value nodes = body.value("nodes", core::Value::array());
    if (!nodes.is_array()) return bad_request("param_error");
    if (auto refusal = check_nodes(nodes, true)) return *refusal;
    core::Value out = core::Value::array();
    for (const auto& n : WorkflowService::replace_nodes(core::text_of(w["id"]), nodes))
        out.push_back(node_to_dict(n));
    return web::success_response(out, "node_updated");
}

Response put_trigger(Request& r) {
    core::Value w = workflow_for(r, "admin", "do_not_permission_modify_workflow");
    if (w["status"] != "draft" && w["status"] != "paused")
        return bad_request("workflows_draft_paused_status_edit_triggers");
    const core::Value body = body_object(r);
    if (util::holds_nul(body)) return bad_request("param_error");
    const core::Value type = body.value("trigger_type", core::Value());
    // A null or empty type is let through to `replace_trigger`, which may answer null; the
    // response then carries null data. Only a type that is given but unknown is refused here.
    if (!type.is_null() && type != "" && !is_trigger_type(type)) return bad_request("param_error");
    core::Value row = WorkflowService::replace_trigger(core::text_of(w["id"]), body);
    return web::success_response(row.is_null() ? core::Value() : trigger_to_dict(row),
                                 "trigger_updated");
}

Response publish_workflow(Request& r) {
    core::Value w = workflow_for(r, "admin", "do_not_permission_publish_workflow");
    try {
        // Publishing can fail in two ways: a null result gives a general 400, while a validation
        // error gives a 400 with its own message key and the error word "bad_request".
        core::Value published =
            WorkflowService::publish_workflow(core::text_of(w["id"]), caller_id());
        if (published.is_null()) return plain_400("failed_publish_workflow");
    } catch (const WorkflowValidationError& e) {
        return bad_request(e.what());
    }
    // The workflow is read anew because `w` was loaded before publishing and still holds the old
    // state.
    return web::success_response(WorkflowService::get_workflow(core::text_of(w["id"])),
                                 "workflow_published_successfully");
}

Response pause_workflow(Request& r) {
    core::Value w = workflow_for(r, "admin", "do_not_permission_pause_workflow");
    if (WorkflowService::pause_workflow(core::text_of(w["id"]), caller_id()).is_null())
        return plain_400("failed_pause_workflow");
    return web::success_response(WorkflowService::get_workflow(core::text_of(w["id"])),
                                 "workflow_paused");
}

Response list_instances(Request& r) {
    core::Value w = workflow_for(r, "viewer", "no_permission_access_workflow");
    long long page = query_int(r, "page", 1), per_page = query_int(r, "per_page", 20);
    // Values out of range are corrected, not refused: page 0 becomes 1, a `per_page` of 0 becomes
    // 20 and one of 1000 becomes 500.
    if (page < 1) page = 1;
    if (per_page < 1) per_page = 20;
    if (per_page > 500) per_page = 500;
    auto& s = store::session();
    const core::Value id = w["id"];
    auto count = s.execute("SELECT COUNT(*) FROM workflow_instances WHERE workflow_id = ?", {id});
    const long long total = count.empty() ? 0 : count.front()[0].get<long long>();
    const long long offset = core::page_offset(page, per_page);
    std::vector<core::Value> items;
    // A page past the end skips the second query and is answered with an empty list and the true
    // total.
    if (offset < total) {
        // Newest first. The id settles the order of instances with the same `started_at`; without
        // it, a row could show up on two pages or on none.
        auto rows = s.execute(
            "SELECT * FROM workflow_instances WHERE workflow_id = ? ORDER BY started_at DESC, id "
            "LIMIT ? OFFSET ?",
            {id, per_page, offset});
        rows.bind_rows();
        const auto& def = store::table_def("workflow_instances");
        for (const auto& row : rows.rows)
            items.push_back(instance_to_dict(store::decode_row(def, row, s.dialect())));
    }
    return web::paginated_response(items, total, page, per_page,
                                   "fetched_instance_list_successfully");
}

Response get_instance(Request& r) {
    core::Value w = workflow_for(r, "viewer", "no_permission_access_workflow");
    auto& s = store::session();
    core::Value instance = store::find_row(s, "workflow_instances", r.params.at("instance_id"));
    // The role was checked for the base of the workflow in the path, so an instance of another
    // workflow must be answered as not found; otherwise its logs could be read through a workflow
    // of one's own.
    if (instance.is_null() || core::text_of(instance["workflow_id"]) != core::text_of(w["id"]))
        return not_found("instance");
    core::Value logs = core::Value::array();
    for (const auto& l : store::select_rows(s, "workflow_execution_logs", "instance_id = ?",
                                            {instance["id"]}, "started_at, id"))
        logs.push_back(execution_log_to_dict(l));
    return web::success_response(
        {{"instance", instance_to_dict(instance)}, {"execution_logs", logs}},
        "fetched_instance_details_successfully");
}

Response trigger_record(Request& r) {
    // This route is mounted without `uuid_params`, so both ids are parsed here, and a malformed
    // one gets the same 404 as an unknown one. The role is checked before the record is looked up,
    // so a caller without it learns nothing about the record.
    const auto table_id = util::canonical_uuid(r.params.at("table_id"));
    core::Value table = table_id ? tables::TableService::get_table_by_id(*table_id) : core::Value();
    if (table.is_null()) return not_found("table_does_not_exist");
    if (!has_role(table["base_id"], "admin"))
        return forbidden("do_not_permission_trigger_workflow_record");
    const auto record_id = util::canonical_uuid(r.params.at("record_id"));
    core::Value record =
        record_id ? tables::RecordService::get_record_by_id(*record_id) : core::Value();
    if (record.is_null()) return not_found("record_does_not_exist");
    if (core::text_of(record["table_id"]) != *table_id)
        return plain_400("record_does_not_belong_table");

    auto& s = store::session();
    // This list serves twice: it is the offer returned when no workflow is named, and the only set
    // from which `workflow_id` may choose. A paused or deleted workflow, or one of another table,
    // thus cannot be started by naming its id.
    auto rows = s.execute(
        "SELECT w.* FROM workflow_triggers t JOIN workflows w ON w.id = t.workflow_id "
        "WHERE w.table_id = ? AND w.status = ? AND w.is_deleted = ? AND t.trigger_type = ? ORDER "
        "BY t.id",
        {*table_id, "active",
         store::encode_cell(*store::table_def("workflows").column("is_deleted"), false), "manual"});
    rows.bind_rows();
    std::vector<core::Value> workflows;
    for (const auto& row : rows.rows)
        workflows.push_back(store::decode_row(store::table_def("workflows"), row, s.dialect()));

    const core::Value body = body_object(r);
    const core::Value wanted = body.value("workflow_id", core::Value());
    const std::string wanted_id = text_or_form(wanted);
    // Without a workflow id nothing is started; the request then only asks what could be started.
    if (wanted.is_null() || wanted_id.empty() || wanted == false) {
        core::Value available = core::Value::array();
        for (const auto& w : workflows)
            available.push_back(
                {{"workflow_id", core::text_of(w["id"])}, {"workflow", workflow_to_dict(w)}});
        return web::success_response({{"available_workflows", available}},
                                     "fetched_manually_triggerable_workflow_list_successfully");
    }
    // Points into `workflows`, so that vector must not change before the response is built.
    const core::Value* chosen = nullptr;
    for (const auto& w : workflows)
        if (core::text_of(w["id"]) == wanted_id) {
            chosen = &w;
            break;
        }
    if (!chosen) return not_found("specified_workflow_does_not_exist_manually_triggered");
    const WorkflowEvent event = WorkflowEvent::make(
        "manual", *table_id, *record_id, nullptr, caller_id(), {{"workflow_source", "manual_api"}});
    auto engine = workflow_execution_engine();
    // The instance must exist before `submit`, which is given only its id. When none was created,
    // nothing is submitted and the caller gets a 500.
    core::Value instance = engine->start_instance(*chosen, event);
    if (instance.is_null())
        return web::error_response("failed_trigger_workflow_try_again_later", 500);
    engine->submit(core::text_of(instance["id"]));
    return web::success_response({{"instance_id", core::text_of(instance["id"])},
                                  {"workflow_id", core::text_of((*chosen)["id"])},
                                  {"version_number", instance["version_number"]}},
                                 "workflow_triggered_successfully");
}

}  // namespace

// The names in angle brackets are the keys that the handlers read from `r.params` and that
// `uuid_params` lists, so a rename must reach all three places.
void install_workflow_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string w = prefix + "/workflows/<workflow_id>";
    router.post(prefix + "/bases/<base_id>/workflows",
                uuid_params({"base_id"}, jwt_required(create_workflow)));
    router.get(w, uuid_params({"workflow_id"}, jwt_required(get_workflow)));
    router.get(w + "/nodes", uuid_params({"workflow_id"}, jwt_required(get_nodes)));
    router.put(w + "/nodes", uuid_params({"workflow_id"}, jwt_required(put_nodes)));
    router.get(w + "/trigger", uuid_params({"workflow_id"}, jwt_required(get_trigger)));
    router.put(w + "/trigger", uuid_params({"workflow_id"}, jwt_required(put_trigger)));
    router.post(w + "/publish", uuid_params({"workflow_id"}, jwt_required(publish_workflow)),
                web::BodySize::Small);
    router.post(w + "/pause", uuid_params({"workflow_id"}, jwt_required(pause_workflow)),
                web::BodySize::Small);
    router.get(w + "/instances", uuid_params({"workflow_id"}, jwt_required(list_instances)));
    router.get(w + "/instances/<instance_id>",
               uuid_params({"workflow_id", "instance_id"}, jwt_required(get_instance)));
    router.post(prefix + "/tables/<table_id>/records/<record_id>/trigger",
                jwt_required(trigger_record));
    install_workflow_node_routes(router, prefix);
    install_workflow_lifecycle_routes(router, prefix);
}

namespace detail {

namespace {

// Whether a node's `max_retries` (and those of the nodes of its loop body) is within the bound:
// a whole number above it, or below zero, is refused; other values count as no retry.
bool retries_within_bound(const core::Value& node) {
    // A node without a config object has no retries to check and passes; `check_nodes` itself
    // refuses nodes that are not objects at the top level.
    if (!node.is_object() || !node.contains("config") || !node["config"].is_object()) return true;
    const core::Value& config = node["config"];
    const core::Value retries = config.value("max_retries", core::Value());
    // Unsigned values are tested apart, as a huge one read as signed could turn negative; the next
    // test takes signed values, where below zero is possible.
    if (retries.is_number_unsigned() &&
        retries.get<std::uint64_t>() > static_cast<std::uint64_t>(WorkflowExecutionEngine::MAX_RETRIES))
        return false;
    if (retries.is_number_integer() && !retries.is_number_unsigned() &&
        (retries.get<std::int64_t>() < 0 ||
         retries.get<std::int64_t>() > WorkflowExecutionEngine::MAX_RETRIES))
        return false;
    // The function calls itself for the nodes of a loop body, so a loop within a loop is checked
    // at each depth, and one bad node refuses the whole outer node.
    const core::Value body = config.value("loop_body_nodes", core::Value());
    if (body.is_array())
        for (const auto& b : body)
            if (!retries_within_bound(b)) return false;
    return true;
}

}  // namespace

// Stops at the first node that fails, so the answer names one problem at a time. Both callers make
// sure beforehand that `nodes` is an array.
std::optional<web::Response> check_nodes(const core::Value& nodes, bool error_word) {
    // This lambda hides the helper of the same name, so each refusal below follows `error_word`:
    // creation passes false, replacing the nodes passes true.
    auto plain_400 = [error_word](const std::string& key) {
        return error_word ? web::error_response(key, 400, std::string("bad_request")) : web::error_response(key, 400);
    };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const core::Value& n = nodes[i];
        // Positions in messages count from one: the node at index 0 is reported as 1.
        const core::Value position = static_cast<std::int64_t>(i + 1);
        if (!n.is_object()) return plain_400(i18n::translate("node_must_be_object", position));
        const core::Value type = n.value("node_type", core::Value());
        // A missing, null or empty type is accepted; only a type that is given and unknown is
        // refused.
        if (!type.is_null() && type != "" && !is_node_type(type))
            return plain_400(i18n::translate("node_type_invalid", position));
        const core::Value name = n.value("name", core::Value());
        if (!name.is_null() &&
            (!name.is_string() || web::route_kit::char_count(name.get<std::string>()) > 200))
            return plain_400("param_error");
        const core::Value order = n.value("order", core::Value());
        if (!order.is_null() && !int_column_value(order)) return plain_400("param_error");
        if (!retries_within_bound(n))
            return plain_400(i18n::translate(
                "max_retries_between", core::Value(WorkflowExecutionEngine::MAX_RETRIES)));
    }
    return std::nullopt;
}

core::Value lookup_workflow(web::Request& r) {
    return WorkflowService::find_workflow(r.params.at("workflow_id"));
}

// Existence comes before the role, because the base to check is known only from the workflow row.
// Throwing, instead of returning a response, lets the handlers use the result without a null test.
core::Value workflow_for(web::Request& r, const char* role, const char* refusal_key) {
    core::Value w = lookup_workflow(r);
    if (w.is_null()) throw web::Refusal("workflow", 404, "not_found");
    if (!has_role(w["base_id"], role)) throw web::Refusal(refusal_key, 403, "forbidden");
    return w;
}

}  // namespace detail

}  // namespace quorvel::workflows
