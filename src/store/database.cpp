// Rows and results, database addresses, the pool of connections and the per-thread sessions
// over it. The connections themselves: store/sqlite_connection.cpp and
// store/postgres_connection.cpp (behind store/connections.h).
#include "store/database.h"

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

#include "store/connections.h"
#include "store/lock_waits.h"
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

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

std::string parameter_text(const Value& v) {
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

namespace {

// The placeholders of `sql` when it is "INSERT ... VALUES (?, ..., ?)" with nothing after the
// row, else 0.
std::size_t single_row_insert_width(std::string_view sql) {
    if (!starts_with_any(sql, {"INSERT"})) return 0;
    const std::size_t values = sql.rfind("VALUES (");
    if (values == std::string_view::npos) return 0;
    std::size_t marks = 0;
    std::string_view row = sql.substr(values + 8);
    while (!row.empty() && row.back() == ' ') row.remove_suffix(1);
    if (row.empty() || row.back() != ')') return 0;
    row.remove_suffix(1);
    for (char c : row) {
        if (c == '?') ++marks;
        else if (c != ',' && c != ' ') return 0;
    }
    return marks;
}

}  // namespace

MultiRowInsert plan_multi_row_insert(std::string_view sql, const std::vector<Params>& rows,
                                     std::size_t max_bound) {
    constexpr std::size_t kRowsPerInsert = 500;
    const std::size_t width = single_row_insert_width(sql);
    if (width == 0 || rows.size() < 2) return {};
    for (const Params& r : rows)
        if (r.size() != width) return {};
    return {width, std::max<std::size_t>(1, std::min(kRowsPerInsert, max_bound / width))};
}

std::string multi_row_insert_text(std::string_view sql, std::size_t n) {
    const std::string_view group = sql.substr(sql.rfind('('));
    std::string text(sql);
    text.reserve(text.size() + (n ? n - 1 : 0) * (group.size() + 2));
    for (std::size_t r = 1; r < n; ++r) text.append(", ").append(group);
    return text;
}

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

namespace {

std::atomic<bool> g_echo{false};
std::atomic<int> g_memory_counter{0};  // in-memory databases opened

}  // namespace

void set_statement_echo(bool on) {
    g_echo = on;
}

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
        std::lock_guard lock(mutex_);
        filler_stopping_ = true;
    }
    if (filler_.joinable()) filler_.join();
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
        if (!shared_memory_uri_.empty()) return open_sqlite_connection(shared_memory_uri_);
        return open_sqlite_connection(url_.sqlite_path, checkpointer_.get());
    }
    return open_postgres_connection(url_.pg_conninfo);
}

void Database::fill_pool() {
    if (filler_.joinable() || !shared_memory_uri_.empty()) return;
    filler_ = util::start_named_thread("qv-pool-fill", [this] {
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (filler_stopping_ || open_count_ >= options_.size) return;
                ++open_count_;
            }
            try {
                give_back(open());
            } catch (const std::exception& e) {
                // Requests open their connections as they need them, and report what fails.
                forget(false);
                QV_WARNING(std::string("[store] cannot open the pool's connections: ") + e.what());
                return;
            }
        }
    });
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
            conn = open_sqlite_connection(url_.sqlite_path, checkpointer_.get(), true);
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

namespace {
// The calling thread's open units of work (run_retrying outside a transaction) and when the
// current unit, or else the open transaction, first waited for a lock.
thread_local int t_units = 0;
thread_local std::optional<std::chrono::steady_clock::time_point> t_first_wait;
}  // namespace

std::chrono::milliseconds lock_wait_left(std::chrono::milliseconds bound) {
    if (bound.count() <= 0) return bound;
    const auto now = std::chrono::steady_clock::now();
    if (!t_first_wait) t_first_wait = now;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *t_first_wait);
    return std::max(bound - waited, std::chrono::milliseconds(0));
}

namespace {
std::atomic<long long> g_write_wait_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(Database::kWriteTurnWait).count()};
}  // namespace

bool lock_wait_started() {
    return t_first_wait.has_value();
}

void set_write_wait(std::chrono::milliseconds wait) {
    g_write_wait_ms = std::max<long long>(0, wait.count());
}

std::chrono::milliseconds write_wait() {
    return std::chrono::milliseconds(g_write_wait_ms.load());
}

bool Database::take_write_turn() {
    if (!checkpointer_) return false;
    const auto bound = write_wait();
    const std::string& owner = util::current_owner();
    // The write's wait starts now, taken from its one bound: what is left of it is SQLite's own
    // wait for its lock (held by another process), also when the turn is free.
    if (bound.count() > 0) lock_wait_left(bound);
    std::unique_lock lock(turn_mutex_);
    if (!turn_taken_) {
        turn_taken_ = true;
        turn_owner_ = owner;
        turn_waiting_.hold(owner);
        return true;
    }
    TurnTicket ticket;
    // A request's write whose client waits for a quick answer; background work (no owner) and
    // bulk writes wait as long as their own work takes anyway.
    ticket.prompt = !owner.empty() && !BulkWrite::active();
    turn_waiting_.push(owner, &ticket);
    if (ticket.prompt) {
        ++turn_waiting_of_[owner];
        ++prompt_waiting_;
    }
    const auto given = [&] { return ticket.given; };
    if (bound.count() <= 0) {
        ticket.given_cv.wait(lock, given);
        return true;
    }
    if (ticket.given_cv.wait_for(lock, lock_wait_left(bound), given)) return true;
    if (turn_waiting_.remove(owner, [&](TurnTicket* t) { return t == &ticket; }))
        forget_waiting(owner, ticket);
    return false;
}

