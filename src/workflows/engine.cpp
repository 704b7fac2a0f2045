#include "workflows/engine.h"

#include <chrono>
#include <optional>
#include <unordered_map>

#include "cache/redis.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/field_service.h"
#include "tables/records_service.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/stacktrace.h"
#include "util/thread.h"
#include "util/time.h"
#include "util/uuid.h"
#include "workflows/conditions.h"
#include "workflows/entities.h"
#include "workflows/flow_nodes.h"
#include "workflows/node_types.h"
#include "workflows/node_values.h"
#include "workflows/record_nodes.h"
#include "workflows/run_commits.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

using core::member;
using core::string_or_empty;
using core::text_of;

namespace {

Value load_instance(const std::string& id) {
    if (!util::is_uuid(id)) return nullptr;
    return store::find_row(store::session(), "workflow_instances", id);
}

std::int64_t whole(const Value& v, std::int64_t fallback) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    return fallback;
}

void complete_instance(const std::string& id, const std::string& status,
                       const std::string& error = "") {
    committed([&](store::Session& s) {
        store::update_row(s, "workflow_instances", id,
                          {{"status", status}, {"completed_at", util::db_now()}});
    });
    QV_INFO("[WorkflowExecutionEngine] Instance " + id + " completed with status " + status +
            (error.empty() ? std::string() : ": " + error));
}

std::mutex g_engine_mutex;
std::shared_ptr<WorkflowExecutionEngine> g_engine;

}  // namespace

// ------------------------------------------------------------------ context

bool is_reserved_context_key(const std::string& key) {
    return key == "node_outputs" || key == "visited_node_ids" || key == "trigger_event" ||
           key == "trigger_chain" || key == "depth" || key == "loop_context" ||
           key == "approval_serial";
}

Value merge_instance_context(const std::string& instance_id, const Value& patch) {
    return committed([&](store::Session& s) {
        return merge_context_in(s, instance_id, std::vector<Value>{patch});
    });
}

Value workflow_of_instance(const Value& instance) {
    const Value& id = member(instance, "workflow_id");
    PendingWrites* run = pending_writes();
    if (run && run->workflow.is_object() && run->workflow["id"] == id) return run->workflow;
    Value row = store::find_row(store::session(), "workflows", id);
    if (run && row.is_object()) run->workflow = row;
    return row;
}

void keep_table_of_run(const std::string& table_id, const Value& row) {
    if (PendingWrites* run = pending_writes(); run && row.is_object())
        run->tables.emplace(table_id, row);
}

Value table_of_run(const std::string& table_id) {
    if (PendingWrites* run = pending_writes())
        if (auto it = run->tables.find(table_id); it != run->tables.end()) return it->second;
    Value row = store::find_row(store::session(), "tables", table_id);
    keep_table_of_run(table_id, row);
    return row;
}

bool table_known_to_run(const std::string& table_id) {
    PendingWrites* run = pending_writes();
    return run && run->tables.count(table_id) > 0;
}

std::vector<Value> fields_of_run(const std::string& table_id) {
    if (PendingWrites* run = pending_writes())
        if (auto it = run->ahead.fields.find(table_id); it != run->ahead.fields.end()) {
            std::vector<Value> fields = std::move(it->second);
            run->ahead.fields.erase(it);
            return fields;
        }
    return tables::FieldService::get_all_fields(table_id);
}

