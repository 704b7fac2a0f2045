#include "workflows/run_commits.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "i18n/i18n.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "workflows/process_leases.h"

namespace quorvel::workflows {

namespace {

// SQLite has one writer at a time. The engine's own short units of work are committed in
// groups: the thread that finds no group under way takes every unit queued so far and commits
// them together, each behind a savepoint of its own (a failing unit undoes only its part), while
// the others wait without holding a connection. One commit then serves many runs, and nobody
// waits in SQLite's busy loop, which sleeps whole milliseconds per retry, for another of them.
class GroupCommit {
  public:
    // Commits `fn` in a group and waits for it; rethrows the unit's failure.
    void run(const std::function<void(store::Session&)>& fn) {
        Job job;
        job.fn = &fn;
        // Outside a transaction the session holds a connection only to read; let it go.
        store::end_session();
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        serve(lock, &job);
        if (job.error) std::rethrow_exception(job.error);
    }

    // Queues `fn` without waiting for it when a group is under way (its leader stores it);
    // otherwise the calling thread leads. `done` is told the unit's outcome once it is stored or
    // has failed, on the thread that led its group.
    void post(std::function<void(store::Session&)> fn,
              std::function<void(std::exception_ptr)> done) {
        auto* job = new Job;
        job->owned = std::move(fn);
        job->fn = &job->owned;
        job->done_fn = std::move(done);
        job->posted = true;
        store::end_session();
        std::unique_lock lock(mutex_);
        queue_.push_back(job);
        serve(lock, nullptr);
    }

  private:
    struct Job {
        std::function<void(store::Session&)> owned;  // a posted unit's own work
        const std::function<void(store::Session&)>* fn = nullptr;
        std::function<void(std::exception_ptr)> done_fn;
        std::exception_ptr error;
        bool done = false;
        bool posted = false;  // nobody waits for it
        std::condition_variable wake;
    };
    static constexpr std::size_t kMaxBatch = 64;

    Job* first_waiter() const {
        for (Job* j : queue_)
            if (!j->posted) return j;
        return nullptr;
    }

    // Leads groups until `mine` (the caller's own unit, null for a posting caller) is stored.
    // The next group is led by a thread waiting for a unit of it; while only posted units wait,
    // the thread that led the last group goes on leading, so every queued unit is stored.
    void serve(std::unique_lock<std::mutex>& lock, Job* mine) {
        while (true) {
            if (mine && !mine->done) {
                if (leading_) {
                    // Woken when its group was committed, or when it is first in line to lead.
                    mine->wake.wait(lock);
                    continue;
                }
            } else if (leading_ || queue_.empty() || first_waiter()) {
                return;
            }
            leading_ = true;
            std::vector<Job*> batch;
            // The group is taken from the queue once its transaction holds the write turn, so
            // that the units queued while the leader waited for the turn join it.
            auto fill = [&] {
                std::lock_guard taking(mutex_);
                while (!queue_.empty() && batch.size() < kMaxBatch) {
                    batch.push_back(queue_.front());
                    queue_.pop_front();
                }
            };
            lock.unlock();
            commit(batch, fill);
            lock.lock();
            leading_ = false;
            std::vector<Job*> posted;
            for (Job* j : batch) {
                j->done = true;
                if (j->posted)
                    posted.push_back(j);
                else if (j != mine)
                    j->wake.notify_one();
            }
            if (Job* next = first_waiter()) next->wake.notify_one();
            if (posted.empty()) continue;
            lock.unlock();
            for (Job* j : posted) {
                try {
                    j->done_fn(j->error);
                } catch (...) {
                }
                delete j;
            }
            lock.lock();
        }
    }

    static void commit(std::vector<Job*>& batch, const std::function<void()>& fill) {
        auto& s = store::session();
        try {
            // An atomic unit: the begin/commit pairs of the work a unit calls (a record
            // service's own transaction) nest as savepoints inside the group's transaction.
            store::atomic_unit([&] {
                // A group tried again keeps its units.
                if (batch.empty()) fill();
                for (Job* j : batch) {
                    j->error = nullptr;
                    const int depth = s.transaction_depth();
                    s.begin();
                    try {
                        (*j->fn)(s);
                        while (s.transaction_depth() > depth) s.commit();
                    } catch (const store::DatabaseError& e) {
                        undo_unit(s, depth);
                        // A clash with other work: the whole group is tried again.
                        if (e.conflict()) throw;
                        j->error = std::current_exception();
                    } catch (...) {
                        undo_unit(s, depth);
                        j->error = std::current_exception();
                    }
                }
            });
        } catch (...) {
            if (batch.empty()) fill();
            for (Job* j : batch) j->error = std::current_exception();
            store::rollback_quietly();
        }
        store::end_session();
    }

