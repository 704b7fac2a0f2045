#include "workflows/engine.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "cache/redis.h"
#include "core/server_config.h"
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
#include "workflows/process_leases.h"
#include "workflows/record_nodes.h"
#include "workflows/run_commits.h"
#include "workflows/script_executor.h"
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
std::atomic<bool> g_stopping{false};

// A whole-number setting from the environment, within [least, most]; `fallback` otherwise.
long long env_setting(const char* name, long long fallback, long long least, long long most) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (!end || *end != '\0' || n < least) return fallback;
    return std::min(n, most);
}

// The deadline of the run on the calling thread (its instance's time budget).
thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline;

struct DeadlineScope {
    explicit DeadlineScope(std::chrono::steady_clock::time_point at) : previous(t_deadline) {
        t_deadline = at;
    }
    ~DeadlineScope() { t_deadline = previous; }
    std::optional<std::chrono::steady_clock::time_point> previous;
};

// Why the run on the calling thread must end now (the server stops, the process lost the lease
// the run began under, or its time budget is spent), or nothing.
std::optional<std::string> run_must_end(int budget_seconds) {
    if (g_stopping) return i18n::translate("workflow_run_server_stopped");
    if (run_lease_lost()) return i18n::translate("workflow_run_lease_lost");
    if (t_deadline && std::chrono::steady_clock::now() > *t_deadline)
        return i18n::translate("workflow_run_time_budget_exceeded", Value(budget_seconds));
    return std::nullopt;
}

}  // namespace

std::string workflow_owner_key(const Value& workflow) {
    const Value& creator = member(workflow, "created_by");
    if (!creator.is_null() && !text_of(creator).empty()) return "user:" + text_of(creator);
    return "base:" + text_of(member(workflow, "base_id"));
}

bool workflow_engine_stopping() {
    return g_stopping;
}

void begin_workflow_engine_stop() {
    g_stopping = true;
    ScriptSlots::stop();
}

// A run of an instance: where its chain stands, so that it can wait for a script slot without a
// worker and go on where it stopped.
struct WorkflowExecutionEngine::Run {
    struct Step {
        Value node;  // the node to run, or null: look `id` up first
        Value id;
    };
    std::string instance_id;
    std::string owner;
    std::chrono::steady_clock::time_point deadline;
    // The term of the process's lease the run began in (see lease_lost).
    std::uint64_t term = lease_term();
    bool end_in_background = false;
    bool may_park = false;  // run by the pool: may give its worker back while it waits
    bool counted = false;   // counted against its owner in this process
    bool began = false;     // its nodes are read and its first step is set
    bool just_read = true;  // the instance was just read: the next node needs no look of its own
    bool slot_held = false; // a script slot is held for its next script node
    Value instance;
    Value workflow;
    std::optional<PendingWrites> writes;
    std::vector<Value> nodes;
    std::vector<Step> pending;
};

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
    time_budget_ = static_cast<int>(env_setting("WORKFLOW_INSTANCE_TIME_BUDGET_SECONDS",
                                                DEFAULT_TIME_BUDGET, 1, 7 * 24 * 3600));
    owner_max_runs_ = static_cast<std::size_t>(
        env_setting("WORKFLOW_OWNER_MAX_RUNS", DEFAULT_OWNER_MAX_RUNS, 1, 10000000));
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
    Value row = {{"workflow_id", workflow["id"]},
                 {"version_number", version},
                 {"trigger_type", event.event_type},
                 {"trigger_record_id", record_id},
                 {"status", "running"},
                 {"context", context},
                 {"started_at", now}};
    // The process that runs the instance, so that others can tell when it is gone.
    if (std::string runner = process_lease_id(); !runner.empty()) row["runner_id"] = runner;
    return row;
}

}  // namespace

// ------------------------------------------------------------------ runs of each owner

bool WorkflowExecutionEngine::reserve(const std::string& owner) {
    std::lock_guard lock(live_mutex_);
    std::size_t& n = owner_runs_[owner];
    if (n >= owner_max_runs_) return false;
    ++n;
    return true;
}