Value build_render_context(const Value& instance) {
    const Value context = context_of(instance);
    Value record = Value::object();
    if (context.contains("record")) {
        record = context["record"];
    } else if (member(instance, "trigger_record_id").is_string()) {
        Value row;
        PendingWrites* run = pending_writes();
        if (run && run->ahead.trigger_record) {
            row = std::move(*run->ahead.trigger_record);
            run->ahead.trigger_record.reset();
        } else {
            row = tables::RecordService::get_record_by_id(text_of(instance["trigger_record_id"]));
        }
        if (!row.is_null()) record = core::json_or(row["values"], Value::object());
    }
    Value trigger = context.value("trigger_event", Value::object());
    if (!trigger.is_object()) trigger = Value::object();
    trigger["record"] = record;
    Value workflow = workflow_of_instance(instance);
    Value out = Value::object();
    for (const auto& [key, value] : context.items())
        if (key != "record" && key != "loop_context" && key != "node_outputs" &&
            key != "trigger_event")
            out[key] = value;
    out["trigger"] = trigger;
    out["record"] = record;
    out["instance"] = instance_to_dict(instance);
    out["workflow"] = workflow.is_null() ? Value::object() : workflow_to_dict(workflow);
    out["loop"] = context.value("loop_context", Value());
    Value outputs = context.value("node_outputs", Value::object());
    out["node_outputs"] = outputs.is_object() ? outputs : Value::object();
    return out;
}

// ------------------------------------------------------------------ engine

WorkflowExecutionEngine::WorkflowExecutionEngine(app::Application* application)
    : application_(application), pool_(kWorkers, "workflow-exec-", true) {
    subscription_ = workflow_event_bus().subscribe(
        [this](const WorkflowEvent& e) { on_workflow_event(e); }, this, &handles_event);
    QV_INFO("[WorkflowExecutionEngine] Engine created");
}

WorkflowExecutionEngine::~WorkflowExecutionEngine() {
    unsubscribe();
    // A dispatch that took the handler before it was removed may still be calling it.
    workflow_event_bus().wait_idle(std::chrono::seconds(10));
    pool_.shutdown();
}

void WorkflowExecutionEngine::unsubscribe() {
    if (subscription_) workflow_event_bus().unsubscribe(subscription_);
    subscription_ = 0;
}

bool WorkflowExecutionEngine::handles_event(const WorkflowEvent& event) {
    if (event.actor_id && *event.actor_id == SYSTEM_USER_ID) return false;
    if (event.metadata.is_object() && truthy(event.metadata.value("workflow_source", Value())))
        return false;
    static const std::vector<std::string> handled = {"record_created", "record_updated",
                                                     "field_changed", "specified_time",
                                                     "record_time_reached"};
    return std::find(handled.begin(), handled.end(), event.event_type) != handled.end();
}

void WorkflowExecutionEngine::on_workflow_event(const WorkflowEvent& event) {
    if (!handles_event(event)) return;

    std::optional<std::string> workflow_id;
    if (event.metadata.is_object() && event.metadata.contains("workflow_id") &&
        event.metadata["workflow_id"].is_string())
        workflow_id = event.metadata["workflow_id"].get<std::string>();
    // The workflows that may start are read first: with none, neither the record lock nor the
    // record is needed (most events come from tables without workflows).
    std::vector<WorkflowService::TriggerCandidate> candidates;
    try {
        candidates =
            WorkflowService::trigger_candidates(event.table_id, event.event_type, workflow_id);
    } catch (const std::exception& e) {
        QV_ERROR("[WorkflowExecutionEngine] Event handling failed: " + std::string(e.what()));
        store::rollback_quietly();
        return;
    }
    if (candidates.empty()) return;

    const bool record_less = event.event_type == "specified_time" || !event.record_id;
    std::string lock_key;
    if (!record_less) {
        if (auto redis = cache::redis_client()) {
            const std::string key = "workflow:lock:record:" + *event.record_id;
            try {
                const Value reply = redis->command(
                    {"SET", key, "1", "NX", "EX", std::to_string(RECORD_LOCK_TIMEOUT)});
                if (reply.is_null()) {
                    QV_WARNING("[WorkflowExecutionEngine] Record " + *event.record_id +
                               " is locked; event dropped: " + event.event_type);
                    return;
                }
                lock_key = key;
            } catch (const std::exception& e) {
                // Without the lock the event is still handled, as without Redis.
                QV_WARNING_REPEATING("[WorkflowExecutionEngine] Record lock not taken (" +
                                     std::string(e.what()) + "); handling the event without it");
            }
        }
    }
    try {
        // Only a trigger's filter reads the record; without one it is not read at all.
        Value record = nullptr;
        if (event.record_id && util::is_uuid(*event.record_id) &&
            WorkflowService::matching_reads_record(candidates, event.event_type))
            record = tables::RecordService::get_record_by_id(*event.record_id);
        const auto workflows = WorkflowService::match_triggers(
            std::move(candidates), event.event_type, record, event.changes);
        for (const auto& workflow : workflows) {
            Value instance = start_instance(workflow, event);
            if (!instance.is_null()) submit_started(std::move(instance), workflow);
        }
    } catch (const std::exception& e) {
        QV_ERROR("[WorkflowExecutionEngine] Event handling failed: " + std::string(e.what()) +
                 "\n" + util::last_throw_trace());
        store::rollback_quietly();
    }
    if (!lock_key.empty()) {
        try {
            if (auto redis = cache::redis_client()) redis->command({"DEL", lock_key});
        } catch (const std::exception& e) {
            QV_ERROR("[WorkflowExecutionEngine] Record lock not released: " +
                     std::string(e.what()));
        }
    }
}