    // Rolls a failed unit's savepoints back, down to the group's own level.
    static void undo_unit(store::Session& s, int depth) {
        while (s.transaction_depth() > depth) s.rollback();
    }

    std::mutex mutex_;
    std::deque<Job*> queue_;
    bool leading_ = false;
};

GroupCommit g_sqlite_group;

// Applies one patch to a context: keys replace, except `node_outputs` (merged by node id) and
// `visited_node_ids` (ids added once).
void apply_context_patch(Value& context, const Value& patch) {
    if (!context.is_object()) context = Value::object();
    for (const auto& [key, value] : patch.items()) {
        if (key == "node_outputs" && value.is_object()) {
            Value& outputs = context["node_outputs"];
            if (!outputs.is_object()) outputs = Value::object();
            for (const auto& [node, output] : value.items()) outputs[node] = output;
        } else if (key == "visited_node_ids" && value.is_array()) {
            Value& visited = context["visited_node_ids"];
            if (!visited.is_array()) visited = Value::array();
            for (const auto& id : value)
                if (std::find(visited.begin(), visited.end(), id) == visited.end())
                    visited.push_back(id);
        } else {
            context[key] = value;
        }
    }
}

// The statement inserting `rows` into the execution log in one go; none where a left-out column
// is filled by the database itself (those rows take insert_row one by one). A column a row
// leaves out gets what a single row's insert gives it: its insert default, or null. Given
// `instance_expr`, every row takes that SQL expression as its instance_id.
std::optional<LogInsert> log_insert(const std::vector<const Value*>& rows,
                                    const std::string& instance_expr = "") {
    const store::TableDef& t = store::table_def("workflow_execution_logs");
    for (const auto& c : t.columns)
        if (c.insert_default == store::InsertDefault::None && !c.server_default.empty())
            for (const Value* row : rows)
                if (!row->contains(c.name)) return std::nullopt;
    std::string names, marks;
    LogInsert out;
    for (const auto& c : t.columns) names += (names.empty() ? "" : ", ") + store::quote_ident(c.name);
    for (const Value* row : rows) {
        for (auto it = row->begin(); it != row->end(); ++it)
            if (!t.column(it.key()))
                throw std::invalid_argument("unknown column " + t.name + "." + it.key());
        marks += marks.empty() ? "(" : ", (";
        bool first = true;
        for (const auto& c : t.columns) {
            Value v;
            if (row->contains(c.name))
                v = row->at(c.name);
            else if (c.insert_default == store::InsertDefault::NewUuid)
                v = util::uuid4();
            else if (c.insert_default == store::InsertDefault::Now)
                v = util::db_now();
            else if (c.insert_default == store::InsertDefault::Value)
                v = c.default_value;
            marks += first ? "" : ", ";
            first = false;
            if (!instance_expr.empty() && c.name == "instance_id") {
                marks += instance_expr;
                continue;
            }
            marks += "?";
            out.params.push_back(store::encode_cell(c, v));
        }
        marks += ")";
    }
    out.sql = "INSERT INTO " + store::quote_ident(t.name) + " (" + names + ") VALUES " + marks;
    return out;
}

void run_log_insert(store::Session& s, const std::vector<const Value*>& rows,
                    const std::optional<LogInsert>& insert) {
    if (rows.empty()) return;
    if (insert)
        s.execute(insert->sql, insert->params);
    else
        for (const Value* r : rows) store::insert_row(s, "workflow_execution_logs", *r);
}

thread_local PendingWrites* t_pending = nullptr;

}  // namespace

// ------------------------------------------------------------------ group commit

bool group_commit_open() {
    auto& s = store::session();
    return s.dialect() == store::Dialect::SQLite && !s.in_transaction();
}

void commit_in_group(const std::function<void(store::Session&)>& fn) {
    g_sqlite_group.run(fn);
}

void post_to_group(std::function<void(store::Session&)> fn,
                   std::function<void(std::exception_ptr)> done) {
    g_sqlite_group.post(std::move(fn), std::move(done));
}

void run_engine_unit(const std::function<void()>& fn) {
    if (group_commit_open())
        commit_in_group([&](store::Session&) { fn(); });
    else
        fn();
}

// ------------------------------------------------------------------ a run's writes

// Merges `patches`, in order, into the instance's context inside the open transaction, under a
// lock of the instance row; null when the instance is gone.
Value merge_context_in(store::Session& s, const std::string& instance_id,
                       const std::vector<Value>& patches) {
    const std::string lock = s.dialect() == store::Dialect::PostgreSQL ? " FOR UPDATE" : "";
    store::Result r =
        s.execute("SELECT context FROM workflow_instances WHERE id = ?" + lock, {instance_id});
    if (r.empty()) return Value();
    Value context = store::decode_cell(*store::table_def("workflow_instances").column("context"),
                                       r.front()[0], s.dialect());
    if (!context.is_object()) context = Value::object();
    for (const auto& patch : patches) apply_context_patch(context, patch);
    store::update_row(s, "workflow_instances", instance_id, {{"context", context}});
    return context;
}

void PendingWrites::patch(Value& instance, const Value& p) {
    Value& context = instance["context"];
    apply_context_patch(context, p);
    patches.push_back(p);
    prepared.reset();
}

void PendingWrites::insert_log(Value values) {
    values["id"] = util::uuid4();
    Value id = values["id"];
    logs.push_back({std::move(id), std::move(values)});
    prepared.reset();
}

void PendingWrites::change_log(const Value& id, const Value& changes) {
    prepared.reset();
    for (auto& l : logs)
        if (l.id == id) {
            for (const auto& [k, v] : changes.items()) l.values[k] = v;
            return;
        }
    logs.push_back({id, changes, true});
}

std::vector<const Value*> PendingWrites::fresh_logs() const {
    std::vector<const Value*> fresh;
    for (const auto& l : logs)
        if (!l.stored) fresh.push_back(&l.values);
    return fresh;
}

void PendingWrites::prepare(store::Session& s) {
    Prepared p;
    p.fresh = fresh_logs();
    if (!p.fresh.empty()) p.insert = log_insert(p.fresh);
    if (!patches.empty()) {
        store::Result r =
            s.execute("SELECT context FROM workflow_instances WHERE id = ?", {instance_id});
        if (!r.empty()) {
            p.context_seen = r.front()[0];
            p.context_cell = merged_context_cell(s, p.context_seen);
        }
    }
    prepared = std::move(p);
}

Value PendingWrites::merged_context_cell(store::Session& s, const Value& cell) const {
    const store::ColumnDef& column =
        *store::table_def("workflow_instances").column("context");
    Value context = store::decode_cell(column, cell, s.dialect());
    if (!context.is_object()) context = Value::object();
    for (const auto& patch : patches) apply_context_patch(context, patch);
    return store::encode_cell(column, context);
}

bool PendingWrites::write(store::Session& s, const std::string* status, bool* ended) {
    if (ended) *ended = false;
    const Prepared* p = prepared ? &*prepared : nullptr;
    const bool lost_here = term && lease_lost(*term);
    if (!patches.empty() || status || lost_here) {
        // The context is merged and the end stored under one lock of the instance row, with
        // one statement each to read and to write it; the same read tells whether the lease the
        // instance names still holds.
        const std::string lock =
            s.dialect() == store::Dialect::PostgreSQL ? " FOR UPDATE" : "";
        store::Result r =
            s.execute(std::string("SELECT context, status, CASE WHEN ") + kRunnerLeaseHolds +
                          " THEN 1 ELSE 0 END FROM workflow_instances WHERE id = ?" + lock,
                      {util::db_now(), instance_id});
        if (r.empty()) return false;
        const Value& holds = r.front()[2];
        if (lost_here || !(holds.is_number() && holds.get<int>() == 1)) {
            if (r.front()[1] != "running") return false;
            if (!status) throw std::runtime_error(i18n::translate("workflow_run_lease_lost"));
        }
        std::vector<std::pair<std::string, Value>> cells;
        const Value& stored = r.front()[0];
        if (!patches.empty()) {
            cells.emplace_back("context", p && !p->context_seen.is_null() &&
                                                  p->context_seen == stored
                                              ? p->context_cell
                                              : merged_context_cell(s, stored));
            known_context = cells.back().second;
        } else {
            known_context = stored;
        }
        if (status && r.front()[1] == "running") {
            const auto& t = store::table_def("workflow_instances");
            cells.emplace_back("status", store::encode_cell(*t.column("status"), *status));
            cells.emplace_back("completed_at",
                               store::encode_cell(*t.column("completed_at"), util::db_now()));
            if (ended) *ended = true;
        }
        if (!cells.empty()) store::update_row_cells(s, "workflow_instances", instance_id, cells);
    }
    for (const auto& l : logs)
        if (l.stored) store::update_row(s, "workflow_execution_logs", l.id, l.values);
    if (p) {
        run_log_insert(s, p->fresh, p->insert);
    } else {
        const std::vector<const Value*> fresh = fresh_logs();
        run_log_insert(s, fresh, fresh.empty() ? std::nullopt : log_insert(fresh));
    }
    return true;
}

bool PendingWrites::end_at_once(store::Session& s, const std::string& status) {
    if (s.dialect() != store::Dialect::PostgreSQL || s.in_transaction() ||
        !known_context.is_string() || logs.empty() || (term && lease_lost(*term)))
        return false;
    for (const auto& l : logs)
        if (l.stored) return false;
    const std::vector<const Value*> fresh = fresh_logs();
    // The log rows take their instance from the ended row: where the instance was not ended
    // here, their instance_id is null, the statement fails on it, and nothing is stored.
    std::optional<LogInsert> insert = log_insert(fresh, "(SELECT id FROM ended)");
    if (!insert) return false;
    const store::TableDef& t = store::table_def("workflow_instances");
    const store::ColumnDef& context = *t.column("context");
    std::string sets = "\"context\" = ?, \"status\" = ?, \"completed_at\" = ?";
    store::Params params = {
        patches.empty() ? known_context : merged_context_cell(s, known_context),
        store::encode_cell(*t.column("status"), status),
        store::encode_cell(*t.column("completed_at"), util::db_now())};
    for (const auto& c : t.columns)
        if (c.set_on_update) {
            sets += ", " + store::quote_ident(c.name) + " = ?";
            params.push_back(store::encode_cell(c, util::db_time(util::now_utc())));
        }
    params.push_back(instance_id);
    params.push_back(store::encode_cell(*t.column("status"), "running"));
    params.push_back(known_context);
    params.push_back(util::db_now());
    for (auto& v : insert->params) params.push_back(std::move(v));
    const std::string sql = "WITH ended AS (UPDATE \"workflow_instances\" SET " + sets +
                            " WHERE id = ? AND \"status\" = ? AND " +
                            store::quote_ident(context.name) + "::text = ? AND " +
                            kRunnerLeaseHolds + " RETURNING id) " + insert->sql;
    try {
        s.execute(sql, params);
    } catch (const store::DatabaseError& e) {
        // Nothing was stored (the instance may be gone); the full unit works it out.
        QV_DEBUG(std::string("[WorkflowExecutionEngine] End not stored at once: ") + e.what());
        return false;
    }
    // The end and the log rows are stored now.
    logs.clear();
    prepared.reset();
    patches.clear();
    known_context = params.front();
    return true;
}

void PendingWrites::clear() {
    patches.clear();
    logs.clear();
    prepared.reset();
}

PendingWrites* pending_writes() {
    return t_pending;
}

PendingScope::PendingScope(PendingWrites& writes) : previous_(t_pending) {
    t_pending = &writes;
}

PendingScope::~PendingScope() {
    t_pending = previous_;
}

void flush_pending(PendingWrites& writes) {
    if (writes.empty()) return;
    committed([&](store::Session& s) { writes.write(s); });
    writes.clear();
}

bool store_end(store::Session& s, PendingWrites& writes, const std::string& status) {
    bool ended = false;
    writes.write(s, &status, &ended);
    return ended;
}

bool post_end_to_group(
    PendingWrites&& pending, const std::string& status,
    std::function<void(PendingWrites& writes, bool ended, std::exception_ptr failure)> stored) {
    if (!group_commit_open()) return false;
    auto& session = store::session();
    auto writes = std::make_shared<PendingWrites>(std::move(pending));
    try {
        writes->prepare(session);
    } catch (const std::exception& e) {
        // The unit then works everything out itself.
        writes->prepared.reset();
        QV_DEBUG(std::string("[WorkflowExecutionEngine] Writes not prepared: ") + e.what());
    }
    auto ended = std::make_shared<bool>(false);
    post_to_group([=](store::Session& s) { *ended = store_end(s, *writes, status); },
                  [=, stored = std::move(stored)](std::exception_ptr failure) {
                      stored(*writes, *ended, failure);
                  });
    return true;
}

}  // namespace quorvel::workflows
