/*
 * Serves the HTTP side of the workflow lifecycle: listing, editing, deletion, snapshots, resuming,
 * cloning and scanner statistics. Handlers for a single workflow first fetch it through
 * workflow_for with the role they need, then call WorkflowService with the caller's id, so the
 * service can apply its own editor check as well. Refused input is answered as a 400, and a null
 * or false from the service is translated into a response by each handler.
 * install_workflow_lifecycle_routes binds the handlers and wraps them in the login and id checks.
 */
#include "workflows/lifecycle_routes.h"

#include <date/tz.h>

#include <algorithm>

#include "access/guards.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "tables/permissions.h"
#include "tables/table_service.h"
#include "util/json_limits.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/envelope.h"
#include "web/errors.h"
#include "web/route_kit.h"
#include "workflows/conditions.h"
#include "workflows/entities.h"
#include "workflows/record_time_scan.h"
#include "workflows/route_helpers.h"
#include "workflows/scheduler.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

namespace {

using namespace detail::route_names;

// The creator's name stays null when the version has no creator or the user row no longer exists.
// The lookup runs once per version, so a long version list costs as many queries.
core::Value version_dict(const core::Value& row) {
    core::Value name = nullptr;
    if (row["created_by"].is_string()) {
        const core::Value user = store::find_row(store::session(), "users", row["created_by"]);
        if (!user.is_null()) name = core::member(user, "name");
    }
    return version_to_dict(row, name);
}

Response list_workflows(Request& r) {
    const std::string base_id = r.params.at("base_id");
    // The service would answer a caller without the role with an empty list; checking here first
    // makes the refusal visible.
    if (!has_role(base_id, "viewer")) return forbidden("no_permission_access_base");
    std::optional<std::string> table_id, status;
    // An empty table_id or status counts as no filter. A malformed id or an unknown status is
    // refused, so a typing error is not mistaken for an empty result.
    if (auto t = r.arg("table_id"); t && !t->empty()) {
        table_id = util::canonical_uuid(*t);
        if (!table_id) return bad_request("param_error");
    }
    if (auto st = r.arg("status"); st && !st->empty()) {
        const auto& known = workflow_statuses();
        if (std::find(known.begin(), known.end(), *st) == known.end())
            return bad_request("param_error");
        status = *st;
    }
    core::Value out = core::Value::array();
    for (const auto& w : WorkflowService::list_workflows(table_id, base_id, status, caller_id()))
        out.push_back(workflow_to_dict(w));
    return web::success_response(out, "fetched_workflow_list_successfully");
}

// A partial update: a field missing from the body stays as it is, and changes collects the
// accepted ones. Nothing is written until every check has passed, so one bad field refuses the
// whole request.
Response update_workflow(Request& r) {
    core::Value w = workflow_for(r, "admin", "do_not_permission_modify_workflow");
    const core::Value body = body_object(r);
    if (util::holds_nul(body)) return plain_400("param_error");
    core::Value changes = core::Value::object();
    if (body.contains("name")) {
        const core::Value& v = body["name"];
        // A null name becomes empty text and is refused as such; other non-text values are turned
        // into text before trimming.
        const std::string name = web::route_kit::trim_text(v.is_null()     ? std::string()
                                                           : v.is_string() ? v.get<std::string>()
                                                                           : text_form(v));
        if (name.empty()) return plain_400("workflow_name_empty");
        // Counted in characters after trimming, so surrounding blanks do not use up the limit and
        // a name of 200 ideographs is accepted. Cloning cuts names to the same length.
        if (web::route_kit::char_count(name) > 200)
            return plain_400("workflow_name_exceed_characters");
        changes["name"] = name;
    }
    if (body.contains("description")) {
        // Null is accepted and clears the description.
        if (!body["description"].is_null() && !body["description"].is_string())
            return plain_400("param_error");
        changes["description"] = body["description"];
    }
    if (body.contains("table_id")) {
        const core::Value& t = body["table_id"];
        // The link to a table can be changed but not removed, so null and empty text are refused
        // while a missing key is fine.
        if (t.is_null() || t == "") return plain_400("linked_data_table_empty");
        const auto id = t.is_string() ? util::canonical_uuid(t.get<std::string>()) : std::nullopt;
        const core::Value table = id ? tables::TableService::get_table_by_id(*id) : core::Value();
        // A malformed id, an unknown table and a table of another base get the same answer. Past
        // this check id is known to hold a value, which the dereference below relies on.
        if (table.is_null() || core::text_of(table["base_id"]) != core::text_of(w["base_id"]))
            return plain_400("linked_table_does_not_exist_does_not_belong_current_base");
        changes["table_id"] = *id;
    }
    if (body.contains("trigger_config")) {
        const core::Value& t = body["trigger_config"];
        if (!t.is_null() && !t.is_object()) return plain_400("param_error");
        const core::Value type =
            t.is_object() ? t.value("trigger_type", core::Value()) : core::Value();
        // A trigger without a type, or with an empty one, may be saved, so a draft can be stored
        // before its trigger is chosen. A type that is given must be a known one.
        if (!type.is_null() && type != "" && !is_trigger_type(type))
            return plain_400("param_error");
        changes["trigger_config"] = t;
    }
    if (body.contains("nodes_config")) {
        const core::Value& n = body["nodes_config"];
        if (!n.is_array()) return plain_400("nodes_config_array");
        // check_nodes answers a ready response when it objects, and that response is returned as
        // it stands.
        if (auto refusal = check_nodes(n, false)) return *refusal;
        changes["nodes_config"] = n;
    }
    // Table, trigger and nodes can be changed in a draft alone, while name and description are
    // open in any status. These checks follow the field checks, so malformed input is reported as
    // such even for a workflow that is not a draft.
    const bool draft = w["status"] == "draft";
    if (changes.contains("table_id") && !draft)
        return plain_400("workflows_draft_status_change_linked_data_table");
    if ((changes.contains("trigger_config") || changes.contains("nodes_config")) && !draft)
        return plain_400("workflows_draft_status_edit_nodes_triggers");
    core::Value updated;
    try {
        updated = WorkflowService::update_workflow(core::text_of(w["id"]), caller_id(), changes);
    } catch (const WorkflowValidationError& e) {
        // Rules that the service itself enforces arrive as exceptions, and their text becomes the
        // message of the 400.
        return bad_request(e.what());
    }
    if (updated.is_null()) return plain_400("update_failed");
    return web::success_response(workflow_to_dict(updated), "workflow_updated_successfully");
}

Response delete_workflow(Request& r) {
    core::Value w = workflow_for(r, "admin", "do_not_permission_delete_workflow");
    // The service answers false when it no longer finds the workflow, which here means that it
    // vanished after workflow_for had fetched it.
    if (!WorkflowService::delete_workflow(core::text_of(w["id"]), caller_id()))
        return web::error_response("failed_delete_workflow", 500);
    return web::success_response(nullptr, "workflow_deleted_successfully");
}

// Saving unchanged content is a success with null data and its own message, not an error. A
// workflow that is not paused gives a 400 through the exception.
Response snapshot_workflow(Request& r) {
    core::Value w = workflow_for(r, "admin", "do_not_permission_modify_workflow");
    core::Value version;
    try {
        version = WorkflowService::save_version_snapshot(core::text_of(w["id"]), caller_id());
    } catch (const WorkflowValidationError& e) {
        return bad_request(e.what());
    }
    if (version.is_null())
        return web::success_response(nullptr,
                                     "no_content_changes_skipping_version_snapshot_creation");
    return web::success_response(version_dict(version), i18n::translate("version_snapshot_saved",
                                                                        version["version_number"]));
}

Response resume_workflow(Request& r) {
    core::Value w = workflow_for(r, "admin", "do_not_permission_resume_workflow");
    if (WorkflowService::resume_workflow(core::text_of(w["id"]), caller_id()).is_null())
        return plain_400("failed_resume_workflow");
    // Reads the workflow again instead of answering the row that the status change returned; that
    // row is used just to detect failure.
    return web::success_response(WorkflowService::get_workflow(core::text_of(w["id"])),
                                 "workflow_resumed");
}

Response clone_workflow(Request& r) {
    core::Value w = workflow_for(r, "admin", "do_not_permission_clone_workflow");
    const core::Value copy = WorkflowService::clone_workflow(core::text_of(w["id"]), caller_id());
    if (copy.is_null()) return plain_400("failed_clone_workflow");
    return web::created_response(workflow_to_dict(copy), "workflow_cloned_successfully");
}

// Viewers may list versions, whereas the handlers that change a workflow ask for admin.
Response list_versions(Request& r) {
    core::Value w = workflow_for(r, "viewer", "no_permission_access_workflow");
    core::Value out = core::Value::array();
    for (const auto& v : WorkflowService::list_workflow_versions(core::text_of(w["id"])))
        out.push_back(version_dict(v));
    return web::success_response(out, "fetched_version_list_successfully");
}

Response scanner_stats(Request&) {
    core::Value stats = get_scan_stats();
    auto scheduler = job_scheduler();
    // The scheduler may be absent, which is reported as not running.
    stats["scheduler_running"] = scheduler && scheduler->running();
    stats["scan_interval_seconds"] = SCAN_INTERVAL_SECONDS;
    const util::TimePoint now = util::now_utc();
    stats["server_time_utc"] = util::iso_utc(now) + "+00:00";
    try {
        // Finding the local time zone throws when the system's zone data cannot be read. The UTC
        // time then stands in, with its offset spelled out, so the field is present either way.
        stats["server_time_local"] =
            date::format("%FT%T%Ez", date::zoned_time{date::current_zone(), now});
    } catch (const std::exception&) {
        stats["server_time_local"] = util::iso_utc(now) + "+00:00";
    }
    return web::success_response(stats, "operation_success");
}

}  // namespace