namespace {

// The row of a running instance of `workflow` for `event`; null when the chain is too deep.
Value instance_row(const Value& workflow, const WorkflowEvent& event, const std::string& now) {
    Value chain = Value::array();
    if (event.metadata.is_object() && event.metadata.contains("trigger_chain") &&
        event.metadata["trigger_chain"].is_array())
        chain = event.metadata["trigger_chain"];
    if (chain.size() >= static_cast<std::size_t>(WorkflowExecutionEngine::MAX_TRIGGER_DEPTH)) {
        QV_WARNING("[WorkflowExecutionEngine] Trigger chain too deep for workflow " +
                   text_of(workflow["id"]));
        return nullptr;
    }
    chain.push_back(text_of(workflow["id"]));
    const Value context = {{"trigger_event", event.to_dict()},
                           {"trigger_chain", chain},
                           {"depth", chain.size()},
                           {"visited_node_ids", Value::array()}};
    Value record_id = nullptr;
    if (event.record_id && util::is_uuid(*event.record_id)) record_id = *event.record_id;
    const std::int64_t version = std::max<std::int64_t>(whole(workflow["current_version"], 0), 1);
    return {{"workflow_id", workflow["id"]},
            {"version_number", version},
            {"trigger_type", event.event_type},
            {"trigger_record_id", record_id},
            {"status", "running"},
            {"context", context},
            {"started_at", now}};
}

}  // namespace

Value WorkflowExecutionEngine::start_instance(const Value& workflow, const WorkflowEvent& event) {
    const Value row = instance_row(workflow, event, util::db_now());
    if (row.is_null()) return nullptr;
    auto insert = [&](store::Session& s) { return store::insert_row(s, "workflow_instances", row); };
    auto& session = store::session();
    Value instance;
    if (session.dialect() == store::Dialect::PostgreSQL) {
        // Outside a transaction the single insert commits on its own.
        instance = session.in_transaction() ? committed(insert)
                                            : store::retrying([&] { return insert(session); });
    } else {
        // The statement and the stored row are worked out before the write turn, which then
        // only runs the insert.
        store::PreparedInsert prepared = store::prepare_insert("workflow_instances", row);
        if (prepared.row.is_object()) {
            committed([&](store::Session& s) { s.execute(prepared.sql, prepared.params); });
            instance = std::move(prepared.row);
        } else {
            instance = committed(insert);
        }
    }
    QV_INFO("[WorkflowExecutionEngine] Instance " + text_of(instance["id"]) +
            " started for workflow " + text_of(workflow["id"]));
    return instance;
}

