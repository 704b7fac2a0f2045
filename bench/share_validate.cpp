// The public validation route of a dashboard share as users meet it: the quorvel program is
// started as a child process in the production configuration, with a redis-server of its own
// and a fresh data folder (SQLite), and spoken to over loopback HTTP. A dashboard whose widgets
// name three tables of 1000 records each (9 fields: the primary text and eight of four types)
// is shared, so every validation reads and answers 3000 records.
//
// Beside it, in the same run and while the server is idle, a baseline in this process reads
// the same tables, fields and records directly from the server's database file and serialises
// them, with the same number of threads. Prints requests/s and the median time of each, and the
// route's rate as a share of the baseline's (target: at least 40 %).
//
//   bench/share_validate [connections=8] [seconds=5]
//
// QUORVEL_BINARY overrides the program (default: the build folder's quorvel).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/schema.h"
#include "core/fields.h"
#include "core/records.h"
#include "record_values.h"
#include "served.h"
#include "store/database.h"
#include "store/schema.h"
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

struct Figures {
    double rate = 0;
    double median_ms = 0;
    long calls = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `one` on `threads` threads for `seconds`; answers the rate and the median time of a call.
Figures run(int threads, int seconds, const std::function<void(int thread, long n)>& one) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<double> times;
    std::vector<std::thread> pool;
    std::atomic<long> done{0};
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<double> mine;
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const auto at = Clock::now();
                one(t, n++);
                mine.push_back(ms_since(at));
                done.fetch_add(1, std::memory_order_relaxed);
            }
            std::lock_guard lock(mutex);
            times.insert(times.end(), mine.begin(), mine.end());
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(done.load()) / elapsed, median(times), done.load()};
}

// ------------------------------------------------------------------ the signed-in user

class Client {
  public:
    Client(int port, std::string token) : http_(port), token_(std::move(token)) {}

    json must(const std::string& method, const std::string& path, const json& body = nullptr) {
        const Reply r = http_.send(method, path, "Authorization: Bearer " + token_ + "\r\n",
                                   body.is_null() ? "" : body.dump());
        if (r.status < 200 || r.status >= 300)
            fail(method + " " + path + " -> " + std::to_string(r.status) + " " +
                 r.body.substr(0, 300));
        return r.parsed();
    }

  private:
    Http http_;
    std::string token_;
};

