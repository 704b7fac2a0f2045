// The public validation route of a dashboard share, over loopback: a dashboard whose widgets
// name three tables of 1000 records each, so every validation reads and answers 3000 records.
// Beside it, in the same run, a baseline that reads the same rows directly from the database
// and serialises them, with the same number of threads. Prints requests/s and the median time
// of each, and the route's rate as a share of the baseline's.
//
//   bench/share_validate [connections=8] [seconds=5]
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "core/fields.h"
#include "core/records.h"
#include "core/users.h"
#include "record_values.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/libraries.h"
#include "util/uuid.h"
#include "web/server.h"

namespace {

using json = nlohmann::json;
namespace store = quorvel::store;
using Clock = std::chrono::steady_clock;

struct Figures {
    double rate = 0;
    double median_ms = 0;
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
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - at).count());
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
    return {static_cast<double>(done.load()) / elapsed, median(times)};
}

// One keep-alive connection that posts the validation of `token` and reads the whole answer.
class Client {
  public:
    explicit Client(int port)
        : sock_(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port))) {
        sock_.setNoDelay(true);
    }
    int validate(const std::string& token, const std::string& client_address) {
        const std::string body = "{}";
        const std::string request = "POST /api/shares/" + token +
                                    "/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    "application/json\r\nX-Forwarded-For: " +
                                    client_address +
                                    "\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
        sock_.sendBytes(request.data(), static_cast<int>(request.size()));
        buf_.clear();
        std::size_t need = std::string::npos;
        char chunk[65536];
        while (true) {
            int n = sock_.receiveBytes(chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("connection closed");
            buf_.append(chunk, static_cast<std::size_t>(n));
            if (need == std::string::npos) {
                auto end = buf_.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto cl = buf_.find("Content-Length: ");
                std::size_t len =
                    cl == std::string::npos ? 0 : std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
                need = end + 4 + len;
            }
            if (buf_.size() >= need) break;
        }
        return std::atoi(buf_.c_str() + 9);
    }
    std::size_t last_size() const { return buf_.size(); }

  private:
    Poco::Net::StreamSocket sock_;
    std::string buf_;
};

struct Data {
    std::string token;
    std::vector<std::string> tables;
};

Data make_data() {
    auto& s = store::session();
    Data d;
    s.begin();
    const std::string user =
        quorvel::core::create_user(s, {"bench@example.com", "Passw0rd!", "Bench"})["id"];
    const json base = store::insert_row(s, "bases", {{"name", "Bench"}, {"owner_id", user}});
    json widgets = json::array();
    for (int t = 0; t < 3; ++t) {
        const std::string table = store::insert_row(
            s, "tables", {{"base_id", base["id"]}, {"name", "T" + std::to_string(t)}})["id"];
        d.tables.push_back(table);
        std::string primary;
        std::vector<std::string> data_fields;
        const char* types[] = {"single_line_text", "number", "checkbox", "date"};
        for (int k = 0; k < 9; ++k) {
            const std::string id =
                store::insert_row(s, "fields",
                                  {{"table_id", table},
                                   {"name", "F" + std::to_string(k)},
                                   {"type", k == 0 ? "single_line_text" : types[(k - 1) % 4]},
                                   {"order", k},
                                   {"is_primary", k == 0}})["id"];
            if (k == 0)
                primary = id;
            else
                data_fields.push_back(id);
        }
        store::update_row(s, "tables", table, {{"primary_field_id", primary}});
        std::string sql =
            "INSERT INTO records (id, table_id, \"values\", is_deleted, created_by, updated_by, "
            "created_at, updated_at) VALUES ";
        store::Params params;
        for (long j = 0; j < 1000; ++j) {
            sql += std::string(j ? ", " : "") + "(?, ?, ?, ?, ?, ?, ?, ?)";
            params.insert(params.end(),
                          {quorvel::util::uuid4(), table,
                           quorvel::bench::record_values(primary, data_fields, j).dump(), false,
                           user, user, "2024-05-01 10:00:00", "2024-05-01 10:00:00"});
        }
        s.execute(sql, params);
        widgets.push_back({{"tableId", table}, {"type", "bar"}});
    }
    const json dash = store::insert_row(
        s, "dashboards", {{"base_id", base["id"]}, {"name", "Bench"}, {"widgets", widgets}});
    d.token = "bench-" + quorvel::util::uuid4();
    store::insert_row(s, "dashboard_shares",
                      {{"dashboard_id", dash["id"]}, {"share_token", d.token}});
    s.commit();
    return d;
}

