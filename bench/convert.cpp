// Field type conversion as users meet it: the quorvel program is started as a child process in
// the production configuration, with a redis-server of its own and a fresh database, and spoken
// to over loopback HTTP. A 20-field table (the primary field, 16 data fields of four types and
// 3 formula fields) is filled through the batch route; then a `number` field becomes
// `single_line_text` and a formula field becomes `number` through PUT /api/fields/<id>.
//
// Beside each conversion, once it has answered and while the server is idle, a baseline in this
// process reads the same rows in batches of 500 (keyset paging in insertion order) and writes
// each record's values back with the converted member replaced by its text form, directly
// through the store in one transaction. Each timed step starts from a settled database (see
// `settle`). Targets: number -> text within 1.5x its baseline, formula -> number within 4x.
// Beside the times, the Redis commands the server sent during each conversion.
//
//   bench/convert [--records N] [--postgres-only]
//
// Runs on SQLite; with TEST_DATABASE_URL naming a PostgreSQL server, also on a fresh database
// created there. QUORVEL_BINARY overrides the program (default: the build folder's quorvel).
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/schema.h"
#include "record_values.h"
#include "served.h"
#include "store/database.h"
#include "store/schema.h"
#include "tables/field_service.h"
#include "util/time.h"
#include "util/libraries.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace store = quorvel::store;
using namespace quorvel::bench;

const auto g_start = Clock::now();
void progress(const std::string& text) {
    std::fprintf(stderr, "[%7.1f s] %s\n",
                 std::chrono::duration<double>(Clock::now() - g_start).count(), text.c_str());
}

// ------------------------------------------------------------------ the signed-in user

class Client {
  public:
    Client(int port, std::string token) : http_(port), token_(std::move(token)) {}

    // A call that must succeed; the rate limiter's 429 is waited out.
    json must(const std::string& method, const std::string& path, const json& body = nullptr) {
        for (;;) {
            const Reply r = send(method, path, body);
            if (r.status == 429) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            if (r.status < 200 || r.status >= 300)
                fail(method + " " + path + " -> " + std::to_string(r.status) + " " +
                     r.body.substr(0, 300));
            return r.parsed();
        }
    }

    Reply send(const std::string& method, const std::string& path, const json& body = nullptr) {
        return http_.send(method, path, "Authorization: Bearer " + token_ + "\r\n",
                          body.is_null() ? "" : body.dump());
    }

  private:
    Http http_;
    std::string token_;
};