std::string sign_up(int port) {
    Http h(port);
    const json body = {{"email", "share-bench@example.com"},
                       {"password", "Bench-Passw0rd"},
                       {"name", "Bench"},
                       {"captcha", kCaptcha}};
    const Reply r = h.send("POST", "/api/auth/register", "", body.dump());
    if (r.status != 201)
        fail("sign-up -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.parsed()["data"]["tokens"]["access_token"];
}

// A base with three tables of 1000 records, a dashboard whose widgets name them, and a share of
// it without an access code. Answers the share's token and the tables' ids.
struct Data {
    std::string token;
    std::vector<std::string> tables;
};

Data make_data(Client& c) {
    Data d;
    const std::string base = c.must("POST", "/api/bases", {{"name", "Bench"}})["data"]["id"];
    const char* const types[] = {"single_line_text", "number", "checkbox", "date"};
    json widgets = json::array();
    for (int t = 0; t < 3; ++t) {
        const std::string table = c.must("POST", "/api/bases/" + base + "/tables",
                                         {{"name", "T" + std::to_string(t)}})["data"]["id"];
        d.tables.push_back(table);
        std::vector<std::string> data_fields;
        for (int k = 1; k < 9; ++k)
            data_fields.push_back(c.must(
                "POST", "/api/tables/" + table + "/fields",
                {{"name", "F" + std::to_string(k)}, {"type", types[(k - 1) % 4]}})["data"]["id"]);
        std::string primary;
        const json fields = c.must("GET", "/api/tables/" + table + "/fields")["data"];
        for (const auto& f : fields)
            if (f.value("is_primary", false)) primary = f["id"];
        if (primary.empty()) fail("table " + table + " has no primary field");
        json records = json::array();
        for (long j = 0; j < 1000; ++j)
            records.push_back({{"values", record_values(primary, data_fields, j)}});
        c.must("POST", "/api/tables/" + table + "/records/batch", {{"records", records}});
        widgets.push_back({{"tableId", table}, {"type", "bar"}});
    }
    const std::string dashboard = c.must("POST", "/api/bases/" + base + "/dashboards",
                                         {{"name", "Bench"}, {"widgets", widgets}})["data"]["id"];
    d.token = c.must("POST", "/api/dashboards/" + dashboard + "/shares",
                     json::object())["data"]["share_token"];
    return d;
}

// The baseline: the same tables, fields and undeleted records read straight from the database
// and written out as the route's `tables` member. Answers the size of the text.
std::size_t read_directly(const Data& d) {
    auto& s = store::session();
    json tables = json::array();
    for (const auto& id : d.tables) {
        const json table = store::find_row(s, "tables", id);
        json entry = quorvel::core::table_to_dict(s, table);
        json fields = json::array();
        for (const json& f : store::select_rows(s, "fields", "table_id = ?", {id}, "\"order\""))
            fields.push_back(quorvel::core::field_to_dict(f));
        json records = json::array();
        for (const json& r : store::select_rows(s, "records", "table_id = ? AND is_deleted = ?",
                                                {id, false}, "", 1000))
            records.push_back(quorvel::core::record_to_dict(r, table));
        entry["fields"] = std::move(fields);
        entry["records"] = std::move(records);
        tables.push_back(std::move(entry));
    }
    const std::size_t size = json({{"tables", tables}}).dump().size();
    store::end_session();
    return size;
}

// Each request comes from an address of its own (the program trusts the loopback proxy's
// X-Forwarded-For), so the route's limit of 20 a minute per address never answers instead of
// the route.
std::string address(int thread, long n) {
    const long k = static_cast<long>(thread) * 1000000 + n;
    return "10." + std::to_string(k >> 16 & 255) + "." + std::to_string(k >> 8 & 255) + "." +
           std::to_string(k & 255);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " / " + five;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    quorvel::util::Libraries libraries;  // before any thread starts
    quorvel::app::register_all_tables();
    const int connections = argc > 1 ? std::atoi(argv[1]) : 8;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (connections < 1 || seconds < 1) {
        std::fprintf(stderr, "usage: %s [connections>=1] [seconds>=1]\n", argv[0]);
        return 2;
    }
    Settings s;
    s.binary = program();
    if (!fs::exists(s.binary)) {
        std::fprintf(stderr, "no program at %s (set QUORVEL_BINARY)\n", s.binary.c_str());
        return 2;
    }
    s.dir = fs::temp_directory_path() / ("quorvel-bench-share-" + std::to_string(::getpid()));
    fs::create_directories(s.dir);
    const std::string load_before = load_average();

    RedisServer redis;
    Quorvel q;
    int status = 0;
    try {
        redis = start_redis(s.dir / "redis");
        progress("quorvel in production with redis-server on port " + std::to_string(redis.port));
        q = start_quorvel(s, "production",
                          "redis://127.0.0.1:" + std::to_string(redis.port) + "/0");
        Client owner(q.port, sign_up(q.port));
        progress("three tables of 1000 records through the API, a dashboard and its share");
        const Data data = make_data(owner);

        const std::string path = "/api/shares/" + data.token + "/validate";
        std::vector<std::unique_ptr<Http>> clients;
        for (int c = 0; c < connections; ++c) clients.push_back(std::make_unique<Http>(q.port));
        const Reply first =
            clients[0]->send("POST", path, "X-Forwarded-For: 10.255.255.1\r\n", "{}");
        if (first.status != 200)
            fail("the validation route -> " + std::to_string(first.status) + " " +
                 first.body.substr(0, 300));
        const json answered = first.parsed()["data"]["tables"];
        if (answered.size() != 3)
            fail("the validation answered " + std::to_string(answered.size()) + " tables");
        for (const auto& t : answered)
            if (t["records"].size() != 1000)
                fail("the validation answered a table of " + std::to_string(t["records"].size()) +
                     " records");

        progress("the validation route, " + std::to_string(connections) + " connections, " +
                 std::to_string(seconds) + " s");
        std::atomic<long> bad{0};
        const Figures route = run(connections, seconds, [&](int t, long n) {
            const Reply r = clients[static_cast<std::size_t>(t)]->send(
                "POST", path, "X-Forwarded-For: " + address(t, n) + "\r\n", "{}");
            if (r.status != 200) bad.fetch_add(1);
        });
        clients.clear();

        // The bench's own store on the server's database file, read while the server is idle.
        progress("the baseline in this process on the server's database file");
        store::set_database(std::make_shared<store::Database>(
            "sqlite:///" + (s.dir / "data" / "quorvel.db").string(), store::PoolOptions{}));
        const std::size_t baseline_size = read_directly(data);
        const Figures baseline = run(connections, seconds, [&](int, long) { read_directly(data); });
        store::database()->dispose();
        store::set_database(nullptr);

        std::printf(
            "\n%s in production with its own redis-server, SQLite in a fresh data folder, over "
            "loopback HTTP\n",
            s.binary.c_str());
        std::printf("threads: %d, seconds per run: %d, tables: 3 x 1000 records of 9 fields\n",
                    connections, seconds);
        std::printf("answer: %zu bytes of JSON (route), %zu bytes (baseline's tables)\n",
                    first.body.size(), baseline_size);
        std::printf("POST /api/shares/<token>/validate: %8.1f requests/s, median %7.2f ms (%ld)\n",
                    route.rate, route.median_ms, route.calls);
        std::printf("baseline (read and serialise):     %8.1f requests/s, median %7.2f ms (%ld)\n",
                    baseline.rate, baseline.median_ms, baseline.calls);
        const double ratio = 100.0 * route.rate / baseline.rate;
        std::printf("ratio: %.1f %% (target: at least 40 %%) %s%s\n", ratio,
                    ratio >= 40 ? "met" : "NOT MET",
                    bad ? (" -- " + std::to_string(bad.load()) + " requests failed").c_str() : "");
        std::printf("machine: %u cores, load average (1 / 5 min) %s at the start, %s at the end\n",
                    std::thread::hardware_concurrency(), load_before.c_str(),
                    load_average().c_str());
        if (bad) status = 1;
    } catch (const std::exception& e) {
        store::end_session();
        stop(q.child);
        stop(redis.child);
        std::fprintf(stderr, "benchmark failed: %s\n(files kept in %s)\n", e.what(), s.dir.c_str());
        return 1;
    }
    stop(q.child);
    stop(redis.child);
    std::error_code ec;
    fs::remove_all(s.dir, ec);
    return status;
}
