#include "store/database.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "store/lookup_cache.h"
#include "util/log.h"
#include "util/storage_full.h"
#include "util/thread.h"

namespace quorvel::store {

// ---------------------------------------------------------------- rows

const Value& Row::at(std::string_view column) const {
    if (columns) {
        for (std::size_t i = 0; i < columns->size(); ++i)
            if ((*columns)[i] == column) return cells.at(i);
    }
    throw std::out_of_range("no column " + std::string(column));
}

bool Row::has(std::string_view column) const {
    if (!columns) return false;
    for (const auto& c : *columns)
        if (c == column) return true;
    return false;
}

std::string Row::text(std::string_view column) const {
    const Value& v = at(column);
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

std::int64_t Row::integer(std::string_view column, std::int64_t fallback) const {
    const Value& v = at(column);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            return std::stoll(v.get<std::string>());
        } catch (...) {
        }
    }
    return fallback;
}

bool Row::boolean(std::string_view column) const {
    const Value& v = at(column);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return s == "t" || s == "true" || s == "1";
    }
    return false;
}

bool Row::is_null(std::string_view column) const { return at(column).is_null(); }

bool Connection::ping() {
    try {
        execute("SELECT 1", {});
        return true;
    } catch (...) {
        return false;
    }
}

std::int64_t Connection::execute_many(std::string_view sql, const std::vector<Params>& rows) {
    std::int64_t affected = 0;
    for (const auto& params : rows) affected += execute(sql, params).affected;
    return affected;
}

std::vector<Result> Connection::execute_batch(
    const std::vector<std::pair<std::string, Params>>& statements) {
    std::vector<Result> out;
    out.reserve(statements.size());
    for (const auto& [sql, params] : statements) out.push_back(execute(sql, params));
    return out;
}

void Result::bind_rows() {
    auto names = std::make_shared<const std::vector<std::string>>(columns);
    for (auto& r : rows) r.columns = names;
}

// ---------------------------------------------------------------- helpers

std::string to_postgres_placeholders(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    char quote = 0;
    for (char c : sql) {
        if (quote) {
            if (c == quote) quote = 0;
            out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '?') {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

std::string value_text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
        return buf;
    }
    // Objects and lists are stored as JSON text with characters outside ASCII kept as they are.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::atomic<bool> g_echo{false};

// Whether `sql`, past leading blanks, starts with one of the upper-case `words` (in any case).
bool starts_with_any(std::string_view sql, std::initializer_list<std::string_view> words) {
    std::size_t at = 0;
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
    for (std::string_view word : words) {
        if (sql.size() - at < word.size()) continue;
        std::size_t k = 0;
        while (k < word.size() &&
               std::toupper(static_cast<unsigned char>(sql[at + k])) == word[k])
            ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// ---------------------------------------------------------------- SQLite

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
        sqlite3_busy_timeout(db_, 30000);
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

    std::int64_t execute_many(std::string_view sql, const std::vector<Params>& rows) override {
        const Statement prepared = prepare(sql);
        sqlite3_stmt* stmt = prepared.get();
        int rc = SQLITE_OK;
        if (!stmt) return 0;
        std::int64_t affected = 0;
        for (const auto& params : rows) {
            for (std::size_t i = 0; i < params.size(); ++i) {
                // Texts are bound in place: the rows outlive the statement's steps.
                const Value& v = params[i];
                if (!v.is_string()) {
                    bind(stmt, static_cast<int>(i + 1), v);
                    continue;
                }
                const auto& text = v.get_ref<const std::string&>();
                rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), text.data(),
                                       static_cast<int>(text.size()), SQLITE_STATIC);
                if (rc != SQLITE_OK) fail(rc);
            }
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE) fail(rc);
            affected += sqlite3_changes(db_);
            sqlite3_reset(stmt);
        }
        return affected;
    }

private:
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
        else {
            std::string s = value_text(v);
            rc = sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) fail(rc);
    }

    sqlite3* db_ = nullptr;
    std::function<void(sqlite3*, int)> checkpoints_;
};

// ---------------------------------------------------------------- PostgreSQL

constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700;

// Statement parameters as libpq takes them: a text per value (texts sent from where they are),
// a null pointer for null.
class PgParams {
  public:
    explicit PgParams(const Params& params) {
        values_.reserve(params.size());
        for (const auto& p : params)
            values_.push_back(p.is_null() || p.is_string() ? std::string() : value_text(p));
        ptrs_.reserve(params.size());
        for (std::size_t i = 0; i < params.size(); ++i)
            ptrs_.push_back(params[i].is_null()     ? nullptr
                            : params[i].is_string() ? params[i].get_ref<const std::string&>().c_str()
                                                    : values_[i].c_str());
    }
    int count() const { return static_cast<int>(ptrs_.size()); }
    const char* const* data() const { return ptrs_.data(); }

  private:
    std::vector<std::string> values_;
    std::vector<const char*> ptrs_;
};

