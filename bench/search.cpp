// Record search as users run it: the quorvel program is started as a child process in the
// production configuration, with a redis-server of its own, and spoken to over loopback HTTP.
// On a 20-field table with 3 formula fields it measures the median of a search page (the count
// of the matches and the first 100 of them) from one client for a few terms, each beside an
// in-process baseline measured in the same run: the bare index lookup (FTS5 trigram on SQLite,
// pg_trgm on PostgreSQL) returning the ids and the count of the matches for the same text. Then
// 16 clients search for 30 seconds while one more reads pages of records: every search must be
// answered, and the pages must stay within twice their quiet median. Targets are printed with
// met or not.
//
//   bench/search [--records N] [--runs N] [--duration S] [--users N] [--postgres-only]
//
// Runs on SQLite; with TEST_DATABASE_URL naming a PostgreSQL server, also on a fresh database
// created there. The records are written straight into the database (the index is kept by the
// database's own triggers, as for every write). QUORVEL_BINARY overrides the program;
// BENCH_KEEP_FILES keeps the data folder and the PostgreSQL database for a closer look.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "record_values.h"
#include "served.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace quorvel::bench;

// Zero point of the progress times and of the send times kept in Identity, so both are on the same
// steady clock.
const auto g_start = Clock::now();

// Progress goes to stderr, which leaves stdout to the report.
void progress(const std::string& text) {
    std::fprintf(stderr, "[%7.1f s] %s\n", ms_since(g_start) / 1000, text.c_str());
}
// No samples give 0, which happens when no search of a crowd was answered. The default 21 runs
// give index 10, the true middle; an even number gives the upper middle value.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
// Percent-encodes each byte outside the unreserved set: "text 42" becomes "text%2042". The loop
// variable is unsigned because isalnum must not get a negative value and because %02X would print
// a negative char with more than two digits.
std::string url_encode(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}
// Turns 32 random hex digits into a version 4 UUID. Digit 12 is fixed to 4, and digit 16 is
// reduced to one of 8, 9, a and b: an e is 14, 14 % 4 is 2, and the result is a.
std::string uuid4() {
    std::string h = random_hex(32);
    h[12] = '4';
    h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

// ---------------------------------------------------------------------------------------------
// Signed-in users, each with its own address: the server limits listings to 200 a minute per
// user and per address (a fixed window from the first request counted, which a refused request
// starts again), so the clients take turns over many of them. Each user sends at most kBudget
// requests in any 62 seconds: its windows on the server, wherever they start, then never see
// more than that (a fixed window of our own, started at a request of our own, could meet a
// window of the server started by a late request of the window before, and overrun it with the
// two windows' requests together).

struct Identity {
    // The address is sent as X-Forwarded-For, which makes each user a client of its own for the
    // limit per address.
    std::string email, token, address;
    std::deque<double> sent;  // when each request of the last kSpan seconds was sent
};

// Shares the users among the client threads. The mutex guards the send times and the rotation; the
// list itself is filled by sign_up before headers() is used and must not be resized while clients
// run.
class Identities {
  public:
    static constexpr const char* kPassword = "Bench-Passw0rd";
    // Stays 20 below the server's limit of 200, and the span below is 2 seconds longer than the
    // server's minute. The 200 default users together allow 36,000 requests in 62 seconds, about
    // 580 a second; faster clients wait in headers().
    static constexpr std::size_t kBudget = 180;
    static constexpr double kSpan = 62;
    std::vector<Identity> list;

    // Picks a user, records a request for it and answers its header lines. A negative `only`
    // rotates over the users and respects the budget. An index from 0 up names one user, whose
    // requests are recorded but not held back. The list must not be empty, or the loop would not
    // end.
    std::string headers(int only = -1) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                for (std::size_t tried = 0; tried < list.size(); ++tried) {
                    const std::size_t i =
                        only >= 0 ? static_cast<std::size_t>(only) : next_++ % list.size();
                    Identity& id = list[i];
                    const double now = ms_since(g_start) / 1000;
                    while (!id.sent.empty() && now - id.sent.front() > kSpan) id.sent.pop_front();
                    // A user whose budget is spent is passed over. When a full round finds nobody,
                    // the lock is released and the search starts again after 20 ms, by which time
                    // old entries may have left the span.
                    if (id.sent.size() >= kBudget && only < 0) continue;
                    id.sent.push_back(now);
                    return "Authorization: Bearer " + id.token +
                           "\r\nX-Forwarded-For: " + id.address + "\r\n";
                }
            }
            // Sleeps outside the lock so other threads can go on. The wait is no part of a
            // measured time either: callers build the headers as an argument, before send()
            // begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    std::mutex mutex_;
    std::size_t next_ = 0;
};