// For workflow and base routes, uuid_params is the outermost wrapper around the login check and
// the handler. The three POST actions are limited to small bodies because their handlers read
// none, while the update keeps the default size for its node configuration.
void install_workflow_lifecycle_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string w = prefix + "/workflows/<workflow_id>";
    router.get(prefix + "/bases/<base_id>/workflows",
               uuid_params({"base_id"}, jwt_required(list_workflows)));
    router.put(w, uuid_params({"workflow_id"}, jwt_required(update_workflow)));
    router.del(w, uuid_params({"workflow_id"}, jwt_required(delete_workflow)));
    router.post(w + "/snapshot", uuid_params({"workflow_id"}, jwt_required(snapshot_workflow)),
                web::BodySize::Small);
    router.post(w + "/resume", uuid_params({"workflow_id"}, jwt_required(resume_workflow)),
                web::BodySize::Small);
    router.post(w + "/clone", uuid_params({"workflow_id"}, jwt_required(clone_workflow)),
                web::BodySize::Small);
    router.get(w + "/versions", uuid_params({"workflow_id"}, jwt_required(list_versions)));
    // The login check encloses the admin check, which needs to know who is calling. The figures
    // cover the whole server and not one base, so a base role is not enough here.
    router.get(prefix + "/admin/record-time-scanner/stats",
               jwt_required(access::admin_required(scanner_stats)));
}

}  // namespace quorvel::workflows
