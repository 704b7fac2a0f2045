// Record writes that start workflows, as users run the server: the quorvel program is started as
// a child process in the production configuration, with a redis-server of its own, and spoken to
// over loopback HTTP. 16 clients, each request under its own trusted X-Forwarded-For and spread
// over enough signed-up members that no write limit cuts them, create records one by one, first
// on a table without workflows (the plain rate), then on a table whose active record_created
// workflow runs trigger -> find-records -> create-record. Prints plain writes/s, triggering
// writes/s, finished instances/s (first write to last completed run), the median event-to-start
// latency and the events lost (records without exactly one completed run with its three log rows).
//
//   bench/workflows [records=20000] [clients=16]
//
// Runs on SQLite; with TEST_DATABASE_URL naming a PostgreSQL server, also on a fresh database
// created there. QUORVEL_BINARY overrides the program (default: the build folder's quorvel).
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "served.h"
#include "store/database.h"
#include "util/libraries.h"
#include "util/time.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace quorvel::bench;

constexpr const char* kPassword = "Bench-Passw0rd";

// The address goes out as X-Forwarded-For with each request, so the server sees one client address
// per user. Both header lines end in \r\n, so the text can be put into a request as it stands.
struct Identity {
    std::string email, token, address;
    std::string headers() const {
        return "Authorization: Bearer " + token + "\r\nX-Forwarded-For: " + address + "\r\n";
    }
};

// Turns a reply into its parsed body once the status is the expected one; any other status goes to
// fail with the step's name and at most 300 bytes of the body.
json must(const Reply& r, int status, const std::string& what) {
    if (r.status != status)
        fail(what + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.parsed();
}

// Runs from a to b, so the result is negative when b lies before a.
double seconds_between(quorvel::util::TimePoint a, quorvel::util::TimePoint b) {
    return std::chrono::duration<double>(b - a).count();
}

// Signs `count` users up over HTTP, each from its own address.
std::vector<Identity> sign_up(int port, int count) {
    // Sized in full before the threads start: each worker then fills only its own elements, which
    // needs no lock, and no reference moves.
    std::vector<Identity> ids(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            Http h(port);
            try {
                // The atomic increment hands each index to exactly one thread. A thread stops at
                // its first index outside the range, so next ends up above count.
                for (int i; (i = next++) < count;) {
                    Identity& id = ids[static_cast<std::size_t>(i)];
                    id.email = "bench" + std::to_string(i) + "@bench.example";
                    id.address = "10." + std::to_string(1 + i / 62500) + "." +
                                 std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
                    const json body = {{"email", id.email},
                                       {"password", kPassword},
                                       {"name", "Bench " + std::to_string(i)},
                                       {"captcha", kCaptcha}};
                    id.token = must(h.send("POST", "/api/auth/register",
                                           "X-Forwarded-For: " + id.address + "\r\n", body.dump()),
                                    201, "sign-up")["data"]["tokens"]["access_token"];
                }
            } catch (...) {
                // An exception that left the thread function would end the process, so it is
                // stored for the caller; with several failures the last one stored wins. Setting
                // next to count makes the other threads stop after the sign-up they are on.
                std::lock_guard lock(error_mutex);
                error = std::current_exception();
                next = count;
            }
        });
    for (auto& t : threads) t.join();
    // Rethrown only after all threads are joined, because destroying a joinable thread terminates
    // the program.
    if (error) std::rethrow_exception(error);
    return ids;
}

// Creates `count` records on the table from `clients` connections; answers the elapsed seconds.
double write_records(int port, const std::string& table, const std::string& field, int count,
                     int clients, const std::vector<Identity>& ids, int offset) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    // Taken before the threads exist, so opening the connections is part of the measured time.
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            Http client(port);
            // Client c takes every clients-th record, so each k is written once without a shared
            // counter: of 16 clients, client 3 writes 3, 19, 35 and so on. The member is picked by
            // offset + k, wrapping around the members and skipping index 0.
            for (int k = c; k < count; k += clients) {
                // Identity 0 is the owner, who sets up; the members write.
                const Identity& id =
                    ids[1 + static_cast<std::size_t>(offset + k) % (ids.size() - 1)];
                const json body = {{"values", {{field, "record " + std::to_string(k)}}}};
                Reply r = client.send("POST", "/api/tables/" + table + "/records", id.headers(),
                                      body.dump());
                // Only refused writes reach the increment, and only the first three across all
                // clients are printed. The rest are still counted, and any refusal fails the run
                // after the join.
                if (r.status != 201 && failed++ < 3)
                    std::fprintf(stderr, "write refused: %d %s\n", r.status, r.body.c_str());
            }
        });
    for (auto& t : threads) t.join();
    if (failed) fail(std::to_string(failed.load()) + " writes refused");
    // Read after the join, so the slowest client sets the elapsed time.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads one number through this process's own session, so set_database must have run first. No row