void WorkflowExecutionEngine::unreserve(const std::string& owner) {
    std::lock_guard lock(live_mutex_);
    if (auto it = owner_runs_.find(owner); it != owner_runs_.end() && --it->second == 0)
        owner_runs_.erase(it);
}

void WorkflowExecutionEngine::note_live(const std::string& instance_id, const std::string& owner) {
    std::lock_guard lock(live_mutex_);
    live_[instance_id] = {owner, std::chrono::steady_clock::now() + std::chrono::seconds(time_budget_)};
}

void WorkflowExecutionEngine::forget_live(const std::string& instance_id) {
    std::lock_guard lock(live_mutex_);
    auto it = live_.find(instance_id);
    if (it == live_.end()) return;
    if (auto o = owner_runs_.find(it->second.owner); o != owner_runs_.end() && --o->second == 0)
        owner_runs_.erase(o);
    live_.erase(it);
}

std::optional<WorkflowExecutionEngine::LiveRun> WorkflowExecutionEngine::live_run(
    const std::string& instance_id) {
    std::lock_guard lock(live_mutex_);
    auto it = live_.find(instance_id);
    if (it == live_.end()) return std::nullopt;
    return it->second;
}

std::size_t WorkflowExecutionEngine::runs_of_owner(const std::string& owner) const {
    std::lock_guard lock(live_mutex_);
    auto it = owner_runs_.find(owner);
    return it == owner_runs_.end() ? 0 : it->second;
}

namespace {

// The log row that says why an instance was ended without running (or while it ran no node).
Value instance_end_log(const Value& instance, const std::string& status, const std::string& error) {
    const std::string now = util::db_now();
    return {{"instance_id", instance["id"]},
            {"node_id", nullptr},
            {"node_name", nullptr},
            {"node_type", "trigger"},
            {"status", status},
            {"input_context", context_of(instance)},
            {"output_result", Value::object()},
            {"error_message", error},
            {"started_at", now},
            {"completed_at", now}};
}

void mark_skipped(Value& row) {
    row["status"] = "cancelled";
    row["completed_at"] = row["started_at"];
}

}  // namespace

Value WorkflowExecutionEngine::store_skipped(Value row, const std::string& owner) {
    mark_skipped(row);
    const std::string reason =
        i18n::translate("workflow_run_skipped_owner_limit", Value(owner_max_runs_));
    Value instance = committed([&](store::Session& s) {
        Value stored = store::insert_row(s, "workflow_instances", row);
        store::insert_row(s, "workflow_execution_logs", instance_end_log(stored, "skipped", reason));
        return stored;
    });
    QV_WARNING_REPEATING("[WorkflowExecutionEngine] Owner " + owner + " has " +
                         std::to_string(owner_max_runs_) +
                         " runs waiting or running; new runs are stored as skipped");
    return instance;
}

Value WorkflowExecutionEngine::start_instance(const Value& workflow, const WorkflowEvent& event) {
    const Value row = instance_row(workflow, event, util::db_now());
    if (row.is_null()) return nullptr;
    const std::string owner = workflow_owner_key(workflow);
    if (!reserve(owner)) return store_skipped(row, owner);
    auto insert = [&](store::Session& s) { return store::insert_row(s, "workflow_instances", row); };
    auto& session = store::session();
    Value instance;
    try {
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
    } catch (...) {
        unreserve(owner);
        throw;
    }
    note_live(text_of(instance["id"]), owner);
    QV_INFO("[WorkflowExecutionEngine] Instance " + text_of(instance["id"]) +
            " started for workflow " + text_of(workflow["id"]));
    return instance;
}