// For the steps that have to succeed: any status outside 200 to 299 ends in fail(). The default
// user is number 0, who thereby creates the base and sets up its tables.
json must(Http& h, Identities& ids, const std::string& method, const std::string& path,
          const json& body = nullptr, int only = 0) {
    Reply r = h.send(method, path, ids.headers(only), body.is_null() ? "" : body.dump());
    if (r.status < 200 || r.status >= 300)
        fail(method + " " + path + " -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.parsed();
}

void sign_up(Identities& ids, int users, int port) {
    // Sized before the threads start, so they can write their entries without a lock: the atomic
    // counter hands each index to one thread.
    ids.list.resize(static_cast<std::size_t>(users));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    std::string error;
    std::mutex error_mutex;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&] {
            Http h(port);
            for (int i; (i = next++) < users;) {
                Identity& id = ids.list[static_cast<std::size_t>(i)];
                id.email = "search" + std::to_string(i) + "-" + random_hex(6) + "@example.com";
                // Each user gets a different address with a last part from 1 to 250: user 249 ends
                // in 0.250 and user 250 in 1.1.
                id.address = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
                json body = {{"email", id.email},
                             {"password", Identities::kPassword},
                             {"name", "Bench " + std::to_string(i)},
                             {"captcha", kCaptcha}};
                Reply r = h.send("POST", "/api/auth/register",
                                 "X-Forwarded-For: " + id.address + "\r\n", body.dump());
                if (r.status != 201) {
                    // A failure is noted for the caller instead of thrown, as an exception leaving
                    // a thread would end the process. Setting the counter to `users` makes the
                    // other threads stop after the sign-up they are on.
                    std::lock_guard lock(error_mutex);
                    error = "sign-up -> " + std::to_string(r.status) + " " + r.body.substr(0, 200);
                    next = users;
                    return;
                }
                id.token = r.parsed()["data"]["tokens"]["access_token"];
            }
        });
    // The threads must be joined before `error` is read without its lock.
    for (auto& th : pool) th.join();
    if (!error.empty()) fail(error);
}

// ---------------------------------------------------------------------------------------------
// The table: a primary field, 16 data fields of four kinds and 3 formula fields

constexpr int kDataFields = 16;
// Field k has type k % 4, and the formulas below depend on this: F1, F5 and F9 are numbers, F2 is
// a checkbox and F0 is text. A change of the order here calls for new formulas.
const char* const kFieldTypes[] = {"single_line_text", "number", "checkbox", "date"};
const char* const kFormulas[] = {
    "{F1} * 2 + {F5}", "CONCAT(IF({F2}, 'yes', 'no'), ' ', UPPER({F0}))", "ROUND({F9} / 3, 2)"};

// data_fields[k] is the id of the field named Fk, in the order of creation. The primary field is
// kept apart because the server makes it along with the table.
struct Table {
    std::string base, id, primary;
    std::vector<std::string> data_fields;
};

