// The SQLite connection: statements compiled once and kept per connection, errors sorted into
// the kinds DatabaseError names, and the checkpoints of the write-ahead log on a thread of their
// own.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>

#include "store/connections.h"
#include "store/lock_waits.h"
#include "util/log.h"
#include "util/storage_full.h"
#include "util/thread.h"

namespace quorvel::store {

namespace {

// Pages of the database file each pooled SQLite connection keeps in its own cache, and the
// larger cache of the one connection that writes are handed to first: a batch touches many
// index pages, which stay cached from one write to the next. Readers get their pages from the
// operating system's file cache; the file is not memory-mapped, because every connection would
// map it again and the process would show each mapping as resident memory.
constexpr int kReaderCacheKiB = 512;
constexpr int kWriterCacheKiB = 32768;
// Log pages after which a commit asks for a checkpoint, and after which the committing
// connection runs one itself: a steady stream of writes may keep the background checkpoints
// from ever emptying the log, and this bounds it (64 Ki pages of 4 KiB).
constexpr int kCheckpointPages = 1000;
constexpr int kInlineCheckpointPages = 65536;

// How long a statement waits for a lock another connection holds (BEGIN IMMEDIATE: at most what
// is left of its write's wait).
constexpr int kBusyWaitMs = 30000;

class SqliteConnection final : public Connection {
public:
    // `cache_kib`: the page cache of a database file. `checkpoints`: told after each commit of
    // the connection how many pages the write-ahead log holds; without it the connection
    // checkpoints by itself as SQLite does by default.
    SqliteConnection(const std::string& path, int cache_kib = kReaderCacheKiB,
                     std::function<void(sqlite3*, int)> checkpoints = {})
        : checkpoints_(std::move(checkpoints)) {
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "unable to open database file";
            if (db_) sqlite3_close(db_);
            db_ = nullptr;
            throw DatabaseError(ErrorKind::Operational, msg, "OperationalError");
        }
        sqlite3_busy_timeout(db_, kBusyWaitMs);
        sqlite3_extended_result_codes(db_, 1);
        if (path.find("mode=memory") == std::string::npos && path != ":memory:") {
            // A new file gets pages of 8 KiB: a record of about 1 KiB then fills seven eighths
            // of a page where pages of 4 KiB hold three and leave a quarter empty. (A file that
            // exists keeps its page size.)
            execute_script("PRAGMA page_size=8192");
            execute_script("PRAGMA journal_mode=WAL");
            execute_script("PRAGMA synchronous=NORMAL");
            execute_script("PRAGMA mmap_size=0");
            execute_script("PRAGMA cache_size=-" + std::to_string(cache_kib));
            if (checkpoints_) sqlite3_wal_hook(db_, &SqliteConnection::on_commit, this);
        }
    }
    ~SqliteConnection() override {
        for (auto& [text, cached] : statements_) sqlite3_finalize(cached.stmt);
        if (db_) sqlite3_close_v2(db_);
    }

    sqlite3* handle() const { return db_; }

    // A connection to a local file has no server that could have dropped it.
    bool ping() override { return db_ != nullptr; }

    // Whether `sql` starts with a statement that changes the schema.
    static bool changes_schema(std::string_view sql) {
        return starts_with_any(sql, {"ALTER", "CREATE", "DROP"});
    }

