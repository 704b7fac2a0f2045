/*
 * Turns an approval node of a running workflow into tasks for people and carries the run on once
 * they have decided. create_tasks resolves the approvers and stores pending tasks; approve, reject
 * and transfer load the task, check the assignee, settle it with one guarded update, and then
 * write history and send notices. After an approval the node's mode decides whether
 * continue_instance runs the next nodes through the engine. Serial mode keeps its position in the
 * instance's context under "approval_serial". Failures to send a notice or event or to write
 * history are logged and do not undo the stored change.
 */
#include "workflows/approvals.h"

#include <map>
#include <mutex>

#include "core/bases.h"
#include "core/settings.h"
#include "i18n/i18n.h"
#include "mail/notifications.h"
#include "realtime/collaboration.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "tables/records_service.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"
#include "workflows/engine.h"
#include "workflows/entities.h"
#include "workflows/event_bus.h"
#include "workflows/node_values.h"

namespace quorvel::workflows {

using core::member;
using core::string_or_empty;
using core::text_of;

namespace {

// Ids are compared as text further on, for example when duplicate approvers are dropped, so they
// need one spelling. Null, or text that is no UUID, gives nothing, and the caller has to handle
// that.
std::optional<std::string> as_id(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return util::canonical_uuid(v.is_string() ? v.get<std::string>() : text_of(v));
}

// Reads and rewrites an instance's context inside the open transaction, the row locked.
template <class F>
void change_context(store::Session& s, const std::string& instance_id, F&& fn) {
    // On PostgreSQL a second transaction that wants this row waits here until the first one ends.
    // Without that, both could read the same context and the later write would wipe out the
    // earlier one.
    const std::string lock = s.dialect() == store::Dialect::PostgreSQL ? " FOR UPDATE" : "";
    store::Result r =
        s.execute("SELECT context FROM workflow_instances WHERE id = ?" + lock, {instance_id});
    if (r.empty()) throw std::runtime_error("instance not found: " + instance_id);
    Value context = store::decode_cell(*store::table_def("workflow_instances").column("context"),
                                       r.front()[0], s.dialect());
    // A context that is not an object, such as null, becomes {} so that fn can set keys in it at
    // once. What fn leaves is written back, also when fn returned early without a change.
    if (!context.is_object()) context = Value::object();
    fn(context);
    store::update_row(s, "workflow_instances", instance_id, {{"context", context}});
}

// One continuation of an instance at a time.
std::mutex g_locks_mutex;
// Access it only under g_locks_mutex. The map holds one reference to each mutex and every
// InstanceLock that holds it or waits for it has one more, so the use count tells whether an entry
// is still needed.
std::map<std::string, std::shared_ptr<std::mutex>> g_locks;

// Holds the instance's continuation lock for its lifetime; the entry goes when nobody holds or
// waits for it.
class InstanceLock {
  public:
    // The reference is taken under the map lock, but the wait happens outside it; waiting inside
    // would hold up continuations of other instances. The mutex is not recursive, so a thread that
    // has the lock must not take it again for the same instance.
    explicit InstanceLock(const std::string& id) : id_(id) {
        {
            std::lock_guard lock(g_locks_mutex);
            auto& m = g_locks[id];
            if (!m) m = std::make_shared<std::mutex>();
            mutex_ = m;
        }
        mutex_->lock();
    }
    // The mutex is unlocked before the reference is dropped, since a locked mutex must not be
    // destroyed. Example: with A holding and B waiting the count is 3 (map, A, B). A's reset
    // leaves 2 and the entry stays for B; B's reset leaves 1, the map's own, and the entry is
    // erased.
    ~InstanceLock() {
        mutex_->unlock();
        std::lock_guard lock(g_locks_mutex);
        auto it = g_locks.find(id_);
        mutex_.reset();
        if (it != g_locks.end() && it->second.use_count() == 1) g_locks.erase(it);
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

  private:
    std::string id_;
    std::shared_ptr<std::mutex> mutex_;
};

// The rows around one task, gathered once for notices, events, history and continuation. A row
// that is not found stays null and the strings keep their defaults, so test instance and node
// before relying on them. An empty base_id means that no base is known.
struct TaskScene {
    Value task, instance, workflow, node;
    std::string workflow_name = "工作流", node_name, base_id;
};

// Workflow is reached through the instance, the node directly from the task, so a deleted node
// still leaves the workflow name for the notices. The result is a snapshot: a later mark_instance
// does not show in it.
TaskScene scene_of(const Value& task) {
    auto& s = store::session();
    TaskScene out;
    out.task = task;
    out.instance = store::find_row(s, "workflow_instances", member(task, "instance_id"));
    if (!out.instance.is_null())
        out.workflow = store::find_row(s, "workflows", out.instance["workflow_id"]);
    if (!member(task, "node_id").is_null())
        out.node = store::find_row(s, "workflow_nodes", task["node_id"]);
    if (!out.workflow.is_null()) {
        out.workflow_name = text_of(out.workflow["name"]);
        out.base_id = text_of(out.workflow["base_id"]);
    }
    if (!out.node.is_null()) out.node_name = text_of(out.node["name"]);
    return out;
}

// A malformed id, an unknown user or an empty name gives the general word for "user", so the
// sentence in a notice has no gap. A malformed id is sorted out before the query.
std::string user_name(const std::string& id) {
    if (!util::is_uuid(id)) return "用户";
    Value u = store::find_row(store::session(), "users", id);
    return u.is_null() || text_of(u["name"]).empty() ? "用户" : text_of(u["name"]);
}

// Callers send notices after the task change has been stored. An exception is therefore logged and
// goes no further, or a mail problem would make a completed action look failed.
void notify(const std::string& user_id, const std::string& title, const std::string& text) {
    try {
        mail::NotificationRequest r;
        r.recipient_user_id = user_id;
        r.template_key = "notification";
        r.template_data = {{"notification_title", title},
                           {"notification_content", text},
                           {"user_name", user_name(user_id)}};
        r.source = "approval";
        mail::NotificationService::send_notification(r);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[ApprovalService] Notice not sent: ") + e.what());
    }
}

Value id_or_null(const Value& v) {
    return v.is_null() ? Value() : Value(text_of(v));
}

// Events are addressed to a base, so without a base id nothing is sent. The entries of extra are
// written last and replace a standard key of the same name.
void emit(const TaskScene& sc, const std::string& event, const Value& task, const Value& extra) {
    if (sc.base_id.empty()) return;
    try {
        Value data = {{"task_id", id_or_null(member(task, "id"))},
                      {"instance_id", id_or_null(member(task, "instance_id"))},
                      {"node_id", id_or_null(member(task, "node_id"))},
                      {"assignee_id", id_or_null(member(task, "assignee_id"))},
                      {"node_name", sc.node_name},
                      {"workflow_name", sc.workflow_name}};
        for (const auto& [k, v] : extra.items()) data[k] = v;
        realtime::CollaborationService::broadcast_if_enabled(event, sc.base_id, data);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[ApprovalService] Event not sent: ") + e.what());
    }
}

// Runs in a write unit of its own after the action was stored, so an entry that cannot be written
// is logged and the action stands.
void log_history(const TaskScene& sc, const std::string& user_id, const std::string& operation,
                 const Value& detail) {
    try {
        store::write_unit([&](store::Session& s) {
            core::log_history(s, user_id, "workflow", text_of(member(sc.instance, "id")), operation,
                              sc.base_id.empty() ? Value() : Value(sc.base_id), detail);
            return 0;
        });
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[ApprovalService] History entry not written: ") + e.what());
    }
}

// Used for the first tasks of a node and for each following serial task. A transfer does not come
// through here; it sends its own text to the new assignee.
void announce_created(const Value& task) {
    const TaskScene sc = scene_of(task);
    notify(text_of(task["assignee_id"]), "您有一条待审批任务",
           "工作流「" + sc.workflow_name + "」中的审批节点「" + sc.node_name +
               "」需要您处理，任务 ID：" + text_of(task["id"]) + "。");
    emit(sc, "workflow:task_created", task, Value::object());
}

// The actor recorded in the context's trigger event comes first; without one, the creator of the
// triggering record stands in. An empty answer means that nobody is known, and callers then send
// no notice to an initiator.
std::string initiator_of(const Value& instance) {
    const Value actor = member(member(context_of(instance), "trigger_event"), "actor_id");
    if (actor.is_string() && !actor.get<std::string>().empty()) return actor.get<std::string>();
    const Value& record_id = member(instance, "trigger_record_id");
    if (record_id.is_string()) {
        Value r = store::find_row(store::session(), "records", record_id);
        if (!r.is_null() && !r["created_by"].is_null()) return text_of(r["created_by"]);
    }
    return "";
}

// Notices to the initiator and the event of an action on `task`.
void announce_action(const TaskScene& sc, const Value& task, const std::string& action,
                     const std::string& actor, const Value& comment) {
    // The action passed in must be one of these keys, because words.at throws std::out_of_range
    // for another. The action also completes the event name: "approved" gives
    // "workflow:task_approved".
    static const std::map<std::string, std::string> words = {
        {"approved", "已通过"}, {"rejected", "已驳回"}, {"transferred", "已转交"}};
    const std::string initiator = initiator_of(sc.instance);
    const std::string comment_text = comment.is_null() ? "" : text_of(comment);
    // An initiator who is the assignee of the given task gets no notice here. On approve and
    // reject that is the person who has just acted. On transfer the new task is given, so it is
    // the new assignee, who gets a separate notice.
    if (!initiator.empty() && initiator != text_of(task["assignee_id"])) {
        std::string text = "工作流「" + sc.workflow_name + "」节点「" + sc.node_name +
                           "」的审批任务" + words.at(action) + "。处理人：" + user_name(actor) +
                           "。";
        if (!comment_text.empty()) text += "意见：" + comment_text + "。";
        notify(initiator, "审批任务" + words.at(action), text);
    }
    emit(sc, "workflow:task_" + action, task, {{"action", action}, {"comment", comment}});
}

// The guarded change of a pending task; false when it was not pending any more.
bool settle_task(const std::string& task_id, const std::string& status, const Value& comment) {
    // The status test is part of the UPDATE, so when two requests act on one task at once, one
    // changes the row and sees affected == 1. The other finds no pending row, sees 0 and is
    // refused. Reading the status first and writing later would let both through.
    return store::write_unit([&](store::Session& s) {
        return s.execute(
                    "UPDATE workflow_tasks SET status = ?, comment = ?, acted_at = ? WHERE "
                    "id = ? AND status = 'pending'",
                    {Value(status), comment.is_null() ? Value() : Value(text_of(comment)),
                     Value(util::db_now()), Value(task_id)})
                   .affected == 1;
    });
}

// A malformed id reads as a missing task, so the callers' null check covers both.
Value load_task(const std::string& task_id) {
    auto id = util::canonical_uuid(task_id);
    return id ? store::find_row(store::session(), "workflow_tasks", *id) : Value();
}

// The test for 'running' keeps this function from turning a rejected or failed run into a
// completed one, or from moving a completed_at that is already set. A run in another state is left
// alone without an error.
void mark_instance(const std::string& instance_id, const std::string& status) {
    store::write_unit([&](store::Session& s) {
        s.execute(
            "UPDATE workflow_instances SET status = ?, completed_at = ? WHERE id = ? AND "
            "status = 'running'",
            {Value(status), Value(util::db_now()), Value(instance_id)});
        return 0;
    });
}

// Runs the chain after the approval node; a failed chain marks the instance `error`.
void continue_instance(const Value& instance, const Value& node) {
    const std::string instance_id = text_of(instance["id"]);
    // Held until the function returns, so the chains started by one approval finish before another
    // continuation of the same instance begins in this process. It covers the continuation only,
    // not the task updates before it.
    InstanceLock lock(instance_id);
    const Value next = core::json_or(member(node, "next_nodes"), Value::array());
    // With nothing after the approval node, the approval itself ends the run.
    if (!next.is_array() || next.empty()) {
        mark_instance(instance_id, "completed");
        return;
    }
    auto engine = workflow_execution_engine();
    for (const auto& id : next) {
        const auto canonical = as_id(id);
        Value row =
            canonical ? store::find_row(store::session(), "workflow_nodes", *canonical) : Value();
        // next_nodes is stored data and may name a deleted node or one that belongs to another
        // workflow. Such an entry is skipped with a warning, and the entries after it still get
        // their turn.
        if (row.is_null() || text_of(row["workflow_id"]) != text_of(instance["workflow_id"])) {
            QV_WARNING("[ApprovalService] Next node not found, skipped: " + text_of(id));
            continue;
        }
        try {
            engine->execute_chain(instance_id, row);
        } catch (const std::exception& e) {
            QV_ERROR("[ApprovalService] Continuation of instance " + instance_id +
                     " failed: " + e.what());
            // The failed chain may have left a transaction open, so that is rolled back before the
            // status is written in a new unit. Unlike mark_instance, this update has no test for
            // 'running', and the return leaves the remaining next nodes unrun.
            store::rollback_quietly();
            store::write_unit([&](store::Session& s) {
                s.execute(
                    "UPDATE workflow_instances SET status = 'error', completed_at = ? WHERE "
                    "id = ?",
                    {Value(util::db_now()), Value(instance_id)});
                return 0;
            });
            return;
        }
    }
}

// A task that cannot be acted on: the key (or translated text) answered with 400.
web::Refusal refusal(const std::string& error) {
    return web::Refusal(error, 400);
}

}  // namespace

// Gives user ids in the order in which serial mode will ask them. An unknown source, an unknown
// role or a missing record gives an empty list, not an exception, and create_tasks reports that as
// no_assignee_resolved.
std::vector<std::string> ApprovalService::_resolve_approvers(const Value& instance,
                                                             const Value& node) {
    const Value config = core::json_or(member(node, "config"), Value::object());
    const Value approvers = config.value("approvers", Value::object());
    const std::string source = string_or_empty(member(approvers, "source"));
    Value record;
    if (member(instance, "trigger_record_id").is_string())
        record = tables::RecordService::get_record_by_id(text_of(instance["trigger_record_id"]));
    const Value values =
        record.is_null() ? Value::object() : core::json_or(record["values"], Value::object());
    // A person is stored either as a bare id or as an object. In an object "id" wins, and
    // "user_id" is read only when there is no "id" key; an "id" of null therefore gives nobody.
    auto person = [](const Value& v) -> std::optional<std::string> {
        if (v.is_object()) return as_id(v.contains("id") ? v["id"] : v.value("user_id", Value()));
        return as_id(v);
    };
    std::vector<std::string> found;
    if (source == "fixed_users") {
        const Value ids = member(approvers, "user_ids");
        if (ids.is_array())
            for (const auto& id : ids)
                if (auto u = as_id(id)) found.push_back(*u);
    } else if (source == "field_member" || source == "field_members") {
        const Value field = member(approvers, "field_id");
        if (!field.is_null() && !record.is_null()) {
            const Value v = member(values, text_of(field).c_str());
            // field_member takes the field's value as one person, while field_members needs an
            // array and finds nobody in any other value.
            if (source == "field_member") {
                if (auto u = person(v)) found.push_back(*u);
            } else if (v.is_array()) {
                for (const auto& e : v)
                    if (auto u = person(e)) found.push_back(*u);
            }
        }
    } else if (source == "record_creator" || source == "record_updater") {
        if (!record.is_null())
            if (auto u = as_id(record[source == "record_creator" ? "created_by" : "updated_by"]))
                found.push_back(*u);
    } else if (source == "base_role") {
        // The configured role must be one of core::member_roles, and a member's stored role goes
        // through core::member_role before the two are compared. Members are read by joining time
        // and then id, which fixes their order for serial mode.
        const std::string role = string_or_empty(member(approvers, "role"));
        const auto& roles = core::member_roles();
        if (std::find(roles.begin(), roles.end(), role) == roles.end()) {
            QV_WARNING("[ApprovalService] Unknown base role: " + role);
        } else {
            Value wf =
                store::find_row(store::session(), "workflows", member(instance, "workflow_id"));
            if (!wf.is_null())
                for (const auto& m :
                     store::select_rows(store::session(), "base_members", "base_id = ?",
                                        {wf["base_id"]}, "joined_at, id"))
                    if (core::member_role(m["role"]) == role)
                        found.push_back(text_of(m["user_id"]));
        }
    }
    // Keeps the first occurrence, so a, b, a becomes a, b. Without this, a person listed twice
    // would get two tasks for the same node. The linear search keeps the order, which a set would
    // lose.
    std::vector<std::string> out;
    for (const auto& u : found)
        if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
    return out;
}

// Finding no approver and failing to store the tasks are both reported in the answer, with success
// false and an empty task list. Callers have to test "success" and not wait for an exception.
Value ApprovalService::create_tasks(const Value& instance, const Value& node) {
    const std::vector<std::string> approvers = _resolve_approvers(instance, node);
    const std::string node_id = text_of(member(node, "id"));
    const std::string instance_id = text_of(member(instance, "id"));
    if (approvers.empty()) {
        QV_WARNING("[ApprovalService] No approver resolved for node " + node_id);
        return {{"success", false}, {"error", "no_assignee_resolved"}, {"tasks", Value::array()}};
    }
    const Value config = core::json_or(member(node, "config"), Value::object());
    const Value mode_v = config.value("mode", Value("any"));
    const std::string mode = mode_v.is_string() ? mode_v.get<std::string>() : text_of(mode_v);
    std::vector<Value> tasks;
    try {
        // The log row, the serial position and the tasks belong to one write unit, so that a
        // position is not stored without the task that goes with it. change_context also depends
        // on this open transaction.
        tasks = store::write_unit([&](store::Session& s) {
            // The log row is inserted only when this instance has none for the node, so coming to
            // the node again does not add a second one.
            if (s.execute(
                     "SELECT 1 FROM workflow_execution_logs WHERE instance_id = ? AND node_id = ?",
                     {Value(instance_id), Value(node_id)})
                    .empty())
                store::insert_row(s, "workflow_execution_logs",
                                  {{"instance_id", instance_id},
                                   {"node_id", node_id},
                                   {"node_name", member(node, "name")},
                                   {"node_type", "approval"},
                                   {"status", "success"},
                                   {"input_context", context_of(instance)},
                                   {"output_result", Value::object()},
                                   {"started_at", util::db_now()}});
            std::vector<Value> made;
            auto add = [&](const std::string& user) {
                made.push_back(store::insert_row(s, "workflow_tasks",
                                                 {{"instance_id", instance_id},
                                                  {"node_id", node_id},
                                                  {"assignee_id", user},
                                                  {"status", "pending"}}));
            };
            // Serial mode stores the whole sequence but asks only the first person: for a, b, c
            // there is one task for a and current_index 0, and approve adds the tasks for b and c
            // later. Since the list is stored, a change of roles or record fields does not alter a
            // sequence under way. Other modes make a task for each approver at once.
            if (mode == "serial") {
                change_context(s, instance_id, [&](Value& c) {
                    // Several approval nodes of one run can have entries here, so the object is
                    // created only when it is not there yet, and just this node's entry is
                    // replaced.
                    if (!c["approval_serial"].is_object()) c["approval_serial"] = Value::object();
                    c["approval_serial"][node_id] = {{"approvers", approvers},
                                                     {"current_index", 0}};
                });
                add(approvers.front());
            } else {
                for (const auto& a : approvers) add(a);
            }
            return made;
        });
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[ApprovalService] Tasks not stored: ") + e.what());
        return {
            {"success", false},
            {"error", i18n::translate("approval_task_create_failed", Value(std::string(e.what())))},
            {"tasks", Value::array()}};
    }
    Value shown = Value::array();
    for (const auto& t : tasks) {
        shown.push_back(task_to_dict(t));
        // The tasks are stored by now. A failed announcement is logged for that one task, and the
        // loop goes on to the remaining approvers.
        try {
            announce_created(t);
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[ApprovalService] Task notice failed: ") + e.what());
        }
    }
    // next_nodes is empty here even when the node has some, because those have to wait for the
    // decision; continue_instance runs them later from the node row.
    return {{"success", true}, {"tasks", shown}, {"mode", mode}, {"next_nodes", Value::array()}};
}

Value ApprovalService::approve(const std::string& task_id, const std::string& user_id,
                               const Value& comment) {
    Value task = load_task(task_id);
    if (task.is_null()) throw refusal("task_does_not_exist");
    if (text_of(task["assignee_id"]) != user_id) throw refusal("no_permission_process_task");
    if (!settle_task(text_of(task["id"]), "approved", comment))
        throw refusal("task_already_been_processed_does_not_exist");
    // Read again so that the answer carries the new status, comment and acted_at instead of the
    // values from before the update.
    task = store::find_row(store::session(), "workflow_tasks", task["id"]);
    const TaskScene sc = scene_of(task);
    const Value config = core::json_or(member(sc.node, "config"), Value::object());
    const Value mode_v = config.value("mode", Value("any"));
    const std::string mode = mode_v.is_string() ? mode_v.get<std::string>() : text_of(mode_v);
    log_history(sc, user_id, "approve",
                {{"task_id", text_of(task["id"])},
                 {"node_id", id_or_null(task["node_id"])},
                 {"comment", comment},
                 {"mode", mode}});
    announce_action(sc, task, "approved", user_id, comment);
    Value answer = {{"success", true}, {"task", task_to_dict(task)}};
    // The approval stands when the instance or the node no longer exists; there is just nothing
    // left to continue.
    if (sc.instance.is_null() || sc.node.is_null()) return answer;
    // The approval is already stored at this point. A failure below is therefore answered as a
    // success with an extra message, since a second attempt by the user would be refused as
    // already processed.
    try {
        const std::string instance_id = text_of(sc.instance["id"]);
        const std::string node_id = text_of(sc.node["id"]);
        if (mode == "any") {
            continue_instance(sc.instance, sc.node);
        } else if (mode == "all") {
            auto& s = store::session();
            // A rejected task counts as open, so one rejection holds the node back for good. A
            // transferred task does not count, but the pending one that replaced it does. With
            // approved, transferred and pending the node still waits; once the last is approved
            // too, the run goes on.
            const bool open = !s.execute(
                                    "SELECT 1 FROM workflow_tasks WHERE instance_id = ? AND "
                                    "node_id = ? AND status IN ('pending', 'rejected')",
                                    {Value(instance_id), Value(node_id)})
                                   .empty();
            if (!open) continue_instance(sc.instance, sc.node);
        } else if (mode == "serial") {
            Value next_task;
            // Set inside the write unit and acted on after it. continue_instance runs whole chains
            // and opens write units of its own, which would otherwise happen while the instance
            // row is locked.
            bool go_on = false;
            store::write_unit([&](store::Session& s) {
                change_context(s, instance_id, [&](Value& c) {
                    Value& entry = c["approval_serial"][node_id];
                    const Value list = member(entry, "approvers");
                    const std::int64_t index = member(entry, "current_index").is_number_integer()
                                                   ? entry["current_index"].get<std::int64_t>()
                                                   : 0;
                    // For a, b, c: a's approval finds index 0, 0 + 1 < 3, so b gets a task and the
                    // index becomes 1. After b it becomes 2 and c is asked. After c, 2 + 1 >= 3
                    // ends the sequence and the run continues. An entry without an approver array
                    // counts as finished. The position belongs to the sequence, not to a person,
                    // so approval by someone a task was transferred to advances it as well.
                    if (!list.is_array() || index + 1 >= static_cast<std::int64_t>(list.size())) {
                        go_on = true;
                        return;
                    }
                    const auto next_user = as_id(list[index + 1]);
                    if (!next_user) return;  // the sequence stops here
                    entry["current_index"] = index + 1;
                    next_task = store::insert_row(s, "workflow_tasks",
                                                  {{"instance_id", instance_id},
                                                   {"node_id", node_id},
                                                   {"assignee_id", *next_user},
                                                   {"status", "pending"}});
                });
                return 0;
            });
            if (!next_task.is_null()) announce_created(next_task);
            if (go_on) continue_instance(sc.instance, sc.node);
        } else {
            QV_WARNING("[ApprovalService] Unknown approval mode: " + mode);
        }
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR(std::string("[ApprovalService] After the approval: ") + e.what() + "\n" +
                 util::last_throw_trace());
        answer["message"] = "approval_been_recorded_but_subsequent_processing_failed";
    }
    return answer;
}

Value ApprovalService::reject(const std::string& task_id, const std::string& user_id,
                              const Value& comment) {
    Value task = load_task(task_id);
    if (task.is_null()) throw refusal("task_does_not_exist");
    if (text_of(task["assignee_id"]) != user_id) throw refusal("no_permission_process_task");
    if (!settle_task(text_of(task["id"]), "rejected", comment))
        throw refusal("task_already_been_processed_does_not_exist");
    task = store::find_row(store::session(), "workflow_tasks", task["id"]);
    const TaskScene sc = scene_of(task);
    // One rejection ends the run whatever the node's mode is; the mode is not even read here.
    if (!sc.instance.is_null()) mark_instance(text_of(sc.instance["id"]), "rejected");
    log_history(sc, user_id, "reject",
                {{"task_id", text_of(task["id"])},
                 {"node_id", id_or_null(task["node_id"])},
                 {"comment", comment}});
    announce_action(sc, task, "rejected", user_id, comment);
    const Value config = core::json_or(member(sc.node, "config"), Value::object());
    const Value on_rejected = config.value("on_rejected", Value::object());
    // Only a JSON true switches this on. It comes on top of the notice from announce_action and,
    // unlike that one, also goes out when the initiator is the assignee.
    if (member(on_rejected, "notify_initiator") == true) {
        const std::string initiator = initiator_of(sc.instance);
        if (!initiator.empty()) {
            std::string text = "您发起的工作流「" + sc.workflow_name + "」节点「" + sc.node_name +
                               "」已被 " + user_name(user_id) + " 驳回。";
            if (!comment.is_null() && !text_of(comment).empty())
                text += "驳回意见：" + text_of(comment) + "。";
            notify(initiator, "审批已被驳回", text);
        }
    }
    return {{"success", true}, {"task", task_to_dict(task)}};
}

Value ApprovalService::transfer(const std::string& task_id, const std::string& user_id,
                                const std::string& new_assignee_id, const Value& comment) {
    // Checked before the task is settled, so an id that is malformed or names no user leaves the
    // task pending with its present assignee.
    const auto new_assignee = util::canonical_uuid(new_assignee_id);
    if (!new_assignee || store::find_row(store::session(), "users", *new_assignee).is_null())
        throw refusal("new_assignee_id_invalid");
    Value task = load_task(task_id);
    if (task.is_null()) throw refusal("task_does_not_exist");
    if (text_of(task["assignee_id"]) != user_id) throw refusal("no_permission_process_task");
    if (!settle_task(text_of(task["id"]), "transferred", comment))
        throw refusal("task_already_been_processed_does_not_exist");
    Value new_task;
    try {
        new_task = store::write_unit([&](store::Session& s) {
            // The old row stays as "transferred" and the new one points back to it through
            // transferred_from_id, so repeated transfers can be followed step by step. Instance
            // and node are copied, which lets approve treat the new task like the one it replaces.
            return store::insert_row(s, "workflow_tasks",
                                     {{"instance_id", task["instance_id"]},
                                      {"node_id", task["node_id"]},
                                      {"assignee_id", *new_assignee},
                                      {"status", "pending"},
                                      {"transferred_from_id", task["id"]}});
        });
    } catch (const std::exception& e) {
        store::rollback_quietly();
        throw refusal(
            i18n::translate("approval_transfer_task_failed", Value(std::string(e.what()))));
    }
    task = store::find_row(store::session(), "workflow_tasks", task["id"]);
    // Built from the old task but valid for the new one too, since both have the same instance and
    // node.
    const TaskScene sc = scene_of(task);
    log_history(sc, user_id, "transfer",
                {{"task_id", text_of(task["id"])},
                 {"new_task_id", text_of(new_task["id"])},
                 {"new_assignee_id", *new_assignee},
                 {"comment", comment}});
    // The new task is passed so that the event names the task that is now open and its assignee.
    // The history entry above belongs to the old task and names the new one as new_task_id.
    announce_action(sc, new_task, "transferred", user_id, comment);
    notify(
        *new_assignee, "审批任务已转交给您",
        "工作流「" + sc.workflow_name + "」节点「" + sc.node_name + "」的审批任务已转交给您处理。");
    return {{"success", true}, {"task", task_to_dict(task)}, {"new_task", task_to_dict(new_task)}};
}

}  // namespace quorvel::workflows
