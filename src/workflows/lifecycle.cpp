// Workflow lifecycle: status changes with their schedule jobs, deletion, cloning, listings and
// version snapshots.
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/permissions.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "workflows/entities.h"
#include "workflows/scheduler.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

using core::member;
using core::text_of;

namespace {

// Shared by pause, resume and archive. Answers the updated row, or null for an unknown workflow,
// and throws when the user is not an editor. The current status is not consulted, so setting the
// same status again repeats the write and the scheduling.
Value set_status(const std::string& workflow_id, const std::optional<std::string>& user_id,
                 const std::string& status) {
    Value w = WorkflowService::find_workflow(workflow_id);
    if (w.is_null()) return nullptr;
    require_editor(w["base_id"], user_id);
    Value out = store::write_unit([&](store::Session& s) {
        store::update_row(s, "workflows", w["id"], {{"status", status}});
        return store::find_row(s, "workflows", w["id"]);
    });
    const std::string id = text_of(w["id"]);
    // Runs after the write, so an exception from the unit leaves the schedule jobs as they were.
    // "active" is the one status that gets a job; each other status removes it.
    if (status == "active")
        schedule_workflow(id);
    else
        unschedule_workflow(id);
    QV_INFO("[WorkflowService] Workflow " + id + " set " + status);
    return out;
}

// Replaces null alone; a value of another type passes through unchanged, so callers that need a
// list must still check.
Value null_as_list(const Value& v) {
    return v.is_null() ? Value::array() : v;
}
Value null_as_object(const Value& v) {
    return v.is_null() ? Value::object() : v;
}

}  // namespace

// A call without a user id passes unchecked, so code acting for a person has to hand that person's
// id on. A refusal is thrown, which ends the calling operation before it writes.
void require_editor(const Value& base_id, const std::optional<std::string>& user_id) {
    if (!user_id) return;
    if (!tables::PermissionService::check_permission(text_of(base_id), *user_id, "editor"))
        throw WorkflowPermissionError("no_permission_access_workflow");
}

std::int64_t take_version_number(store::Session& s, const Value& workflow_id) {
    // One statement reads and raises the number, so concurrent units never share one.
    auto r = s.execute(
        "UPDATE workflows SET current_version = current_version + 1 WHERE id = ? RETURNING "
        "current_version",
        {workflow_id});
    // No returned row means that no workflow has this id, so there is no number to give.
    if (r.rows.empty()) throw std::runtime_error("workflow row vanished");
    const Value& n = r.rows.front()[0];
    // Accepts the count as text or as an integer, whichever the database layer delivers. It is the
    // value after the increment: a clone starts at 0, so its first snapshot is number 1.
    return n.is_string() ? std::stoll(n.get<std::string>()) : n.get<std::int64_t>();
}

// Cuts to at most limit characters without splitting a UTF-8 sequence. For "aé中" and a limit of 2,
// the loop steps over 1 byte and then 2, and the first 3 bytes are returned.
std::string utf8_prefix(const std::string& text, std::size_t limit) {
    std::size_t chars = 0, i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The leading bits give the sequence length: 110 (value 6) means two bytes, 1110 (value
        // 14) three, and anything else above ASCII is taken as four.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        if (chars == limit) break;
        i += len;
        ++chars;
    }
    return text.substr(0, std::min(i, text.size()));
}

Value WorkflowService::pause_workflow(const std::string& workflow_id,
                                      const std::optional<std::string>& user_id) {
    return set_status(workflow_id, user_id, "paused");
}
Value WorkflowService::resume_workflow(const std::string& workflow_id,
                                       const std::optional<std::string>& user_id) {
    return set_status(workflow_id, user_id, "active");
}
Value WorkflowService::archive_workflow(const std::string& workflow_id,
                                        const std::optional<std::string>& user_id) {
    return set_status(workflow_id, user_id, "archived");
}

// Marks the row as deleted and keeps it, together with its nodes and versions. Returns false if
// the workflow is not found, and throws if the user is not an editor.
bool WorkflowService::delete_workflow(const std::string& workflow_id,
                                      const std::optional<std::string>& user_id) {
    Value w = find_workflow(workflow_id);
    if (w.is_null()) return false;
    require_editor(w["base_id"], user_id);
    store::write_unit([&](store::Session& s) {
        store::update_row(s, "workflows", w["id"], {{"is_deleted", true}});
        // Instances in "running" are closed in the same unit that hides the workflow. Instances in
        // another status keep it, so finished runs retain their outcome and completion time.
        s.execute(
            "UPDATE workflow_instances SET status = ?, completed_at = ? WHERE workflow_id = ? AND "
            "status = ?",
            {"cancelled", util::db_time(util::now_utc()), w["id"], "running"});
        return 0;
    });
    // The job is removed after the unit, so a failed deletion leaves the workflow scheduled as
    // before.
    unschedule_workflow(text_of(w["id"]));
    QV_INFO("[WorkflowService] Workflow " + text_of(w["id"]) + " deleted");
    return true;
}