std::string sign_up(int port) {
    Http h(port);
    const json body = {{"email", "convert-bench@example.com"},
                       {"password", "Bench-Passw0rd"},
                       {"name", "Bench"},
                       {"captcha", kCaptcha}};
    const Reply r = h.send("POST", "/api/auth/register", "", body.dump());
    if (r.status != 201)
        fail("sign-up -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.parsed()["data"]["tokens"]["access_token"];
}

// ------------------------------------------------------------------ the table and its records

constexpr int kDataFields = 16;
const char* const kFieldTypes[] = {"single_line_text", "number", "checkbox", "date"};
// None reads F1, the number field converted first; the first is the one converted to a number.
const char* const kFormulas[] = {
    "{F5} * 2 + {F9}", "CONCAT(IF({F2}, 'yes', 'no'), ' ', UPPER({F0}))", "ROUND({F13} / 3, 2)"};

struct Table {
    std::string id, primary;
    std::vector<std::string> data_fields, formulas;
};

Table make_table(Client& c) {
    Table t;
    const std::string base = c.must("POST", "/api/bases", {{"name", "Bench"}})["data"]["id"];
    t.id = c.must("POST", "/api/bases/" + base + "/tables", {{"name", "Records"}})["data"]["id"];
    for (int k = 0; k < kDataFields; ++k)
        t.data_fields.push_back(c.must(
            "POST", "/api/tables/" + t.id + "/fields",
            {{"name", "F" + std::to_string(k)}, {"type", kFieldTypes[k % 4]}})["data"]["id"]);
    for (int k = 0; k < 3; ++k)
        t.formulas.push_back(c.must("POST", "/api/tables/" + t.id + "/fields",
                                    {{"name", "Formula" + std::to_string(k)},
                                     {"type", "formula"},
                                     {"config", {{"formula", kFormulas[k]}}}})["data"]["id"]);
    const json fields = c.must("GET", "/api/tables/" + t.id + "/fields")["data"];
    for (const auto& f : fields)
        if (f.value("is_primary", false)) t.primary = f["id"];
    if (t.primary.empty() || fields.size() != 20)
        fail("unexpected fields: " + std::to_string(fields.size()));
    return t;
}

// Fills the table through the batch route, 1,000 records a request; answers the time taken.
double fill(Client& c, const Table& t, long count) {
    const auto t0 = Clock::now();
    for (long i = 0; i < count; i += 1000) {
        json records = json::array();
        for (long j = i; j < std::min(count, i + 1000); ++j)
            records.push_back({{"values", record_values(t.primary, t.data_fields, j)}});
        c.must("POST", "/api/tables/" + t.id + "/records/batch", {{"records", records}});
        if (i / 1000 % 20 == 19) progress("  " + std::to_string(i + 1000) + " records");
    }
    return ms_since(t0);
}

// The conversion through the API, timed from sending the request to reading the whole reply.
double convert(Client& c, const std::string& field, const std::string& type) {
    const Reply r = c.send("PUT", "/api/fields/" + field, {{"type", type}});
    if (r.status != 200)
        fail("conversion -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.ms;
}

// The first records of the table hold a value of the converted kind under `field`.
void check_converted(Client& c, const Table& t, const std::string& field, bool text) {
    const json page = c.must("GET", "/api/tables/" + t.id + "/records?per_page=20&page=1");
    for (const auto& r : page["data"]) {
        const json& v = r["values"].value(field, json());
        if (text ? !v.is_string() : !v.is_number())
            fail("record " + r["id"].get<std::string>() + " holds " + v.dump() + " under " + field +
                 " after the conversion");
    }
}

// The baseline: the same rows read in batches of 500 (keyset paging in insertion order), each
// record's values written back with member `member` replaced by its text form, in one
// transaction, through this process's own store on the server's database.
// With `updated_at`, each record also gets a new `updated_at`, as the conversion must give it
// (an indexed column): shown beside the defined baseline, not used for the target.
double baseline(const std::string& table_id, const std::string& member, bool updated_at = false) {
    auto& s = store::session();
    const auto& def = store::table_def("records");
    const auto& values_col = *def.column("values");
    const bool pg = s.dialect() == store::Dialect::PostgreSQL;
    const auto t0 = Clock::now();
    s.begin_immediate();
    std::int64_t after_row = std::numeric_limits<std::int64_t>::min();
    json after_time, after_id;
    long rows = 0;
    for (;;) {
        store::Result r;
        if (!pg)
            r = s.execute(
                "SELECT rowid, id, \"values\" FROM records WHERE table_id = ? AND "
                "rowid > ? ORDER BY rowid LIMIT 500",
                {table_id, after_row});
        else if (after_id.is_null())
            r = s.execute(
                "SELECT created_at, id, \"values\" FROM records WHERE table_id = ? "
                "ORDER BY created_at, id LIMIT 500",
                {table_id});
        else
            r = s.execute(
                "SELECT created_at, id, \"values\" FROM records WHERE table_id = ? AND "
                "(created_at, id) > (CAST(? AS TIMESTAMP WITH TIME ZONE), CAST(? AS "
                "UUID)) ORDER BY created_at, id LIMIT 500",
                {table_id, after_time, after_id});
        if (r.empty()) break;
        std::vector<store::Params> writes;
        const json now = store::encode_cell(*def.column("updated_at"),
                                            json(quorvel::util::db_time(quorvel::util::now_utc())));
        for (const auto& row : r.rows) {
            json values = store::decode_cell(values_col, row[2], s.dialect());
            values[member] = quorvel::tables::FieldService::_to_text(values[member]);
            if (updated_at)
                writes.push_back({store::encode_cell(values_col, values), now, row[1]});
            else
                writes.push_back({store::encode_cell(values_col, values), row[1]});
        }
        s.execute_many(updated_at ? "UPDATE records SET \"values\" = ?, updated_at = ? WHERE id = ?"
                                  : "UPDATE records SET \"values\" = ? WHERE id = ?",
                       writes);
        rows += static_cast<long>(r.size());
        if (pg) {
            after_time = r.rows.back()[0];
            after_id = r.rows.back()[1];
        } else {
            after_row = r.rows.back()[0].get<std::int64_t>();
        }
        if (r.size() < 500) break;
    }
    s.commit();
    const double ms = ms_since(t0);
    store::end_session();
    if (rows == 0) fail("the baseline found no records");
    return ms;
}

// Brings the database to the same state before each timed step, untimed: on SQLite the
// write-ahead log checkpointed and emptied, on PostgreSQL the dead rows of the last rewrite
// vacuumed, the statistics fresh and the dirty pages written out. Otherwise a step would pay
// for the one before it.
void settle() {
    auto& s = store::session();
    if (s.dialect() == store::Dialect::SQLite) {
        s.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    } else {
        s.execute("VACUUM ANALYZE records");
        try {
            s.execute("CHECKPOINT");
        } catch (const std::exception&) {
            // Not granted to this user: the server's own checkpoints stand.
        }
    }
    store::end_session();
}

// ------------------------------------------------------------------ one database

struct Row {
    std::string conversion, database;
    double api_ms = 0, baseline_ms = 0, target = 0;
    long long redis_commands = 0;  // what the server asked of Redis during the conversion
};

// The commands the Redis server has processed so far.
long long redis_commands(int port) {
    const std::string info = redis_command(port, {"INFO", "stats"});
    const auto at = info.find("total_commands_processed:");
    if (at == std::string::npos) fail("INFO stats has no total_commands_processed");
    return std::atoll(info.c_str() + at + 25);
}

struct Options {
    long records = 100000;
    bool sqlite = true;
};

void run_database(const Settings& s, const std::string& label, const Options& o,
                  std::vector<Row>& rows, std::vector<std::string>& notes) {
    RedisServer redis = start_redis(s.dir / "redis");
    Quorvel q;
    try {
        progress(label + ": quorvel in production with redis-server on port " +
                 std::to_string(redis.port));
        q = start_quorvel(s, "production",
                          "redis://127.0.0.1:" + std::to_string(redis.port) + "/0");
        Client c(q.port, sign_up(q.port));
        const Table t = make_table(c);
        progress(label + ": filling the table with " + std::to_string(o.records) +
                 " records through the batch route");
        const double fill_ms = fill(c, t, o.records);
        char note[160];
        std::snprintf(
            note, sizeof note, "%s: filled through the batch route in %.1f s (%.0f records/s)",
            label.c_str(), fill_ms / 1000, static_cast<double>(o.records) * 1000 / fill_ms);
        notes.push_back(note);
        progress(note);

        // The bench's own store on the database the server uses, for the baselines.
        const std::string url = s.database_url.empty()
                                    ? "sqlite:///" + (s.dir / "data" / "quorvel.db").string()
                                    : s.database_url;
        store::set_database(std::make_shared<store::Database>(url, store::PoolOptions{}));

        progress(label + ": number -> single_line_text");
        Row number{"number -> single_line_text", label};
        number.target = 1.5;
        settle();
        long long commands = redis_commands(redis.port);
        number.api_ms = convert(c, t.data_fields[1], "single_line_text");
        number.redis_commands = redis_commands(redis.port) - commands - 1;
        check_converted(c, t, t.data_fields[1], true);
        settle();
        number.baseline_ms = baseline(t.id, t.data_fields[1]);
        settle();
        const double with_time = baseline(t.id, t.data_fields[1], true);
        std::snprintf(note, sizeof note,
                      "%s: number -> single_line_text against a baseline that also writes updated_at: "
                      "%.0f ms, ratio %.2fx",
                      label.c_str(), with_time, number.api_ms / with_time);
        notes.push_back(note);

        progress(label + ": formula -> number");
        Row formula{"formula -> number", label};
        formula.target = 4.0;
        settle();
        commands = redis_commands(redis.port);
        formula.api_ms = convert(c, t.formulas[0], "number");
        formula.redis_commands = redis_commands(redis.port) - commands - 1;
        check_converted(c, t, t.formulas[0], false);
        settle();
        formula.baseline_ms = baseline(t.id, t.formulas[0]);

        rows.push_back(number);
        rows.push_back(formula);
        store::database()->dispose();
        store::set_database(nullptr);
    } catch (...) {
        store::end_session();
        stop(q.child);
        stop(redis.child);
        throw;
    }
    stop(q.child);
    stop(redis.child);
}

// A fresh database on the PostgreSQL server of `url`, dropped again by `drop_database`.
PGconn* admin_connection(const std::string& url) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string err = PQerrorMessage(conn);
        PQfinish(conn);
        fail("cannot reach PostgreSQL: " + err);
    }
    return conn;
}
std::string create_database(const std::string& url, const std::string& name) {
    PGconn* conn = admin_connection(url);
    PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string err = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    if (!ok) fail("CREATE DATABASE: " + err);
    return url.substr(0, url.rfind('/') + 1) + name;
}
void drop_database(const std::string& url, const std::string& name) {
    PGconn* conn = admin_connection(url);
    PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str()));
    PQfinish(conn);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " / " + five;
}

