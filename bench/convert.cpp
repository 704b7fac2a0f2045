// Field type conversion on a 20-field table of 100,000 records, through the API of an
// application served in-process (testing configuration: formula results cached in process
// memory): a `number` field becomes `single_line_text`, and a formula field becomes `number`.
// Beside each, in the same run, a baseline reads the same rows in batches of 500 and writes each
// record's values back with one member replaced by its text form, directly through the store in
// one transaction. Targets: number -> text within 1.5x its baseline, formula -> number within 4x.
//
//   bench/convert [--records N] [--postgres-only]
//
// Runs on SQLite; with TEST_DATABASE_URL naming a PostgreSQL server, also on a fresh database
// created there.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/tokens.h"
#include "app/application.h"
#include "app/schema.h"
#include "core/users.h"
#include "record_values.h"
#include "store/database.h"
#include "store/schema.h"
#include "tables/field_service.h"
#include "util/libraries.h"
#include "util/uuid.h"
#include "web/server.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace store = quorvel::store;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

// ------------------------------------------------------------------ a small HTTP client

struct Reply {
    int status = 0;
    std::string body;
};

Reply http(int port, const std::string& method, const std::string& path, const std::string& token,
           const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fail("cannot connect to the server");
    }
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Authorization: Bearer " +
        token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
    ::close(fd);
    Reply r;
    if (raw.size() > 12) r.status = std::atoi(raw.c_str() + 9);
    const auto split = raw.find("\r\n\r\n");
    if (split != std::string::npos) r.body = raw.substr(split + 4);
    return r;
}

// ------------------------------------------------------------------ the table and its records

constexpr int kDataFields = 16;

struct Table {
    std::string id, user, primary;
    std::vector<std::string> data_fields, formulas;
};

Table make_table() {
    auto& s = store::session();
    Table t;
    s.begin();
    t.user = quorvel::core::create_user(s, {"bench@example.com", "Passw0rd!", "Bench"})["id"];
    const json base = store::insert_row(s, "bases", {{"name", "Bench"}, {"owner_id", t.user}});
    store::insert_row(s, "base_members",
                      {{"base_id", base["id"]}, {"user_id", t.user}, {"role", "owner"}});
    t.id = store::insert_row(s, "tables", {{"base_id", base["id"]}, {"name", "Records"}})["id"];
    auto field = [&](const std::string& name, const std::string& type, int order,
                     const json& config) {
        return store::insert_row(s, "fields",
                                 {{"table_id", t.id},
                                  {"name", name},
                                  {"type", type},
                                  {"order", order},
                                  {"is_primary", order == 0},
                                  {"config", config}})["id"]
            .get<std::string>();
    };
    t.primary = field("Name", "single_line_text", 0, json::object());
    const char* types[] = {"single_line_text", "number", "checkbox", "date"};
    for (int k = 0; k < kDataFields; ++k)
        t.data_fields.push_back(
            field("F" + std::to_string(k), types[k % 4], k + 1, json::object()));
    for (int k = 0; k < 3; ++k)
        t.formulas.push_back(field("Formula " + std::to_string(k), "formula", kDataFields + 1 + k,
                                   {{"formula", "{F5} * 2"}}));
    s.commit();
    return t;
}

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
            params.insert(params.end(),
                          {quorvel::util::uuid4(), t.id,
                           quorvel::bench::record_values(t.primary, t.data_fields, j).dump(), false,
                           t.user, t.user, at, at});
        }
        s.begin();
        s.execute(sql, params);
        s.commit();
    }
}

// The baseline: the same rows read in batches of 500 (keyset paging in insertion order), each
// record's values written back with member `member` replaced by the text form of member
// `from`, in one transaction.
double baseline(const Table& t, const std::string& member, const std::string& from) {
    auto& s = store::session();
    const auto& def = store::table_def("records");
    const auto& values_col = *def.column("values");
    const bool pg = s.dialect() == store::Dialect::PostgreSQL;
    const auto t0 = Clock::now();
    s.begin_immediate();
    std::int64_t after_row = std::numeric_limits<std::int64_t>::min();
    json after_time, after_id;
    for (;;) {
        store::Result r;
        if (!pg)
            r = s.execute(
                "SELECT rowid, id, \"values\" FROM records WHERE table_id = ? AND "
                "rowid > ? ORDER BY rowid LIMIT 500",
                {t.id, after_row});
        else if (after_id.is_null())
            r = s.execute(
                "SELECT created_at, id, \"values\" FROM records WHERE table_id = ? "
                "ORDER BY created_at, id LIMIT 500",
                {t.id});
        else
            r = s.execute(
                "SELECT created_at, id, \"values\" FROM records WHERE table_id = ? AND "
                "(created_at, id) > (CAST(? AS TIMESTAMP WITH TIME ZONE), CAST(? AS "
                "UUID)) ORDER BY created_at, id LIMIT 500",
                {t.id, after_time, after_id});
        if (r.empty()) break;
        std::vector<store::Params> writes;
        for (const auto& row : r.rows) {
            json values = store::decode_cell(values_col, row[2], s.dialect());
            values[member] = quorvel::tables::FieldService::_to_text(values[from]);
            writes.push_back({store::encode_cell(values_col, values), row[1]});
        }
        s.execute_many("UPDATE records SET \"values\" = ? WHERE id = ?", writes);
        if (pg) {
            after_time = r.rows.back()[0];
            after_id = r.rows.back()[1];
        } else {
            after_row = r.rows.back()[0].get<std::int64_t>();
        }
        if (r.size() < 500) break;
    }
    s.commit();
    return ms_since(t0);
}