// and a null both give 0.
long long scalar(const std::string& sql, const quorvel::store::Params& params) {
    auto r = quorvel::store::session().execute(sql, params);
    return r.empty() || r.front()[0].is_null() ? 0 : r.front()[0].get<long long>();
}

// One run against the program on the database of `s`; answers false when events were lost.
bool run_database(const Settings& s, const std::string& label, int records, int clients) {
    namespace store = quorvel::store;
    RedisServer redis = start_redis(s.dir / "redis");
    const std::string redis_url = "redis://127.0.0.1:" + std::to_string(redis.port) + "/0";
    Quorvel q = start_quorvel(s, "production", redis_url);
    // Stops both children on every way out of run_database, exceptions included. The server goes
    // first, so that its Redis is still there while it stops. The references stay valid because q
    // and redis are declared earlier and so are destroyed later.
    struct Stopper {
        Child& a;
        Child& b;
        ~Stopper() {
            stop(a);
            stop(b);
        }
    } stopper{q.child, redis.child};
    const int port = q.port;

    // The owner, and members enough that each stays below the write limit over both runs.
    const int members = std::max(64, 2 * records / 80 + 16);
    // For 20000 records the formula gives 2 * 20000 / 80 + 16 = 516 members, so the 40000 writes
    // of both runs come to at most 78 per member. Small runs get the minimum of 64. The one added
    // here is the owner.
    std::fprintf(stderr, "%s: signing up %d users\n", label.c_str(), members + 1);
    const std::vector<Identity> ids = sign_up(port, members + 1);
    const Identity& owner = ids[0];
    Http setup(port);
    const std::string base =
        must(setup.send("POST", "/api/bases", owner.headers(), json{{"name", "Bench"}}.dump()), 201,
             "base")["data"]["id"];
    // Adds the members in batches of up to 100, starting after the owner: 516 members make five
    // full batches and one of 16.
    for (std::size_t from = 1; from < ids.size(); from += 100) {
        json list = json::array();
        for (std::size_t i = from; i < std::min(ids.size(), from + 100); ++i)
            list.push_back({{"email", ids[i].email}, {"role", "editor"}});
        const json r = must(setup.send("POST", "/api/bases/" + base + "/members/batch",
                                       owner.headers(), json{{"members", list}}.dump()),
                            200, "members");
        // The batch can answer 200 and still report entries that were not added, so the count is
        // checked as well.
        if (r["data"]["failed_count"] != 0) fail("members not added: " + r.dump().substr(0, 300));
    }
    // Creates a table and answers its id with that of its primary field, which is read with a
    // second request.
    auto table = [&](const std::string& name) -> std::pair<std::string, std::string> {
        const std::string t = must(setup.send("POST", "/api/bases/" + base + "/tables",
                                              owner.headers(), json{{"name", name}}.dump()),
                                   201, "table")["data"]["id"];
        const std::string f = must(setup.send("GET", "/api/tables/" + t, owner.headers()), 200,
                                   "table")["data"]["primary_field_id"];
        return {t, f};
    };
    const auto [plain, plain_field] = table("Plain");
    const auto [flow, flow_field] = table("Flow");
    const auto [lookup, lookup_field] = table("Lookup");
    const auto [log_table, log_field] = table("Log");
    // Makes "code 0" to "code 9", so the workflow's condition on "code 3" matches exactly one
    // record.
    for (int i = 0; i < 10; ++i)
        must(setup.send("POST", "/api/tables/" + lookup + "/records", owner.headers(),
                        json{{"values", {{lookup_field, "code " + std::to_string(i)}}}}.dump()),
             201, "lookup record");
    // The chain is t, f, c, and c names no next node. These three nodes are the three successful
    // log rows that a good run must show below. For the record "record 5" the template is meant to
    // give "record 5 / code 3".
    const json nodes = {
        {{"id", "t"}, {"node_type", "trigger"}, {"next_nodes", {"f"}}},
        {{"id", "f"},
         {"node_type", "find_records"},
         {"next_nodes", {"c"}},
         {"config",
          {{"target_table_id", lookup},
           {"conditions",
            {{{"field_id", lookup_field}, {"operator", "equals"}, {"value", "code 3"}}}},
           {"limit", 1}}}},
        {{"id", "c"},
         {"node_type", "create_record"},
         {"config",
          {{"target_table_id", log_table},
           {"field_mappings",
            {{{"target_field_id", log_field},
              {"value_template",
               "{{record." + flow_field + "}} / {{records.records.0.primary_value}}"}}}}}}}};
    const std::string workflow =
        must(setup.send("POST", "/api/bases/" + base + "/workflows", owner.headers(),
                        json{{"name", "Copy"},
                             {"table_id", flow},
                             {"trigger_config", {{"trigger_type", "record_created"}}},
                             {"nodes_config", nodes}}
                            .dump()),
             201, "workflow")["data"]["id"];
    // Must come before the first write to the Flow table, since those writes are expected to start
    // runs.
    must(setup.send("POST", "/api/workflows/" + workflow + "/publish", owner.headers(), "{}"), 200,
         "publish");
    std::fprintf(stderr, "%s: writing %d records twice from %d clients\n", label.c_str(), records,
                 clients);

    const double plain_s = write_records(port, plain, plain_field, records, clients, ids, 0);
    // Wall-clock time, unlike the steady clock in write_records, because it is compared with
    // completion times read from the database.
    const auto first_write = quorvel::util::now_utc();
    // The offset carries the member rotation on from where the plain run ended, which keeps the
    // writes per member even over both runs.
    const double flow_s = write_records(port, flow, flow_field, records, clients, ids, records);

    // The program's database, read from here once the runs are under way.
    store::set_database(std::make_shared<store::Database>(
        s.database_url.empty() ? "sqlite:///" + (s.dir / "data" / "quorvel.db").string()
                               : s.database_url,
        store::PoolOptions{.size = 2}));
    // Wait for the runs to end (no progress for 60 s ends the wait).
    long long done = 0, last = -1;
    // As last starts at -1, the first count is taken as progress even when it is 0.
    auto progress_at = std::chrono::steady_clock::now();
    // An instance is done once it is no longer "running", whatever its outcome: 20000 instances
    // with 150 running give 19850. The second count has no workflow filter, which works because
    // this run creates a single workflow in its own database.
    while (done < records) {
        // Counted from the indexes alone, so the wait reads no instance rows.
        done = scalar("SELECT COUNT(*) FROM workflow_instances WHERE workflow_id = ?", {workflow}) -
               scalar("SELECT COUNT(*) FROM workflow_instances WHERE status = ?", {"running"});
        if (done != last) {
            last = done;
            progress_at = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - progress_at > std::chrono::seconds(60)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    auto& db = store::session();
    // Successful log rows per instance, then each run with its record's creation time.
    std::map<std::string, long long> successes;
    auto counted = db.execute(
        "SELECT instance_id, COUNT(*) FROM workflow_execution_logs WHERE status = ? GROUP BY "
        "instance_id",
        {"success"});
    for (const auto& row : counted.rows)
        successes[row[0].get<std::string>()] = row[1].get<long long>();
    // The inner join supplies the creation time of the triggering record; an instance whose record
    // is gone does not appear.
    auto rows = db.execute(
        "SELECT i.trigger_record_id, i.status, i.started_at, i.completed_at, r.created_at, i.id "
        "FROM workflow_instances i JOIN records r ON r.id = i.trigger_record_id WHERE "
        "i.workflow_id = ?",
        {workflow});
    // Counts the good runs per triggering record, so that a record with two of them can be told
    // from one with a single run.
    std::map<std::string, int> good_runs;
    std::vector<double> latency_ms;
    // Starting at the first write gives the maximum below a defined value even when no run has
    // completed.
    quorvel::util::TimePoint last_completed = first_write;
    auto time_of = [](const store::Value& v) -> std::optional<quorvel::util::TimePoint> {
        if (!v.is_string()) return std::nullopt;
        return quorvel::util::parse_time(v.get<std::string>());
    };
    for (const auto& row : rows.rows) {
        const std::string record = row[0].is_string() ? row[0].get<std::string>() : "";
        // An instance without successful log rows is inserted into the map with 0 here, and so is
        // not good.
        const bool good = row[1] == "completed" && successes[row[5].get<std::string>()] == 3;
        if (good) ++good_runs[record];
        auto started = time_of(row[2]);
        auto created = time_of(row[4]);
        if (started && created) latency_ms.push_back(1000 * seconds_between(*created, *started));
        // Moves on for each run with a completion time, including those that are not good.
        if (auto c = time_of(row[3]); c && *c > last_completed) last_completed = *c;
    }
    const long long flow_records =
        scalar("SELECT COUNT(*) FROM records WHERE table_id = ?", {flow});
    // Starts with all records of the Flow table as lost and takes off those with exactly one good
    // run. With 20000 records, one without a run and one run twice, lost is 2.
    long long lost = flow_records;
    for (const auto& [record, n] : good_runs)
        if (n == 1) --lost;
    const long long log_records =
        scalar("SELECT COUNT(*) FROM records WHERE table_id = ?", {log_table});
    // The session is ended before its database is taken away; the next call of run_database then
    // sets its own.
    store::end_session();
    store::set_database(nullptr);
    std::sort(latency_ms.begin(), latency_ms.end());
    // For an even count this is the upper of the two middle values: index 2 of 4.
    const double median = latency_ms.empty() ? 0 : latency_ms[latency_ms.size() / 2];

    const double plain_rate = records / plain_s, flow_rate = records / flow_s;
    // The span covers the writing as well as the wait for the remaining runs: 20000 finished over
    // 40 s give 500 per second.
    const double finished_rate =
        static_cast<double>(records - lost) / seconds_between(first_write, last_completed);
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    std::printf(
        "%s: quorvel in production, redis-server, loopback HTTP; records per run: %d, clients: "
        "%d, cores: %u\n",
        label.c_str(), records, clients, std::thread::hardware_concurrency());
    std::printf("plain writes:             %9.0f /s\n", plain_rate);
    std::printf("triggering writes:        %9.0f /s  (%.0f %% of plain; target >= 50 %%: %s)\n",
                flow_rate, 100 * flow_rate / plain_rate, verdict(flow_rate >= 0.5 * plain_rate));
    std::printf("finished instances:       %9.0f /s  (%.0f %% of plain; target >= 50 %%: %s)\n",
                finished_rate, 100 * finished_rate / plain_rate,
                verdict(finished_rate >= 0.5 * plain_rate));
    std::printf("median event-to-start:    %9.1f ms\n", median);
    std::printf(
        "lost events:              %9lld      (target 0: %s); records created by the runs: %lld\n",
        lost, verdict(lost == 0), log_records);
    std::fflush(stdout);
    // Only lost events decide the result; a missed rate target is printed and nothing more.
    return lost == 0;
}

// Runs one statement on a connection of its own, outside a transaction block, as CREATE DATABASE
// and DROP DATABASE require. Error texts are copied first, because PQclear and PQfinish free the
// memory they point into. A statement that returns rows would count as failed, since only
// PGRES_COMMAND_OK is accepted.
void admin_exec(const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        const std::string e = PQerrorMessage(c);
        PQfinish(c);
        fail("cannot reach PostgreSQL: " + e);
    }
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string e = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    if (!ok) fail(sql + ": " + e);
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the other side has closed then returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    quorvel::util::Libraries libraries;
    const int records = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
    // Text that is no number becomes 0 in atoi and is refused here too.
    if (records < 1 || clients < 1) {
        std::fprintf(stderr, "usage: %s [records] [clients]\n", argv[0]);
        return 2;
    }
    const fs::path binary = program();
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "no program at %s (set QUORVEL_BINARY)\n", binary.c_str());
        return 2;
    }
    const fs::path root =
        fs::temp_directory_path() / ("quorvel-bench-wf-" + std::to_string(::getpid()));
    bool all_kept = true;
    try {
        Settings sqlite;
        sqlite.binary = binary;
        sqlite.dir = root / "sqlite";
        fs::create_directories(sqlite.dir / "data");
        // The call stands left of && so that it runs whatever all_kept holds.
        all_kept = run_database(sqlite, "SQLite", records, clients) && all_kept;
        const char* pg = std::getenv("TEST_DATABASE_URL");
        if (pg && std::string(pg).rfind("postgres", 0) == 0) {
            const std::string url = pg, name = "qv_bench_wf_" + std::to_string(::getpid());
            admin_exec(url, "CREATE DATABASE " + name);
            Settings postgres;
            postgres.binary = binary;
            postgres.dir = root / "postgres";
            postgres.postgres = true;
            // Swaps what follows the last slash for the new name, so a URL ending in /test ends in
            // /qv_bench_wf_4711 for process 4711.
            postgres.database_url = url.substr(0, url.rfind('/') + 1) + name;
            fs::create_directories(postgres.dir / "data");
            try {
                all_kept = run_database(postgres, "PostgreSQL", records, clients) && all_kept;
            } catch (...) {
                // After an exception this process may still hold connections to the database, as
                // end_session was skipped; FORCE closes them, where a plain DROP would fail.
                admin_exec(url, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
                throw;
            }
            admin_exec(url, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n(files kept in %s)\n", e.what(), root.c_str());
        return 1;
    }
    std::error_code ec;
    // Reached also when events were lost; only an exception keeps the files. Errors in removing
    // them are ignored.
    fs::remove_all(root, ec);
    return all_kept ? 0 : 1;
}