void print(const std::vector<Row>& rows, const Options& o, const fs::path& binary,
           const std::vector<std::string>& notes, const std::string& load_before) {
    std::printf(
        "\n%ld records of 20 fields (3 formulas); %s in production with its own redis-server, "
        "over loopback HTTP; baseline: this process, "
        "directly through the store, after the conversion and on the same member\n",
        o.records, binary.c_str());
    std::printf("%-28s %-11s %12s %14s %7s %7s  %-8s %14s\n", "conversion", "database", "API ms",
                "baseline ms", "ratio", "target", "", "Redis commands");
    for (const Row& r : rows) {
        const double ratio = r.api_ms / r.baseline_ms;
        std::printf("%-28s %-11s %12.0f %14.0f %6.2fx %6.1fx  %-8s %14lld\n", r.conversion.c_str(),
                    r.database.c_str(), r.api_ms, r.baseline_ms, ratio, r.target,
                    ratio <= r.target ? "met" : "NOT MET", r.redis_commands);
    }
    for (const auto& note : notes) std::printf("%s\n", note.c_str());
    std::printf("machine: %u cores, load average (1 / 5 min) %s at the start, %s at the end\n",
                std::thread::hardware_concurrency(), load_before.c_str(), load_average().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    quorvel::util::Libraries libraries;
    quorvel::app::register_all_tables();
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--records" && i + 1 < argc) {
            o.records = std::atol(argv[++i]);
        } else if (a == "--postgres-only") {
            o.sqlite = false;
        } else {
            std::fprintf(stderr, "usage: %s [--records N] [--postgres-only]\n", argv[0]);
            return 2;
        }
    }
    if (o.records < 1) {
        std::fprintf(stderr, "at least 1 record\n");
        return 2;
    }
    const fs::path binary = program();
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "no program at %s (set QUORVEL_BINARY)\n", binary.c_str());
        return 2;
    }
    const fs::path root =
        fs::temp_directory_path() / ("quorvel-bench-convert-" + std::to_string(::getpid()));
    std::vector<Row> rows;
    std::vector<std::string> notes;
    const std::string load_before = load_average();
    try {
        if (o.sqlite) {
            Settings sqlite;
            sqlite.binary = binary;
            sqlite.dir = root / "sqlite";
            fs::create_directories(sqlite.dir);
            run_database(sqlite, "SQLite", o, rows, notes);
        }
        const char* pg = std::getenv("TEST_DATABASE_URL");
        if (pg && std::string(pg).rfind("postgres", 0) == 0) {
            const std::string name = "qv_bench_convert_" + std::to_string(::getpid());
            Settings postgres;
            postgres.binary = binary;
            postgres.dir = root / "postgres";
            postgres.postgres = true;
            postgres.database_url = create_database(pg, name);
            fs::create_directories(postgres.dir);
            try {
                run_database(postgres, "PostgreSQL", o, rows, notes);
            } catch (...) {
                drop_database(pg, name);
                throw;
            }
            drop_database(pg, name);
        }
    } catch (const std::exception& e) {
        print(rows, o, binary, notes, load_before);
        std::fprintf(stderr, "benchmark failed: %s\n(files kept in %s)\n", e.what(), root.c_str());
        return 1;
    }
    print(rows, o, binary, notes, load_before);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