class PgConnection final : public Connection {
public:
    explicit PgConnection(const std::string& conninfo) {
        conn_ = PQconnectdb(conninfo.c_str());
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = conn_ ? PQerrorMessage(conn_) : "could not connect";
            if (conn_) PQfinish(conn_);
            conn_ = nullptr;
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
            throw DatabaseError(ErrorKind::Operational, msg, "OperationalError");
        }
        PQsetClientEncoding(conn_, "UTF8");
        execute_script("SET TIME ZONE 'UTC'");
    }
    ~PgConnection() override {
        if (conn_) PQfinish(conn_);
    }

    Dialect dialect() const override { return Dialect::PostgreSQL; }

    Result execute(std::string_view sql, const Params& params) override {
        std::string text = to_postgres_placeholders(sql);
        const PgParams values(params);
        const int count = values.count();
        if (const std::string* name = prepared_name(text)) {
            PGresult* res =
                PQexecPrepared(conn_, name->c_str(), count, values.data(), nullptr, nullptr, 0);
            if (!plan_outdated(res)) return take(res);
            // A table the statement reads changed its columns since it was prepared: the
            // statement is forgotten and runs once more unprepared (outside a transaction; in
            // one, the failure ends the transaction, as it would have unprepared).
            prepared_.erase(text);
            if (PQtransactionStatus(conn_) == PQTRANS_INERROR) return take(res);
            PQclear(res);
        }
        PGresult* res =
            PQexecParams(conn_, text.c_str(), count, nullptr, values.data(), nullptr, nullptr, 0);
        return take(res);
    }

    void execute_script(std::string_view sql) override {
        std::string text(sql);
        take(PQexec(conn_, text.c_str()));
    }

    // An idle connection the server has neither written to nor closed is taken as alive without
    // a round trip; anything pending on its socket (a server that ended the session, a reset, a
    // notice) sends a trivial statement through it, which tells for sure.
    bool ping() override {
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
        if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) return false;
        pollfd pending{PQsocket(conn_), POLLIN, 0};
        const int ready = ::poll(&pending, 1, 0);
        if (ready == 0) return true;
        return Connection::ping();
    }

    // Prepared once; the executions go out pipelined, a slice at a time, so the whole batch
    // costs a few round trips and the replies never pile up unread.
    std::int64_t execute_many(std::string_view sql, const std::vector<Params>& rows) override {
        if (rows.empty()) return 0;
        const std::string text = to_postgres_placeholders(sql);
        take(PQprepare(conn_, "", text.c_str(), 0, nullptr));
        if (PQenterPipelineMode(conn_) != 1) fail_on_connection();
        struct Leave {
            PGconn* c;
            ~Leave() { PQexitPipelineMode(c); }
        } leave{conn_};
        constexpr std::size_t kSlice = 250;
        std::int64_t affected = 0;
        for (std::size_t from = 0; from < rows.size(); from += kSlice) {
            const std::size_t to = std::min(rows.size(), from + kSlice);
            for (std::size_t r = from; r < to; ++r) {
                const PgParams values(rows[r]);
                if (!PQsendQueryPrepared(conn_, "", values.count(), values.data(), nullptr, nullptr,
                                         0))
                    fail_on_connection();
            }
            if (!PQpipelineSync(conn_)) fail_on_connection();
            // Every reply up to the sync is read, also after a failure, before the first
            // failure is reported.
            std::optional<DatabaseError> failure;
            for (bool synced = false; !synced;) {
                PGresult* res = PQgetResult(conn_);
                if (!res) {
                    if (PQstatus(conn_) != CONNECTION_OK) {
                        if (!failure) failure = classify("08006", PQerrorMessage(conn_));
                        break;
                    }
                    continue;
                }
                const ExecStatusType st = PQresultStatus(res);
                if (st == PGRES_PIPELINE_SYNC) {
                    synced = true;
                } else if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
                    const char* n = PQcmdTuples(res);
                    if (n && *n) affected += std::strtoll(n, nullptr, 10);
                } else if (st != PGRES_PIPELINE_ABORTED && !failure) {
                    std::string msg = PQresultErrorMessage(res);
                    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
                        msg.pop_back();
                    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
                    failure = classify(state ? state : "", msg);
                }
                PQclear(res);
            }
            if (failure) throw *failure;
        }
        return affected;
    }

    // The statements go out in one pipeline with one sync: one round trip for all of them.
    // Outside a transaction they run together as one implicit transaction, which for reads
    // means one snapshot. A prepared text whose plan is outdated sends the batch again one
    // statement at a time, where that is still possible.
    std::vector<Result> execute_batch(
        const std::vector<std::pair<std::string, Params>>& statements) override {
        if (statements.size() < 2 || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF)
            return Connection::execute_batch(statements);
        std::vector<std::string> texts;
        texts.reserve(statements.size());
        for (const auto& st : statements) texts.push_back(to_postgres_placeholders(st.first));
        // Preparing a text may drop every name kept so far; names are looked up afterwards.
        for (const auto& text : texts) prepared_name(text);
        struct Clear {
            void operator()(PGresult* r) const { PQclear(r); }
        };
        std::vector<std::unique_ptr<PGresult, Clear>> results(statements.size());
        if (PQenterPipelineMode(conn_) != 1) fail_on_connection();
        bool synced = false;
        // Reads every result up to the sync; each statement's results end with a null.
        auto drain = [&] {
            std::size_t at = 0;
            while (true) {
                PGresult* res = PQgetResult(conn_);
                if (!res) {
                    if (PQstatus(conn_) != CONNECTION_OK)
                        throw classify("08006", PQerrorMessage(conn_));
                    ++at;
                    continue;
                }
                if (PQresultStatus(res) == PGRES_PIPELINE_SYNC) {
                    PQclear(res);
                    return;
                }
                if (at < results.size() && !results[at])
                    results[at].reset(res);
                else
                    PQclear(res);
            }
        };
        try {
            for (std::size_t i = 0; i < statements.size(); ++i) {
                const PgParams values(statements[i].second);
                auto named = prepared_.find(texts[i]);
                const int sent =
                    named != prepared_.end()
                        ? PQsendQueryPrepared(conn_, named->second.c_str(), values.count(),
                                              values.data(), nullptr, nullptr, 0)
                        : PQsendQueryParams(conn_, texts[i].c_str(), values.count(), nullptr,
                                            values.data(), nullptr, nullptr, 0);
                if (!sent) fail_on_connection();
            }
            if (!PQpipelineSync(conn_)) fail_on_connection();
            synced = true;
            drain();
        } catch (...) {
            // What was sent is ended and read, so that the connection leaves the pipeline; one
            // that cannot leave it tells so at its next check and is dropped.
            if (PQstatus(conn_) == CONNECTION_OK) {
                try {
                    if (!synced && PQpipelineSync(conn_)) {
                        synced = true;
                        drain();
                    }
                } catch (...) {
                }
            }
            PQexitPipelineMode(conn_);
            throw;
        }
        PQexitPipelineMode(conn_);
        bool outdated = false;
        for (std::size_t i = 0; i < results.size(); ++i)
            if (plan_outdated(results[i].get())) {
                prepared_.erase(texts[i]);
                outdated = true;
            }
        if (outdated && PQtransactionStatus(conn_) == PQTRANS_IDLE)
            return Connection::execute_batch(statements);
        std::vector<Result> out;
        out.reserve(results.size());
        // The first failure is reported; the statements after it did not run.
        for (auto& res : results) out.push_back(take(res.release()));
        return out;
    }