Table make_table(Identities& ids, int port) {
    Http h(port);
    Table t;
    t.base = must(h, ids, "POST", "/api/bases", {{"name", "Bench"}})["data"]["id"];
    // Starts at 1 because user 0 created the base. The others join as editors, up to 100 per
    // request, so 200 users take two requests of 100 and 99. They need to be members because the
    // measured requests rotate over all of them.
    for (std::size_t from = 1; from < ids.list.size(); from += 100) {
        json members = json::array();
        for (std::size_t i = from; i < std::min(ids.list.size(), from + 100); ++i)
            members.push_back({{"email", ids.list[i].email}, {"role", "editor"}});
        must(h, ids, "POST", "/api/bases/" + t.base + "/members/batch", {{"members", members}});
    }
    t.id =
        must(h, ids, "POST", "/api/bases/" + t.base + "/tables", {{"name", "Bench"}})["data"]["id"];
    for (int k = 0; k < kDataFields; ++k)
        t.data_fields.push_back(
            must(h, ids, "POST", "/api/tables/" + t.id + "/fields",
                 {{"name", "F" + std::to_string(k)}, {"type", kFieldTypes[k % 4]}})["data"]["id"]);
    // The formulas name data fields, so they are created after those.
    for (int k = 0; k < 3; ++k)
        must(h, ids, "POST", "/api/tables/" + t.id + "/fields",
             {{"name", "Formula" + std::to_string(k)},
              {"type", "formula"},
              {"config", {{"formula", kFormulas[k]}}}});
    // The primary field was not created here, so its id is found through its flag in the list of
    // fields.
    const json fields = must(h, ids, "GET", "/api/tables/" + t.id + "/fields");
    for (const auto& f : fields["data"])
        if (f.value("is_primary", false)) t.primary = f["id"];
    if (t.primary.empty()) fail("the table has no primary field");
    return t;
}

// ---------------------------------------------------------------------------------------------
// The database, straight: the records are written and the baseline runs here

class Db {
  public:
    virtual ~Db() = default;
    virtual void exec(const std::string& sql) = 0;
    // Runs `sql` (parameters ?1, ?2, ...) and answers the first column of every row.
    virtual std::vector<std::string> column(const std::string& sql,
                                            const std::vector<std::string>& params) = 0;
    // The bare index lookup of the baseline: the ids and the count of the table's matches
    // (parameters: the table id, then lookup_params of the term).
    virtual std::string lookup_sql() const = 0;
    // Answers the values for the placeholders after ?1, in order. Both versions lower the case of
    // the term, which finds its match only if the indexed body is held in lower case.
    virtual std::vector<std::string> lookup_params(const std::string& term) const = 0;
    // Besides being the text of a true value, it tells insert_records the dialect: "1" makes it
    // write 0 for is_deleted, anything else makes it write false.
    virtual std::string true_text() const = 0;
};

