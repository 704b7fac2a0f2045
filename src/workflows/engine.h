// The workflow execution engine: turns record events into workflow instances and runs each
// instance's chain of nodes on a pool of worker threads, with retries and execution logs.
//
//   auto engine = workflows::workflow_execution_engine();   // looked up at the moment of use
//   Value instance = engine->start_instance(workflow, event);
//   if (!instance.is_null()) engine->submit(text_of(instance["id"]));
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/model.h"
#include "workflows/event_bus.h"
#include "workflows/worker_pool.h"

namespace quorvel::app {
class Application;
}

namespace quorvel::workflows {

using core::Value;

class WorkflowExecutionEngine {
  public:
    static constexpr const char* SYSTEM_USER_ID = workflows::SYSTEM_USER_ID;
    static constexpr int MAX_TRIGGER_DEPTH = 3;
    static constexpr int RECORD_LOCK_TIMEOUT = 30;
    static constexpr int MAX_NOTIFY_RECIPIENTS = 200;
    static constexpr std::size_t kWorkers = 10;
    // A node is attempted at most this many times plus one; a larger stored `max_retries` counts
    // as this, and saving one is refused.
    static constexpr int MAX_RETRIES = 10;
    // Seconds an instance may take from its start to its end, waiting included
    // (WORKFLOW_INSTANCE_TIME_BUDGET_SECONDS); checked before each node and each attempt.
    static constexpr int DEFAULT_TIME_BUDGET = 1800;
    // Instances of one owner waiting or running in this process at once (WORKFLOW_OWNER_MAX_RUNS);
    // beyond it a new instance is stored `cancelled` with the reason, and not run.
    static constexpr std::size_t DEFAULT_OWNER_MAX_RUNS = 1000;

    explicit WorkflowExecutionEngine(app::Application* application = nullptr);
    ~WorkflowExecutionEngine();
    WorkflowExecutionEngine(const WorkflowExecutionEngine&) = delete;
    WorkflowExecutionEngine& operator=(const WorkflowExecutionEngine&) = delete;

    app::Application* application() const { return application_; }
    WorkerPool& executor() { return pool_; }
    int subscription() const { return subscription_; }
    void unsubscribe();

    // The bus handler: ignores the engine's own writes, takes the record lock, matches the
    // event's workflows and starts and submits their instances.
    void on_workflow_event(const WorkflowEvent& event);
    // Whether an event is one the handler acts on at all: a record or time event not made by a
    // workflow. The bus dispatches no other event to it.
    static bool handles_event(const WorkflowEvent& event);
    // Stores a running instance for the workflow row; null when the trigger chain is too deep.
    Value start_instance(const Value& workflow, const WorkflowEvent& event);
    // Stores the running instances of several events of one workflow together, all or none;
    // answers them in the events' order (null for an event whose trigger chain is too deep).
    std::vector<Value> start_instances(const Value& workflow,
                                       const std::vector<WorkflowEvent>& events);
    // Hands the instance's run to the pool (in its owner's turn). An instance that
    // start_instance skipped is not run (true: nothing is lost).
    bool submit(const std::string& instance_id);
    // Hands the run of the instance row start_instance answered to the pool, with the row of
    // its workflow when the caller has it.
    bool submit_started(Value instance, Value workflow = Value());
    // Runs one instance to its end (on a pool thread). With `end_in_background`, on SQLite, the
    // run's end is handed to the engine's group commit and stored after the call returns (the
    // pool counts it as busy until then).
    // `started`, when given, is the instance row just stored by start_instance (not read again),
    // and `workflow` the row of its workflow, read with the triggers that started it.
    void run_instance(const std::string& instance_id, bool end_in_background = false,
                      Value started = Value(), Value workflow = Value());
    // Runs a node and, depth first, everything after it.
    void execute_chain(const std::string& instance_id, const Value& node);
    // Runs one node with its retries and its execution-log row; answers its result object.
    Value execute_node(const std::string& instance_id, const Value& node);

    int time_budget_seconds() const { return time_budget_; }
    std::size_t owner_max_runs() const { return owner_max_runs_; }
    // Instances of an owner (workflow_owner_key) waiting or running in this process.
    std::size_t runs_of_owner(const std::string& owner) const;
    // Runs parked until a script slot is granted to them (they are in no worker or queue).
    std::size_t parked() const { return parked_; }
    // Drops the queued runs, lets the running ones end (their attempts stop at once) and ends
    // every instance of this process that did not end with "workflow_run_server_stopped".
    void stop();

    struct Run;
    // Queues a parked run again once its script slot is held for it.
    void resume(std::shared_ptr<Run> run);