private:
    // Statements that read or write rows are parsed and planned once per connection and kept
    // under a name: most of the server's time per statement went to parsing and planning the
    // same few texts again. At most kMaxPrepared texts are kept; past that the connection
    // drops them all when no transaction is open (texts built with varying lists of
    // placeholders would otherwise pile up), and runs unprepared inside one.
    static constexpr std::size_t kMaxPrepared = 256;
    static constexpr std::size_t kMaxSeenOnce = 1024;

    static bool preparable(const std::string& text) {
        return starts_with_any(text, {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"});
    }

    // The name `text` is prepared under on this connection, preparing it first; null when it
    // runs unprepared.
    const std::string* prepared_name(const std::string& text) {
        if (auto it = prepared_.find(text); it != prepared_.end()) return &it->second;
        if (!preparable(text)) return nullptr;
        // A text is prepared when it comes again: preparing costs a round trip of its own,
        // which a text run once (a list of a size seen once) would not win back.
        if (seen_once_.insert(text).second) {
            if (seen_once_.size() > kMaxSeenOnce) seen_once_ = {text};
            return nullptr;
        }
        seen_once_.erase(text);
        if (prepared_.size() >= kMaxPrepared) {
            if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return nullptr;
            take(PQexec(conn_, "DEALLOCATE ALL"));
            prepared_.clear();
        }
        std::string name = "qv_" + std::to_string(++prepared_count_);
        // A statement that cannot be prepared fails here as it would have when run.
        take(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
        return &prepared_.emplace(text, std::move(name)).first->second;
    }

    // A call that libpq refused (the connection's state or a lost server): its message.
    [[noreturn]] void fail_on_connection() {
        throw DatabaseError(ErrorKind::Operational, PQerrorMessage(conn_), "OperationalError");
    }

    // A prepared SELECT * whose table gained or lost columns since.
    static bool plan_outdated(PGresult* res) {
        if (!res || PQresultStatus(res) != PGRES_FATAL_ERROR) return false;
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        return state && std::string_view(state) == "0A000";
    }

    Result take(PGresult* res) {
        struct Clear {
            PGresult* r;
            ~Clear() { PQclear(r); }
        } clear{res};
        ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
            std::string msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
            while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
            const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
            throw classify(state ? state : "", msg);
        }
        Result result;
        if (st == PGRES_TUPLES_OK) {
            int ncols = PQnfields(res), nrows = PQntuples(res);
            std::vector<Oid> types(ncols);
            for (int c = 0; c < ncols; ++c) {
                result.columns.emplace_back(PQfname(res, c));
                types[c] = PQftype(res, c);
            }
            result.rows.reserve(nrows);
            for (int r = 0; r < nrows; ++r) {
                Row row;
                row.cells.reserve(ncols);
                for (int c = 0; c < ncols; ++c) {
                    if (PQgetisnull(res, r, c)) {
                        row.cells.emplace_back(nullptr);
                        continue;
                    }
                    const char* v = PQgetvalue(res, r, c);
                    int len = PQgetlength(res, r, c);
                    switch (types[c]) {
                        case kBoolOid: row.cells.emplace_back(v[0] == 't'); break;
                        case kInt2Oid:
                        case kInt4Oid:
                        case kInt8Oid:
                        case kOidOid: row.cells.emplace_back(static_cast<std::int64_t>(std::strtoll(v, nullptr, 10))); break;
                        case kFloat4Oid:
                        case kFloat8Oid:
                        case kNumericOid: row.cells.emplace_back(std::strtod(v, nullptr)); break;
                        default: row.cells.emplace_back(std::string(v, static_cast<std::size_t>(len)));
                    }
                }
                result.rows.push_back(std::move(row));
            }
        }
        const char* affected = PQcmdTuples(res);
        result.affected = (affected && *affected) ? std::strtoll(affected, nullptr, 10) : 0;
        result.bind_rows();
        return result;
    }

    static DatabaseError classify(const std::string& state, const std::string& msg) {
        std::string cls = state.substr(0, 2);
        // disk_full; out_of_memory and too_many_connections are other members of class 53.
        if (state == "53100") util::note_storage_full("the PostgreSQL server's data directory");
        if (cls == "23") {
            DatabaseError e(ErrorKind::Integrity, msg, "IntegrityError");
            if (state == "23505") e.mark_unique_violation();
            return e;
        }
        // deadlock_detected, serialization_failure, lock_not_available
        if (state == "40P01" || state == "40001" || state == "55P03")
            return DatabaseError(ErrorKind::Operational, msg, "OperationalError", true);
        // A missing table or column counts as an operational failure, as on SQLite.
        if (state == "42P01" || state == "42703" || cls == "08" || cls == "53" || cls == "55" ||
            cls == "57" || cls == "58" || cls == "40" || cls == "XX" || state.empty())
            return DatabaseError(ErrorKind::Operational, msg, "OperationalError");
        if (cls == "42") return DatabaseError(ErrorKind::Programming, msg, "ProgrammingError");
        if (cls == "22") return DatabaseError(ErrorKind::Other, msg, "DataError");
        return DatabaseError(ErrorKind::Other, msg, "DatabaseError");
    }

    std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
    std::unordered_set<std::string> seen_once_;               // texts run once, unprepared
    std::uint64_t prepared_count_ = 0;
    PGconn* conn_ = nullptr;
};

std::atomic<int> g_memory_counter{0};

}  // namespace

