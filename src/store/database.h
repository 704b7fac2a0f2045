// One small interface over the SQLite 3 C API and libpq, with a connection pool and a
// per-thread session. Every value travels as a bound parameter; SQL is written with `?`
// placeholders and rewritten to `$n` for PostgreSQL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/owner_queue.h"

namespace quorvel::store {

enum class Dialect { SQLite, PostgreSQL };

// What kind of failure a statement met; the error handlers answer by kind.
enum class ErrorKind { Integrity, Operational, Programming, Other };

class DatabaseError : public std::runtime_error {
public:
    DatabaseError(ErrorKind kind, const std::string& message, std::string kind_name,
                  bool conflict = false)
        : std::runtime_error(message),
          kind_(kind),
          kind_name_(std::move(kind_name)),
          conflict_(conflict) {}
    ErrorKind kind() const { return kind_; }
    // Name of the failure's kind as it is logged ("IntegrityError", "OperationalError", ...).
    const std::string& kind_name() const { return kind_name_; }
    // A clash with concurrent work that a fresh attempt may not meet: a deadlock or a
    // serialization failure on PostgreSQL, a busy or locked database on SQLite. (A lock wait
    // that ran out on PostgreSQL is not one: see store/lock_waits.h.)
    bool conflict() const { return conflict_; }
    // A unique constraint was violated (SQLITE_CONSTRAINT_UNIQUE or primary key; SQLSTATE 23505).
    bool unique_violation() const { return unique_violation_; }
    DatabaseError& mark_unique_violation() {
        unique_violation_ = true;
        return *this;
    }
    // The statement was stopped because it ran past the deadline its session set
    // (StatementDeadline; SQLITE_INTERRUPT, SQLSTATE 57014).
    bool timed_out() const { return timed_out_; }
    DatabaseError& mark_timed_out() {
        timed_out_ = true;
        return *this;
    }

private:
    ErrorKind kind_;
    std::string kind_name_;
    bool conflict_;
    bool unique_violation_ = false;
    bool timed_out_ = false;
};

// A parameter or a cell: null, boolean, whole number, floating number or text.
using Value = nlohmann::json;
using Params = std::vector<Value>;

struct Row {
    std::shared_ptr<const std::vector<std::string>> columns;
    std::vector<Value> cells;

    const Value& operator[](std::size_t i) const { return cells.at(i); }
    const Value& at(std::string_view column) const;
    bool has(std::string_view column) const;
    std::string text(std::string_view column) const;  // "" for null
    std::int64_t integer(std::string_view column, std::int64_t fallback = 0) const;
    bool boolean(std::string_view column) const;
    bool is_null(std::string_view column) const;
};

struct Result {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    std::int64_t affected = 0;

    bool empty() const { return rows.empty(); }
    std::size_t size() const { return rows.size(); }
    const Row& front() const { return rows.front(); }
    // Gives every row the column names (shared, so rows outlive moves of the result).
    void bind_rows();
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Dialect dialect() const = 0;
    virtual Result execute(std::string_view sql, const Params& params) = 0;
    // Runs a statement planned for the values it is given, every time it runs. Where statements
    // are otherwise prepared and reused (PostgreSQL), a reused statement may switch to one generic
    // plan for all values, which cannot tell a rare search pattern from a common one. Elsewhere
    // the same as execute.
    virtual Result execute_unprepared(std::string_view sql, const Params& params) {
        return execute(sql, params);
    }
    // Runs statements without parameters and without results (schema work).
    virtual void execute_script(std::string_view sql) = 0;
    // Runs one statement without results once for each parameter list, prepared once and
    // reused; answers the rows affected in all.
    virtual std::int64_t execute_many(std::string_view sql, const std::vector<Params>& rows);
    // Runs statements that depend on none of each other's results and answers their results in
    // order; where the server allows, they go out together and cost one round trip. The first
    // failure is thrown once all have ended.
    virtual std::vector<Result> execute_batch(
        const std::vector<std::pair<std::string, Params>>& statements);
    // Answers whether a trivial statement still runs on this connection.
    virtual bool ping();

