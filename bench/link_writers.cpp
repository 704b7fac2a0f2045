// Writers queueing on one record: the quorvel program in its production configuration (with a
// redis-server of its own, over loopback HTTP) and N clients at once, each setting one record's
// two-way link field to its own record of the other table and clearing it again, W times. It
// prints the writes, the time they took, their p50 and p99, the replies by status and, from the
// server's log, the deadlocks, lock waits that ran out and units of work run again; then the
// median page of a table read before any write, after a write to another table of the base and
// after a write to the table itself, on a table of R records (15,000: its batches and the creations
// stay within one user's write limit of 100 a minute).
//
//   bench/link_writers [--clients N] [--writes W] [--listed R] [--postgres]
//
// --postgres: a fresh database on the PostgreSQL server TEST_DATABASE_URL names (else SQLite).
// QUORVEL_BINARY overrides the program (default: the build folder's quorvel).
#include <libpq-fe.h>

#include <algorithm>
#include <mutex>

#include "served.h"
#include "support/linked_tables.h"

namespace {

using namespace quorvel::bench;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string exec_pg(const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK)
        fail(std::string("cannot reach PostgreSQL: ") + PQerrorMessage(c));
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    const std::string err = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    if (!ok) fail(sql + ": " + err);
    return err;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 32, writes = 10, listed_records = 15000;
    bool postgres = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--clients" && i + 1 < argc)
            clients = std::atoi(argv[++i]);
        else if (a == "--writes" && i + 1 < argc)
            writes = std::atoi(argv[++i]);
        else if (a == "--listed" && i + 1 < argc)
            listed_records = std::atoi(argv[++i]);
        else if (a == "--postgres")
            postgres = true;
        else
            fail("usage: link_writers [--clients N] [--writes W] [--listed R] [--postgres]");
    }
    Settings s;
    s.binary = program();
    s.dir = fs::temp_directory_path() / ("qv-link-writers-" + random_hex(6));
    fs::create_directories(s.dir / "data");
    std::string db_name, admin_url;
    if (postgres) {
        const char* url = std::getenv("TEST_DATABASE_URL");
        if (!url) fail("--postgres needs TEST_DATABASE_URL");
        admin_url = url;
        db_name = "qv_links_" + random_hex(6);
        exec_pg(admin_url, "CREATE DATABASE " + db_name);
        s.database_url = admin_url.substr(0, admin_url.rfind('/') + 1) + db_name;
        s.postgres = true;
    }
    RedisServer redis = start_redis(s.dir / "redis");
    Quorvel q =
        start_quorvel(s, "production", "redis://127.0.0.1:" + std::to_string(redis.port) + "/0",
                      {{"DEFAULT_ADMIN_EMAIL", "links@example.com"},
                       {"DEFAULT_ADMIN_PASSWORD", "Bench-Passw0rd!"}});
    std::vector<double> ms, before, after_other, after_same;
    std::map<int, int> statuses;
    double took = 0;
    try {
        Http h(q.port);
        const std::string from = "X-Forwarded-For: 10.7.0.1\r\n";
        Reply login = h.send("POST", "/api/auth/login", from,
                             json{{"email", "links@example.com"},
                                  {"password", "Bench-Passw0rd!"},
                                  {"captcha", kCaptcha}}
                                 .dump());
        if (login.status != 200)
            fail("sign-in -> " + std::to_string(login.status) + " " + login.body);
        const std::string token = login.parsed()["data"]["tokens"]["access_token"];
        const std::string auth = "Authorization: Bearer " + token + "\r\n";
        auto must = [&](Http& c, const std::string& method, const std::string& path,
                        const json& body, int status) {
            for (int n = 0;; ++n) {
                Reply r =
                    c.send(method, path,
                           auth + "X-Forwarded-For: 10.7.1." + std::to_string(n % 250 + 1) + "\r\n",
                           body.is_null() ? "" : body.dump());
                if (r.status == status) return r.parsed();
                if (r.status != 429 || n > 100)
                    fail(method + " " + path + " -> " + std::to_string(r.status) + " " + r.body);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        };
        const quorvel::testing::LinkedTables t = quorvel::testing::create_linked_tables(
            [&](const std::string& path, const json& body) {
                return must(h, "POST", path, body, 201)["data"];
            });
        const std::string &base = t.base, &a = t.a, &b = t.b, &field = t.link;
        const std::string record = must(h, "POST", "/api/tables/" + a + "/records",
                                        {{"values", json::object()}}, 201)["data"]["id"];
        std::vector<std::string> own;
        for (int c = 0; c < clients; ++c)
            own.push_back(must(h, "POST", "/api/tables/" + b + "/records",
                               {{"values", json::object()}}, 201)["data"]["id"]);

        std::mutex mutex;
        std::vector<std::thread> threads;
        const auto t0 = std::chrono::steady_clock::now();
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                Http mine(q.port);
                for (int i = 0; i < writes; ++i) {
                    const json targets =
                        i % 2 ? json::array() : json::array({own[static_cast<std::size_t>(c)]});
                    Reply r = mine.send("PUT", "/api/records/" + record + "/links/" + field,
                                        auth + from, json{{"target_record_ids", targets}}.dump());
                    std::lock_guard lock(mutex);
                    ms.push_back(r.ms);
                    ++statuses[r.status];
                }
            });
        for (auto& t : threads) t.join();
        took = ms_since(t0) / 1000;

        // Pages of a table of `listed_records` records: before any write, after a write to another
        // table of the base, after a write to the table itself.
        const std::string listed =
            must(h, "POST", "/api/bases/" + base + "/tables", {{"name", "P"}}, 201)["data"]["id"];
        for (int made = 0; made < listed_records; made += 1000) {
            json batch = json::array();
            for (int i = made; i < std::min(listed_records, made + 1000); ++i)
                batch.push_back({{"values", json::object()}});
            must(h, "POST", "/api/tables/" + listed + "/records/batch", {{"records", batch}}, 200);
        }
        const std::string page = "/api/tables/" + listed + "/records?page=2&per_page=100";
        auto read_page = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int n = 0;; ++n) {
                Reply r = h.send(
                    "GET", page,
                    auth + "X-Forwarded-For: 10.7.2." + std::to_string(n % 250 + 1) + "\r\n");
                if (r.status == 200) return r.ms;
                if (r.status != 429 || n > 100) fail("page -> " + std::to_string(r.status));
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        };
        for (int i = 0; i < 25; ++i) before.push_back(read_page());
        for (int i = 0; i < 25; ++i) {
            must(h, "POST", "/api/tables/" + a + "/records", {{"values", json::object()}}, 201);
            after_other.push_back(read_page());
            must(h, "POST", "/api/tables/" + listed + "/records", {{"values", json::object()}},
                 201);
            after_same.push_back(read_page());
        }

    } catch (...) {
        stop(q.child);
        stop(redis.child);
        if (postgres) exec_pg(admin_url, "DROP DATABASE IF EXISTS " + db_name + " WITH (FORCE)");
        throw;
    }
    stop(q.child);
    stop(redis.child);
    std::string log;
    {
        std::ifstream in(s.dir / "logs" / "quorvel.log");
        std::stringstream text;
        text << in.rdbuf();
        log = text.str();
    }
    std::printf("link writers on %s: %d clients x %d writes\n", postgres ? "PostgreSQL" : "SQLite",
                clients, writes);
    std::printf("  %zu writes in %.2f s: p50 %.1f ms, p99 %.1f ms\n", ms.size(), took, pct(ms, 0.5),
                pct(ms, 0.99));
    std::printf("  replies:");
    for (const auto& [status, n] : statuses) std::printf(" %d x %d", n, status);
    std::printf("\n  server log: %zu deadlocks, %zu lock waits ran out, %zu units run again\n",
                occurrences(log, "deadlock detected"), occurrences(log, "lock timeout"),
                occurrences(log, "met concurrent work"));
    std::printf(
        "  page 2 of 100 (%d records), median: %.2f ms before writes, %.2f ms after a "
        "write to another table, %.2f ms after a write to the table\n",
        listed_records, pct(before, 0.5), pct(after_other, 0.5), pct(after_same, 0.5));
    if (postgres) exec_pg(admin_url, "DROP DATABASE IF EXISTS " + db_name + " WITH (FORCE)");
    fs::remove_all(s.dir);
    return 0;
}