// Checkpoints of a SQLite database file, run on a thread of their own so that no request waits
// while the pages of the write-ahead log are copied into the file and the file is synced.
class Checkpointer {
  public:
    // The thread starts here, on the thread opening the database, so that it takes that
    // thread's priority and not the lower one of a background worker that commits first.
    explicit Checkpointer(std::string path) : path_(std::move(path)) {
        thread_ = util::start_named_thread("qv-checkpoint", [this] { run(); });
    }
    ~Checkpointer() { stop(); }

    // Told by a connection `db` after its commit how many pages the log holds: past the usual
    // size the thread is asked for a checkpoint; far past it the committing connection waits
    // for the thread's checkpoint to end and runs one itself.
    void committed(sqlite3* db, int pages) {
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

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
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
                sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                          nullptr, nullptr);
            } catch (const std::exception& e) {
                QV_WARNING(std::string("[store] checkpoint failed: ") + e.what());
                conn.reset();
            }
            lock.lock();
        }
    }

    std::string path_;
    std::mutex mutex_;
    std::mutex pass_;  // held while a checkpoint of this process runs
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

void echo_statement(std::string_view sql) {
    if (!g_echo.load(std::memory_order_relaxed)) return;
    // Only the statement: parameter values can carry tokens and password hashes.
    std::string line = "[SQL] " + std::string(sql);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    QV_INFO(line);
}

// ---------------------------------------------------------------- addresses

DatabaseUrl parse_database_url(const std::string& url) {
    DatabaseUrl out;
    out.original = url;
    auto starts = [&](const char* p) { return url.rfind(p, 0) == 0; };
    if (starts("sqlite:///")) {
        out.dialect = Dialect::SQLite;
        out.sqlite_path = url.substr(std::strlen("sqlite:///"));
        if (out.sqlite_path.empty()) out.sqlite_path = ":memory:";
    } else if (url == "sqlite://" || url == "sqlite:") {
        out.dialect = Dialect::SQLite;
        out.sqlite_path = ":memory:";
    } else if (starts("postgresql") || starts("postgres:")) {
        out.dialect = Dialect::PostgreSQL;
        // "postgresql+driver://..." names a client driver; libpq wants the bare scheme.
        auto scheme_end = url.find("://");
        if (scheme_end == std::string::npos) throw std::invalid_argument("invalid database address");
        out.pg_conninfo = "postgresql" + url.substr(scheme_end);
    } else {
        throw std::invalid_argument("unsupported database address: " + mask_database_url(url));
    }
    return out;
}

std::string mask_database_url(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto at = url.find('@', scheme + 3);
    if (at == std::string::npos) return url;
    auto colon = url.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// ---------------------------------------------------------------- pool

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        db_ = other.db_;
        conn_ = std::move(other.conn_);
        other.db_ = nullptr;
    }
    return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
    if (db_ && conn_) db_->give_back(std::move(conn_));
    conn_.reset();
    db_ = nullptr;
}

void Lease::discard() {
    if (db_ && conn_) {
        const bool writer = conn_->writer;
        const bool gated = conn_->gated;
        conn_.reset();
        if (gated) db_->give_write_turn();
        db_->forget(writer);
    }
    db_ = nullptr;
}

void Lease::end_write() {
    if (db_ && conn_ && conn_->gated) {
        conn_->gated = false;
        db_->give_write_turn();
    }
}