std::vector<Value> WorkflowExecutionEngine::start_instances(
    const Value& workflow, const std::vector<WorkflowEvent>& events) {
    const std::string now = util::db_now();
    std::vector<Value> rows;
    std::vector<std::size_t> slots;  // the event of each row
    for (std::size_t i = 0; i < events.size(); ++i) {
        Value row = instance_row(workflow, events[i], now);
        if (row.is_null()) continue;
        rows.push_back(std::move(row));
        slots.push_back(i);
    }
    std::vector<Value> out(events.size(), Value(nullptr));
    if (rows.empty()) return out;
    std::vector<Value> stored = committed(
        [&](store::Session& s) { return store::insert_rows(s, "workflow_instances", rows); });
    for (std::size_t k = 0; k < stored.size(); ++k) {
        QV_INFO("[WorkflowExecutionEngine] Instance " + text_of(stored[k]["id"]) +
                " started for workflow " + text_of(workflow["id"]));
        out[slots[k]] = std::move(stored[k]);
    }
    return out;
}

bool WorkflowExecutionEngine::submit(const std::string& instance_id) {
    const bool ok = pool_.submit([this, instance_id] { run_instance(instance_id, true); });
    if (!ok)
        QV_WARNING("[WorkflowExecutionEngine] Pool is stopping; instance " + instance_id +
                   " not run");
    return ok;
}

namespace {

void log_end(const std::string& instance_id, const std::string& status,
             const std::string& error) {
    QV_INFO("[WorkflowExecutionEngine] Instance " + instance_id + " completed with status " +
            status + (error.empty() ? std::string() : ": " + error));
}

std::string message_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// Hands a run's pending writes and end to the group commit without waiting for them, the pool
// counting them as busy until they are stored; false where there is no group commit (the caller
// stores them itself).
bool post_end(WorkerPool& pool, PendingWrites&& pending, const std::string& status,
              const std::string& error) {
    if (!group_commit_open()) return false;
    pool.hold();
    const std::string instance_id = pending.instance_id;
    post_end_to_group(
        std::move(pending), status,
        [=, &pool](PendingWrites& writes, bool ended, std::exception_ptr failure) {
            if (!failure) {
                if (ended) log_end(instance_id, status, error);
            } else {
                // As when the end is stored at once: the run ends in error, with its logs when
                // they can still be stored.
                const std::string what = message_of(failure);
                QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id + " failed: " + what);
                try {
                    if (committed([&](store::Session& s) { return store_end(s, writes, "error"); }))
                        log_end(instance_id, "error", what);
                } catch (const std::exception& e2) {
                    QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id +
                             " not completed with its logs: " + e2.what());
                    try {
                        complete_instance(instance_id, "error", what);
                    } catch (const std::exception& e3) {
                        QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id +
                                 " not completed: " + e3.what());
                    }
                }
            }
            pool.release();
        });
    return true;
}

}  // namespace

bool WorkflowExecutionEngine::submit_started(Value instance, Value workflow) {
    const std::string instance_id = text_of(instance["id"]);
    auto rows = std::make_shared<std::pair<Value, Value>>(std::move(instance), std::move(workflow));
    const bool ok = pool_.submit([this, instance_id, rows] {
        run_instance(instance_id, true, std::move(rows->first), std::move(rows->second));
    });
    if (!ok)
        QV_WARNING("[WorkflowExecutionEngine] Pool is stopping; instance " + instance_id +
                   " not run");
    return ok;
}

