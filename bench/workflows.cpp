// Record writes that start workflows, over loopback HTTP: 16 clients, each request under its own
// trusted X-Forwarded-For and spread over enough members that no write limit cuts them, create
// records one by one, first on a table without workflows (the plain rate), then on a table whose
// active record_created workflow runs trigger -> find-records -> create-record. Prints plain
// writes/s, triggering writes/s, finished instances/s (first write to last completed run), the
// median event-to-start latency and the events lost (records without exactly one completed run
// with its three log rows).
//
//   bench/workflows [records=20000] [clients=16]
//
// Runs on an SQLite file; BENCH_DATABASE_URL names another (empty) database instead. REDIS_URL
// names the Redis server (the record lock and the limiters); without it they work without Redis.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "accounts/tokens.h"
#include "app/application.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/libraries.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/server.h"

namespace {

using json = nlohmann::json;
using quorvel::store::Value;

struct Reply {
    int status = 0;
    std::string body;
};

// One keep-alive connection.
class Client {
  public:
    explicit Client(int port)
        : sock_(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port))) {
        sock_.setNoDelay(true);
    }
    Reply send(const std::string& method, const std::string& path, const std::string& headers,
               const std::string& body = "") {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
        if (!body.empty() || method == "POST" || method == "PUT")
            req +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        req += "\r\n" + body;
        sock_.sendBytes(req.data(), static_cast<int>(req.size()));
        std::string buf;
        char chunk[16384];
        std::size_t need = std::string::npos, head = 0;
        while (need == std::string::npos || buf.size() < need) {
            int n = sock_.receiveBytes(chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("connection closed");
            buf.append(chunk, static_cast<std::size_t>(n));
            if (need == std::string::npos) {
                auto end = buf.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                head = end + 4;
                auto cl = buf.find("Content-Length: ");
                std::size_t len = cl == std::string::npos || cl > end
                                      ? 0
                                      : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
                need = head + len;
            }
        }
        return {std::atoi(buf.c_str() + 9), buf.substr(head, need - head)};
    }

  private:
    Poco::Net::StreamSocket sock_;
};

struct Identity {
    std::string token, address;
    std::string headers() const {
        return "Authorization: Bearer " + token + "\r\nX-Forwarded-For: " + address + "\r\n";
    }
};

json must(const Reply& r, int status, const std::string& what) {
    if (r.status != status)
        throw std::runtime_error(what + ": " + std::to_string(r.status) + " " + r.body);
    return json::parse(r.body);
}

double seconds_between(quorvel::util::TimePoint a, quorvel::util::TimePoint b) {
    return std::chrono::duration<double>(b - a).count();
}

// Creates `count` records on the table from `clients` connections; answers the elapsed seconds.
double write_records(int port, const std::string& table, const std::string& field, int count,
                     int clients, const std::vector<Identity>& ids, int offset) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            Client client(port);
            for (int k = c; k < count; k += clients) {
                const Identity& id = ids[static_cast<std::size_t>(offset + k) % ids.size()];
                const json body = {{"values", {{field, "record " + std::to_string(k)}}}};
                Reply r = client.send("POST", "/api/tables/" + table + "/records", id.headers(),
                                      body.dump());
                if (r.status != 201 && failed++ < 3)
                    std::fprintf(stderr, "write refused: %d %s\n", r.status, r.body.c_str());
            }
        });
    for (auto& t : threads) t.join();
    if (failed) throw std::runtime_error(std::to_string(failed.load()) + " writes refused");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long long scalar(const std::string& sql, const quorvel::store::Params& params) {
    auto r = quorvel::store::session().execute(sql, params);
    return r.empty() || r.front()[0].is_null() ? 0 : r.front()[0].get<long long>();
}

}  // namespace