    // Brings the connection's copy of the schema up to date. SQLite checks it against the file
    // only when a statement reading the database runs; a schema change is compiled against the
    // copy alone, and another connection may have changed the schema since this one last read.
    void refresh_schema() {
        sqlite3_exec(db_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    }

    Dialect dialect() const override { return Dialect::SQLite; }

    Result execute(std::string_view sql, const Params& params) override {
        if (changes_schema(sql)) refresh_schema();
        const Watch watch(*this);
        const Statement prepared = prepare(sql);
        sqlite3_stmt* stmt = prepared.get();
        int rc = SQLITE_OK;
        if (!stmt) return {};  // empty statement
        for (std::size_t i = 0; i < params.size(); ++i) bind(stmt, static_cast<int>(i + 1), params[i]);
        Result result;
        // The columns are read once the first step has run: a kept statement is compiled again
        // there when the schema changed since, and may then have other columns.
        int ncols = -1;
        auto read_columns = [&] {
            ncols = sqlite3_column_count(stmt);
            for (int c = 0; c < ncols; ++c) result.columns.emplace_back(sqlite3_column_name(stmt, c));
        };
        while (true) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail(rc);
            if (ncols < 0) read_columns();
            Row row;
            row.cells.reserve(ncols);
            for (int c = 0; c < ncols; ++c) {
                switch (sqlite3_column_type(stmt, c)) {
                    case SQLITE_INTEGER: row.cells.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
                    case SQLITE_FLOAT: row.cells.emplace_back(sqlite3_column_double(stmt, c)); break;
                    case SQLITE_NULL: row.cells.emplace_back(nullptr); break;
                    default: {
                        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                        int n = sqlite3_column_bytes(stmt, c);
                        row.cells.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(n)));
                    }
                }
            }
            result.rows.push_back(std::move(row));
        }
        if (ncols < 0) read_columns();
        result.affected = sqlite3_changes(db_);
        result.bind_rows();
        return result;
    }

    void execute_script(std::string_view sql) override {
        if (sql == "BEGIN IMMEDIATE") return begin_writing();
        if (changes_schema(sql)) refresh_schema();
        char* err = nullptr;
        std::string text(sql);
        int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw classify(rc, msg);
        }
    }

    // BEGIN IMMEDIATE of a session's write, which waited for its turn first: SQLite's busy
    // handler waits for the write lock another connection holds for what is left of the write's
    // one wait. Past it the write fails as one whose wait ran out, not as a clash worth running
    // again, which would only wait once more. (Other writers wait as long as any statement.)
    void begin_writing() {
        const auto bound = lock_wait_started() ? write_wait() : std::chrono::milliseconds(0);
        if (bound.count() > 0) {
            const long long left = lock_wait_left(bound).count();
            sqlite3_busy_timeout(db_,
                                 static_cast<int>(std::clamp<long long>(left, 1, kBusyWaitMs)));
        }
        char* err = nullptr;
        const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, &err);
        if (bound.count() > 0) sqlite3_busy_timeout(db_, kBusyWaitMs);
        if (rc == SQLITE_OK) return;
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        if ((rc & 0xff) == SQLITE_BUSY && bound.count() > 0 && lock_wait_left(bound).count() == 0) {
            note_lock_wait_ran_out();
            throw DatabaseError(ErrorKind::Operational, msg, "OperationalError");
        }
        throw classify(rc, msg);
    }

    // An INSERT of one row of placeholders runs as INSERTs of many rows each: inside a
    // transaction every statement that fires triggers keeps a statement journal of the pages it
    // changes, and one statement per row would copy the same hot pages (the tables' last leaves,
    // the indexes' pages) into it again for every row.
    std::int64_t execute_many(std::string_view sql, const std::vector<Params>& rows) override {
        const MultiRowInsert plan = plan_multi_row_insert(sql, rows, kMaxBound);
        if (plan.width == 0) return run_each(sql, rows.data(), rows.size(), 1);
        std::int64_t affected = 0;
        for (std::size_t from = 0; from < rows.size(); from += plan.per_statement) {
            const std::size_t n = std::min(plan.per_statement, rows.size() - from);
            affected += run_each(multi_row_insert_text(sql, n), rows.data() + from, n, n);
        }
        return affected;
    }