void Database::give_write_turn() {
    std::lock_guard lock(turn_mutex_);
    // Released before the next is picked: then no owner holds a turn, so the one turn an owner
    // may hold (the queue's share) never holds a waiting writer back, its holder's own included.
    turn_waiting_.release(turn_owner_);
    // The turn goes straight to the next waiter, so no writer arriving meanwhile passes it.
    std::string next;
    if (std::optional<TurnTicket*> ticket = turn_waiting_.pop_next(&next)) {
        forget_waiting(next, **ticket);
        turn_owner_ = std::move(next);
        (*ticket)->given = true;
        // Woken under the lock: the waiter's ticket lives until it has seen the turn.
        (*ticket)->given_cv.notify_one();
    } else {
        turn_taken_ = false;
        turn_owner_.clear();
    }
}

std::size_t Database::write_turn_waiting() {
    std::lock_guard lock(turn_mutex_);
    return turn_waiting_.size();
}

std::size_t Database::write_turn_waiting_for_others() {
    std::lock_guard lock(turn_mutex_);
    auto it = turn_waiting_of_.find(util::current_owner());
    return prompt_waiting_ - (it == turn_waiting_of_.end() ? 0 : it->second);
}

void Database::forget_waiting(const std::string& owner, const TurnTicket& ticket) {
    if (!ticket.prompt) return;
    --prompt_waiting_;
    auto it = turn_waiting_of_.find(owner);
    if (it != turn_waiting_of_.end() && --it->second == 0) turn_waiting_of_.erase(it);
}

namespace {
thread_local bool t_bulk_write = false;
}  // namespace

BulkWrite::BulkWrite() : was_(t_bulk_write) {
    t_bulk_write = true;
}

BulkWrite::~BulkWrite() {
    t_bulk_write = was_;
}

bool BulkWrite::active() {
    return t_bulk_write;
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

std::string Session::note_writes(std::string_view sql, bool in_transaction) {
    const std::string written = written_table(sql);
    if (!written.empty()) {
        count_write(written);
        if (in_transaction && std::find(written_.begin(), written_.end(), written) == written_.end())
            written_.push_back(written);
    }
    const std::string changed = written.empty() ? written_table(sql, true) : written;
    if (!changed.empty() && in_transaction) note_changed(this, changed);
    return changed;
}

template <class F>
auto Session::run_statement(std::string_view sql, F&& run)
    -> decltype(run(std::declval<Connection&>())) {
    echo_statement(sql);
    Connection& conn = connection();
    // After a called function rolled back an atomic unit's whole transaction, nothing more of
    // that unit may be written outside it.
    if (doomed_ && !conn.in_transaction)
        throw DatabaseError(ErrorKind::Operational, "the transaction was rolled back", "OperationalError");
    const std::string changed = note_writes(sql, conn.in_transaction);
    // The connection may be discarded below: the deadline is cleared through the lease.
    struct Deadline {
        Lease& lease;
        ~Deadline() {
            if (lease) lease->deadline.reset();
        }
    } deadline{lease_};
    conn.deadline = deadline_;
    try {
        if (changed.empty() || conn.in_transaction) return run(conn);
        auto result = run(conn);
        tell_observer({changed});
        return result;
    } catch (const DatabaseError& e) {
        if (e.conflict()) conflicted_ = true;
        // A connection that failed outside a transaction is checked before it is reused.
        conn.deadline.reset();
        if (!conn.in_transaction && !conn.ping()) lease_.discard();
        throw;
    }
}

StatementDeadline::StatementDeadline(Session& session, std::chrono::steady_clock::time_point deadline)
    : session_(session), saved_(session.deadline_) {
    if (!saved_ || deadline < *saved_) session_.deadline_ = deadline;
}

StatementDeadline::~StatementDeadline() { session_.deadline_ = saved_; }

DatabaseError statement_timed_out() {
    return DatabaseError(ErrorKind::Operational, "the statement ran past its deadline",
                         "OperationalError")
        .mark_timed_out();
}

Result Session::execute(std::string_view sql, const Params& params) {
    return run_statement(sql, [&](Connection& conn) { return conn.execute(sql, params); });
}

Result Session::execute_unprepared(std::string_view sql, const Params& params) {
    return run_statement(sql,
                         [&](Connection& conn) { return conn.execute_unprepared(sql, params); });
}

std::int64_t Session::execute_many(std::string_view sql, const std::vector<Params>& rows) {
    return run_statement(sql, [&](Connection& conn) { return conn.execute_many(sql, rows); });
}

std::vector<Result> Session::execute_batch(
    const std::vector<std::pair<std::string, Params>>& statements) {
    if (statements.empty()) return {};
    // Writes only inside a transaction: its end tells the caches what it changed.
    if (!in_transaction())
        for (const auto& st : statements)
            if (!starts_with_any(st.first, {"SELECT"}))
                throw std::invalid_argument("execute_batch writes only inside a transaction");
    for (std::size_t i = 1; i < statements.size(); ++i) {
        echo_statement(statements[i].first);
        note_writes(statements[i].first, true);
    }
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
        // No transaction began, so none ends the write's wait: a unit of work run again keeps
        // it, anything else starts anew.
        if (t_units == 0) t_first_wait.reset();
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
    // A transaction outside any unit of work is the write whose waits share one bound.
    if (t_units == 0) t_first_wait.reset();
    auto ending = std::move(at_end_);
    at_end_.clear();
    for (auto& fn : ending) fn();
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

void Session::at_end(std::function<void()> fn) {
    if (!in_transaction()) {
        fn();
        return;
    }
    at_end_.push_back(std::move(fn));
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
    // Every attempt's waits for locks take from one bound, from the unit's first wait.
    struct Unit {
        Unit() { ++t_units; }
        ~Unit() {
            if (--t_units == 0) t_first_wait.reset();
        }
    } unit;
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