// A second connection to the file that the running server has open, so it shares SQLite's locks
// with it.
class SqliteDb final : public Db {
  public:
    explicit SqliteDb(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("cannot open " + path.string());
        // Waits up to 60 seconds for a lock the server holds instead of failing at once with a
        // busy error.
        sqlite3_busy_timeout(db_, 60000);
    }
    ~SqliteDb() override {
        // Cached statements go first, because sqlite3_close refuses to close a connection that
        // still has any.
        for (auto& [sql, st] : statements_) sqlite3_finalize(st);
        sqlite3_close(db_);
    }
    void exec(const std::string& sql) override {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // The message belongs to SQLite's allocator, so it is copied and freed before fail()
            // leaves the function.
            std::string e = err ? err : "";
            sqlite3_free(err);
            fail(sql.substr(0, 200) + ": " + e);
        }
    }
    std::vector<std::string> column(const std::string& sql,
                                    const std::vector<std::string>& params) override {
        // The reference points into the map, so a statement prepared on first use is stored right
        // there. Later calls with the same SQL skip the preparation, which keeps it out of the
        // baseline times after the first run.
        sqlite3_stmt*& st = statements_[sql];
        if (!st && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            fail(sql.substr(0, 200) + ": " + sqlite3_errmsg(db_));
        // Parameters count from 1. SQLITE_STATIC makes no copy, so `params` must stay unchanged
        // while the statement runs; the bindings are cleared before the function returns.
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_STATIC);
        std::vector<std::string> out;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const char* v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            out.emplace_back(v ? v : "");
        }
        if (rc != SQLITE_DONE) fail(sql.substr(0, 200) + ": " + sqlite3_errmsg(db_));
        // The cached statement must be reset, as SQLite rejects new bindings on one that has been
        // stepped and not reset.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return out;
    }
    // The index keeps which texts hold each trigram, not where: the texts that hold every
    // trigram of the term are looked up, and the term is confirmed in each text.
    std::string lookup_sql() const override {
        return "SELECT s.record_id FROM record_search_fts f JOIN record_search s ON s.id = "
               "f.rowid WHERE record_search_fts MATCH ?2 AND s.table_id = ?1 AND "
               "instr(s.body, ?3) > 0";
    }
    // Answers the FTS query and the lowered term. "text 42" becomes "tex" AND "ext" AND "xt " AND
    // "t 4" AND " 42", each in quotes. A term under three characters gives an empty query, so
    // measure_search does not ask for one.
    std::vector<std::string> lookup_params(const std::string& term) const override {
        std::string lower;
        for (char c : term) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The terms measured are ASCII: a trigram is three bytes.
        std::set<std::string> seen;
        std::string query;
        for (std::size_t i = 0; i + 3 <= lower.size(); ++i) {
            const std::string trigram = lower.substr(i, 3);
            // Repeated trigrams add nothing to the query: "zzzz" has "zzz" twice and asks for it
            // once.
            if (!seen.insert(trigram).second) continue;
            std::string quoted;
            // A quote inside an FTS5 string is written twice; other characters have no special
            // meaning between the quotes.
            for (char c : trigram) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            query += (query.empty() ? "\"" : " AND \"") + quoted + "\"";
        }
        return {query, lower};
    }
    std::string true_text() const override { return "1"; }

  private:
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

class PostgresDb final : public Db {
  public:
    explicit PostgresDb(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK)
            fail(std::string("cannot reach PostgreSQL: ") + PQerrorMessage(conn_));
    }
    ~PostgresDb() override { PQfinish(conn_); }
    void exec(const std::string& sql) override {
        PGresult* r = PQexec(conn_, sql.c_str());
        // Status and message are taken before PQclear, which frees the result they come from.
        const auto status = PQresultStatus(r);
        const std::string err = PQresultErrorMessage(r);
        PQclear(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(sql.substr(0, 200) + ": " + err);
    }
    std::vector<std::string> column(const std::string& sql,
                                    const std::vector<std::string>& params) override {
        std::string pg = sql;
        // Turns the placeholders ?1 and ?2 into PostgreSQL's $1 and $2. Each question mark in the
        // text is replaced, so the SQL passed in must not use one for anything else.
        for (std::size_t at = 0; (at = pg.find('?', at)) != std::string::npos;) pg[at] = '$';
        std::vector<const char*> values;
        // The pointers refer to the strings in `params`, which outlive the call. As text
        // parameters they end at their first zero byte.
        for (const auto& p : params) values.push_back(p.c_str());
        PGresult* r = PQexecParams(conn_, pg.c_str(), static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0);
        const auto status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const std::string err = PQresultErrorMessage(r);
            PQclear(r);
            fail(pg.substr(0, 200) + ": " + err);
        }
        std::vector<std::string> out;
        for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
        PQclear(r);
        return out;
    }
    std::string lookup_sql() const override {
        return "SELECT record_id FROM record_search WHERE table_id = ?1 AND body LIKE ?2";
    }
    // Builds a pattern for "contains": "text 42" becomes "%text 42%". A %, _ or backslash of the
    // term gets a backslash in front, the default escape of LIKE, so that it matches itself: "5%"
    // becomes "%5\%%".
    std::vector<std::string> lookup_params(const std::string& term) const override {
        std::string pattern = "%";
        for (char c : term) {
            if (c == '%' || c == '_' || c == '\\') pattern += '\\';
            pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return {pattern + "%"};
    }
    std::string true_text() const override { return "true"; }

  private:
    PGconn* conn_;
};