private:
    // The most placeholders one statement binds (SQLite's limit is 32,766).
    static constexpr std::size_t kMaxBound = 30000;

    // Virtual-machine steps between two looks at the clock while a statement has a deadline:
    // a look costs tens of nanoseconds, a thousand steps some microseconds.
    static constexpr int kStepsPerLook = 1000;

    // While a statement with a deadline runs, SQLite's progress handler stops it once the
    // deadline has passed (sqlite3_step then answers SQLITE_INTERRUPT, marked timed out). A
    // statement without one runs without the handler.
    class Watch {
      public:
        explicit Watch(SqliteConnection& c) : c_(c) {
            if (!c_.deadline) return;
            if (std::chrono::steady_clock::now() >= *c_.deadline) throw statement_timed_out();
            c_.watched_until_ = *c_.deadline;
            sqlite3_progress_handler(c_.db_, kStepsPerLook, &SqliteConnection::on_progress, &c_);
            on_ = true;
        }
        ~Watch() {
            if (on_) sqlite3_progress_handler(c_.db_, 0, nullptr, nullptr);
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        SqliteConnection& c_;
        bool on_ = false;
    };

    static int on_progress(void* self) {
        auto* c = static_cast<SqliteConnection*>(self);
        return std::chrono::steady_clock::now() >= c->watched_until_ ? 1 : 0;
    }
    std::chrono::steady_clock::time_point watched_until_;

    // Runs `sql` once for each `per_run` of the `count` rows at `rows`, their cells bound in
    // order.
    std::int64_t run_each(std::string_view sql, const Params* rows, std::size_t count,
                          std::size_t per_run) {
        const Statement prepared = prepare(sql);
        sqlite3_stmt* stmt = prepared.get();
        int rc = SQLITE_OK;
        if (!stmt) return 0;
        std::int64_t affected = 0;
        for (std::size_t from = 0; from < count; from += per_run) {
            int at = 1;
            for (std::size_t r = from; r < std::min(count, from + per_run); ++r) {
                for (const Value& v : rows[r]) {
                    // Texts are bound in place: the rows outlive the statement's steps.
                    if (!v.is_string()) {
                        bind(stmt, at++, v);
                        continue;
                    }
                    const auto& text = v.get_ref<const std::string&>();
                    rc = sqlite3_bind_text(stmt, at++, text.data(), static_cast<int>(text.size()),
                                           SQLITE_STATIC);
                    if (rc != SQLITE_OK) fail(rc);
                }
            }
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE) fail(rc);
            affected += sqlite3_changes(db_);
            sqlite3_reset(stmt);
        }
        return affected;
    }

    // Compiled statements are kept per connection, keyed by their text, and run again after a
    // reset: a request runs the same few statements over and over, and compiling one costs
    // about as much as running it. Few are kept (each holds its compiled program), and a
    // statement already running (a reentrant call) is compiled anew instead of shared.
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool busy = false;
    };
    static constexpr std::size_t kMaxCachedStatements = 24, kMaxCachedText = 2048;
    std::unordered_map<std::string, Cached> statements_;

    // A statement lent for one execution: reset and unbound on return when it is kept, else
    // finalised; null for an empty text.
    class Statement {
      public:
        Statement(sqlite3_stmt* stmt, Cached* cached) : stmt_(stmt), cached_(cached) {}
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;
        ~Statement() {
            if (!stmt_) return;
            if (cached_) {
                sqlite3_reset(stmt_);
                sqlite3_clear_bindings(stmt_);
                cached_->busy = false;
            } else {
                sqlite3_finalize(stmt_);
            }
        }
        sqlite3_stmt* get() const { return stmt_; }

      private:
        sqlite3_stmt* stmt_;
        Cached* cached_;
    };

    Statement prepare(std::string_view sql) {
        const bool keep = sql.size() <= kMaxCachedText;
        std::string key;
        if (keep) {
            key.assign(sql);
            auto it = statements_.find(key);
            if (it != statements_.end() && !it->second.busy) {
                it->second.busy = true;
                return Statement(it->second.stmt, &it->second);
            }
            if (it != statements_.end()) key.clear();  // in use: this call gets its own
        }
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            fail(rc);
        }
        if (!stmt || key.empty()) return Statement(stmt, nullptr);
        if (statements_.size() >= kMaxCachedStatements) {
            for (auto it = statements_.begin(); it != statements_.end();) {
                if (it->second.busy) {
                    ++it;
                    continue;
                }
                sqlite3_finalize(it->second.stmt);
                it = statements_.erase(it);
            }
        }
        auto [at, added] = statements_.emplace(std::move(key), Cached{stmt, true});
        (void)added;
        return Statement(stmt, &at->second);
    }

    DatabaseError classify(int rc, const std::string& msg) const {
        int primary = rc & 0xff;
        if (primary == SQLITE_FULL) {
            const char* file = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
            util::note_storage_full(file && *file ? file : "the SQLite database");
        }
        if (primary == SQLITE_CONSTRAINT) {
            DatabaseError e(ErrorKind::Integrity, msg, "IntegrityError");
            if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
                e.mark_unique_violation();
            return e;
        }
        if (primary == SQLITE_INTERRUPT) return statement_timed_out();
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            return DatabaseError(ErrorKind::Operational, msg, "OperationalError", true);
        if (primary == SQLITE_MISUSE || primary == SQLITE_RANGE)
            return DatabaseError(ErrorKind::Programming, msg, "ProgrammingError");
        if (primary == SQLITE_TOOBIG || primary == SQLITE_MISMATCH)
            return DatabaseError(ErrorKind::Other, msg, "DataError");
        return DatabaseError(ErrorKind::Operational, msg, "OperationalError");
    }

    [[noreturn]] void fail(int rc) { throw classify(rc, sqlite3_errmsg(db_)); }

    static int on_commit(void* self, sqlite3* db, const char*, int pages) {
        static_cast<SqliteConnection*>(self)->checkpoints_(db, pages);
        return SQLITE_OK;
    }

    void bind(sqlite3_stmt* stmt, int i, const Value& v) {
        int rc;
        if (v.is_null()) rc = sqlite3_bind_null(stmt, i);
        else if (v.is_boolean()) rc = sqlite3_bind_int(stmt, i, v.get<bool>() ? 1 : 0);
        else if (v.is_number_integer()) rc = sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
        else if (v.is_number_float()) rc = sqlite3_bind_double(stmt, i, v.get<double>());
        else if (v.is_string()) {
            // Bound in place, not copied: the parameters outlive the statement's steps, and a
            // statement is reset and unbound before it is lent again.
            const std::string& s = v.get_ref<const std::string&>();
            rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
        } else {
            std::string s = parameter_text(v);
            rc = sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) fail(rc);
    }

    sqlite3* db_ = nullptr;
    std::function<void(sqlite3*, int)> checkpoints_;
};

}  // namespace