// The baseline: the same fields and records read straight from the database and written out.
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
        for (const json& r : store::select_rows(s, "records", "table_id = ?", {id}, "", 1000))
            records.push_back(quorvel::core::record_to_dict(r, table));
        entry["fields"] = std::move(fields);
        entry["records"] = std::move(records);
        tables.push_back(std::move(entry));
    }
    return json({{"tables", tables}}).dump().size();
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::util::Libraries libraries;  // before any thread starts
    const int connections = argc > 1 ? std::atoi(argv[1]) : 8;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;

    auto dir = std::filesystem::temp_directory_path() /
               ("quorvel-bench-share-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("TEST_DATABASE_URL", ("sqlite:///" + (dir / "bench.db").string()).c_str(), 1);
    auto application = quorvel::app::create_app("testing", false);
    application->debug = false;
    store::create_all(store::session());  // the testing configuration creates no tables itself
    store::end_session();
    quorvel::web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.max_threads = 64;
    quorvel::web::Server server(
        [application](quorvel::web::Request& r) { return application->handle(r); }, options);
    server.start();

    {
        // The first request starts the first-request services (the schema among them).
        Poco::Net::StreamSocket warm(
            Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(server.port())));
        const std::string get =
            "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        warm.sendBytes(get.data(), static_cast<int>(get.size()));
        char chunk[4096];
        while (warm.receiveBytes(chunk, sizeof chunk) > 0) {
        }
    }
    const Data data = make_data();
    store::end_session();

    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < connections; ++c)
        clients.push_back(std::make_unique<Client>(server.port()));
    // Each request comes from an address of its own, so the per-address limit of the route
    // (20 a minute) never answers instead of the route.
    auto address = [](int thread, long n) {
        const long k = static_cast<long>(thread) * 1000000 + n;
        return "10." + std::to_string(k >> 16 & 255) + "." + std::to_string(k >> 8 & 255) + "." +
               std::to_string(k & 255);
    };
    std::atomic<int> bad{0};
    std::size_t answer_size = 0;
    if (clients[0]->validate(data.token, "10.255.255.1") != 200) {
        std::fprintf(stderr, "the validation route did not answer 200\n");
        return 1;
    }
    answer_size = clients[0]->last_size();
    const std::size_t baseline_size = read_directly(data);
    store::end_session();

    Figures route = run(connections, seconds, [&](int t, long n) {
        if (clients[static_cast<std::size_t>(t)]->validate(data.token, address(t, n)) != 200) ++bad;
    });
    Figures baseline = run(connections, seconds, [&](int, long) {
        read_directly(data);
        store::end_session();
    });

    std::printf("threads: %d, seconds per run: %d, tables: 3 x 1000 records\n", connections,
                seconds);
    std::printf("answer: %zu bytes (route), %zu bytes (baseline)\n", answer_size, baseline_size);
    std::printf("POST /api/shares/<token>/validate: %8.1f requests/s, median %7.2f ms\n",
                route.rate, route.median_ms);
    std::printf("baseline (read and serialise):     %8.1f requests/s, median %7.2f ms\n",
                baseline.rate, baseline.median_ms);
    std::printf("ratio: %.1f %% (target: at least 40 %%)%s\n", 100.0 * route.rate / baseline.rate,
                bad ? " -- some requests failed" : "");

    clients.clear();
    server.stop();
    quorvel::app::run_exit_hooks();
    store::end_session();
    std::filesystem::remove_all(dir);
    return bad ? 1 : 0;
}
