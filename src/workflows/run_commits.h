// How the writes of workflow runs are grouped into commits, apart from the run algorithm that
// makes them (workflows/engine.cpp):
//
//  - a run keeps its context patches and execution-log rows in PendingWrites, its own copy of
//    the instance carrying them already, and commits them together: with its end
//    (store_end, or post_end_to_group without waiting), or on their own before a node that
//    must see them stored (flush_pending);
//  - on SQLite, outside a transaction, the engine's short units of work are committed in
//    groups (committed, commit_in_group, post_to_group); elsewhere each is a unit of its own.
//
//   PendingWrites writes(instance_id);
//   PendingScope scope(writes);              // what the run reads through pending_writes()
//   writes.patch(instance, {{"node_outputs", {{node_id, result}}}});
//   bool ended = committed([&](store::Session& s) { return store_end(s, writes, "completed"); });
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/model.h"
#include "store/database.h"
#include "store/unit_of_work.h"

namespace quorvel::workflows {

using core::Value;

// ------------------------------------------------------------------ group commit

// Whether the calling thread's units of work are committed in groups: SQLite, outside a
// transaction.
bool group_commit_open();

// Commits `fn` in a group and waits for it; rethrows the unit's failure.
void commit_in_group(const std::function<void(store::Session&)>& fn);

// Queues `fn` without waiting for it when a group is under way (its leader stores it);
// otherwise the calling thread leads. `done` is told the unit's outcome once it is stored or has
// failed, on the thread that led its group.
void post_to_group(std::function<void(store::Session&)> fn,
                   std::function<void(std::exception_ptr)> done);

// Runs `fn` as one committed unit of work (on SQLite in a group, see above).
template <class F>
auto committed(F&& fn) {
    auto& s = store::session();
    using R = decltype(fn(s));
    if (s.dialect() == store::Dialect::SQLite && !s.in_transaction()) {
        if constexpr (std::is_void_v<R>) {
            commit_in_group([&](store::Session& g) { fn(g); });
        } else {
            std::optional<R> out;
            commit_in_group([&](store::Session& g) { out.emplace(fn(g)); });
            return std::move(*out);
        }
    } else {
        return store::write_unit(fn);
    }
}

// ------------------------------------------------------------------ a run's writes

// Merges `patches`, in order, into the instance's context inside the open transaction, under a
// lock of the instance row; null when the instance is gone.
Value merge_context_in(store::Session& s, const std::string& instance_id,
                       const std::vector<Value>& patches);

// The statement inserting execution-log rows in one go (see PendingWrites::prepare).
struct LogInsert {
    std::string sql;
    store::Params params;
};

// The writes of one run that are not stored yet: context patches and execution-log rows, kept
// in the order they were made and committed together in one transaction. The run's own copy of
// the instance carries them already, so its nodes see what they will store. It also holds what
// the run read once and reuses (its workflow, tables, and rows read ahead for the next node).
struct PendingWrites {
    explicit PendingWrites(std::string id) : instance_id(std::move(id)) {}
    std::string instance_id;
    std::vector<Value> patches;
    struct LogRow {
        Value id;
        Value values;
        bool stored = false;  // inserted by an earlier commit: the values are changes
    };
    std::vector<LogRow> logs;
    Value workflow;  // the instance's workflow row, read once for the run
    // The term of the process's lease that the run making these writes began in; none for
    // writes of no run.
    std::optional<std::uint64_t> term;
    // The instance's context cell as stored, as far as this run knows (null: not known): set
    // where the run read or wrote it, and checked by the database before it is relied on.
    Value known_context;
    std::unordered_map<std::string, Value> tables;  // table rows read during the run, by id
    // Rows read ahead for the node about to run, together with the check that the instance
    // still exists; each is used once, by that node, and dropped when it ends.
    struct Ahead {
        std::unordered_map<std::string, std::vector<Value>> fields;  // by table id
        std::optional<Value> trigger_record;                         // null: gone
        void clear() {
            fields.clear();
            trigger_record.reset();
        }
    } ahead;

    bool empty() const { return patches.empty() && logs.empty(); }

    // Applies `p` to the run's copy of the instance and keeps it for storing.
    void patch(Value& instance, const Value& p);
    // Keeps a new log row (given a fresh id) for storing.
    void insert_log(Value values);
    // Changes a log row kept or stored before.
    void change_log(const Value& id, const Value& changes);

    // What can be worked out before the unit of work that stores these writes, so that less of
    // that unit waits for the write turn: the statement inserting the new log rows, and the
    // context merged over the stored one as read here (used when it is still the stored one).
    // Any later change to the writes drops it.
    struct Prepared {
        std::vector<const Value*> fresh;
        std::optional<LogInsert> insert;
        Value context_seen;  // the stored context cell it was merged over; null: none read
        Value context_cell;  // the merged context, encoded
    };
    std::optional<Prepared> prepared;
    void prepare(store::Session& s);

    // Writes everything inside the open transaction and, given an end `status`, ends the
    // instance when it is still running (`ended` tells whether it did). Answers false, writing
    // nothing, when the instance is gone. A run whose process lost its lease (`term`, or the
    // lease the instance names ran out) writes nothing once the instance no longer runs (another
    // process ended it: what the run did since would contradict that end), and stops before a
    // further step while it still runs (throws), its end then storing what it did.
    bool write(store::Session& s, const std::string* status = nullptr, bool* ended = nullptr);
    // PostgreSQL, outside a transaction: stores the run's end and its writes with one
    // statement, where they are only new log rows and context patches. The instance is ended
    // and its merged context stored only where it is still running with the context this run
    // last knew and the lease it names holds, checked by the statement itself; the log rows go
    // in with the end only. Answers true when everything was stored so; otherwise nothing was,
    // and all of it is for `write`, which reads the instance under its lock. A run whose process
    // lost its lease stores nothing here.
    bool end_at_once(store::Session& s, const std::string& status);
    void clear();

  private:
    std::vector<const Value*> fresh_logs() const;
    // The stored context cell `cell` with the patches applied, encoded for storing.
    Value merged_context_cell(store::Session& s, const Value& cell) const;
};

// The pending writes of the run on the calling thread; null outside a run.
PendingWrites* pending_writes();

// Makes `writes` the calling thread's pending writes for as long as it lives.
class PendingScope {
  public:
    explicit PendingScope(PendingWrites& writes);
    ~PendingScope();
    PendingScope(const PendingScope&) = delete;
    PendingScope& operator=(const PendingScope&) = delete;

  private:
    PendingWrites* previous_;
};

// Commits the pending writes on their own; a log row written here survives any later rollback.
void flush_pending(PendingWrites& writes);

// Stores a run's pending writes and, when the instance is still running, its end; answers
// whether the end was stored.
bool store_end(store::Session& s, PendingWrites& writes, const std::string& status);

// Hands a run's pending writes and end to the group commit without waiting for them (their
// statements worked out first, where they can be); `stored` is told, on the thread that led the
// group, the writes, whether the end was stored, and the unit's failure. False, with nothing
// handed over, where there is no group commit (the caller stores them itself).
bool post_end_to_group(
    PendingWrites&& pending, const std::string& status,
    std::function<void(PendingWrites& writes, bool ended, std::exception_ptr failure)> stored);

}  // namespace quorvel::workflows