namespace {

// SQLite keeps memory statistics under one process-wide mutex taken on every allocation, which
// request threads on separate connections then queue for; nothing here reads those statistics.
// This must run before SQLite is first used, so it runs before the first database is opened.
void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

namespace {
// Serial numbers of the Database objects alive now.
std::mutex g_serials_mutex;
std::unordered_map<const Database*, std::uint64_t> g_serials;
std::uint64_t g_next_serial = 1;
std::atomic<std::uint64_t> g_databases_ended{0};  // a remembered address may name another now
}  // namespace

std::uint64_t database_serial(const Database& db) {
    // Each thread remembers its last answer while no Database object has ended since.
    thread_local const Database* last = nullptr;
    thread_local std::uint64_t last_serial = 0, last_ended = 0;
    const std::uint64_t ended = g_databases_ended.load(std::memory_order_acquire);
    if (last == &db && last_ended == ended) return last_serial;
    std::lock_guard lock(g_serials_mutex);
    auto it = g_serials.find(&db);
    last = &db;
    last_serial = it == g_serials.end() ? 0 : it->second;
    last_ended = ended;
    return last_serial;
}

Database::Database(const std::string& url, PoolOptions options)
    : url_(parse_database_url(url)), options_(options) {
    {
        std::lock_guard lock(g_serials_mutex);
        g_serials[this] = g_next_serial++;
    }
    configure_sqlite_once();
    g_echo = options.echo;
    if (url_.dialect == Dialect::SQLite && url_.sqlite_path == ":memory:") {
        // Every connection of the pool must see one and the same in-memory database.
        shared_memory_uri_ = "file:quorvel_memdb_" + std::to_string(::getpid()) + "_" +
                             std::to_string(++g_memory_counter) + "?mode=memory&cache=shared";
        options_.size = 1;
        options_.recycle = std::chrono::seconds(0);
        memory_keeper_ = open();
    } else if (url_.dialect == Dialect::SQLite) {
        checkpointer_ = std::make_unique<Checkpointer>(url_.sqlite_path);
    }
}

Database::~Database() {
    {
        std::lock_guard lock(g_serials_mutex);
        g_serials.erase(this);
        g_databases_ended.fetch_add(1, std::memory_order_acq_rel);
    }
    dispose();
    memory_keeper_.reset();
    if (checkpointer_) checkpointer_->stop();
}

std::unique_ptr<Connection> Database::open() {
    if (url_.dialect == Dialect::SQLite) {
        if (!shared_memory_uri_.empty())
            return std::make_unique<SqliteConnection>(shared_memory_uri_);
        Checkpointer* checkpointer = checkpointer_.get();
        return std::make_unique<SqliteConnection>(
            url_.sqlite_path, kReaderCacheKiB,
            [checkpointer](sqlite3* db, int pages) { checkpointer->committed(db, pages); });
    }
    return std::make_unique<PgConnection>(url_.pg_conninfo);
}

Lease Database::acquire() {
    std::unique_lock lock(mutex_);
    while (true) {
        while (!idle_.empty()) {
            auto conn = std::move(idle_.front());
            idle_.pop_front();
            bool expired = options_.recycle.count() > 0 &&
                           std::chrono::steady_clock::now() - conn->created_at > options_.recycle;
            if (expired) {
                --open_count_;
                continue;
            }
            if (options_.pre_ping) {
                lock.unlock();
                bool alive = conn->ping();
                lock.lock();
                if (!alive) {
                    --open_count_;
                    continue;
                }
            }
            return Lease(this, std::move(conn));
        }
        if (open_count_ < options_.size) {
            ++open_count_;
            lock.unlock();
            try {
                return Lease(this, open());
            } catch (...) {
                lock.lock();
                --open_count_;
                available_.notify_one();
                throw;
            }
        }
        available_.wait(lock);
    }
}

Lease Database::acquire_writer() {
    if (!checkpointer_) return {};
    std::unique_ptr<Connection> conn;
    {
        std::lock_guard lock(mutex_);
        if (writer_lent_) return {};
        writer_lent_ = true;
        conn = std::move(writer_);
    }
    try {
        if (conn && options_.recycle.count() > 0 &&
            std::chrono::steady_clock::now() - conn->created_at > options_.recycle)
            conn.reset();
        if (conn && options_.pre_ping && !conn->ping()) conn.reset();
        if (!conn) {
            Checkpointer* checkpointer = checkpointer_.get();
            conn = std::make_unique<SqliteConnection>(
                url_.sqlite_path, kWriterCacheKiB,
                [checkpointer](sqlite3* db, int pages) { checkpointer->committed(db, pages); });
            conn->writer = true;
        }
    } catch (...) {
        // The write goes on through the caller's own connection.
        std::lock_guard lock(mutex_);
        writer_lent_ = false;
        return {};
    }
    return Lease(this, std::move(conn));
}

bool Database::take_write_turn() {
    if (!checkpointer_) return false;
    std::unique_lock lock(turn_mutex_);
    if (!turn_given_.wait_for(lock, kWriteTurnWait, [this] { return !turn_taken_; })) return false;
    turn_taken_ = true;
    return true;
}

void Database::give_write_turn() {
    {
        std::lock_guard lock(turn_mutex_);
        turn_taken_ = false;
    }
    turn_given_.notify_one();
}

void Database::give_back(std::unique_ptr<Connection> conn) {
    if (conn->in_transaction) {
        try {
            conn->execute_script("ROLLBACK");
        } catch (...) {
        }
        conn->in_transaction = false;
    }
    if (conn->gated) {
        conn->gated = false;
        give_write_turn();
    }
    std::lock_guard lock(mutex_);
    if (conn->writer) {
        writer_ = std::move(conn);
        writer_lent_ = false;
        return;
    }
    // The connection used last is lent first: its page cache is the warmest.
    idle_.push_front(std::move(conn));
    available_.notify_one();
}

void Database::forget(bool writer) {
    std::lock_guard lock(mutex_);
    if (writer) {
        writer_lent_ = false;
        return;
    }
    --open_count_;
    available_.notify_one();
}

void Database::dispose() {
    std::lock_guard lock(mutex_);
    open_count_ -= idle_.size();
    idle_.clear();
    writer_.reset();
}

// ---------------------------------------------------------------- sessions

Session::~Session() { close(); }

Connection& Session::connection() {
    if (!lease_) lease_ = db_->acquire();
    return *lease_;
}

namespace {

// Row-set versions: per table, the count of INSERT/DELETE statements run on it (and of the ends
// of transactions that ran them); plus the commits of other SQLite connections noticed.
std::mutex g_versions_mutex;
std::unordered_map<std::string, std::uint64_t> g_table_writes;
std::atomic<std::uint64_t> g_foreign_commits{0};
// PostgreSQL: the last snapshot seen by row_set_version, as "xmin:xmax:in-progress ids".
std::mutex g_snapshot_mutex;
std::string g_snapshot_seen;

void count_write(const std::string& table) {
    std::lock_guard lock(g_versions_mutex);
    ++g_table_writes[table];
}

bool skip_word(std::string_view sql, std::size_t& at, std::string_view word) {
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
    if (sql.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(sql[at + i])) != word[i]) return false;
    const std::size_t end = at + word.size();
    if (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) return false;
    at = end;
    return true;
}

std::atomic<CommitObserver> g_commit_observer{nullptr};

void tell_observer(const std::vector<std::string>& tables) {
    if (auto observer = g_commit_observer.load()) observer(tables);
}

// Per session with an open transaction: the tables its statements may have changed, told to
// the observer when it commits.
std::mutex g_changed_mutex;
std::unordered_map<const Session*, std::vector<std::string>> g_changed;

void note_changed(const Session* session, const std::string& table) {
    std::lock_guard lock(g_changed_mutex);
    auto& tables = g_changed[session];
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
}

std::vector<std::string> take_changed(const Session* session) {
    std::lock_guard lock(g_changed_mutex);
    auto it = g_changed.find(session);
    if (it == g_changed.end()) return {};
    std::vector<std::string> tables = std::move(it->second);
    g_changed.erase(it);
    return tables;
}

// The table an INSERT or DELETE statement adds rows to or removes rows from (with `updates`,
// also the one an UPDATE statement changes), or "".
std::string written_table(std::string_view sql, bool updates = false) {
    std::size_t at = 0;
    if (updates && skip_word(sql, at, "UPDATE")) {
        // UPDATE [OR ...] name
        if (skip_word(sql, at, "OR")) {
            while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
            while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at]))) ++at;
        }
    } else if (skip_word(sql, at, "INSERT")) {
        if (skip_word(sql, at, "OR")) {
            while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
            while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at]))) ++at;
        }
        if (!skip_word(sql, at, "INTO")) return "";
    } else if (!(skip_word(sql, at, "DELETE") && skip_word(sql, at, "FROM"))) {
        return "";
    }
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at]))) ++at;
    std::string name;
    const bool quoted = at < sql.size() && sql[at] == '"';
    if (quoted) ++at;
    while (at < sql.size() && (quoted ? sql[at] != '"'
                                      : (std::isalnum(static_cast<unsigned char>(sql[at])) || sql[at] == '_')))
        name += sql[at++];
    return name;
}

}  // namespace