void WorkflowExecutionEngine::run_instance(const std::string& instance_id,
                                           bool end_in_background, Value started,
                                           Value workflow) {
    Value instance = std::move(started);
    try {
        if (instance.is_null()) instance = load_instance(instance_id);
    } catch (const std::exception& e) {
        QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id + " not loaded: " + e.what());
        return;
    }
    if (instance.is_null()) {
        QV_ERROR("[WorkflowExecutionEngine] Instance not found: " + instance_id);
        return;
    }
    // The run's context patches and log rows are committed together with its end.
    PendingWrites writes(instance_id);
    if (workflow.is_object() && workflow["id"] == instance["workflow_id"])
        writes.workflow = std::move(workflow);
    if (store::session().dialect() == store::Dialect::PostgreSQL)
        writes.known_context = store::encode_cell(
            *store::table_def("workflow_instances").column("context"), instance["context"]);
    PendingScope scope(writes);
    // Stores the pending writes and, when the instance is still running, its end, in one unit.
    auto finish = [&](const std::string& status, const std::string& error) {
        if (end_in_background && post_end(pool_, std::move(writes), status, error)) {
            writes.clear();
            return;
        }
        const bool ended =
            writes.end_at_once(store::session(), status) ||
            committed([&](store::Session& s) { return store_end(s, writes, status); });
        writes.clear();
        if (ended) log_end(instance_id, status, error);
    };
    try {
        const std::vector<Value> nodes =
            WorkflowService::get_nodes(text_of(instance["workflow_id"]));
        if (nodes.empty()) {
            const std::string error = "未找到触发节点";
            const std::string now = util::db_now();
            writes.insert_log({{"instance_id", instance["id"]},
                               {"node_id", nullptr},
                               {"node_name", nullptr},
                               {"node_type", "trigger"},
                               {"status", "error"},
                               {"input_context", context_of(instance)},
                               {"output_result", Value::object()},
                               {"error_message", error},
                               {"started_at", now},
                               {"completed_at", now}});
            finish("error", error);
            return;
        }
        const Value* start = &nodes.front();
        for (const auto& n : nodes)
            if (n["node_type"] == "trigger") {
                start = &n;
                break;
            }
        execute_chain(instance, nodes, *start);
        finish("completed", "");
    } catch (const std::exception& e) {
        const std::string error = e.what();
        QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id + " failed: " + error + "\n" +
                 util::last_throw_trace());
        store::rollback_quietly();
        try {
            finish("error", error);
        } catch (const std::exception& e2) {
            QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id +
                     " not completed with its logs: " + e2.what());
            writes.clear();
            try {
                complete_instance(instance_id, "error", error);
            } catch (const std::exception& e3) {
                QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id +
                         " not completed: " + e3.what());
            }
        }
    }
}

void WorkflowExecutionEngine::execute_chain(const std::string& instance_id, const Value& start) {
    Value instance = load_instance(instance_id);
    if (instance.is_null()) throw std::runtime_error("instance not found: " + instance_id);
    const std::vector<Value> nodes = WorkflowService::get_nodes(text_of(instance["workflow_id"]));
    PendingWrites writes(instance_id);
    PendingScope scope(writes);
    try {
        execute_chain(instance, nodes, start);
    } catch (...) {
        store::rollback_quietly();
        flush_pending(writes);
        throw;
    }
    flush_pending(writes);
}