std::vector<Value> WorkflowExecutionEngine::start_instances(
    const Value& workflow, const std::vector<WorkflowEvent>& events) {
    const std::string now = util::db_now();
    const std::string owner = workflow_owner_key(workflow);
    std::vector<Value> rows;
    std::vector<std::size_t> slots;  // the event of each row
    std::size_t counted = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        Value row = instance_row(workflow, events[i], now);
        if (row.is_null()) continue;
        if (reserve(owner))
            ++counted;
        else
            mark_skipped(row);
        rows.push_back(std::move(row));
        slots.push_back(i);
    }
    std::vector<Value> out(events.size(), Value(nullptr));
    if (rows.empty()) return out;
    const std::string reason =
        i18n::translate("workflow_run_skipped_owner_limit", Value(owner_max_runs_));
    std::vector<Value> stored;
    try {
        stored = committed([&](store::Session& s) {
            std::vector<Value> made = store::insert_rows(s, "workflow_instances", rows);
            std::vector<Value> logs;
            for (const auto& i : made)
                if (i["status"] == "cancelled") logs.push_back(instance_end_log(i, "skipped", reason));
            if (!logs.empty()) store::insert_rows(s, "workflow_execution_logs", logs);
            return made;
        });
    } catch (...) {
        for (std::size_t k = 0; k < counted; ++k) unreserve(owner);
        throw;
    }
    if (counted < rows.size())
        QV_WARNING_REPEATING("[WorkflowExecutionEngine] Owner " + owner + " has " +
                             std::to_string(owner_max_runs_) +
                             " runs waiting or running; new runs are stored as skipped");
    for (std::size_t k = 0; k < stored.size(); ++k) {
        if (stored[k]["status"] == "running") {
            note_live(text_of(stored[k]["id"]), owner);
            QV_INFO("[WorkflowExecutionEngine] Instance " + text_of(stored[k]["id"]) +
                    " started for workflow " + text_of(workflow["id"]));
        }
        out[slots[k]] = std::move(stored[k]);
    }
    return out;
}

bool WorkflowExecutionEngine::submit(const std::string& instance_id) {
    return submit_run(instance_id, Value(), Value());
}

namespace {

void log_end(const std::string& instance_id, const std::string& status,
             const std::string& error) {
    QV_INFO("[WorkflowExecutionEngine] Instance " + instance_id + " completed with status " +
            status + (error.empty() ? std::string() : ": " + error));
}

// Logs that a run ended as one whose process lost the lease it began under: whatever it did
// after it found so, it stored nothing that an end made by another process contradicts.
void note_lease_lost(const std::string& instance_id) {
    if (run_lease_lost())
        QV_WARNING("[WorkflowExecutionEngine] Instance " + instance_id +
                   " stopped: this process lost the lease its run began under");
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
    return submit_run(instance_id, std::move(instance), std::move(workflow));
}

bool WorkflowExecutionEngine::submit_run(const std::string& instance_id, Value instance,
                                         Value workflow) {
    auto run = std::make_shared<Run>();
    run->instance_id = instance_id;
    if (auto live = live_run(instance_id)) {
        run->owner = live->owner;
        run->deadline = live->deadline;
        run->counted = true;
    } else {
        // Not started here, or skipped because its owner was full: a skipped instance is not
        // run; another is counted against its owner from now on.
        try {
            if (instance.is_null()) instance = load_instance(instance_id);
            if (instance.is_null() || instance["status"] != "running") return true;
            if (!workflow.is_object() || workflow["id"] != instance["workflow_id"])
                workflow = store::find_row(store::session(), "workflows", instance["workflow_id"]);
        } catch (const std::exception& e) {
            QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id + " not loaded: " +
                     e.what());
            return false;
        }
        run->owner = workflow_owner_key(workflow);
        {
            std::lock_guard lock(live_mutex_);
            ++owner_runs_[run->owner];
        }
        note_live(instance_id, run->owner);
        run->deadline = live_run(instance_id)->deadline;
        run->counted = true;
    }
    if (instance.is_object() && instance["status"] != "running") {
        forget_live(instance_id);
        return true;
    }
    run->end_in_background = true;
    run->may_park = true;
    run->instance = std::move(instance);
    run->workflow = std::move(workflow);
    return queue_run(std::move(run));
}