    std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
    // Set by the session for the statement being run: it must end by then, or it is stopped
    // and fails with a DatabaseError marked timed_out.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool in_transaction = false;
    bool writer = false;                  // the pool's connection for writes (SQLite files)
    bool gated = false;  // holds its database's write turn (SQLite files) until the write ends
    std::int64_t data_version_seen = -1;  // SQLite: the last "PRAGMA data_version" read here
};

// Parsed database address.
struct DatabaseUrl {
    Dialect dialect = Dialect::SQLite;
    std::string sqlite_path;  // file path, or ":memory:"
    std::string pg_conninfo;  // libpq connection URI
    std::string original;
};
DatabaseUrl parse_database_url(const std::string& url);
// The address with the password of its user part replaced by "***".
std::string mask_database_url(const std::string& url);

struct PoolOptions {
    std::size_t size = 10;
    std::chrono::seconds recycle{3600};
    bool pre_ping = true;
    bool echo = false;  // log every statement (without its parameter values)
};

class Database;
class Checkpointer;

// A connection borrowed from the pool; returned when the lease ends.
class Lease {
public:
    Lease() = default;
    Lease(Database* db, std::unique_ptr<Connection> conn) : db_(db), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Drops the connection instead of returning it (after a failure that may have broken it).
    void discard();
    // Gives back the write turn this connection holds, once its transaction has ended.
    void end_write();

private:
    void release();
    Database* db_ = nullptr;
    std::unique_ptr<Connection> conn_;
};

class Database {
public:
    Database(const std::string& url, PoolOptions options);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Dialect dialect() const { return url_.dialect; }
    const DatabaseUrl& url() const { return url_; }
    const PoolOptions& options() const { return options_; }
    Lease acquire();
    // On a SQLite file, the connection kept for writes when no one else has it, else an empty
    // lease (no one waits for it: writers still take turns through SQLite's own lock).
    Lease acquire_writer();
    // Opens the pool's connections in the background, up to its size, so that a burst of
    // requests finds them open rather than each waiting for a server connection to start (a new
    // backend process per connection on PostgreSQL: tens of milliseconds, more under load).
    void fill_pool();
    // Closes every idle connection (used at shutdown and by tests).
    void dispose();
    // On a SQLite file, the turn to write: SQLite lets one transaction write at a time, and its
    // own lock makes the others sleep and retry with growing pauses, so that a writer can wait
    // long while others come and go. Writers of this process take turns here instead, each woken
    // as the one before it ends, in owner turns (util::current_owner() of the writing thread):
    // the turn goes to a waiting writer of an owner other than the one who held it, served
    // longest ago, before one owner's next write, so that one account's stream of long writes
    // cannot keep everyone else's waiting. Answers false without waiting on other databases, and
    // once the write has waited its bound (store::write_wait(), kWriteTurnWait unless set; the
    // write then waits in SQLite's lock for what is left of it).
    bool take_write_turn();
    void give_write_turn();
    // Writers waiting for the turn now (for tests and figures).
    std::size_t write_turn_waiting();
    // Prompt writers (those of requests, not bulk: see BulkWrite) of owners other than the
    // calling thread's (util::current_owner()) waiting for the turn now: work that holds the
    // turn may go on without keeping anyone waiting for a quick answer while this is 0. Another
    // owner's bulk write waits for as long as its own rows take anyway, and background work
    // (periodic tasks of no owner) for a moment more or less; each gets the turn in its order.
    std::size_t write_turn_waiting_for_others();
    static constexpr std::chrono::seconds kWriteTurnWait{30};

private:
    friend class Lease;
    std::unique_ptr<Connection> open();
    void give_back(std::unique_ptr<Connection> conn);
    void forget(bool writer);