namespace {

// Whether the instance is still stored, checked just before a node that writes. A create-record
// node's first reads come in the same round trip: its target table (when the run does not know
// it yet), the table's fields and the trigger record its templates see. Fields are read only for
// a table of the workflow's base.
bool still_stored(const Value& instance, const Value& node, const std::string& kind) {
    auto& s = store::session();
    std::vector<std::pair<std::string, store::Params>> batch = {
        {"SELECT 1 FROM workflow_instances WHERE id = ?", {text_of(instance["id"])}}};
    std::optional<std::string> target;
    int table_at = -1, fields_at = -1, record_at = -1;
    PendingWrites* run = pending_writes();
    if (kind == "create_record" && run) {
        const Value configured =
            member(core::json_or(node["config"], Value::object()), "target_table_id");
        if (configured.is_string()) target = util::canonical_uuid(configured.get<std::string>());
        const Value workflow = workflow_of_instance(instance);
        const Value base = workflow.is_object() ? workflow["base_id"] : Value();
        if (target && base.is_string()) {
            if (!table_known_to_run(*target)) {
                table_at = static_cast<int>(batch.size());
                batch.push_back({store::select_sql("tables", "id = ?", "", 1), {*target}});
            }
            fields_at = static_cast<int>(batch.size());
            batch.push_back({store::select_sql("fields",
                                               "table_id = ? AND EXISTS (SELECT 1 FROM tables "
                                               "WHERE id = ? AND base_id = ?)",
                                               "\"order\" ASC"),
                             {*target, *target, base}});
        }
        const Value& trigger_record = member(instance, "trigger_record_id");
        if (!context_of(instance).contains("record") && trigger_record.is_string()) {
            record_at = static_cast<int>(batch.size());
            batch.push_back(
                {store::select_sql("records", "id = ?", "", 1),
                 {store::encode_cell(*store::table_def("records").column("id"), trigger_record)}});
        }
    }
    const std::vector<store::Result> results = s.execute_batch(batch);
    if (results[0].empty()) return false;
    auto rows = [&](int at, const char* table) {
        return store::decode_rows(table, results[static_cast<std::size_t>(at)], s.dialect());
    };
    if (table_at >= 0)
        if (auto found = rows(table_at, "tables"); !found.empty())
            keep_table_of_run(*target, found.front());
    if (fields_at >= 0) run->ahead.fields[*target] = rows(fields_at, "fields");
    if (record_at >= 0) {
        auto found = rows(record_at, "records");
        run->ahead.trigger_record = found.empty() ? Value() : std::move(found.front());
    }
    return true;
}

}  // namespace

void WorkflowExecutionEngine::execute_chain(Value& instance, const std::vector<Value>& nodes,
                                            const Value& start) {
    // Depth first, each next node after the whole branch of the one before it. The pending work
    // is kept on a list instead of the thread's stack, so no length of chain can exhaust it.
    struct Step {
        Value node;  // the node to run, or null: look `id` up first
        Value id;
    };
    const std::string instance_id = text_of(instance["id"]);
    std::vector<Step> pending;
    pending.push_back({start, nullptr});
    // The caller has just read the instance: the first node needs no look of its own.
    bool just_read = true;
    while (!pending.empty()) {
        Step step = std::move(pending.back());
        pending.pop_back();
        Value node = std::move(step.node);
        if (node.is_null()) {
            const std::string text =
                step.id.is_string() ? step.id.get<std::string>() : step.id.dump();
            const auto canonical = util::canonical_uuid(text);
            if (!canonical) throw std::runtime_error("Invalid UUID string: " + text);
            // Next nodes are looked up among this workflow's nodes only.
            for (const auto& n : nodes)
                if (text_of(n["id"]) == *canonical) {
                    node = n;
                    break;
                }
            if (node.is_null()) {
                QV_WARNING("[WorkflowExecutionEngine] Next node not found, skipped: " + text);
                continue;
            }
        }
        // The instance may have been removed (with its workflow) while the run went on. Nodes
        // that only read look first only when the instance was not just read; whatever they
        // leave is stored with the run's end, which stores nothing for a removed instance.
        const std::string kind = logged_node_type(node);
        const bool reads_only = kind == "trigger" || kind == "find_records";
        if (!(just_read || reads_only) && !still_stored(instance, node, kind))
            throw std::runtime_error("instance not found: " + instance_id);
        just_read = false;
        // What was read ahead serves this node only.
        struct DropAhead {
            ~DropAhead() {
                if (PendingWrites* run = pending_writes()) run->ahead.clear();
            }
        } drop_ahead;
        const std::string node_id = text_of(node["id"]);
        const Value visited = context_of(instance).value("visited_node_ids", Value::array());
        if (visited.is_array() &&
            std::find(visited.begin(), visited.end(), Value(node_id)) != visited.end()) {
            QV_WARNING("[WorkflowExecutionEngine] Node " + node_id + " already ran in instance " +
                       instance_id);
            continue;
        }
        const Value result = run_node(instance_id, node, true, instance);
        const Value config = core::json_or(node["config"], Value::object());
        if (result.value("status", Value()) == "error" &&
            member(config, "continue_on_error") != true) {
            const Value message = result.value("error_message", Value());
            throw std::runtime_error(message.is_string() && !message.get<std::string>().empty()
                                         ? message.get<std::string>()
                                         : std::string("节点执行失败"));
        }
        const Value next = result.contains("next_nodes") && !result["next_nodes"].is_null()
                               ? result["next_nodes"]
                               : node.value("next_nodes", Value());
        if (!next.is_array() || next.empty()) {
            QV_INFO("[WorkflowExecutionEngine] Branch ends after node " + node_id);
            continue;
        }
        for (auto it = next.rbegin(); it != next.rend(); ++it) pending.push_back({nullptr, *it});
    }
}