// SQLite keeps memory statistics under one process-wide mutex taken on every allocation, which
// request threads on separate connections then queue for; nothing here reads those statistics.
// This must run before SQLite is first used, so it runs before the first database is opened.
void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

std::unique_ptr<Connection> open_sqlite_connection(const std::string& path,
                                                   Checkpointer* checkpointer, bool writer) {
    if (!checkpointer) return std::make_unique<SqliteConnection>(path);
    return std::make_unique<SqliteConnection>(
        path, writer ? kWriterCacheKiB : kReaderCacheKiB,
        [checkpointer](sqlite3* db, int pages) { checkpointer->committed(db, pages); });
}

Checkpointer::Checkpointer(std::string path) : path_(std::move(path)) {
    thread_ = util::start_named_thread("qv-checkpoint", [this] { run(); });
}

void Checkpointer::committed(sqlite3* db, int pages) {
    if (pages >= kInlineCheckpointPages) {
        std::lock_guard pass(pass_);
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return;
    }
    if (pages < kCheckpointPages) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    wanted_ = true;
    wake_.notify_one();
}

void Checkpointer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void Checkpointer::run() {
    std::unique_ptr<SqliteConnection> conn;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return wanted_ || stopping_; });
        if (stopping_) break;
        wanted_ = false;
        lock.unlock();
        try {
            if (!conn) conn = std::make_unique<SqliteConnection>(path_);
            // Passive: copies what no reader still needs and never waits for a lock.
            std::lock_guard pass(pass_);
            sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
        } catch (const std::exception& e) {
            QV_WARNING(std::string("[store] checkpoint failed: ") + e.what());
            conn.reset();
        }
        lock.lock();
    }
}

}  // namespace quorvel::store