    DatabaseUrl url_;
    PoolOptions options_;
    std::string shared_memory_uri_;  // for ":memory:": one database seen by every connection
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::unique_ptr<Connection>> idle_;
    std::size_t open_count_ = 0;
    std::thread filler_;            // fill_pool's
    bool filler_stopping_ = false;  // under mutex_
    std::unique_ptr<Connection> memory_keeper_;  // keeps a shared in-memory database alive
    std::unique_ptr<Checkpointer> checkpointer_;  // SQLite files: checkpoints off the request path
    std::unique_ptr<Connection> writer_;          // SQLite files: the idle connection for writes
    bool writer_lent_ = false;
    // The write turn. Each waiter sleeps on a condition variable of its own and is woken when
    // the turn is handed to it (a timed semaphore wait polls with growing sleeps instead, leaving
    // the turn unused while its waiters sleep).
    struct TurnTicket {
        std::condition_variable given_cv;
        bool given = false;
        bool prompt = false;  // a prompt write (the only ones counted in turn_waiting_of_)
    };
    std::mutex turn_mutex_;
    bool turn_taken_ = false;
    std::string turn_owner_;                     // of the writer holding the turn
    util::OwnerQueue<TurnTicket*> turn_waiting_;  // each handed the turn in its owner's turn
    // Waiting prompt writers per owner, and of all owners.
    std::unordered_map<std::string, std::size_t> turn_waiting_of_;
    std::size_t prompt_waiting_ = 0;
    void forget_waiting(const std::string& owner, const TurnTicket& ticket);  // no longer waits
};

// Marks the writes of the calling thread, while it lives, as bulk: a write of many rows (a batch
// creation) whose client waits for its whole work anyway. Others' work that holds the write turn
// does not cut itself short for a waiting bulk write as it does for a prompt one.
class BulkWrite {
public:
    BulkWrite();
    ~BulkWrite();
    BulkWrite(const BulkWrite&) = delete;
    BulkWrite& operator=(const BulkWrite&) = delete;
    static bool active();

private:
    bool was_;
};

// The unit of work of one request or background task: one leased connection with an
// optional open transaction. `session()` gives the calling thread's session.
class Session {
public:
    explicit Session(Database& db) : db_(&db) {}
    ~Session();
    Dialect dialect() const { return db_->dialect(); }
    Database& database() const { return *db_; }

    Result execute(std::string_view sql, const Params& params = {});
    // The same, planned for the given values every time (Connection::execute_unprepared): for
    // statements whose best plan depends on the values, such as searches by pattern.
    Result execute_unprepared(std::string_view sql, const Params& params = {});
    // Runs one statement (an INSERT, UPDATE or DELETE without results) once for each parameter
    // list, prepared once: the way to write many rows alike. Answers the rows affected.
    std::int64_t execute_many(std::string_view sql, const std::vector<Params>& rows);
    // Runs statements none of which needs another's result, answering their results in order;
    // on PostgreSQL they cost one round trip together. For reads that a task needs at once, and
    // inside a transaction for writes that follow from what it has read (those of a write that
    // holds records others wait for).
    std::vector<Result> execute_batch(const std::vector<std::pair<std::string, Params>>& statements);
    // Starts a transaction when none is open; writes go through it until commit/rollback.
    void begin();
    // Like begin, but a writer from the start: on SQLite "BEGIN IMMEDIATE" takes the write lock
    // at once (so a read-then-write never fails to upgrade); on PostgreSQL a plain BEGIN.
    void begin_immediate();
    void commit();
    void rollback();
    bool in_transaction() const { return lease_ && lease_->in_transaction; }
    // 0 outside a transaction, 1 inside one, one more for each savepoint inside it.
    int transaction_depth() const { return in_transaction() ? level_ : 0; }
    // Returns the connection to the pool (rolling back an open transaction).
    void close();

    // Runs `fn` once the work now in progress is committed: at once outside a transaction,
    // otherwise after the outermost commit; dropped when that work is rolled back.
    void after_commit(std::function<void()> fn);
    // Runs `fn` when the open transaction ends, committed or rolled back (at once outside a
    // transaction), before the work waiting for its commit: for what the transaction holds in
    // the process, such as the turns of its writers.
    void at_end(std::function<void()> fn);