Value WorkflowExecutionEngine::execute_node(const std::string& instance_id, const Value& node) {
    Value instance = load_instance(instance_id);
    PendingWrites writes(instance_id);
    PendingScope scope(writes);
    try {
        Value result = run_node(instance_id, node, false, instance);
        flush_pending(writes);
        return result;
    } catch (...) {
        store::rollback_quietly();
        flush_pending(writes);
        throw;
    }
}

namespace {

// Node kinds that finish at once; the writes of a run wait for its end only around these.
bool short_node(const std::string& kind) {
    const NodeTypeSpec* spec = node_type_spec(kind);
    return spec && spec->short_node;
}

}  // namespace

Value WorkflowExecutionEngine::run_node(const std::string& instance_id, const Value& node,
                                        bool mark_visited, Value& instance) {
    const Value config = core::json_or(node["config"], Value::object());
    const std::string node_id = text_of(node["id"]);
    const bool continue_on_error = member(config, "continue_on_error") == true;
    if (instance.is_null()) throw std::runtime_error("instance not found: " + instance_id);
    PendingWrites& writes = *pending_writes();
    // The node is marked visited and its log row made with a copy of the context as input. They
    // are kept apart from the node's own work, so that a failed attempt's rollback cannot undo
    // them, and are stored with the run's other writes.
    if (mark_visited) writes.patch(instance, {{"visited_node_ids", Value::array({node_id})}});
    Value input = context_of(instance);
    if (input.contains("loop_context") && input["loop_context"].is_object())
        input["iteration_index"] = input["loop_context"].value("index", Value());
    // A trigger node does nothing: its visit, log row and output are written at once.
    if (logged_node_type(node) == "trigger") {
        const Value result = {{"status", "success"}};
        const std::string now = util::db_now();
        writes.insert_log({{"instance_id", instance["id"]},
                           {"node_id", node_id},
                           {"node_name", node["name"]},
                           {"node_type", "trigger"},
                           {"status", "success"},
                           {"input_context", std::move(input)},
                           {"output_result", result},
                           {"started_at", now},
                           {"completed_at", now}});
        writes.patch(instance, {{"node_outputs", {{node_id, result}}}});
        return result;
    }
    writes.insert_log({{"instance_id", instance["id"]},
                       {"node_id", node_id},
                       {"node_name", node["name"]},
                       {"node_type", logged_node_type(node)},
                       {"status", "running"},
                       {"input_context", std::move(input)},
                       {"started_at", util::db_now()}});
    const Value log_id = writes.logs.back().id;
    // Nodes that may take long find their log row stored before they start.
    if (!short_node(logged_node_type(node))) flush_pending(writes);
    // Ends the log row and, when given (wrapped in a list, so that a null output is stored
    // too), stores the node's output, together.
    // The context entries the node left (a result variable) go with them.
    auto finish_log = [&](const std::string& status, const Value& output, const Value& error,
                          const Value& node_output = Value(), const Value& patch = Value()) {
        Value changes = {{"status", status}, {"completed_at", util::db_now()}};
        if (!output.is_null()) changes["output_result"] = output;
        if (!error.is_null()) changes["error_message"] = error;
        writes.change_log(log_id, changes);
        Value context = patch.is_object() ? patch : Value::object();
        if (node_output.is_array()) context["node_outputs"] = {{node_id, node_output[0]}};
        if (!context.empty()) writes.patch(instance, context);
    };

    std::int64_t retries = whole(member(config, "max_retries"), 0);
    if (retries < 0) retries = 0;
    const std::int64_t attempts = retries + 1;
    std::string last_error = "节点执行失败";
    for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
        try {
            Value patch = Value::object();
            Value raw = dispatch_node(instance, node, patch);
            Value result = raw.is_object() ? raw : Value{{"result", raw}};
            if (result.value("status", Value()) == "error") {
                const Value message = result.value("error_message", Value());
                const std::string text = message.is_string() && !message.get<std::string>().empty()
                                             ? message.get<std::string>()
                                             : std::string("节点执行失败");
                const Value output = result.contains("result") && truthy(result["result"])
                                         ? result["result"]
                                         : Value{{"error", text}};
                finish_log("error", result, Value(text), Value::array({output}), patch);
                if (continue_on_error) return result;
                throw std::runtime_error(text);
            }
            const Value output =
                raw.is_object() ? (raw.contains("result") ? raw["result"] : raw) : result;
            finish_log("success", result, nullptr, Value::array({output}), patch);
            return result;
        } catch (const std::exception& e) {
            last_error = e.what();
            store::rollback_quietly();
            QV_WARNING("[WorkflowExecutionEngine] Node " + node_id + " attempt " +
                       std::to_string(attempt) + "/" + std::to_string(attempts) +
                       " failed: " + last_error);
        }
    }
    finish_log("error", nullptr, Value(last_error));
    if (continue_on_error)
        return {{"status", "error"}, {"error_message", last_error}, {"continued", true}};
    throw std::runtime_error(last_error);
}