  private:
    struct LiveRun {
        std::string owner;
        std::chrono::steady_clock::time_point deadline;
    };
    // Counts an instance about to be stored against its owner; false when the owner is full.
    bool reserve(const std::string& owner);
    void unreserve(const std::string& owner);
    void note_live(const std::string& instance_id, const std::string& owner);
    void forget_live(const std::string& instance_id);
    std::optional<LiveRun> live_run(const std::string& instance_id);
    // The row of an instance skipped because its owner is full, stored `cancelled` with a log
    // row that says why.
    Value store_skipped(Value row, const std::string& owner);
    bool submit_run(const std::string& instance_id, Value instance, Value workflow);
    bool queue_run(std::shared_ptr<Run> run);
    void continue_run(const std::shared_ptr<Run>& run);
    void finish_run(Run& run, const std::string& status, const std::string& error);
    // Runs the run's chain depth first from its pending steps; false when the run was parked to
    // wait for a script slot (it is resumed by the slot's grant).
    bool execute_chain(const std::shared_ptr<Run>& run);
    Value run_node(const std::string& instance_id, const Value& node, bool mark_visited,
                   Value& instance);
    Value dispatch_node(const Value& instance, const Value& node, Value& context_patch);
    app::Application* application_;
    WorkerPool pool_;
    int subscription_ = 0;
    int time_budget_ = DEFAULT_TIME_BUDGET;
    std::size_t owner_max_runs_ = DEFAULT_OWNER_MAX_RUNS;
    mutable std::mutex live_mutex_;
    std::unordered_map<std::string, LiveRun> live_;  // by instance id
    std::unordered_map<std::string, std::size_t> owner_runs_;
    std::atomic<std::size_t> parked_{0};
};

// The key an instance's runs are counted and queued under: its workflow's creator, else its
// base ("user:<id>" or "base:<id>"), as script slots are shared out.
std::string workflow_owner_key(const Value& workflow);
// Whether the process is stopping: runs end at their next node or attempt.
bool workflow_engine_stopping();
// Called as soon as the process is asked to stop: attempts and waits for script slots end.
void begin_workflow_engine_stop();
// Called once at start-up: takes this process's lease (process_leases.h), so that the instances
// it stores name it, and ends the instances that a stopped or crashed process left `running`,
// with the error "workflow_run_server_stopped" and a log row: at once those of an earlier run
// of this install, and those that name no runner when no other server process holds a lease
// (beside others, only those older than the time budget and a lease). Then starts the thread
// "workflow-lease", which renews the lease and sweeps (end_instances_of_gone_processes) every
// sweep period, until shutdown_workflow_execution_engine gives the lease up.
int end_interrupted_instances();
// One sweep: ends the running instances of server processes that are gone (their lease ran out,
// or their process of this host and data folder no longer runs) as above, and removes their
// leases; answers how many instances it ended.
int end_instances_of_gone_processes();

// Replaces the process-wide engine by one bound to `application` (the old one is unsubscribed
// and its pool drained).
std::shared_ptr<WorkflowExecutionEngine> init_workflow_execution_engine(
    app::Application* application);
// The process-wide engine (one bound to no application until the factory binds one).
std::shared_ptr<WorkflowExecutionEngine> workflow_execution_engine();
// Waits (boundedly) for event dispatches in progress, then runs the engine's queued work to its
// end and joins its workers. Called at shutdown.
void shutdown_workflow_execution_engine();

// Instance context helpers shared by the engine and the nodes.
// Merges `patch` into the stored context under a lock of the instance row: keys replace, except
// `node_outputs` (merged by node id) and `visited_node_ids` (ids added). Answers the merged
// context, or null when the instance is gone.
Value merge_instance_context(const std::string& instance_id, const Value& patch);
// The render context a node sees (trigger, record, instance, workflow, loop, node_outputs and
// the instance context's other keys).
Value build_render_context(const Value& instance);
// The instance's workflow row (null when gone); within a run it is read once and reused.
Value workflow_of_instance(const Value& instance);
// The row of a table (null when gone); within a run each table is read once and reused.
Value table_of_run(const std::string& table_id);
// Within a run: whether the table row is known already, and keeping one read elsewhere.
bool table_known_to_run(const std::string& table_id);
void keep_table_of_run(const std::string& table_id, const Value& row);
// The fields of a table, in order; read ahead with the check before a node when the run did so.
std::vector<Value> fields_of_run(const std::string& table_id);
// Instance context keys the engine owns; a node's result variable may not name them.
bool is_reserved_context_key(const std::string& key);

// Runs a node's record write `fn` (which opens and commits its own transaction) as one of the
// engine's units of work: on SQLite, outside a transaction, it joins the engine's group commit,
// its transaction nested as a savepoint in the group's; otherwise it simply runs. `fn` may run on
// another engine thread: it reaches the database through store::session() when it runs.
void run_engine_unit(const std::function<void()>& fn);

}  // namespace quorvel::workflows
