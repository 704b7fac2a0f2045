// Record search on a 20-field table of 100,000 records, with and without the records' search
// index: the time of a search page (count and the first 100 matches, as the listing asks the
// record service) for a few terms, beside the way searches ran before (every match loaded, the
// page cut out in the server); and what the index costs batch inserts, written the way the batch
// route writes them (one multi-row statement per 1,000 records and one for their history, one
// transaction) and the way a reused prepared statement writes them (one execution per row).
//
//   bench/search [--records N] [--runs N]
//
// Runs on SQLite; with TEST_DATABASE_URL naming a PostgreSQL server, also on fresh databases
// created there.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/schema.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/search_index.h"
#include "tables/records_service.h"
#include "util/libraries.h"
#include "util/uuid.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace store = quorvel::store;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

// ------------------------------------------------------------------ a direct connection for
// inserts

class Raw {
  public:
    virtual ~Raw() = default;
    virtual void exec(const std::string& sql) = 0;
    // Runs `sql` (with ?1, ?2, ... or ? placeholders) once per parameter list, prepared once.
    virtual void run_each(const std::string& sql,
                          const std::vector<std::vector<std::string>>& rows) = 0;
    virtual void run_once(const std::string& sql, const std::vector<std::string>& params) = 0;
    virtual std::string false_text() const = 0;
};

class RawSqlite final : public Raw {
  public:
    explicit RawSqlite(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("cannot open " + path);
        sqlite3_busy_timeout(db_, 30000);
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA cache_size=-32768");
    }
    ~RawSqlite() override { sqlite3_close(db_); }
    void exec(const std::string& sql) override {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string e = err ? err : "";
            sqlite3_free(err);
            fail(sql.substr(0, 200) + ": " + e);
        }
    }
    void run_each(const std::string& sql,
                  const std::vector<std::vector<std::string>>& rows) override {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            fail(sql.substr(0, 200) + ": " + sqlite3_errmsg(db_));
        for (const auto& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i)
                sqlite3_bind_text(st, static_cast<int>(i + 1), row[i].data(),
                                  static_cast<int>(row[i].size()), SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE)
                fail(std::string("insert: ") + sqlite3_errmsg(db_));
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
    }
    void run_once(const std::string& sql, const std::vector<std::string>& params) override {
        run_each(sql, {params});
    }
    std::string false_text() const override { return "0"; }

  private:
    sqlite3* db_ = nullptr;
};

class RawPostgres final : public Raw {
  public:
    explicit RawPostgres(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK)
            fail(std::string("cannot reach PostgreSQL: ") + PQerrorMessage(conn_));
    }
    ~RawPostgres() override { PQfinish(conn_); }
    void exec(const std::string& sql) override {
        PGresult* r = PQexec(conn_, sql.c_str());
        const auto status = PQresultStatus(r);
        const std::string err = PQresultErrorMessage(r);
        PQclear(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(sql.substr(0, 200) + ": " + err);
    }
    // Prepared once, executed for each row in one pipeline (one round trip).
    void run_each(const std::string& sql,
                  const std::vector<std::vector<std::string>>& rows) override {
        const std::string name = "s" + std::to_string(++made_);
        PGresult* p = PQprepare(conn_, name.c_str(), numbered(sql).c_str(), 0, nullptr);
        const bool ok = PQresultStatus(p) == PGRES_COMMAND_OK;
        const std::string perr = PQresultErrorMessage(p);
        PQclear(p);
        if (!ok) fail(perr);
        if (PQenterPipelineMode(conn_) != 1) fail("pipeline mode refused");
        for (const auto& row : rows) {
            std::vector<const char*> values;
            for (const auto& v : row) values.push_back(v.c_str());
            if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()),
                                     values.data(), nullptr, nullptr, 0))
                fail(std::string("pipelined statement: ") + PQerrorMessage(conn_));
        }
        PQpipelineSync(conn_);
        std::string error;
        for (bool synced = false; !synced;) {
            PGresult* r = PQgetResult(conn_);
            if (!r) continue;
            const auto status = PQresultStatus(r);
            if (status == PGRES_PIPELINE_SYNC)
                synced = true;
            else if (status != PGRES_COMMAND_OK && error.empty())
                error = PQresultErrorMessage(r);
            PQclear(r);
        }
        PQexitPipelineMode(conn_);
        if (!error.empty()) fail("insert: " + error);
    }
    void run_once(const std::string& sql, const std::vector<std::string>& params) override {
        std::vector<const char*> values;
        for (const auto& v : params) values.push_back(v.c_str());
        PGresult* r = PQexecParams(conn_, numbered(sql).c_str(), static_cast<int>(values.size()),
                                   nullptr, values.data(), nullptr, nullptr, 0);
        const auto status = PQresultStatus(r);
        const std::string err = PQresultErrorMessage(r);
        PQclear(r);
        if (status != PGRES_COMMAND_OK) fail("insert: " + err);
    }
    std::string false_text() const override { return "false"; }

  private:
    static std::string numbered(const std::string& sql) {
        std::string out;
        int n = 0;
        for (char c : sql) out += c == '?' ? "$" + std::to_string(++n) : std::string(1, c);
        return out;
    }
    PGconn* conn_;
    int made_ = 0;
};