bool WorkflowExecutionEngine::queue_run(std::shared_ptr<Run> run) {
    const std::string owner = run->owner, instance_id = run->instance_id;
    const bool ok = pool_.submit([this, run] { continue_run(run); }, owner);
    if (!ok)
        QV_WARNING("[WorkflowExecutionEngine] Pool is stopping; instance " + instance_id +
                   " not run");
    return ok;
}

void WorkflowExecutionEngine::resume(std::shared_ptr<Run> run) {
    run->slot_held = true;
    const bool queued = queue_run(run);
    if (parked_ > 0) --parked_;
    if (!queued) {
        // The server stops: the run is ended with the others of this process.
        run->slot_held = false;
        ScriptSlots::release(run->owner);
    }
}

void WorkflowExecutionEngine::run_instance(const std::string& instance_id,
                                           bool end_in_background, Value started,
                                           Value workflow) {
    auto run = std::make_shared<Run>();
    run->instance_id = instance_id;
    run->end_in_background = end_in_background;
    run->instance = std::move(started);
    run->workflow = std::move(workflow);
    if (auto live = live_run(instance_id)) {
        run->owner = live->owner;
        run->deadline = live->deadline;
        run->counted = true;
    } else {
        run->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_budget_);
    }
    continue_run(run);
}

void WorkflowExecutionEngine::finish_run(Run& run, const std::string& status,
                                         const std::string& error) {
    PendingWrites& writes = *run.writes;
    if (run.end_in_background && post_end(pool_, std::move(writes), status, error)) {
        writes.clear();
        return;
    }
    const bool ended =
        writes.end_at_once(store::session(), status) ||
        committed([&](store::Session& s) { return store_end(s, writes, status); });
    writes.clear();
    if (ended) log_end(run.instance_id, status, error);
}

void WorkflowExecutionEngine::continue_run(const std::shared_ptr<Run>& run) {
    const std::string& instance_id = run->instance_id;
    DeadlineScope deadline(run->deadline);
    RunLeaseScope lease(run->term);
    // Whatever way the run ends here (not parked), its slot and its count are given back.
    struct EndOfRun {
        WorkflowExecutionEngine& engine;
        Run& run;
        bool parked = false;
        ~EndOfRun() {
            if (parked) return;
            if (run.slot_held) {
                run.slot_held = false;
                ScriptSlots::release(run.owner);
            }
            if (run.counted) engine.forget_live(run.instance_id);
        }
    } end_of_run{*this, *run};
    if (!run->writes) {
        Value& instance = run->instance;
        try {
            if (instance.is_null()) instance = load_instance(instance_id);
        } catch (const std::exception& e) {
            QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id + " not loaded: " +
                     e.what());
            return;
        }
        if (instance.is_null()) {
            QV_ERROR("[WorkflowExecutionEngine] Instance not found: " + instance_id);
            return;
        }
        // The run's context patches and log rows are committed together with its end.
        run->writes.emplace(instance_id);
        run->writes->term = run->term;
        if (run->workflow.is_object() && run->workflow["id"] == instance["workflow_id"])
            run->writes->workflow = std::move(run->workflow);
        if (store::session().dialect() == store::Dialect::PostgreSQL)
            run->writes->known_context = store::encode_cell(
                *store::table_def("workflow_instances").column("context"), instance["context"]);
    }
    PendingScope scope(*run->writes);
    try {
        if (!run->began) {
            run->began = true;
            run->nodes = WorkflowService::get_nodes(text_of(run->instance["workflow_id"]));
            if (run->nodes.empty()) {
                const std::string error = "未找到触发节点";
                run->writes->insert_log(instance_end_log(run->instance, "error", error));
                finish_run(*run, "error", error);
                return;
            }
            const Value* start = &run->nodes.front();
            for (const auto& n : run->nodes)
                if (n["node_type"] == "trigger") {
                    start = &n;
                    break;
                }
            run->pending.push_back({*start, nullptr});
        }
        if (!execute_chain(run)) {
            // Parked for a script slot: another worker goes on with it; nothing of it is
            // touched here any more.
            end_of_run.parked = true;
            return;
        }
        finish_run(*run, "completed", "");
        note_lease_lost(instance_id);
    } catch (const std::exception& e) {
        const std::string error = e.what();
        QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id + " failed: " + error + "\n" +
                 util::last_throw_trace());
        store::rollback_quietly();
        try {
            finish_run(*run, "error", error);
        } catch (const std::exception& e2) {
            QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id +
                     " not completed with its logs: " + e2.what());
            run->writes->clear();
            try {
                complete_instance(instance_id, "error", error);
            } catch (const std::exception& e3) {
                QV_ERROR("[WorkflowExecutionEngine] Instance " + instance_id +
                         " not completed: " + e3.what());
            }
        }
        note_lease_lost(instance_id);
    }
}