int main(int argc, char** argv) {
    namespace store = quorvel::store;
    quorvel::util::Libraries libraries;
    const int records = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 16;

    auto dir =
        std::filesystem::temp_directory_path() / ("quorvel-bench-wf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("DATA_DIR", (dir / "data").c_str(), 1);
    const char* url = std::getenv("BENCH_DATABASE_URL");
    ::setenv("TEST_DATABASE_URL", url ? url : ("sqlite:///" + (dir / "bench.db").string()).c_str(),
             1);
    ::setenv("TRUSTED_PROXIES", "127.0.0.1", 1);
    ::setenv("SECRET_KEY", "bench-secret-key", 0);
    ::setenv("JWT_SECRET_KEY", "bench-jwt-secret-key", 0);
    auto application = quorvel::app::create_app("testing", false);
    application->debug = false;
    store::create_all(store::session());
    store::end_session();
    quorvel::web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    quorvel::web::Server server(
        [application](quorvel::web::Request& r) { return application->handle(r); }, options);
    server.start();
    const int port = server.port();

    // The owner, and members enough that each stays below the write limit over both runs.
    auto& s = store::session();
    s.begin();
    Value owner = quorvel::core::create_user(
        s, quorvel::core::NewUser{"owner@bench.example", "Passw0rd!", "Owner"});
    s.commit();
    Identity owner_id{
        quorvel::accounts::create_token(owner["id"], "access", 7200, {{"token_version", 0}}),
        "10.0.0.1"};
    Client setup(port);
    const std::string base =
        must(setup.send("POST", "/api/bases", owner_id.headers(), json{{"name", "Bench"}}.dump()),
             201, "base")["data"]["id"];
    auto table = [&](const std::string& name) -> std::pair<std::string, std::string> {
        const std::string t = must(setup.send("POST", "/api/bases/" + base + "/tables",
                                              owner_id.headers(), json{{"name", name}}.dump()),
                                   201, "table")["data"]["id"];
        const std::string f = must(setup.send("GET", "/api/tables/" + t, owner_id.headers()), 200,
                                   "table")["data"]["primary_field_id"];
        return {t, f};
    };
    const auto [plain, plain_field] = table("Plain");
    const auto [flow, flow_field] = table("Flow");
    const auto [lookup, lookup_field] = table("Lookup");
    const auto [log_table, log_field] = table("Log");
    for (int i = 0; i < 10; ++i)
        must(setup.send("POST", "/api/tables/" + lookup + "/records", owner_id.headers(),
                        json{{"values", {{lookup_field, "code " + std::to_string(i)}}}}.dump()),
             201, "lookup record");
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
        must(setup.send("POST", "/api/bases/" + base + "/workflows", owner_id.headers(),
                        json{{"name", "Copy"},
                             {"table_id", flow},
                             {"trigger_config", {{"trigger_type", "record_created"}}},
                             {"nodes_config", nodes}}
                            .dump()),
             201, "workflow")["data"]["id"];
    must(setup.send("POST", "/api/workflows/" + workflow + "/publish", owner_id.headers(), "{}"),
         200, "publish");

    const int members = std::max(64, 2 * records / 80 + 16);
    std::vector<Identity> ids;
    {
        s.begin();
        for (int i = 0; i < members; ++i) {
            Value u = owner;
            u.erase("id");
            u["email"] = "member" + std::to_string(i) + "@bench.example";
            u["name"] = "Member " + std::to_string(i);
            Value row = store::insert_row(s, "users", u);
            store::insert_row(s, "base_members",
                              {{"base_id", base}, {"user_id", row["id"]}, {"role", "editor"}});
            ids.push_back(
                {quorvel::accounts::create_token(row["id"], "access", 7200, {{"token_version", 0}}),
                 "10." + std::to_string(1 + i / 62500) + "." + std::to_string((i / 250) % 250) +
                     "." + std::to_string(i % 250 + 1)});
        }
        s.commit();
    }
    store::end_session();
    std::fprintf(stderr, "set up: %d members, writing %d records twice from %d clients\n", members,
                 records, clients);

    const double plain_s = write_records(port, plain, plain_field, records, clients, ids, 0);
    const auto first_write = quorvel::util::now_utc();
    const double flow_s = write_records(port, flow, flow_field, records, clients, ids, records);

    // Wait for the runs to end (no progress for 60 s ends the wait).
    long long done = 0, last = -1;
    auto progress_at = std::chrono::steady_clock::now();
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

    auto& q = store::session();
    // Successful log rows per instance, then each run with its record's creation time.
    std::map<std::string, long long> successes;
    auto counted = q.execute(
        "SELECT instance_id, COUNT(*) FROM workflow_execution_logs WHERE status = ? GROUP BY "
        "instance_id",
        {"success"});
    for (const auto& row : counted.rows)
        successes[row[0].get<std::string>()] = row[1].get<long long>();
    auto rows = q.execute(
        "SELECT i.trigger_record_id, i.status, i.started_at, i.completed_at, r.created_at, i.id "
        "FROM workflow_instances i JOIN records r ON r.id = i.trigger_record_id WHERE "
        "i.workflow_id = ?",
        {workflow});
    std::map<std::string, int> good_runs;
    std::vector<double> latency_ms;
    quorvel::util::TimePoint last_completed = first_write;
    for (const auto& row : rows.rows) {
        const std::string record = row[0].is_string() ? row[0].get<std::string>() : "";
        const bool good = row[1] == "completed" && successes[row[5].get<std::string>()] == 3;
        if (good) ++good_runs[record];
        auto started = quorvel::util::parse_time(row[2].get<std::string>());
        auto created = quorvel::util::parse_time(row[4].get<std::string>());
        if (started && created) latency_ms.push_back(1000 * seconds_between(*created, *started));
        if (row[3].is_string())
            if (auto c = quorvel::util::parse_time(row[3].get<std::string>());
                c && *c > last_completed)
                last_completed = *c;
    }
    const long long flow_records =
        scalar("SELECT COUNT(*) FROM records WHERE table_id = ?", {flow});
    long long lost = flow_records;
    for (const auto& [record, n] : good_runs)
        if (n == 1) --lost;
    const long long log_records =
        scalar("SELECT COUNT(*) FROM records WHERE table_id = ?", {log_table});
    std::sort(latency_ms.begin(), latency_ms.end());
    const double median = latency_ms.empty() ? 0 : latency_ms[latency_ms.size() / 2];

    const double plain_rate = records / plain_s, flow_rate = records / flow_s;
    const double finished_rate =
        static_cast<double>(records - lost) / seconds_between(first_write, last_completed);
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    std::printf(
        "records per run: %d, clients: %d, database: %s\n", records, clients,
        store::database()->dialect() == store::Dialect::PostgreSQL ? "PostgreSQL" : "SQLite");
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

    server.stop();
    quorvel::app::run_exit_hooks();
    store::end_session();
    std::filesystem::remove_all(dir);
    return lost == 0 ? 0 : 1;
}