// Copies the workflow, its nodes and its triggers under new ids within one write unit. The copy is
// a draft at version 0 owned by the calling user, and no schedule job is made for it. Instances
// and version snapshots are not copied. Null means the source was not found.
Value WorkflowService::clone_workflow(const std::string& workflow_id,
                                      const std::optional<std::string>& user_id) {
    Value source = find_workflow(workflow_id);
    if (source.is_null()) return nullptr;
    require_editor(source["base_id"], user_id);
    const std::string suffix = "-副本";
    // The name is cut so that it fits its column with the suffix.
    const std::string name = utf8_prefix(core::string_or_empty(source["name"]), 200 - 3) + suffix;
    const std::string source_id = text_of(source["id"]);
    const auto nodes = get_nodes(source_id);
    const auto triggers = get_triggers(source_id);
    Value copy = store::write_unit([&](store::Session& s) {
        Value w = store::insert_row(s, "workflows",
                                    {{"base_id", source["base_id"]},
                                     {"table_id", source["table_id"]},
                                     {"name", name},
                                     {"description", member(source, "description")},
                                     {"status", "draft"},
                                     {"current_version", 0},
                                     {"created_by", user_id ? Value(*user_id) : Value()}});
        // Maps each old node id to its new one. It is complete once every node has been inserted,
        // which is why links are written in a second pass.
        Value ids = Value::object();
        std::vector<Value> copies;
        for (const auto& n : nodes) {
            Value c = store::insert_row(s, "workflow_nodes",
                                        {{"workflow_id", w["id"]},
                                         {"node_type", n["node_type"]},
                                         {"name", n["name"]},
                                         {"config", null_as_object(n["config"])},
                                         {"order", n["order"]},
                                         {"next_nodes", Value::array()},
                                         {"ui_layout", null_as_object(n["ui_layout"])}});
            ids[text_of(n["id"])] = text_of(c["id"]);
            copies.push_back(std::move(c));
        }
        // Second pass: copies[i] belongs to nodes[i], as both were filled in the same order.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            Value next = Value::array();
            // Links to ids that are not among the copied nodes are dropped, so the clone cannot
            // point into the source workflow through next_nodes.
            for (const auto& id : null_as_list(nodes[i]["next_nodes"]))
                if (id.is_string() && ids.contains(id.get<std::string>()))
                    next.push_back(ids[id.get<std::string>()]);
            // The config may name nodes too, for example as branch targets, so it goes through the
            // same finished map. Until this update the copy still holds the source's config.
            const Value config = remap_ids(null_as_object(nodes[i]["config"]), ids);
            store::update_row(s, "workflow_nodes", copies[i]["id"],
                              {{"next_nodes", next}, {"config", config}});
        }
        for (const auto& t : triggers)
            store::insert_row(s, "workflow_triggers",
                              {{"workflow_id", w["id"]},
                               {"trigger_type", t["trigger_type"]},
                               {"filter_config", null_as_object(t["filter_config"])},
                               {"field_ids", null_as_list(t["field_ids"])}});
        return w;
    });
    QV_INFO("[WorkflowService] Workflow " + source_id + " cloned as " + text_of(copy["id"]));
    return copy;
}

// Each filter that is given narrows the list, and deleted workflows are left out. The role check
// needs both a base and a user; a user without the viewer role gets an empty list, not an error.
std::vector<Value> WorkflowService::list_workflows(const std::optional<std::string>& table_id,
                                                   const std::optional<std::string>& base_id,
                                                   const std::optional<std::string>& status,
                                                   const std::optional<std::string>& user_id) {
    if (base_id && user_id &&
        !tables::PermissionService::check_permission(*base_id, *user_id, "viewer"))
        return {};
    // The condition text and params grow together. Each added "?" needs its value pushed at the
    // same point, or later filters would be bound to the wrong column.
    std::string where = "is_deleted = ?";
    store::Params params = {
        store::encode_cell(*store::table_def("workflows").column("is_deleted"), false)};
    if (table_id) {
        where += " AND table_id = ?";
        params.push_back(*table_id);
    }
    if (base_id) {
        where += " AND base_id = ?";
        params.push_back(*base_id);
    }
    if (status) {
        where += " AND status = ?";
        params.push_back(*status);
    }
    // The id breaks ties between equal update times, which keeps the order stable between calls.
    return store::select_rows(store::session(), "workflows", where, params, "updated_at DESC, id");
}