// ------------------------------------------------------------------ the table and its records

constexpr int kDataFields = 16;

struct Table {
    std::string id, user, primary;
    std::vector<std::string> data_fields, all_fields;
};

json make_values(const Table& t, long i) {
    json v = json::object();
    v[t.primary] = "Record " + std::to_string(i);
    for (std::size_t k = 0; k < t.data_fields.size(); ++k) {
        const std::string& id = t.data_fields[k];
        if (k % 4 == 0)
            v[id] = "text " + std::to_string(i) + " field " + std::to_string(k);
        else if (k % 4 == 1)
            v[id] = static_cast<double>(i % 1000) + 0.25 * static_cast<double>(k);
        else if (k % 4 == 2)
            v[id] = (i + static_cast<long>(k)) % 2 == 0;
        else
            v[id] = "2024-03-" + std::to_string(10 + k % 18);
    }
    return v;
}

Table make_table(const std::string& tag) {
    auto& s = store::session();
    Table t;
    s.begin();
    t.user = quorvel::core::create_user(s, {tag + "@example.com", "Passw0rd!", "Bench"})["id"];
    const json base = store::insert_row(s, "bases", {{"name", "Bench"}, {"owner_id", t.user}});
    t.id = store::insert_row(s, "tables", {{"base_id", base["id"]}, {"name", "Records"}})["id"];
    auto field = [&](const std::string& name, const std::string& type, int order,
                     const json& config) {
        std::string id = store::insert_row(s, "fields",
                                           {{"table_id", t.id},
                                            {"name", name},
                                            {"type", type},
                                            {"order", order},
                                            {"is_primary", order == 0},
                                            {"config", config}})["id"];
        t.all_fields.push_back(id);
        return id;
    };
    t.primary = field("Name", "single_line_text", 0, json::object());
    const char* types[] = {"single_line_text", "number", "checkbox", "date"};
    for (int k = 0; k < kDataFields; ++k)
        t.data_fields.push_back(
            field("F" + std::to_string(k), types[k % 4], k + 1, json::object()));
    for (int k = 0; k < 3; ++k)
        field("Formula " + std::to_string(k), "formula", kDataFields + 1 + k,
              {{"formula", "{F1} * 2"}});
    s.commit();
    return t;
}

struct Inserts {
    double per_s = 0, first_10k_ms = 0, last_10k_ms = 0;
};

