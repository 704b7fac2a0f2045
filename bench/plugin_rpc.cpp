// Plugin script runs: the cost of the line protocol and of starting the runner.
//
// 1. One run whose script calls base.get_record 10,000 times (the per-run limit), as calls per
//    second, against the same 10,000 reads answered in-process by the same call handler.
//    Target: the protocol keeps at least 20 % of the in-process rate.
// 2. A trivial run's wall time against a bare `python3 -c pass` spawn (median of 15 each).
//    Target: at most 1.5x.
//
//   bench/plugin_rpc
//
// Runs on SQLite in a temporary folder; BENCH_DATABASE_URL may name another database.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <zip.h>

#include "app/application.h"
#include "core/server_config.h"
#include "core/users.h"
#include "plugins/packages.h"
#include "plugins/scripts.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/child_process.h"
#include "util/libraries.h"
#include "util/python.h"
#include "util/uuid.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace store = quorvel::store;
namespace plugins = quorvel::plugins;

// Writes the entries to p.zip under `dir` and reads the finished file back as bytes. Each call
// truncates the previous p.zip, so one folder serves several packages in turn.
std::string make_zip(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = (dir / "p.zip").string();
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // The sources only point at `content` (last argument 0: libzip neither copies nor frees it),
    // so the bindings must refer to the caller's strings, which outlive zip_close.
    for (const auto& [name, content] : entries)
        zip_file_add(za, name.c_str(), zip_source_buffer(za, content.data(), content.size(), 0), 0);
    // libzip writes the archive here; reading the path any earlier would miss the entries.
    zip_close(za);
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's order alone. With 15 values it picks index 7, the
// true middle; an even count gives the upper of the two middle values. `v` must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    quorvel::util::Libraries libraries;
    // The process id keeps benches running at the same time out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("quorvel-bench-plugin-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("UPLOAD_FOLDER", (dir / "uploads").c_str(), 1);
    const char* url = std::getenv("BENCH_DATABASE_URL");
    ::setenv("TEST_DATABASE_URL", url ? url : ("sqlite:///" + (dir / "bench.db").string()).c_str(), 1);
    ::setenv("SECRET_KEY", "bench-secret-key", 0);
    ::setenv("JWT_SECRET_KEY", "bench-jwt-secret-key", 0);
    auto application = quorvel::app::create_app("testing", false);
    store::create_all(store::session());
    {
        // The runner program ships in the source tree's resources; the bench binary lives one
        // folder deeper than the server's.
        quorvel::core::ServerConfig config = *quorvel::core::server_config();
        // Without the variable, the source root is taken as the parent of the current directory:
        // started in /src/build, it becomes /src.
        const char* src = std::getenv("QUORVEL_SOURCE_DIR");
        config.program_folder = src ? src : fs::current_path().parent_path().string();
        quorvel::core::set_server_config(config);
    }

    auto& s = store::session();
    s.begin();
    json user = quorvel::core::create_user(s, quorvel::core::NewUser{"bench@example.com", "Passw0rd!", "bench"});
    json base = store::insert_row(s, "bases", {{"name", "Bench"}, {"owner_id", user["id"]}});
    json table = store::insert_row(s, "tables", {{"base_id", base["id"]}, {"name", "T"}});
    json record = store::insert_row(s, "records", {{"table_id", table["id"]}, {"values", {{"f", "v"}}}});
    // Committed before the first install, which ends the session; `s` is not used after this.
    s.commit();
    const std::string rid = record["id"];

    // Packs a manifest and main.py, installs and enables the plugin, then returns its row. The row
    // is read after set_status so that it carries the enabled state into the runs.
    auto install = [&](const std::string& id, const std::string& source) {
        json m = {{"id", id},           {"name", "Bench"},         {"version", "1.0.0"},
                  {"type", "script"},   {"apiVersion", "1"},       {"engines", {{"quorvel", "*"}}},
                  {"entry", "main.py"}, {"permissions", {{"records", "read"}}}, {"script", {{"timeout", 300}}}};
        plugins::PluginService::install_or_upgrade(make_zip(dir, {{"manifest.json", m.dump()}, {"main.py", source}}),
                                                   "bench");
        plugins::PluginService::set_status(id, "enabled");
        json row = store::find_row(store::session(), "plugins", id);
        store::end_session();
        return row;
    };
    json reader = install("bench.reader", "for i in range(10000):\n    base.get_record('" + rid + "')\nresult = 1\n");
    json trivial = install("bench.trivial", "result = 1\n");

    const std::string base_id = base["id"], user_id = user["id"];
    // The time covers the whole run, runner start included, so the protocol rate comes out
    // slightly low rather than high.
    auto t0 = Clock::now();
    json answer = plugins::PluginScriptService::run(reader, base_id, user_id);
    const double rpc_seconds = seconds_since(t0);
    // A failed script may have made fewer than 10,000 calls, so no rate is printed. This exit
    // leaves the temporary folder in place.
    if (answer["status"] != "success") {
        std::fprintf(stderr, "run failed: %s\n", answer.dump().c_str());
        return 1;
    }
    t0 = Clock::now();
    for (int i = 0; i < 10000; ++i)
        plugins::PluginScriptService::handle_call(reader, base_id, user_id, "base.get_record", {{"record_id", rid}});
    const double direct_seconds = seconds_since(t0);
    // For example, 2 s over the protocol and 0.5 s in-process give 5,000 and 20,000 calls/s, a
    // ratio of 25 %.
    const double rpc_rate = 10000 / rpc_seconds, direct_rate = 10000 / direct_seconds;
    std::printf("get_record over the protocol: %.0f calls/s; in-process: %.0f calls/s; ratio %.1f %% (target >= 20 %%)\n",
                rpc_rate, direct_rate, 100 * rpc_rate / direct_rate);

    std::vector<double> runs, bare;
    const std::string python = quorvel::util::resolve_python_executable();
    // The two kinds alternate, so a change in machine load falls on both sets of samples.
    for (int i = 0; i < 15; ++i) {
        t0 = Clock::now();
        plugins::PluginScriptService::run(trivial, base_id, user_id);
        runs.push_back(seconds_since(t0));
        quorvel::util::ChildOptions o;
        o.argv = {python, "-c", "pass"};
        // The bare interpreter gets the runner's environment, so differing variables don't skew
        // its start-up time.
        o.env = plugins::PluginScriptService::runner_environment();
        // Restarted after the options are built, leaving only the child's run in the sample.
        t0 = Clock::now();
        quorvel::util::run_child(o);
        bare.push_back(seconds_since(t0));
    }
    std::printf("trivial run: %.1f ms; bare python3 -c pass: %.1f ms; ratio %.2fx (target <= 1.5x)\n",
                median(runs) * 1000, median(bare) * 1000, median(runs) / median(bare));
    // The session and the application go before the folder that holds the SQLite file and the data
    // directories.
    store::end_session();
    application.reset();
    fs::remove_all(dir);
    return 0;
}