// The records, 1,000 per transaction in one multi-row statement, with distinct creation times.
void insert_records(Db& db, const Table& t, const std::string& user, long count) {
    // The last statement takes what is left over: 2500 records make statements of 1000, 1000 and
    // 500.
    for (long i = 0; i < count; i += 1000) {
        std::string sql =
            "INSERT INTO records (id, table_id, \"values\", is_deleted, created_by, updated_by, "
            "created_at, updated_at) VALUES ";
        for (long j = i; j < std::min(count, i + 1000); ++j) {
            char at[64];
            // Record j is j microseconds into the second, and each full million moves the day on
            // by one through the last digit of the date. Record 2,500,000 is at .500000 on the
            // third day. The times are distinct for up to nine million records.
            std::snprintf(at, sizeof at, "2024-05-01 10:00:00.%06ld", j % 1000000);
            const long day = j / 1000000;
            std::string stamp = at;
            stamp[9] = static_cast<char>('1' + day % 9);
            std::string values = record_values(t.primary, t.data_fields, j).dump();
            std::string quoted;
            // The JSON goes into an SQL literal, so its single quotes are doubled.
            for (char c : values) quoted += c == '\'' ? std::string("''") : std::string(1, c);
            sql += std::string(j > i ? ", " : "") + "('" + uuid4() + "', '" + t.id + "', '" +
                   quoted + "', " + (db.true_text() == "1" ? "0" : "false") + ", '" + user +
                   "', '" + user + "', '" + stamp + "', '" + stamp + "')";
        }
        db.exec("BEGIN");
        db.exec(sql);
        db.exec("COMMIT");
        // Reports once per 100 batches, the first time after 100,000 records.
        if ((i / 1000) % 100 == 99) progress("  " + std::to_string(i + 1000) + " records");
    }
}

// ---------------------------------------------------------------------------------------------
// What is measured

struct Term {
    std::string text, label;
};
// The order matters: crowd() takes the first 4 or the first 5 terms, and the figures are matched
// to the terms by index. The labels are fixed text for the default 100,000 records: there the
// numbers starting with 42 are 1 + 10 + 100 + 1000 = 1111, about 1.1 %.
const std::vector<Term> kTerms = {
    {"text 4242 ", "one record"}, {"Record 9999", "11 records"}, {"text 42", "about 1.1 %"},
    {"zzzz", "no record"},        {"field 12", "every record"},  {"42", "2 characters: scan"},
};

// baseline_ms stays 0 for a term without an index lookup, and the report uses that to choose its
// line.
struct SearchFigure {
    double ms = 0, baseline_ms = 0;
    long total = 0, baseline_total = 0;
};

SearchFigure measure_search(Identities& ids, int port, Db& db, const Table& t, const Term& term,
                            int runs) {
    SearchFigure f;
    Http h(port);
    const std::string path =
        "/api/tables/" + t.id + "/records?per_page=100&page=1&search=" + url_encode(term.text);
    std::vector<double> ms;
    // An unmeasured first request, so the figures are of a search the server has answered before.
    h.send("GET", path, ids.headers());
    // The scan is slow: fewer runs.
    if (term.text.size() < 3) runs = std::min(runs, 5);
    // Each round adds a sample or fails, so the loop ends after exactly `runs` answers.
    while (static_cast<int>(ms.size()) < runs) {
        Reply r = h.send("GET", path, ids.headers());
        if (r.status != 200)
            fail("search -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
        ms.push_back(r.ms);
        f.total = r.parsed()["meta"]["pagination"]["total"];
    }
    f.ms = median(ms);
    // Under three characters there is no trigram to look up, so such a term has no baseline.
    if (term.text.size() >= 3) {
        std::vector<double> base;
        // The table id goes first, as both lookups expect it as ?1 with the term's values after
        // it.
        std::vector<std::string> params{t.id};
        for (auto& p : db.lookup_params(term.text)) params.push_back(std::move(p));
        // An untimed run that warms the caches and, on SQLite, leaves the prepared statement
        // behind for the timed ones.
        db.column(db.lookup_sql(), params);
        for (int i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            // The time includes fetching each id into memory, and the count is the number of ids
            // fetched. A term that matches every record therefore moves the whole list of ids.
            f.baseline_total = static_cast<long>(db.column(db.lookup_sql(), params).size());
            base.push_back(ms_since(t0));
        }
        f.baseline_ms = median(base);
    }
    return f;
}

// Reads pages 1 to 20 over and over, leaving the first round out as warm-up: n = 120 gives 100
// samples, five per page. With n of 20 or less there is no sample and the answer is 0.
double quiet_pages(Identities& ids, int port, const Table& t, int n) {
    Http h(port);
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        Reply r = h.send(
            "GET",
            "/api/tables/" + t.id + "/records?per_page=100&page=" + std::to_string(1 + i % 20),
            ids.headers());
        if (r.status != 200) fail("page -> " + std::to_string(r.status));
        if (i >= 20) ms.push_back(r.ms);
    }
    return median(ms);
}