// Records and their history rows, 1,000 per transaction: `multi_row` as one statement each,
// otherwise one execution of a prepared statement per row.
Inserts insert_records(Raw& db, const Table& t, long count, bool multi_row) {
    const std::string now = "2024-05-01 10:00:00";
    std::vector<double> ms;
    for (long i = 0; i < count; i += 1000) {
        std::vector<std::vector<std::string>> records, history;
        for (long j = i; j < std::min(count, i + 1000); ++j) {
            const std::string id = quorvel::util::uuid4(), text = make_values(t, j).dump();
            records.push_back({id, t.id, text, db.false_text(), t.user, now});
            history.push_back({quorvel::util::uuid4(), id, t.id, t.user, now, text});
        }
        const auto t0 = Clock::now();
        db.exec("BEGIN");
        const std::string rec =
            "INSERT INTO records (id, table_id, \"values\", is_deleted, created_by, updated_by, "
            "created_at, updated_at) VALUES ";
        const std::string his =
            "INSERT INTO record_history (id, record_id, table_id, action, changed_by, "
            "changed_at, changes, snapshot) VALUES ";
        if (multi_row) {
            std::string rsql = rec, hsql = his;
            std::vector<std::string> rp, hp;
            for (std::size_t k = 0; k < records.size(); ++k) {
                rsql += (k ? ", " : "") + std::string("(?, ?, ?, ?, ?, ?, ?, ?)");
                hsql += (k ? ", " : "") + std::string("(?, ?, ?, 'CREATE', ?, ?, NULL, ?)");
                const auto& r = records[k];
                rp.insert(rp.end(), {r[0], r[1], r[2], r[3], r[4], r[4], r[5], r[5]});
                hp.insert(hp.end(), history[k].begin(), history[k].end());
            }
            db.run_once(rsql, rp);
            db.run_once(hsql, hp);
        } else {
            std::vector<std::vector<std::string>> rp;
            for (const auto& r : records)
                rp.push_back({r[0], r[1], r[2], r[3], r[4], r[4], r[5], r[5]});
            db.run_each(rec + "(?, ?, ?, ?, ?, ?, ?, ?)", rp);
            db.run_each(his + "(?, ?, ?, 'CREATE', ?, ?, NULL, ?)", history);
        }
        db.exec("COMMIT");
        ms.push_back(ms_since(t0));
    }
    Inserts out;
    double total = 0;
    for (double m : ms) total += m;
    out.per_s = static_cast<double>(count) / (total / 1000);
    const std::size_t tenth = std::min<std::size_t>(10, ms.size());
    for (std::size_t k = 0; k < tenth; ++k) {
        out.first_10k_ms += ms[k];
        out.last_10k_ms += ms[ms.size() - 1 - k];
    }
    return out;
}

// ------------------------------------------------------------------ searches

struct Term {
    std::string text, label;
};
const std::vector<Term> kTerms = {
    {"text 4242 ", "one record"}, {"Record 9999", "11 records"}, {"text 42", "1.1 %"},
    {"field 12", "every record"}, {"zzzz", "no record"},         {"42", "two characters"},
};

// The listing's search as it ran before: every match read and decoded (one LIKE per field), the
// page cut out in the server.
std::size_t search_before(const Table& t, const std::string& term) {
    auto& s = store::session();
    const bool pg = s.dialect() == store::Dialect::PostgreSQL;
    const std::string readable = store::json_readable_sql(s.dialect(), "values");
    const std::string guarded = "(CASE WHEN " + readable + " THEN \"values\" END)";
    std::string pattern = "%";
    for (char c : term) {
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += "%";
    std::string where = "table_id = ? AND (NOT " + readable;
    store::Params params{t.id};
    for (const auto& f : t.all_fields) {
        where += " OR LOWER(" +
                 (pg ? "(" + guarded + "->>?::text)" : "json_extract(" + guarded + ", ?)") +
                 ") LIKE LOWER(?) ESCAPE '\\'";
        params.push_back(pg ? f : "$.\"" + f + "\"");
        params.push_back(pattern);
    }
    store::Result r = s.execute("SELECT *, CASE WHEN " + readable +
                                    " THEN 0 ELSE 1 END AS unreadable FROM records "
                                    "WHERE " +
                                    where + ")",
                                params);
    r.bind_rows();
    std::vector<json> rows;
    for (const auto& row : r.rows)
        rows.push_back(store::decode_row(store::table_def("records"), row, s.dialect()));
    return rows.size();
}

struct Timing {
    double ms = 0;
    long total = 0;
};

Timing time_search(const std::function<long()>& run, int runs) {
    std::vector<double> ms;
    long total = 0;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        total = run();
        ms.push_back(ms_since(t0));
    }
    return {median(ms), total};
}

// ------------------------------------------------------------------ one database

struct Options {
    long records = 100000;
    int runs = 5;
    bool sqlite = true;
};

std::string fresh_pg_database(const std::string& base, const std::string& name) {
    PGconn* conn = PQconnectdb(base.c_str());
    if (PQstatus(conn) != CONNECTION_OK)
        fail(std::string("cannot reach PostgreSQL: ") + PQerrorMessage(conn));
    PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS " + name).c_str()));
    PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string err = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    if (!ok) fail("CREATE DATABASE: " + err);
    return base.substr(0, base.rfind('/') + 1) + name;
}

void drop_pg_database(const std::string& base, const std::string& name) {
    PGconn* conn = PQconnectdb(base.c_str());
    PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS " + name).c_str()));
    PQfinish(conn);
}