    // A number that changes whenever rows may have been added to or removed from `table`: by
    // this process's INSERT or DELETE statements on it (counted when they run and again when
    // their transaction ends) and, on SQLite, by any commit of another connection to the
    // database file. Equal numbers mean the table's set of rows is unchanged. Read it before
    // reading the rows it vouches for.
    std::uint64_t row_set_version(const std::string& table);
    // PostgreSQL, outside a transaction: the server's current snapshot as text. Every write
    // that commits changes it, so two reads taken under the same text saw the same committed
    // rows. Empty on SQLite and inside a transaction, where it vouches for nothing.
    std::string committed_snapshot();

private:
    friend class Atomic;
    friend class StatementDeadline;
    friend void run_retrying(const std::function<void()>& attempt);
    Connection& connection();
    // Runs a statement through `run` on the session's connection, counting the rows it may
    // add or remove and noting a conflict it fails with.
    template <class F>
    auto run_statement(std::string_view sql, F&& run) -> decltype(run(std::declval<Connection&>()));
    // Notes the rows a statement may add, remove or change, for the caches that vouch for them.
    // Answers the table it changes ("" for none).
    std::string note_writes(std::string_view sql, bool in_transaction);
    // Runs a statement or a transaction command, noting a conflict it fails with.
    template <class F>
    auto noting_conflicts(F&& run) -> decltype(run());
    void finish_transaction(bool committed);
    // Gives the write turn back and, on a SQLite file, the connection kept for writing.
    void end_write();
    Database* db_;
    Lease lease_;
    int level_ = 0;   // 1: a transaction is open; above 1: savepoints inside it
    int scopes_ = 0;  // open Atomic scopes: begin/commit pairs inside them nest as savepoints
    bool doomed_ = false;
    bool conflicted_ = false;    // a statement of the current attempt failed on a conflict
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // see StatementDeadline
    std::uint64_t commits_ = 0;  // transactions committed on this session
    std::vector<std::pair<int, std::function<void()>>> after_;
    std::vector<std::function<void()>> at_end_;
    std::vector<std::string> written_;  // tables whose rows this transaction added or removed
};

// RAII: one atomic unit of work on the calling thread's session. Inside it, the begin/commit
// pairs of the functions it calls nest as savepoints (a function's own rollback undoes only its
// part), and work meant for after their commit waits for this unit's commit. Rolled back
// unless committed; `commit` throws when a called function rolled the whole transaction back.
class Atomic {
public:
    explicit Atomic(bool immediate = true);
    ~Atomic();
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;
    void commit();

private:
    Session& session_;
    bool done_ = false;
};

// RAII: every statement the session runs while this lives must end by `deadline` (the earlier one
// when scopes nest); one that would run past it is stopped (SQLite's progress handler, PostgreSQL's
// statement_timeout) and fails with a DatabaseError whose timed_out() is true, and one started
// after it fails so at once. Statements of SQLite that write inside a transaction are not meant
// to run under it: an interrupted write rolls its transaction back.
class StatementDeadline {
public:
    StatementDeadline(Session& session, std::chrono::steady_clock::time_point deadline);
    ~StatementDeadline();
    StatementDeadline(const StatementDeadline&) = delete;
    StatementDeadline& operator=(const StatementDeadline&) = delete;

private:
    Session& session_;
    std::optional<std::chrono::steady_clock::time_point> saved_;
};

// The failure of a statement past its deadline, or started after it.
DatabaseError statement_timed_out();

// Process-wide database, set by the application factory.
void set_database(std::shared_ptr<Database> db);
std::shared_ptr<Database> database();
bool has_database();

// The calling thread's session over the process-wide database, created on first use.
Session& session();
// Ends the calling thread's session (rolls back what is not committed).
void end_session();

// Runs `attempt` as one unit of work on the calling thread's session and, when it fails on a
// conflict with concurrent work (DatabaseError::conflict, also when the code in between caught
// the database's error and threw another), rolls everything it left open back, waits a short
// random time and runs it again, whole, a few times before the failure is let through. Work
// queued with after_commit by a failed attempt is dropped with its transaction. Inside an open
// transaction `attempt` runs once: only the outermost unit can be run again; nor is an attempt
// that already committed a transaction of its own run again.
void run_retrying(const std::function<void()>& attempt);
// How many times run_retrying runs a unit that keeps clashing.
inline constexpr int kRetryAttempts = 8;

// run_retrying for work with a result.
//   Value row = store::retrying([&] { s.begin_immediate(); ...; s.commit(); return row; });
template <class F>
auto retrying(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        run_retrying([&] { work(); });
    } else {
        static_assert(!std::is_reference_v<R>, "retrying answers values");
        std::optional<R> out;
        run_retrying([&] {
            out.reset();
            out.emplace(work());
        });
        return std::move(*out);
    }
}

// RAII: a transaction on the calling thread's session, rolled back unless committed.
class Transaction {
public:
    Transaction();
    ~Transaction();
    void commit();

private:
    bool done_ = false;
    bool owner_ = false;
};

// Replaces every `?` placeholder outside quotes by `$1`, `$2`, ...
std::string to_postgres_placeholders(std::string_view sql);

// `n` placeholders for a list of values, as an IN list takes them: "?, ?, ?".
std::string placeholders(std::size_t n);

// Logs a statement when echoing is on (the statement only; parameter values are never logged).
void echo_statement(std::string_view sql);
// Turns echoing on or off for the whole process (a database opened later sets it again from its
// PoolOptions).
void set_statement_echo(bool on);

}  // namespace quorvel::store
