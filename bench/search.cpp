// Record search on a 20-field table of 100,000 records: the median time of a search page (the
// count of the matches and the first 100 of them, as the listing asks the record service) for a
// few terms, beside the way searches ran before (every match read and decoded, the page cut out
// in the server).
//
//   bench/search [--records N] [--runs N] [--postgres-only]
//
// Runs on SQLite; with TEST_DATABASE_URL naming a PostgreSQL server, also on a fresh database
// created there.
#include <libpq-fe.h>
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

#include "record_values.h"
#include "app/schema.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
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

// ------------------------------------------------------------------ the table and its records

constexpr int kDataFields = 16;

struct Table {
    std::string id, user, primary;
    std::vector<std::string> data_fields, all_fields;
};

json make_values(const Table& t, long i) {
    return quorvel::bench::record_values(t.primary, t.data_fields, i);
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

// The records, 1,000 per transaction in one multi-row statement, as the batch route writes them.
void insert_records(const Table& t, long count) {
    auto& s = store::session();
    const std::string at = "2024-05-01 10:00:00";
    for (long i = 0; i < count; i += 1000) {
        std::string sql =
            "INSERT INTO records (id, table_id, \"values\", is_deleted, created_by, updated_by, "
            "created_at, updated_at) VALUES ";
        store::Params params;
        for (long j = i; j < std::min(count, i + 1000); ++j) {
            sql += std::string(j > i ? ", " : "") + "(?, ?, ?, ?, ?, ?, ?, ?)";
            params.insert(params.end(), {quorvel::util::uuid4(), t.id, make_values(t, j).dump(),
                                         false, t.user, t.user, at, at});
        }
        s.begin();
        s.execute(sql, params);
        s.commit();
    }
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

void run_database(const std::string& label, const std::string& url, const Options& o) {
    auto db = std::make_shared<store::Database>(url, store::PoolOptions{});
    store::set_database(db);
    store::create_all(store::session());
    const Table t = make_table("bench");
    std::fprintf(stderr, "%s: inserting %ld records\n", label.c_str(), o.records);
    insert_records(t, o.records);
    if (db->dialect() == store::Dialect::PostgreSQL) store::session().execute("ANALYZE records");
    std::printf("\n== %s, %ld records of %d fields\n", label.c_str(), o.records, kDataFields + 4);
    std::printf("search, median ms (matches)          %-23s %s\n", "page in SQL", "before");
    for (const auto& term : kTerms) {
        const Timing now = time_search(
            [&] {
                return static_cast<long>(
                    quorvel::tables::RecordService::search_page(t.id, term.text, 1, 100).total);
            },
            o.runs);
        const Timing before =
            time_search([&] { return static_cast<long>(search_before(t, term.text)); }, o.runs);
        const std::string name = "\"" + term.text + "\" (" + term.label + ")";
        std::printf("  %-36s %9.1f (%6ld)       %9.1f (%6ld)\n", name.c_str(), now.ms, now.total,
                    before.ms, before.total);
    }
    std::fflush(stdout);
    store::end_session();
    db->dispose();
    store::set_database(nullptr);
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
        if (o.sqlite) run_database("SQLite", "sqlite:///" + (dir / "search.db").string(), o);
        if (const char* pg = std::getenv("TEST_DATABASE_URL");
            pg && std::string(pg).rfind("postgres", 0) == 0) {
            const std::string name = "qv_bench_search_" + std::to_string(::getpid());
            run_database("PostgreSQL", fresh_pg_database(pg, name), o);
            drop_pg_database(pg, name);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench/search: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