template <class F>
auto Session::run_statement(std::string_view sql, F&& run)
    -> decltype(run(std::declval<Connection&>())) {
    echo_statement(sql);
    Connection& conn = connection();
    // After a called function rolled back an atomic unit's whole transaction, nothing more of
    // that unit may be written outside it.
    if (doomed_ && !conn.in_transaction)
        throw DatabaseError(ErrorKind::Operational, "the transaction was rolled back", "OperationalError");
    const std::string written = written_table(sql);
    if (!written.empty()) {
        count_write(written);
        if (conn.in_transaction && std::find(written_.begin(), written_.end(), written) == written_.end())
            written_.push_back(written);
    }
    const std::string changed = written.empty() ? written_table(sql, true) : written;
    if (!changed.empty() && conn.in_transaction) note_changed(this, changed);
    try {
        if (changed.empty() || conn.in_transaction) return run(conn);
        auto result = run(conn);
        tell_observer({changed});
        return result;
    } catch (const DatabaseError& e) {
        if (e.conflict()) conflicted_ = true;
        // A connection that failed outside a transaction is checked before it is reused.
        if (!conn.in_transaction && !conn.ping()) lease_.discard();
        throw;
    }
}

Result Session::execute(std::string_view sql, const Params& params) {
    return run_statement(sql, [&](Connection& conn) { return conn.execute(sql, params); });
}

std::int64_t Session::execute_many(std::string_view sql, const std::vector<Params>& rows) {
    return run_statement(sql, [&](Connection& conn) { return conn.execute_many(sql, rows); });
}

std::vector<Result> Session::execute_batch(
    const std::vector<std::pair<std::string, Params>>& statements) {
    if (statements.empty()) return {};
    // Reads only: the writes of a batch would not be counted for the caches that follow them.
    for (const auto& st : statements)
        if (!starts_with_any(st.first, {"SELECT"}))
            throw std::invalid_argument("execute_batch runs SELECT statements only");
    for (std::size_t i = 1; i < statements.size(); ++i) echo_statement(statements[i].first);
    return run_statement(statements.front().first,
                         [&](Connection& conn) { return conn.execute_batch(statements); });
}