Value WorkflowExecutionEngine::dispatch_node(const Value& instance, const Value& node,
                                             Value& context_patch) {
    if (instance.is_null()) throw std::runtime_error("instance not found");
    const std::string type = string_or_empty(node["node_type"]);
    std::string kind = type;
    if (type == "action") {
        kind =
            string_or_empty(member(core::json_or(node["config"], Value::object()), "action_type"));
        if (!is_action_type(kind)) {
            const Value action = member(member(node, "config"), "action_type");
            throw std::runtime_error(
                i18n::translate("unknown_action_type", Value(text_form(action))));
        }
    }
    if (const NodeTypeSpec* spec = node_type_spec(kind); spec && spec->execute)
        return spec->execute(*this, instance, node, context_patch);
    throw std::runtime_error(i18n::translate("unknown_node_type", Value(kind)));
}

// ------------------------------------------------------------------ process-wide engine

std::shared_ptr<WorkflowExecutionEngine> init_workflow_execution_engine(
    app::Application* application) {
    std::shared_ptr<WorkflowExecutionEngine> old;
    {
        std::lock_guard lock(g_engine_mutex);
        old = std::move(g_engine);
        if (old) old->unsubscribe();
        g_engine = std::make_shared<WorkflowExecutionEngine>(application);
    }
    if (old) old->executor().shutdown();
    std::lock_guard lock(g_engine_mutex);
    return g_engine;
}

std::shared_ptr<WorkflowExecutionEngine> workflow_execution_engine() {
    std::lock_guard lock(g_engine_mutex);
    if (!g_engine) g_engine = std::make_shared<WorkflowExecutionEngine>(nullptr);
    return g_engine;
}

void shutdown_workflow_execution_engine() {
    if (!workflow_event_bus().wait_idle(std::chrono::seconds(30)))
        QV_WARNING("[WorkflowExecutionEngine] Event dispatches still running at shutdown");
    std::shared_ptr<WorkflowExecutionEngine> engine;
    {
        std::lock_guard lock(g_engine_mutex);
        engine = g_engine;
    }
    if (engine) engine->executor().shutdown();
}

}  // namespace quorvel::workflows
