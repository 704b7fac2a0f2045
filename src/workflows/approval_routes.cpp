/*
 * Serves approval tasks over HTTP: it checks ids, roles and parameters, reads rows for the GET
 * replies and hands changes to ApprovalService. The three POST handlers are thin names for act,
 * which does the checks they share and picks the service call and message keys by action. Access
 * depends on a role in the base that owns the workflow or record, or on being the task's assignee.
 * These checks run before the try block of a handler, so their answers keep their own keys, while
 * a failure inside it is logged and answered 500 by internal_error.
 */
#include "workflows/approval_routes.h"

#include "access/guards.h"
#include "core/bases.h"
#include "core/records.h"
#include "core/settings.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "tables/permissions.h"
#include "tables/records_service.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/errors.h"
#include "web/route_kit.h"
#include "workflows/approvals.h"
#include "workflows/conditions.h"
#include "workflows/entities.h"
#include "workflows/route_helpers.h"

namespace quorvel::workflows {

namespace {

using core::text_of;
using detail::has_role;
using web::Request;
using web::Response;
using web::route_kit::caller_id;

// The exception text and the trace go to the log only. The client gets the message key and the
// request id, and the same id opens the log line, so a reported failure can be looked up.
Response internal_error(const std::string& key, const std::exception& e) {
    const std::string id = web::current_request_id();
    QV_ERROR("[" + id + "] " + e.what() + "\n" + util::current_trace());
    return web::error_response(key, 500, std::string("internal_server_error"), std::nullopt, id);
}

// A malformed id gives a null value without a query, just like an id that has no row, so callers
// answer both with one 404.
Value find(const std::string& table, const std::string& id) {
    const auto canonical = util::canonical_uuid(id);
    return canonical ? store::find_row(store::session(), table, *canonical) : Value();
}

// A run's history is kept under the resource type "workflow" with the instance id, not the
// workflow id, as its key. log_history in approvals.cpp writes the same pair; change both together
// or the entries stop showing here.
Value history_of(const Value& instance_id) {
    auto& s = store::session();
    Value out = Value::array();
    for (const auto& e : core::get_resource_history(s, "workflow", text_of(instance_id), 100))
        out.push_back(core::operation_history_to_dict(s, e));
    return out;
}

// The viewer role in the base is needed to ask, but the query then keeps just the tasks assigned
// to the caller, so the role does not open other people's tasks here.
Response list_approvals(Request& r) {
    const auto base_id = util::canonical_uuid(r.params.at("base_id"));
    Value base = base_id ? core::find_base(store::session(), *base_id) : Value();
    if (base.is_null()) return web::error_response("base_does_not_exist", 404);
    if (!has_role(base["id"], "viewer"))
        return web::error_response("no_permission_access_base_3", 403);
    // The filter is trimmed first, so " pending " works as "pending", and a blank or absent one
    // means no filter. A word outside the list, such as "done", is answered 400 instead of giving
    // an empty list.
    const auto given = r.arg("status");
    const std::string status = given ? web::route_kit::trim_text(*given) : "";
    static const std::vector<std::string> statuses = {"pending", "approved", "rejected",
                                                      "transferred", "expired"};
    if (!status.empty() && std::find(statuses.begin(), statuses.end(), status) == statuses.end())
        return web::error_response(i18n::translate("invalid_status_value_detail", Value(status)),
                                   400);
    try {
        auto& s = store::session();
        // The joins lead from a task through its instance to the workflow, which holds the base
        // id. Parameters bind by position, so a status has to be added after the base and the
        // caller, in step with its placeholder.
        std::string sql =
            "SELECT t.* FROM workflow_tasks t JOIN workflow_instances i ON i.id = t.instance_id "
            "JOIN workflows w ON w.id = i.workflow_id WHERE w.base_id = ? AND t.assignee_id = ?";
        store::Params params = {base["id"], Value(caller_id())};
        if (!status.empty()) {
            sql += " AND t.status = ?";
            params.emplace_back(status);
        }
        // Newest runs come first. The task id settles ties between tasks of one run, so their
        // order does not change from call to call.
        sql += " ORDER BY i.started_at DESC, t.id";
        auto rows = s.execute(sql, params);
        rows.bind_rows();
        Value list = Value::array();
        for (const auto& row : rows.rows)
            list.push_back(task_to_dict(
                store::decode_row(store::table_def("workflow_tasks"), row, s.dialect())));
        return web::success_response(list, "fetched_approval_list_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_approval_list_try_again_later", e);
    }
}

Response get_approval(Request& r) {
    Value task = find("workflow_tasks", r.params.at("task_id"));
    if (task.is_null()) return web::error_response("approval_task_does_not_exist", 404);
    auto& s = store::session();
    Value instance = store::find_row(s, "workflow_instances", task["instance_id"]);
    Value workflow =
        instance.is_null() ? Value() : store::find_row(s, "workflows", instance["workflow_id"]);
    // The base for the access check is reached through task, instance and workflow. A break at
    // either step leaves workflow null, and without a base no permission can be decided.
    if (workflow.is_null() || workflow["base_id"].is_null())
        return web::error_response("task_data_abnormal", 500);
    // The assignee may open the task without a role in the base; other callers need viewer.
    if (text_of(task["assignee_id"]) != caller_id() && !has_role(workflow["base_id"], "viewer"))
        return web::error_response("no_permission_view_approval_task", 403);
    try {
        // Stays null when no record id is stored for the run or the record is not found; the reply
        // then carries a null record and the rest of the details.
        Value record;
        if (instance["trigger_record_id"].is_string()) {
            Value row =
                tables::RecordService::get_record_by_id(text_of(instance["trigger_record_id"]));
            if (!row.is_null()) record = core::record_to_dict(s, row);
        }
        return web::success_response({{"task", task_to_dict(task)},
                                      {"instance", instance_to_dict(instance)},
                                      {"record", record},
                                      {"history", history_of(instance["id"])}},
                                     "fetched_approval_task_details_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_approval_task_details_try_again_later", e);
    }
}

// The existence and assignee checks come before the service's own so that these cases answer 404
// and 403; a refusal from the service carries 400. They do not settle a race: whether the task is
// still pending is decided by the guarded update in the service.
Response act(Request& r, const std::string& action) {
    Value task = find("workflow_tasks", r.params.at("task_id"));
    if (task.is_null()) return web::error_response("approval_task_does_not_exist", 404);
    if (text_of(task["assignee_id"]) != caller_id())
        return web::error_response("no_permission_process_approval_task", 403);
    // A body that is not an object counts as {}, which leaves the comment null. A comment that is
    // neither null nor a string is passed on in its text form.
    Value body = r.lenient_json();
    if (!body.is_object()) body = Value::object();
    const Value comment_v = body.value("comment", Value());
    const Value comment =
        comment_v.is_null() || comment_v.is_string() ? comment_v : Value(text_form(comment_v));
    // Read for a transfer only. An absent, null or empty id ends as "" and is refused here;
    // whether it names a user is checked in ApprovalService::transfer.
    std::string new_assignee;
    if (action == "transfer") {
        const Value v = body.value("new_assignee_id", Value());
        new_assignee = v.is_null() ? "" : (v.is_string() ? v.get<std::string>() : text_form(v));
        if (new_assignee.empty())
            return web::error_response("missing_new_assignee_id_parameter", 400);
    }
    const std::string id = text_of(task["id"]);
    try {
        // Anything but "approve" and "reject" falls through to transfer, here and in the message
        // keys below. A new action needs its own branch in each of these chains.
        Value result = action == "approve" ? ApprovalService::approve(id, caller_id(), comment)
                       : action == "reject"
                           ? ApprovalService::reject(id, caller_id(), comment)
                           : ApprovalService::transfer(id, caller_id(), new_assignee, comment);
        return web::success_response(result, action == "approve"  ? "approval_approved"
                                             : action == "reject" ? "approval_rejected"
                                                                  : "approval_transferred");
    } catch (const web::Refusal&) {
        throw;  // the task cannot be acted on: answered as refused
    } catch (const std::exception& e) {
        return internal_error(action == "approve"  ? "failed_approve_task_try_again_later"
                              : action == "reject" ? "failed_reject_approval_try_again_later"
                                                   : "failed_transfer_approval_try_again_later",
                              e);
    }
}

Response approve(Request& r) {
    return act(r, "approve");
}
Response reject(Request& r) {
    return act(r, "reject");
}
Response transfer(Request& r) {
    return act(r, "transfer");
}

Response record_history(Request& r) {
    const auto id = util::canonical_uuid(r.params.at("record_id"));
    Value record = id ? tables::RecordService::get_record_by_id(*id) : Value();
    if (record.is_null()) return web::error_response("record_does_not_exist", 404);
    auto& s = store::session();
    // The record's base decides, also when its table is gone (then nobody may read it).
    Value table = store::find_row(s, "tables", record["table_id"]);
    if (table.is_null() || !has_role(table["base_id"], "viewer"))
        return web::error_response("no_permission_access_record", 403);
    try {
        Value list = Value::array();
        // One entry for each run that this record triggered, newest first. Tasks and history are
        // read separately for each run, so the cost grows with the number of runs.
        for (const auto& instance :
             store::select_rows(s, "workflow_instances", "trigger_record_id = ?", {record["id"]},
                                "started_at DESC, id")) {
            Value tasks = Value::array();
            for (const auto& t :
                 store::select_rows(s, "workflow_tasks", "instance_id = ?", {instance["id"]}, "id"))
                tasks.push_back(task_to_dict(t));
            list.push_back({{"instance", instance_to_dict(instance)},
                            {"tasks", tasks},
                            {"history", history_of(instance["id"])}});
        }
        return web::success_response(list, "fetched_approval_history_successfully");
    } catch (const std::exception& e) {
        return internal_error("failed_fetch_record_approval_history_try_again_later", e);
    }
}

}  // namespace

// The handlers rely on the caller's identity through caller_id or has_role, so a new route has to
// be wrapped in jwt_required too.
void install_approval_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    router.get(prefix + "/bases/<base_id>/approvals", jwt_required(list_approvals));
    router.get(prefix + "/approvals/<task_id>", jwt_required(get_approval));
    router.post(prefix + "/approvals/<task_id>/approve", jwt_required(approve),
                web::BodySize::Small);
    router.post(prefix + "/approvals/<task_id>/reject", jwt_required(reject), web::BodySize::Small);
    router.post(prefix + "/approvals/<task_id>/transfer", jwt_required(transfer),
                web::BodySize::Small);
    router.get(prefix + "/records/<record_id>/approval-history", jwt_required(record_history));
}

}  // namespace quorvel::workflows