template <class F>
auto Session::noting_conflicts(F&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const DatabaseError& e) {
        if (e.conflict()) conflicted_ = true;
        throw;
    }
}

void Session::begin() {
    Connection& conn = connection();
    if (conn.in_transaction) {
        if (scopes_ == 0) return;  // joins the open transaction
        const std::string sql = "SAVEPOINT qv_" + std::to_string(level_);
        echo_statement(sql);
        noting_conflicts([&] { conn.execute_script(sql); });
        ++level_;
        return;
    }
    echo_statement("BEGIN");
    noting_conflicts([&] { conn.execute_script("BEGIN"); });
    conn.in_transaction = true;
    level_ = 1;
}

void Session::begin_immediate() {
    if (lease_ && lease_->in_transaction) return begin();
    const bool sqlite = db_->dialect() == Dialect::SQLite;
    // On a SQLite file the write takes its turn first, then the connection kept for writing,
    // which every turn gives back when its transaction ends. All writes of the process then go
    // through that one connection, whose page cache stays valid from one write to the next: a
    // connection that another one has written behind drops its whole cache and reads every
    // page of its next write again. The reads before ran outside any transaction, so any
    // connection serves what follows.
    bool turn = sqlite && !(lease_ && lease_->gated) && db_->take_write_turn();
    try {
        if (!lease_ || !lease_->writer) {
            if (Lease writer = db_->acquire_writer()) lease_ = std::move(writer);
        }
        Connection& conn = connection();
        if (turn) {
            conn.gated = true;
            turn = false;
        }
        const char* sql = sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
        echo_statement(sql);
        try {
            noting_conflicts([&] { conn.execute_script(sql); });
        } catch (...) {
            end_write();
            throw;
        }
        conn.in_transaction = true;
        level_ = 1;
    } catch (...) {
        if (turn) db_->give_write_turn();
        throw;
    }
}

void Session::end_write() {
    lease_.end_write();
    // The connection kept for writing goes back for the next turn; reads that follow lease
    // another connection, which sees everything committed.
    if (lease_ && lease_->writer && !lease_->in_transaction) lease_ = Lease();
}

void Session::commit() {
    if (!lease_ || !lease_->in_transaction) return;
    if (level_ > 1) {
        --level_;
        const std::string sql = "RELEASE SAVEPOINT qv_" + std::to_string(level_);
        echo_statement(sql);
        noting_conflicts([&] { lease_->execute_script(sql); });
        return;
    }
    // Inside an Atomic scope only the scope itself ends the transaction.
    if (scopes_ > 0) return;
    echo_statement("COMMIT");
    lease_->in_transaction = false;
    try {
        noting_conflicts([&] { lease_->execute_script("COMMIT"); });
    } catch (...) {
        end_write();
        finish_transaction(false);
        throw;
    }
    end_write();
    finish_transaction(true);
}

void Session::rollback() {
    if (!lease_ || !lease_->in_transaction) return;
    if (level_ > 1) {
        --level_;
        const std::string name = "qv_" + std::to_string(level_);
        echo_statement("ROLLBACK TO SAVEPOINT " + name);
        try {
            lease_->execute_script("ROLLBACK TO SAVEPOINT " + name);
            lease_->execute_script("RELEASE SAVEPOINT " + name);
            std::erase_if(after_, [&](const auto& entry) { return entry.first > level_; });
            return;
        } catch (...) {
            // Fall through: the whole transaction goes.
        }
    }
    if (scopes_ > 0) doomed_ = true;
    echo_statement("ROLLBACK");
    lease_->in_transaction = false;
    try {
        lease_->execute_script("ROLLBACK");
        end_write();
    } catch (...) {
        lease_.discard();
    }
    finish_transaction(false);
}

void Session::finish_transaction(bool committed) {
    level_ = 0;
    for (const auto& table : written_) count_write(table);
    written_.clear();
    const std::vector<std::string> changed = take_changed(this);
    auto hooks = std::move(after_);
    after_.clear();
    if (!committed) return;
    if (!changed.empty()) tell_observer(changed);
    ++commits_;
    for (auto& [level, fn] : hooks) fn();
}

void Session::after_commit(std::function<void()> fn) {
    if (!in_transaction()) {
        fn();
        return;
    }
    after_.emplace_back(level_, std::move(fn));
}

void set_commit_observer(CommitObserver observer) {
    g_commit_observer = observer;
}

std::uint64_t Session::row_set_version(const std::string& table) {
    Connection& conn = connection();
    if (conn.dialect() == Dialect::SQLite) {
        // data_version changes when another connection (of this process or another) commits.
        Result r = conn.execute("PRAGMA data_version", {});
        const std::int64_t seen = !r.rows.empty() && r.rows.front()[0].is_number()
                                      ? r.rows.front()[0].get<std::int64_t>()
                                      : -2;
        if (seen != conn.data_version_seen) {
            conn.data_version_seen = seen;
            ++g_foreign_commits;
        }
    } else {
        // Two statements with the same snapshot see the same committed rows: any transaction
        // that commits after a snapshot was taken either leaves its in-progress list or moves
        // its upper bound, so every later snapshot differs from it. What was counted under an
        // earlier snapshot text is therefore never reused once anything has committed since.
        Result r = conn.execute("SELECT pg_current_snapshot()::text", {});
        std::string seen = !r.rows.empty() && r.rows.front()[0].is_string()
                               ? r.rows.front()[0].get<std::string>()
                               : std::string();
        std::lock_guard lock(g_snapshot_mutex);
        if (seen.empty() || seen != g_snapshot_seen) {
            g_snapshot_seen = std::move(seen);
            ++g_foreign_commits;
        }
    }
    std::lock_guard lock(g_versions_mutex);
    auto it = g_table_writes.find(table);
    return (it == g_table_writes.end() ? 0 : it->second) + g_foreign_commits.load();
}