double convert(int port, const std::string& token, const std::string& field,
               const std::string& type) {
    const auto t0 = Clock::now();
    Reply r = http(port, "PUT", "/api/fields/" + field, token, json{{"type", type}}.dump());
    const double ms = ms_since(t0);
    if (r.status != 200) fail("conversion answered " + std::to_string(r.status) + ": " + r.body);
    return ms;
}

struct Options {
    long records = 100000;
    bool sqlite = true;
};

void run_database(const std::string& label, const std::string& url, const std::string& dir,
                  const Options& o) {
    ::setenv("TEST_DATABASE_URL", url.c_str(), 1);
    ::setenv("DATA_DIR", (dir + "/data-" + label).c_str(), 1);
    ::setenv("SECRET_KEY", "bench-secret-key", 1);
    ::setenv("JWT_SECRET_KEY", "bench-jwt-secret-key", 1);
    auto app = quorvel::app::create_app("testing", false);
    store::create_all(store::session());
    const Table t = make_table();
    std::fprintf(stderr, "%s: inserting %ld records\n", label.c_str(), o.records);
    insert_records(t, o.records);
    if (store::session().dialect() == store::Dialect::PostgreSQL)
        store::session().execute("ANALYZE records");
    store::end_session();

    quorvel::web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.max_content_length = app->config.max_content_length;
    quorvel::web::Server server([app](quorvel::web::Request& r) { return app->handle(r); },
                                options);
    server.start();
    const std::string token =
        quorvel::accounts::create_token(t.user, "access", 3600, {{"token_version", 0}});

    // Number fields F1 and F5 hold the same kind of values; F1 is converted, F5 feeds the
    // baseline, which writes its text form under F9.
    const double base_number = baseline(t, t.data_fields[9], t.data_fields[5]);
    store::end_session();
    const double api_number = convert(server.port(), token, t.data_fields[1], "single_line_text");
    const double base_formula = baseline(t, t.formulas[2], t.data_fields[13]);
    store::end_session();
    const double api_formula = convert(server.port(), token, t.formulas[0], "number");

    const double r1 = api_number / base_number, r2 = api_formula / base_formula;
    std::printf("\n== %s, %ld records of %d fields\n", label.c_str(), o.records, kDataFields + 4);
    std::printf("  %-34s %10s %10s %7s %8s\n", "conversion", "API ms", "baseline", "ratio",
                "target");
    std::printf("  %-34s %10.0f %10.0f %6.2fx %5.1fx %s\n", "number -> single_line_text",
                api_number, base_number, r1, 1.5, r1 <= 1.5 ? "met" : "NOT MET");
    std::printf("  %-34s %10.0f %10.0f %6.2fx %5.1fx %s\n", "formula -> number", api_formula,
                base_formula, r2, 4.0, r2 <= 4.0 ? "met" : "NOT MET");
    std::fflush(stdout);
    server.stop();
    store::end_session();
    quorvel::app::run_exit_hooks();
}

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

}  // namespace

int main(int argc, char** argv) {
    quorvel::util::Libraries libraries;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--records" && i + 1 < argc) o.records = std::atol(argv[++i]);
        if (a == "--postgres-only") o.sqlite = false;
    }
    const std::string pg = std::getenv("TEST_DATABASE_URL") ? std::getenv("TEST_DATABASE_URL") : "";
    const fs::path dir =
        fs::temp_directory_path() / ("quorvel-bench-convert-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        if (o.sqlite)
            run_database("SQLite", "sqlite:///" + (dir / "convert.db").string(), dir.string(), o);
        if (pg.rfind("postgres", 0) == 0) {
            const std::string name = "qv_bench_convert_" + std::to_string(::getpid());
            run_database("PostgreSQL", fresh_pg_database(pg, name), dir.string(), o);
            drop_pg_database(pg, name);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench/convert: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
