// The PostgreSQL connection: statements prepared once they come again, several statements sent
// in one round trip, and errors sorted by their SQLSTATE into the kinds DatabaseError names.
#include <libpq-fe.h>
#include <poll.h>

#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "store/connections.h"
#include "store/lock_waits.h"
#include "util/storage_full.h"

namespace quorvel::store {

namespace {
thread_local bool t_lock_wait_ran_out = false;
}  // namespace

void note_lock_wait_ran_out() {
    t_lock_wait_ran_out = true;
}

bool lock_wait_ran_out() {
    return t_lock_wait_ran_out;
}

void reset_lock_wait_ran_out() {
    t_lock_wait_ran_out = false;
}

namespace {

constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700;

// Statement parameters as libpq takes them: a text per value (texts sent from where they are),
// a null pointer for null.
class PgParams {
  public:
    explicit PgParams(const Params& params) {
        values_.reserve(params.size());
        for (const auto& p : params)
            values_.push_back(p.is_null() || p.is_string() ? std::string() : parameter_text(p));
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
        apply_deadline();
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

    Result execute_unprepared(std::string_view sql, const Params& params) override {
        apply_deadline();
        const std::string text = to_postgres_placeholders(sql);
        const PgParams values(params);
        return take(PQexecParams(conn_, text.c_str(), values.count(), nullptr, values.data(),
                                 nullptr, nullptr, 0));
    }

    void execute_script(std::string_view sql) override {
        if (!deadline && timeout_ms_ != 0 && idle()) apply_deadline();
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

    // Rows of a one-row INSERT go as INSERTs of many rows each (a statement-level trigger then
    // runs once per group, not once per row); anything else runs once per parameter list.
    std::int64_t execute_many(std::string_view sql, const std::vector<Params>& rows) override {
        apply_deadline();
        const MultiRowInsert plan = plan_multi_row_insert(sql, rows, kMaxBound);
        if (plan.width == 0) return run_pipelined(sql, rows);
        std::vector<Params> groups, last;
        for (std::size_t from = 0; from < rows.size(); from += plan.per_statement) {
            const std::size_t n = std::min(plan.per_statement, rows.size() - from);
            Params cells;
            cells.reserve(n * plan.width);
            for (std::size_t r = from; r < from + n; ++r)
                cells.insert(cells.end(), rows[r].begin(), rows[r].end());
            (n == plan.per_statement ? groups : last).push_back(std::move(cells));
        }
        std::int64_t affected = 0;
        if (!groups.empty())
            affected += run_pipelined(multi_row_insert_text(sql, plan.per_statement), groups);
        if (!last.empty())
            affected += run_pipelined(multi_row_insert_text(sql, last.front().size() / plan.width),
                                      last);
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
        apply_deadline();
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
    // The most values one statement binds (the protocol's limit is 65,535).
    static constexpr std::size_t kMaxBound = 30000;

    bool idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

    // A statement with a deadline runs under the server's statement_timeout, set to the time
    // left; one without runs under the session's own again. The setting stays on the connection
    // between statements (`timeout_ms_`: what it holds, 0 the session's own, -1 unknown), so a
    // search's statements cost one SET between them, and the next statement without a deadline
    // one RESET. It is set anew unless it ends within kTimeoutSlackMs after the deadline and not
    // before it. A SET inside a
    // transaction block is undone by a rollback: once the block ends, the value is unknown.
    static constexpr long long kTimeoutSlackMs = 100;
    void apply_deadline() {
        const PGTransactionStatusType status = PQtransactionStatus(conn_);
        if (status == PQTRANS_INERROR) return;  // the statement fails as it is
        if (status == PQTRANS_IDLE && timeout_set_in_block_) {
            timeout_set_in_block_ = false;
            timeout_ms_ = -1;
        }
        if (!deadline) {
            if (timeout_ms_ != 0) set_timeout("RESET statement_timeout", 0, status);
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              *deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) throw statement_timed_out();
        if (timeout_ms_ >= left && timeout_ms_ <= left + kTimeoutSlackMs) return;
        set_timeout("SET statement_timeout = " + std::to_string(left), left, status);
    }
    void set_timeout(const std::string& sql, long long ms, PGTransactionStatusType status) {
        timeout_ms_ = -1;
        take(PQexec(conn_, sql.c_str()));
        timeout_ms_ = ms;
        if (status != PQTRANS_IDLE) timeout_set_in_block_ = true;
    }
    long long timeout_ms_ = 0;
    bool timeout_set_in_block_ = false;

    // Prepared once; the executions go out pipelined, a slice at a time, so the whole batch
    // costs a few round trips and the replies never pile up unread.
    std::int64_t run_pipelined(std::string_view sql, const std::vector<Params>& rows) {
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

    // Statements that read or write rows are parsed and planned once per connection and kept
    // under a name: most of the server's time per statement went to parsing and planning the
    // same few texts again. At most kMaxPrepared texts are kept; past that the connection
    // drops them all when no transaction is open (texts built with varying lists of
    // placeholders would otherwise pile up), and runs unprepared inside one.
    static constexpr std::size_t kMaxPrepared = 256;
    static constexpr std::size_t kMaxSeenOnce = 1024;

    // Other texts (transaction and session commands) run unprepared.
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
        // query_canceled: here only by statement_timeout, which a deadline sets (and the record
        // locks, for their lock statements, which tell that failure apart themselves)
        if (state == "57014")
            return DatabaseError(ErrorKind::Operational, msg, "OperationalError").mark_timed_out();
        // deadlock_detected, serialization_failure: a fresh attempt may not meet them.
        if (state == "40P01" || state == "40001")
            return DatabaseError(ErrorKind::Operational, msg, "OperationalError", true);
        // lock_not_available: the bounded wait for a row lock ran out. Running the unit again
        // would only queue once more behind the same holders; the request answers busy.
        if (state == "55P03") {
            note_lock_wait_ran_out();
            return DatabaseError(ErrorKind::Operational, msg, "OperationalError");
        }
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

}  // namespace

std::unique_ptr<Connection> open_postgres_connection(const std::string& conninfo) {
    return std::make_unique<PgConnection>(conninfo);
}

}  // namespace quorvel::store