void run_database(const std::string& label,
                  const std::function<std::string(const std::string&)>& make_url,
                  const Options& o) {
    std::printf("\n== %s, %ld records of %d fields\n", label.c_str(), o.records, kDataFields + 4);
    struct Variant {
        std::string name;
        bool index, multi_row;
    };
    const std::vector<Variant> variants = {{"index", true, true},
                                           {"no index", false, true},
                                           {"index", true, false},
                                           {"no index", false, false}};
    std::vector<Inserts> inserts;
    std::vector<std::vector<Timing>> searches;  // per variant with rows searched: index, no index
    double build_ms = 0;
    for (std::size_t v = 0; v < variants.size(); ++v) {
        const std::string url = make_url("qv_bench_search_" + std::to_string(v));
        auto db = std::make_shared<store::Database>(url, store::PoolOptions{});
        store::set_database(db);
        store::create_all(store::session());
        if (!variants[v].index) store::drop_record_search_index(store::session());
        Table t = make_table("bench" + std::to_string(v));
        store::end_session();
        {
            std::unique_ptr<Raw> raw;
            if (db->dialect() == store::Dialect::SQLite)
                raw = std::make_unique<RawSqlite>(db->url().sqlite_path);
            else
                raw = std::make_unique<RawPostgres>(db->url().pg_conninfo);
            std::fprintf(stderr, "  inserting (%s, %s)\n", variants[v].name.c_str(),
                         variants[v].multi_row ? "multi-row" : "per row");
            inserts.push_back(insert_records(*raw, t, o.records, variants[v].multi_row));
            if (db->dialect() == store::Dialect::PostgreSQL) raw->exec("ANALYZE");
        }
        if (v < 2) {
            std::fprintf(stderr, "  searching (%s)\n", variants[v].name.c_str());
            std::vector<Timing> row;
            for (const auto& term : kTerms)
                row.push_back(time_search(
                    [&] {
                        return static_cast<long>(
                            quorvel::tables::RecordService::search_page(t.id, term.text, 1, 100)
                                .total);
                    },
                    o.runs));
            if (!variants[v].index) {
                for (const auto& term : kTerms)
                    row.push_back(
                        time_search([&] { return static_cast<long>(search_before(t, term.text)); },
                                    std::max(1, o.runs / 2)));
                const auto t0 = Clock::now();
                store::ensure_record_search_index(store::session());
                build_ms = ms_since(t0);
            }
            searches.push_back(row);
        }
        store::end_session();
        db->dispose();
        store::set_database(nullptr);
    }
    std::printf("search, median ms (matches)      %-22s %-22s %-22s\n", "index", "no index",
                "before");
    for (std::size_t k = 0; k < kTerms.size(); ++k) {
        const std::string name = "\"" + kTerms[k].text + "\" (" + kTerms[k].label + ")";
        auto cell = [](const Timing& t) {
            char b[64];
            std::snprintf(b, sizeof b, "%9.1f (%ld)", t.ms, t.total);
            return std::string(b);
        };
        std::printf("  %-32s %-22s %-22s %-22s\n", name.c_str(), cell(searches[0][k]).c_str(),
                    cell(searches[1][k]).c_str(), cell(searches[1][kTerms.size() + k]).c_str());
    }
    std::printf("index built over the stored records: %.0f ms\n", build_ms);
    std::printf("batch inserts, records/s (first / last 10,000 ms)\n");
    for (std::size_t v = 0; v < variants.size(); ++v)
        std::printf("  %-9s %-10s %8.0f  (%6.0f / %6.0f)\n", variants[v].name.c_str(),
                    variants[v].multi_row ? "multi-row" : "per row", inserts[v].per_s,
                    inserts[v].first_10k_ms, inserts[v].last_10k_ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::util::Libraries libraries;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--records" && i + 1 < argc) o.records = std::atol(argv[++i]);
        if (a == "--runs" && i + 1 < argc) o.runs = std::atoi(argv[++i]);
        if (a == "--postgres-only") o.sqlite = false;
    }
    quorvel::app::register_all_tables();
    const fs::path dir =
        fs::temp_directory_path() / ("quorvel-bench-search-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        if (o.sqlite)
            run_database(
                "SQLite",
                [&](const std::string& name) {
                    return "sqlite:///" + (dir / (name + ".db")).string();
                },
                o);
        if (const char* pg = std::getenv("TEST_DATABASE_URL");
            pg && std::string(pg).rfind("postgres", 0) == 0) {
            std::vector<std::string> made;
            run_database(
                "PostgreSQL",
                [&](const std::string& name) {
                    made.push_back(name);
                    return fresh_pg_database(pg, name);
                },
                o);
            for (const auto& name : made) drop_pg_database(pg, name);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench/search: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