std::string Session::committed_snapshot() {
    if (dialect() != Dialect::PostgreSQL || in_transaction()) return {};
    Result r = execute("SELECT pg_current_snapshot()::text");
    return !r.rows.empty() && r.rows.front()[0].is_string() ? r.rows.front()[0].get<std::string>()
                                                            : std::string();
}

void Session::close() {
    if (!lease_) return;
    // Everything still open goes, savepoints and all.
    level_ = std::min(level_, 1);
    scopes_ = 0;
    doomed_ = false;
    rollback();
    lease_ = Lease();
}

Atomic::Atomic(bool immediate) : session_(session()) {
    if (session_.scopes_ == 0) session_.doomed_ = false;
    if (immediate) session_.begin_immediate();
    else session_.begin();
    ++session_.scopes_;
}

Atomic::~Atomic() {
    if (done_) return;
    --session_.scopes_;
    try {
        session_.rollback();
    } catch (...) {
    }
    if (session_.scopes_ == 0) session_.doomed_ = false;
}

void Atomic::commit() {
    if (done_) return;
    done_ = true;
    --session_.scopes_;
    if (session_.doomed_) {
        if (session_.scopes_ == 0) session_.doomed_ = false;
        throw DatabaseError(ErrorKind::Operational, "the transaction was rolled back", "OperationalError");
    }
    session_.commit();
}

namespace {

constexpr int kAttempts = kRetryAttempts;

// Before attempt `next` (2, 3, ...): a random wait that grows with each failed attempt, so
// the units that clashed do not meet again in step.
std::chrono::milliseconds retry_pause(int next) {
    thread_local std::mt19937 random{std::random_device{}()};
    const int ceiling = 10 << std::min(next - 2, 4);  // 10, 20, 40, 80, 160 ms
    return std::chrono::milliseconds(2 + std::uniform_int_distribution<int>(0, ceiling)(random));
}

}  // namespace

void run_retrying(const std::function<void()>& attempt) {
    Session& s = session();
    if (s.in_transaction()) {
        attempt();
        return;
    }
    for (int n = 1;; ++n) {
        s.conflicted_ = false;
        const std::uint64_t commits = s.commits_;
        try {
            attempt();
            s.conflicted_ = false;
            return;
        } catch (const std::exception& e) {
            const auto* db = dynamic_cast<const DatabaseError*>(&e);
            const bool conflict = s.conflicted_ || (db && db->conflict());
            s.conflicted_ = false;
            if (!conflict || n >= kAttempts || s.commits_ != commits) throw;
            // Whatever the attempt left open goes, with the work it queued for after its commit;
            // the connection goes back to the pool while this thread waits.
            s.close();
            QV_WARNING(std::string("[store] unit of work met concurrent work, attempt ") +
                       std::to_string(n + 1) + " of " + std::to_string(kAttempts) + ": " +
                       e.what());
            std::this_thread::sleep_for(retry_pause(n + 1));
        }
    }
}

namespace {
std::mutex g_db_mutex;
std::shared_ptr<Database> g_db;

struct ThreadSession {
    std::shared_ptr<Database> db;  // keeps the database alive while the session lives
    std::unique_ptr<Session> session;
    ~ThreadSession() { session.reset(); }
};
thread_local ThreadSession t_session;
}  // namespace

void set_database(std::shared_ptr<Database> db) {
    std::lock_guard lock(g_db_mutex);
    g_db = std::move(db);
}

std::shared_ptr<Database> database() {
    std::lock_guard lock(g_db_mutex);
    if (!g_db) throw DatabaseError(ErrorKind::Operational, "database is not configured", "OperationalError");
    return g_db;
}

bool has_database() {
    std::lock_guard lock(g_db_mutex);
    return g_db != nullptr;
}

Session& session() {
    auto db = database();
    if (!t_session.session || t_session.db != db) {
        t_session.session.reset();
        t_session.db = db;
        t_session.session = std::make_unique<Session>(*db);
    }
    return *t_session.session;
}

void end_session() {
    t_session.session.reset();
    t_session.db.reset();
}

Transaction::Transaction() {
    Session& s = session();
    const int before = s.transaction_depth();
    // Units of work write: on SQLite they take the write lock at once. A transaction that read
    // first and then tried to write would fail outright whenever another connection committed
    // in between, where waiting for the lock up front always succeeds.
    s.begin_immediate();
    // Owner of what it opened: a transaction, or a savepoint inside an atomic unit.
    owner_ = s.transaction_depth() > before;
}

Transaction::~Transaction() {
    if (!done_ && owner_) {
        try {
            session().rollback();
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    if (owner_) session().commit();
    done_ = true;
}

}  // namespace quorvel::store