// Newest version first; an unknown workflow gives an empty list.
std::vector<Value> WorkflowService::list_workflow_versions(const std::string& workflow_id) {
    Value w = find_workflow(workflow_id);
    if (w.is_null()) return {};
    return store::select_rows(store::session(), "workflow_versions", "workflow_id = ?", {w["id"]},
                              "version_number DESC, created_at DESC");
}

// Reduces the live workflow to the content that counts as a change. Status and ui_layout are left
// out, so moving nodes about on the canvas makes no new version. The result is compared with
// snapshot_fingerprint, so both must keep the same fields and the same null handling; a field
// added to one alone would make every comparison differ.
Value WorkflowService::content_fingerprint(const Value& workflow) {
    const std::string id = text_of(workflow["id"]);
    Value nodes = Value::array(), triggers = Value::array();
    for (const auto& n : get_nodes(id))
        nodes.push_back({{"node_type", shown_node_type(n)},
                         {"name", member(n, "name")},
                         {"config", null_as_object(member(n, "config"))},
                         {"order", member(n, "order")},
                         {"next_nodes", null_as_list(member(n, "next_nodes"))}});
    for (const auto& t : get_triggers(id))
        triggers.push_back({{"trigger_type", member(t, "trigger_type")},
                            {"filter_config", null_as_object(member(t, "filter_config"))},
                            {"field_ids", null_as_list(member(t, "field_ids"))}});
    return {{"name", member(workflow, "name")},
            {"description", member(workflow, "description")},
            {"nodes", nodes},
            {"triggers", triggers}};
}

// Builds the same shape from a stored snapshot. Null lists and configs become empty ones as on the
// live side, and entries that are not objects are skipped, so a damaged snapshot compares as
// different instead of failing on them.
Value WorkflowService::snapshot_fingerprint(const Value& snapshot) {
    const Value snap = snapshot.is_object() ? snapshot : Value::object();
    Value nodes = Value::array(), triggers = Value::array();
    for (const auto& n : null_as_list(snap.value("nodes", Value()))) {
        if (!n.is_object()) continue;
        nodes.push_back({{"node_type", n.value("node_type", Value())},
                         {"name", n.value("name", Value())},
                         {"config", null_as_object(n.value("config", Value()))},
                         {"order", n.value("order", Value())},
                         {"next_nodes", null_as_list(n.value("next_nodes", Value()))}});
    }
    for (const auto& t : null_as_list(snap.value("triggers", Value()))) {
        if (!t.is_object()) continue;
        triggers.push_back({{"trigger_type", t.value("trigger_type", Value())},
                            {"filter_config", null_as_object(t.value("filter_config", Value()))},
                            {"field_ids", null_as_list(t.value("field_ids", Value()))}});
    }
    return {{"name", snap.value("name", Value(""))},
            {"description", snap.value("description", Value())},
            {"nodes", nodes},
            {"triggers", triggers}};
}

// Stores the current content as a new version and answers its row, or null if nothing changed
// since the latest one. Throws WorkflowValidationError for an unknown workflow or one that is not
// paused.
Value WorkflowService::save_version_snapshot(const std::string& workflow_id,
                                             const std::optional<std::string>& created_by) {
    Value w = find_workflow(workflow_id);
    if (w.is_null()) throw WorkflowValidationError("workflow_does_not_exist");
    if (w["status"] != "paused")
        throw WorkflowValidationError("workflows_paused_status_save_version_snapshots");
    const std::string id = text_of(w["id"]);
    Value version = store::write_unit([&](store::Session& s) -> Value {
        const Value live = content_fingerprint(w);
        // The comparison is with the latest version alone. If version 1 held A, version 2 held B
        // and the content is A again, version 3 is made.
        auto latest = store::select_rows(s, "workflow_versions", "workflow_id = ?", {w["id"]},
                                         "version_number DESC, created_at DESC", 1);
        if (!latest.empty() && snapshot_fingerprint(latest[0]["config_snapshot"]) == live)
            return nullptr;
        // Taken after the comparison, so an unchanged save uses up no number, and in the same unit
        // as the row that carries it.
        const std::int64_t number = take_version_number(s, w["id"]);
        return store::insert_row(s, "workflow_versions",
                                 {{"workflow_id", w["id"]},
                                  {"version_number", number},
                                  {"config_snapshot", build_version_snapshot(w)},
                                  {"created_by", created_by ? Value(*created_by) : Value()}});
    });
    if (version.is_null())
        QV_INFO("[WorkflowService] Workflow " + id + " unchanged; no snapshot made");
    else
        QV_INFO("[WorkflowService] Workflow " + id + " snapshot v" +
                std::to_string(version["version_number"].get<std::int64_t>()));
    return version;
}

}  // namespace quorvel::workflows