void WorkflowExecutionEngine::execute_chain(const std::string& instance_id, const Value& start) {
    auto run = std::make_shared<Run>();
    run->instance_id = instance_id;
    run->instance = load_instance(instance_id);
    if (run->instance.is_null()) throw std::runtime_error("instance not found: " + instance_id);
    run->nodes = WorkflowService::get_nodes(text_of(run->instance["workflow_id"]));
    run->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_budget_);
    run->began = true;
    run->pending.push_back({start, nullptr});
    run->writes.emplace(instance_id);
    run->writes->term = run->term;
    DeadlineScope deadline(run->deadline);
    RunLeaseScope lease(run->term);
    PendingScope scope(*run->writes);
    try {
        execute_chain(run);
    } catch (...) {
        store::rollback_quietly();
        flush_pending(*run->writes);
        throw;
    }
    flush_pending(*run->writes);
}

namespace {

// Whether the instance is still stored, checked just before a node that writes; a run whose
// instance names a lease that has run out (another process may have ended the instance) stops
// here, before the node's effects. A create-record
// node's first reads come in the same round trip: its target table (when the run does not know
// it yet), the table's fields and the trigger record its templates see. Fields are read only for
// a table of the workflow's base.
bool still_stored(const Value& instance, const Value& node, const std::string& kind) {
    auto& s = store::session();
    std::vector<std::pair<std::string, store::Params>> batch = {
        {std::string("SELECT CASE WHEN ") + kRunnerLeaseHolds +
             " THEN 1 ELSE 0 END FROM workflow_instances WHERE id = ?",
         {util::db_now(), text_of(instance["id"])}}};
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
    if (const Value& holds = results[0].front()[0]; !(holds.is_number() && holds.get<int>() == 1))
        throw std::runtime_error(i18n::translate("workflow_run_lease_lost"));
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

bool WorkflowExecutionEngine::execute_chain(const std::shared_ptr<Run>& run_ptr) {
    // Depth first, each next node after the whole branch of the one before it. The pending work
    // is kept on a list instead of the thread's stack, so no length of chain can exhaust it, and
    // the run can stop before a node and go on with it later.
    Run& run = *run_ptr;
    Value& instance = run.instance;
    const std::vector<Value>& nodes = run.nodes;
    const std::string& instance_id = run.instance_id;
    while (!run.pending.empty()) {
        Run::Step step = std::move(run.pending.back());
        run.pending.pop_back();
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
        if (auto why = run_must_end(time_budget_)) {
            // The run ends before this node; its log says why.
            run.writes->insert_log(instance_end_log(instance, "error", *why));
            throw std::runtime_error(*why);
        }
        const std::string node_id = text_of(node["id"]);
        const Value visited = context_of(instance).value("visited_node_ids", Value::array());
        if (visited.is_array() &&
            std::find(visited.begin(), visited.end(), Value(node_id)) != visited.end()) {
            QV_WARNING("[WorkflowExecutionEngine] Node " + node_id + " already ran in instance " +
                       instance_id);
            continue;
        }
        const std::string kind = logged_node_type(node);
        // A script node of a pooled run takes its script slot first. Without a free one in the
        // owner's turn, the run is parked: what it wrote so far is stored, the worker goes back
        // to the pool, and the slot's grant queues the run again at this node.
        if (kind == "script" && run.may_park && !run.slot_held) {
            run.pending.push_back({node, nullptr});
            flush_pending(*run.writes);
            ++parked_;  // counted before the grant can resume it
            const ScriptSlots::Admission admission = ScriptSlots::take_or_queue(
                run.owner, [run_ptr] { workflow_execution_engine()->resume(run_ptr); });
            if (admission != ScriptSlots::Queued) --parked_;
            switch (admission) {
                case ScriptSlots::Taken:
                    break;
                case ScriptSlots::Queued:
                    return false;
                case ScriptSlots::Refused: {
                    const std::string why = i18n::translate("workflow_run_server_stopped");
                    run.writes->insert_log(instance_end_log(instance, "error", why));
                    throw std::runtime_error(why);
                }
            }
            run.pending.pop_back();
            run.slot_held = true;
        }
        // The instance may have been removed (with its workflow) while the run went on. Nodes
        // that only read look first only when the instance was not just read; whatever they
        // leave is stored with the run's end, which stores nothing for a removed instance.
        const bool reads_only = kind == "trigger" || kind == "find_records";
        if (!(run.just_read || reads_only) && !still_stored(instance, node, kind))
            throw std::runtime_error("instance not found: " + instance_id);
        run.just_read = false;
        // What was read ahead serves this node only.
        struct DropAhead {
            ~DropAhead() {
                if (PendingWrites* writes = pending_writes()) writes->ahead.clear();
            }
        } drop_ahead;
        Value result;
        if (kind == "script" && run.slot_held) {
            // The node's runs use the slot taken for it; it is given back when the node ends.
            run.slot_held = false;
            HeldScriptSlot held(run.owner);
            result = run_node(instance_id, node, true, instance);
        } else {
            result = run_node(instance_id, node, true, instance);
        }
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
        for (auto it = next.rbegin(); it != next.rend(); ++it)
            run.pending.push_back({nullptr, *it});
    }
    return true;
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

    // Stored values above the bound (saved before it existed, or written directly) count as it.
    const std::int64_t retries =
        std::clamp<std::int64_t>(whole(member(config, "max_retries"), 0), 0, MAX_RETRIES);
    const std::int64_t attempts = retries + 1;
    std::string last_error = "节点执行失败";
    for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
        // A stopping server or a spent time budget ends the attempts at once.
        if (auto why = run_must_end(time_budget_)) {
            last_error = *why;
            break;
        }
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
            // Without the attempt number, so that a node failing again and again writes one
            // line a minute with the count of the others.
            QV_WARNING_REPEATING("[WorkflowExecutionEngine] Node " + node_id + " attempt (of " +
                                 std::to_string(attempts) + ") failed: " + last_error);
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

// ------------------------------------------------------------------ ending unfinished runs

namespace {

// Ends the running instances among `rows` (instance rows) with `error` and a log row that says
// so; the log rows of nodes they were running end with the same error. Answers how many it
// ended. Instances that ended meanwhile are left as they are.
int end_running(const std::vector<Value>& rows, const std::string& error) {
    int ended = 0;
    const std::string now = util::db_now();
    for (std::size_t at = 0; at < rows.size(); at += 200) {
        const std::size_t to = std::min(rows.size(), at + 200);
        ended += committed([&](store::Session& s) {
            int n = 0;
            std::vector<Value> logs;
            store::Params ended_ids;
            for (std::size_t k = at; k < to; ++k) {
                const store::Result r = s.execute(
                    "UPDATE workflow_instances SET status = ?, completed_at = ? WHERE id = ? AND "
                    "status = ?",
                    {"error", now, rows[k]["id"], "running"});
                if (r.affected == 0) continue;
                ++n;
                ended_ids.push_back(rows[k]["id"]);
                logs.push_back(instance_end_log(rows[k], "error", error));
            }
            if (logs.empty()) return n;
            store::Params params = {"error", error, now, "running"};
            params.insert(params.end(), ended_ids.begin(), ended_ids.end());
            s.execute(
                "UPDATE workflow_execution_logs SET status = ?, error_message = ?, completed_at = "
                "? WHERE status = ? AND instance_id IN (" +
                    store::placeholders(ended_ids.size()) + ")",
                params);
            store::insert_rows(s, "workflow_execution_logs", logs);
            return n;
        });
    }
    return ended;
}

// The running instances (whole rows, for their log rows) that `where` selects, a batch at a
// time, ended with "workflow_run_server_stopped"; answers how many were ended.
int end_running_where(const std::string& where, const store::Params& params) {
    const std::string error = i18n::translate("workflow_run_server_stopped");
    int ended = 0;
    while (true) {
        store::Params p = {"running"};
        p.insert(p.end(), params.begin(), params.end());
        const std::vector<Value> rows = store::select_rows(store::session(), "workflow_instances",
                                                           "status = ? AND " + where, p, "", 500);
        if (rows.empty()) break;
        const int n = end_running(rows, error);
        ended += n;
        if (n == 0) break;
    }
    return ended;
}

// The thread that renews this process's lease and sweeps for instances of gone processes.
util::PeriodicThread& lease_thread() {
    static util::PeriodicThread t;
    return t;
}

// Set while the sweep at start-up runs.
std::atomic<bool> g_start_sweep{false};

}  // namespace

int end_instances_of_gone_processes() {
    int ended = 0;
    try {
        const bool trusted = lease_trusted();
        const std::vector<GoneLease> gone = gone_process_leases(trusted);
        for (std::size_t at = 0; at < gone.size(); at += 100) {
            const std::size_t to = std::min(gone.size(), at + 100);
            std::string marks;
            store::Params ids;
            for (std::size_t k = at; k < to; ++k) {
                marks += marks.empty() ? "?" : ", ?";
                ids.push_back(gone[k].id);
            }
            const int n = end_running_where("runner_id IN (" + marks + ")", ids);
            ended += n;
            std::string which;
            for (std::size_t k = at; k < to; ++k)
                which += (which.empty() ? "" : ", ") + std::string("pid ") +
                         std::to_string(gone[k].pid) + " on " + gone[k].host +
                         (gone[k].process_gone ? " (gone)" : " (lease ran out)");
            const std::string line =
                "[WorkflowExecutionEngine] Server processes no longer running: " + which + "; " +
                std::to_string(n) + " instances they ran were ended with an error";
            if (n > 0)
                QV_WARNING(line);
            else
                QV_INFO(line);
        }
        if (auto sweeper = gone_process_sweeper()) {
            std::vector<std::string> ids;
            for (const auto& g : gone) ids.push_back(g.id);
            std::optional<std::vector<std::string>> stored;
            if (trusted) stored = stored_process_leases();
            sweeper(ids, stored ? &*stored : nullptr, g_start_sweep.load());
        }
        remove_process_leases(gone);
        if (trusted) {
            // Instances that name a lease no process holds any more (its row was removed
            // while they were being stored): given the time a live process needs to store its
            // lease again.
            const auto before =
                util::now_utc() - std::chrono::seconds(lease_settings().lease_seconds);
            const int n = end_running_where(
                "runner_id IS NOT NULL AND started_at < ? AND NOT EXISTS (SELECT 1 FROM "
                "server_processes p WHERE p.id = workflow_instances.runner_id)",
                {util::db_time(before)});
            if (n > 0)
                QV_WARNING("[WorkflowExecutionEngine] " + std::to_string(n) +
                           " instances of server processes without a lease were ended with an "
                           "error");
            ended += n;
        }
    } catch (const std::exception& e) {
        QV_ERROR_REPEATING("[WorkflowExecutionEngine] Instances of gone processes not ended: " +
                           std::string(e.what()));
        store::rollback_quietly();
    }
    return ended;
}

int end_interrupted_instances() {
    std::string data_dir;
    if (auto config = core::server_config()) data_dir = config->data_dir;
    const bool held = !take_process_lease(data_dir).empty();
    // Instances of an earlier run of this install (and of processes whose lease ran out).
    g_start_sweep = true;
    int ended = end_instances_of_gone_processes();
    g_start_sweep = false;
    try {
        // Instances that name no runner were stored by a release without leases. Alone, every
        // running one is one that no process runs any more; beside other live processes (or
        // not knowing), only those past the time budget (and a lease) surely are.
        const int others = held ? other_live_processes() : -1;
        const int budget = workflow_execution_engine()->time_budget_seconds();
        const auto cutoff =
            others == 0
                ? util::now_utc()
                : util::now_utc() - std::chrono::seconds(budget + lease_settings().lease_seconds);
        ended += end_running_where("runner_id IS NULL AND started_at < ?", {util::db_time(cutoff)});
    } catch (const std::exception& e) {
        QV_ERROR("[WorkflowExecutionEngine] Unfinished instances not ended: " +
                 std::string(e.what()));
        store::rollback_quietly();
    }
    store::end_session();
    if (ended > 0)
        QV_WARNING("[WorkflowExecutionEngine] " + std::to_string(ended) +
                   " instances left running by an earlier stop were ended with an error");
    const LeaseSettings settings = lease_settings();
    const int every = std::min(settings.sweep_seconds, settings.renew_seconds());
    lease_thread().start("workflow-lease", std::chrono::seconds(every), [data_dir] {
        // A lease that could not be stored at start is taken as soon as the database answers.
        if (process_lease_id().empty())
            take_process_lease(data_dir);
        else
            renew_process_lease();
        end_instances_of_gone_processes();
        store::end_session();
    });
    return ended;
}

void WorkflowExecutionEngine::stop() {
    // Running runs end at their next node or attempt; queued ones are dropped.
    const std::size_t dropped = pool_.shutdown(false);
    std::vector<Value> rows;
    {
        std::lock_guard lock(live_mutex_);
        for (const auto& [id, live] : live_) rows.push_back({{"id", id}});
        live_.clear();
        owner_runs_.clear();
    }
    parked_ = 0;  // their grants were dropped with the stop
    if (rows.empty()) return;
    try {
        // The log rows carry each instance's context as input, as a run's own rows do.
        std::vector<Value> full;
        for (std::size_t at = 0; at < rows.size(); at += 500) {
            std::string marks;
            store::Params ids;
            for (std::size_t k = at; k < std::min(rows.size(), at + 500); ++k) {
                marks += marks.empty() ? "?" : ", ?";
                ids.push_back(rows[k]["id"]);
            }
            for (auto& row : store::select_rows(store::session(), "workflow_instances",
                                         "id IN (" + marks + ")", ids))
                full.push_back(std::move(row));
        }
        const int ended = end_running(full, i18n::translate("workflow_run_server_stopped"));
        QV_INFO("[WorkflowExecutionEngine] Stopped: " + std::to_string(ended) +
                " unfinished instances ended (" + std::to_string(dropped) + " were queued)");
    } catch (const std::exception& e) {
        QV_ERROR("[WorkflowExecutionEngine] Unfinished instances not ended at stop: " +
                 std::string(e.what()));
        store::rollback_quietly();
    }
    store::end_session();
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
    begin_workflow_engine_stop();
    if (!workflow_event_bus().wait_idle(std::chrono::seconds(30)))
        QV_WARNING("[WorkflowExecutionEngine] Event dispatches still running at shutdown");
    std::shared_ptr<WorkflowExecutionEngine> engine;
    {
        std::lock_guard lock(g_engine_mutex);
        engine = g_engine;
    }
    if (engine) engine->stop();
    lease_thread().stop();
    give_up_process_lease();
    store::end_session();
    // The engine takes work again afterwards (a test goes on; a process exits).
    g_stopping = false;
    ScriptSlots::restart();
}

}  // namespace quorvel::workflows