struct Crowd {
    long answered = 0, failed = 0;
    double search_median_ms = 0, page_median_ms = 0;
    long pages = 0;
    std::string first_failure;
};

// 16 clients search for `seconds`, cycling through the first `terms` terms, while one more
// reads pages of records.
Crowd crowd(Identities& ids, int port, const Table& t, double seconds, std::size_t terms) {
    Crowd c;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<double> search_ms, page_ms;
    std::vector<std::thread> pool;
    // Client k starts at term k % terms, so the clients do not all send the same term at once:
    // with 4 terms client 5 starts at the second.
    for (int k = 0; k < 16; ++k)
        pool.emplace_back([&, k] {
            Http h(port);
            std::vector<double> mine;
            long answered = 0, failed = 0;
            std::string failure;
            for (long i = k; !stop; ++i) {
                const Term& term = kTerms[static_cast<std::size_t>(i) % terms];
                Reply r;
                try {
                    r = h.send("GET",
                               "/api/tables/" + t.id +
                                   "/records?per_page=100&page=1&search=" + url_encode(term.text),
                               ids.headers());
                } catch (const std::exception& e) {
                    // A broken connection counts as a failed search with status -1, and the client
                    // goes on. Left uncaught, the exception would end the process.
                    r.status = -1;
                    r.body = e.what();
                }
                if (r.status == 200) {
                    ++answered;
                    mine.push_back(r.ms);
                } else {
                    ++failed;
                    if (failure.empty())
                        failure = std::to_string(r.status) + " " + r.body.substr(0, 200);
                }
            }
            // Each client merges its own figures once, after its last search, so gathering them
            // puts no shared lock into the measured loop.
            std::lock_guard lock(mutex);
            c.answered += answered;
            c.failed += failed;
            if (c.first_failure.empty()) c.first_failure = failure;
            search_ms.insert(search_ms.end(), mine.begin(), mine.end());
        });
    std::thread pages([&] {
        Http h(port);
        for (long i = 0; !stop; ++i) {
            Reply r = h.send(
                "GET",
                "/api/tables/" + t.id + "/records?per_page=100&page=" + std::to_string(1 + i % 20),
                ids.headers());
            if (r.status == 200) {
                std::lock_guard lock(mutex);
                page_ms.push_back(r.ms);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    // Clients look at the flag between requests, so each finishes the one it has sent. The joins
    // that follow make it valid to read the shared samples without the lock.
    stop = true;
    for (auto& th : pool) th.join();
    pages.join();
    c.search_median_ms = median(search_ms);
    c.page_median_ms = median(page_ms);
    c.pages = static_cast<long>(page_ms.size());
    return c;
}

// ---------------------------------------------------------------------------------------------
// One database

struct Options {
    long records = 100000;
    int runs = 21;
    double seconds = 30;
    int users = 200;
    bool sqlite = true;
};

const char* met(bool ok) {
    return ok ? "met" : "NOT met";
}

// Runs the whole measurement on one database. Redis starts first because quorvel is given its URL,
// and the children are stopped in the opposite order, also when something throws.
void run_database(const Settings& s, const Options& o, const std::string& label) {
    RedisServer redis = start_redis(s.dir / "redis");
    const std::string redis_url = "redis://127.0.0.1:" + std::to_string(redis.port) + "/0";
    progress(label + ": quorvel in production with redis-server on port " +
             std::to_string(redis.port));
    Quorvel q = start_quorvel(s, "production", redis_url);
    try {
        Identities ids;
        progress("signing up " + std::to_string(o.users) + " users");
        sign_up(ids, o.users, q.port);
        const Table t = make_table(ids, q.port);
        std::unique_ptr<Db> db;
        if (s.postgres)
            db = std::make_unique<PostgresDb>(s.database_url);
        else
            db = std::make_unique<SqliteDb>(s.dir / "data" / "quorvel.db");
        // The records are written past the API and need a user id for created_by. Sign-up keeps no
        // ids, so it is read from the base; a missing row makes at(0) throw.
        const std::string owner =
            db->column("SELECT owner_id FROM bases WHERE id = ?1", {t.base}).at(0);
        progress("writing " + std::to_string(o.records) + " records");
        const auto t0 = Clock::now();
        insert_records(*db, t, owner, o.records);
        const double insert_s = ms_since(t0) / 1000;
        // After a bulk load the planner needs fresh statistics to choose the index sensibly.
        if (s.postgres) db->exec("ANALYZE");
        progress("searches from one client");
        std::vector<SearchFigure> figures;
        for (const auto& term : kTerms)
            figures.push_back(measure_search(ids, q.port, *db, t, term, o.runs));
        progress("quiet pages");
        // Measured before the crowds start, as this is the figure their page times are compared
        // with.
        const double quiet = quiet_pages(ids, q.port, t, 120);
        progress("16 clients searching for " + std::to_string(static_cast<int>(o.seconds)) +
                 " s, one reading pages");
        // Four terms leave out "field 12", which matches every record; the second crowd adds it,
        // which shows what such a broad search costs the others. The two-character scan is in
        // neither.
        const Crowd selective = crowd(ids, q.port, t, o.seconds, 4);
        const Crowd broad = crowd(ids, q.port, t, o.seconds, 5);

        std::printf("\n== %s, %ld records of %d fields (written in %.1f s with the index)\n",
                    label.c_str(), o.records, kDataFields + 4, insert_s);
        std::printf(
            "search page of 100 over HTTP, median ms   matches   baseline ms (matches)   "
            "within 3x   under 10 ms\n");
        for (std::size_t i = 0; i < kTerms.size(); ++i) {
            const SearchFigure& f = figures[i];
            const std::string name = "\"" + kTerms[i].text + "\" (" + kTerms[i].label + ")";
            if (f.baseline_ms > 0) {
                // With a baseline of 2 ms a search of up to 6 ms is within the factor. The 10 ms
                // target is judged up to 100,000 records, and larger runs print a dash.
                std::printf("  %-38s %8.2f %9ld   %9.2f (%7ld)       %-9s   %s\n", name.c_str(),
                            f.ms, f.total, f.baseline_ms, f.baseline_total,
                            met(f.ms <= 3 * f.baseline_ms),
                            o.records <= 100000 ? met(f.ms < 10) : "-");
            } else {
                std::printf("  %-38s %8.2f %9ld   (no index lookup: the scan answers)\n",
                            name.c_str(), f.ms, f.total);
            }
        }
        for (const Crowd* c : {&selective, &broad}) {
            std::printf(
                "16 concurrent searches for %.0f s over the %s: %ld answered (%.0f/s), %ld "
                "not (%s), median %.2f ms\n",
                o.seconds, c == &selective ? "first 4 terms" : "first 5 terms", c->answered,
                static_cast<double>(c->answered) / o.seconds, c->failed,
                met(c->failed == 0 && c->answered > 0), c->search_median_ms);
            if (!c->first_failure.empty())
                std::printf("  first failure: %s\n", c->first_failure.c_str());
            std::printf(
                "  pages of 100 meanwhile: median %.2f ms over %ld pages, quiet median "
                "%.2f ms (within 2x: %s)\n",
                c->page_median_ms, c->pages, quiet, met(c->page_median_ms <= 2 * quiet));
        }
        std::fflush(stdout);
    } catch (...) {
        // The children are separate processes and would outlive an exception, so both are stopped
        // before it goes on to main.
        stop(q.child);
        stop(redis.child);
        throw;
    }
    stop(q.child);
    stop(redis.child);
}

std::string create_database(const std::string& url, const std::string& name) {
    PostgresDb admin(url);
    admin.exec("CREATE DATABASE " + name);
    // Keeps the URL up to its last slash and puts the new name after it, so the server and the
    // login stay the same.
    return url.substr(0, url.rfind('/') + 1) + name;
}
// Connects through the original URL, since PostgreSQL does not drop the database a session is in.
// FORCE ends connections still open to it, which would otherwise block the drop.
void drop_database(const std::string& url, const std::string& name) {
    PostgresDb admin(url);
    admin.exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection the server has closed then gives an error that can be handled
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] { return option_value(argc, argv, i); };
        if (a == "--records")
            o.records = std::atol(value().c_str());
        else if (a == "--runs")
            o.runs = std::atoi(value().c_str());
        else if (a == "--duration")
            o.seconds = std::atof(value().c_str());
        else if (a == "--users")
            o.users = std::atoi(value().c_str());
        else if (a == "--postgres-only")
            o.sqlite = false;
        else {
            std::fprintf(stderr,
                         "usage: %s [--records N] [--runs N] [--duration S] [--users N] "
                         "[--postgres-only]\n",
                         argv[0]);
            return 2;
        }
    }
    // This also catches values that are not numbers, which atol and atoi turn into 0. Two users
    // are the least with one member besides the owner.
    if (o.records < 1000 || o.users < 2 || o.runs < 1) {
        std::fprintf(stderr, "at least 1000 records, 2 users and 1 run\n");
        return 2;
    }
    const fs::path binary = program();
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "no program at %s (set QUORVEL_BINARY)\n", binary.c_str());
        return 2;
    }
    const fs::path root =
        fs::temp_directory_path() / ("quorvel-bench-search-" + std::to_string(::getpid()));
    try {
        if (o.sqlite) {
            Settings sqlite;
            sqlite.binary = binary;
            sqlite.dir = root / "sqlite";
            fs::create_directories(sqlite.dir);
            run_database(sqlite, o, "SQLite");
        }
        const char* pg = std::getenv("TEST_DATABASE_URL");
        // The prefix covers both usual schemes, postgres and postgresql. With any other value, or
        // none, this part is skipped.
        if (pg && std::string(pg).rfind("postgres", 0) == 0) {
            const std::string name = "qv_bench_search_" + std::to_string(::getpid());
            Settings postgres;
            postgres.binary = binary;
            postgres.dir = root / "postgres";
            postgres.postgres = true;
            postgres.database_url = create_database(pg, name);
            fs::create_directories(postgres.dir);
            try {
                run_database(postgres, o, "PostgreSQL");
            } catch (...) {
                drop_database(pg, name);
                throw;
            }
            if (!std::getenv("BENCH_KEEP_FILES")) drop_database(pg, name);
        }
    } catch (const std::exception& e) {
        // Returning from here skips the removal below, so the data folders remain for finding the
        // cause.
        std::fprintf(stderr, "bench/search failed: %s\n(files kept in %s)\n", e.what(),
                     root.c_str());
        return 1;
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // spoil a finished run.
    if (!std::getenv("BENCH_KEEP_FILES")) fs::remove_all(root, ec);
    return 0;
}
