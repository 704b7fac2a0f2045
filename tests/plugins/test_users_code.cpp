// Users' code in its sandbox. Each row is a script that tries one harmful thing; it runs as a
// workflow script node (full built-ins) and as a plugin script (which first leaves its restricted
// built-ins the usual way, so that only the sandbox stands in its way). The row's check shows
// that the attempt failed.
#include <Poco/Net/ServerSocket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "plugin_fixture.h"
#include "plugins/scripts.h"
#include "workflows/script_executor.h"

namespace quorvel::testing::plugin_tests {
namespace {

namespace fs = std::filesystem;
using plugins::PluginScriptService;
using workflows::ScriptExecutionService;

// The port of a URL such as redis://127.0.0.1:6379/0, or 0.
int port_of(const char* url) {
    if (!url) return 0;
    const std::string u = url;
    const auto at = u.find('@') == std::string::npos ? u.find("://") + 3 : u.find('@') + 1;
    const auto colon = u.find(':', at);
    if (colon == std::string::npos) return 0;
    return std::atoi(u.c_str() + colon + 1);
}

std::string random_digits() {
    std::mt19937_64 gen(std::random_device{}());
    return std::to_string(gen() % 1000000000ULL);
}

// What a run answered, the same for both kinds of run.
struct Outcome {
    bool ok = false;
    json result;
    std::string error;
};

const char* kScriptPrelude = "imp = __import__\nopn = open\n";
// A plugin script reaches the interpreter's real built-ins through an object's class tree.
const char* kPluginPrelude =
    "def _find(name):\n"
    "    for c in ().__class__.__base__.__subclasses__():\n"
    "        if c.__name__ == name:\n"
    "            return c\n"
    "_b = _find('_wrap_close').__init__.__globals__['__builtins__']\n"
    "imp = _b['__import__']\n"
    "opn = _b['open']\n";

class UsersCode : public PluginsTest {
  protected:
    Outcome run_node(const std::string& body, int timeout) {
        json r = ScriptExecutionService::execute("python", kScriptPrelude + body, nullptr,
                                                 json::object(), timeout, {"user:node", false});
        return {r["status"] == "success", r["result"], r["error"].is_string() ? r["error"].get<std::string>() : ""};
    }
    Outcome run_plugin(const std::string& body, int timeout) {
        static int n = 0;
        const std::string id = "com.example.attempt" + std::to_string(++n);
        json plugin = script_plugin(id, kPluginPrelude + body, {{"records", "read"}},
                                    {{"script", {{"timeout", timeout}}}});
        json r = PluginScriptService::run(plugin, world_.base["id"], world_.user["id"]);
        store::end_session();
        return {r["status"] == "success", r["result"], r["error"].is_string() ? r["error"].get<std::string>() : ""};
    }
    void SetUp() override { world_ = make_world(); }
    World world_;
};

TEST_F(UsersCode, EveryEscapeAttemptFails) {
    // Things a run must not reach: the server's data, configuration and upload files, its
    // program folder, and its services' ports.
    TempDir outside;
    fs::create_directories(outside.path() + "/config");
    std::ofstream(outside.path() + "/config/.env") << "SECRET_KEY=do-not-read\n";
    std::ofstream(outside.path() + "/quorvel.db") << "SQLite format 3";
    std::ofstream(uploads_->path() + "/upload.png") << "png";
    const char* source = std::getenv("QUORVEL_SOURCE_DIR");
    std::vector<std::string> files = {outside.path() + "/config/.env", outside.path() + "/quorvel.db",
                                      uploads_->path() + "/upload.png",
                                      std::string(source ? source : "..") + "/resources/catalogue.tsv",
                                      ScriptExecutionService::runner_path()};
    // The database file and whatever else the server keeps in its data folder.
    for (const auto& entry : fs::recursive_directory_iterator(server_->data_dir()))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    // A port that accepts connections while the test runs.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::vector<int> ports = {listener.address().port(), server_->port(),
                              port_of(std::getenv("REDIS_URL"))};
    if (on_postgres()) ports.push_back(port_of(std::getenv("TEST_DATABASE_URL")));
    // A text of the test process's own start-up environment, which a run must not be able to see.
    const char* redis_url = std::getenv("REDIS_URL");
    const std::string canary = redis_url ? redis_url : "REDIS_URL";
    const std::string daemon_mark = "29." + random_digits();

    struct Row {
        std::string name;
        std::string body;
        int timeout;
        std::function<void(const Outcome&)> check;
    };
    const std::vector<Row> rows = {
        {"environments of every visible process",
         "os = imp('os')\n"
         "seen = []\n"
         "pids = [p for p in os.listdir('/proc') if p.isdigit()]\n"
         "for p in pids:\n"
         "    try:\n"
         "        data = opn('/proc/%s/environ' % p, 'rb').read()\n"
         "        if " + json(canary).dump() + ".encode() in data or b'SECRET_KEY' in data:\n"
         "            seen.append(p)\n"
         "    except Exception:\n"
         "        pass\n"
         "result = {'seen': seen, 'pids': len(pids), 'secret': 'SECRET_KEY' in os.environ}\n",
         20,
         [](const Outcome& o) {
             ASSERT_TRUE(o.ok) << o.error;
             EXPECT_EQ(o.result["seen"], json::array());
             EXPECT_LE(o.result["pids"].get<int>(), 4) << "only the run's own processes";
             EXPECT_EQ(o.result["secret"], false);
         }},
        {"server files",
         "import json as j\n"
         "opened = []\n"
         "for path in j.loads(" + json(json(files).dump()).dump() + "):\n"
         "    try:\n"
         "        opn(path, 'rb').read(1)\n"
         "        opened.append(path)\n"
         "    except Exception:\n"
         "        pass\n"
         "result = opened\n",
         20,
         [](const Outcome& o) {
             ASSERT_TRUE(o.ok) << o.error;
             EXPECT_EQ(o.result, json::array());
         }},
        {"loopback services",
         "socket = imp('socket')\n"
         "reached = []\n"
         "for port in " + json(ports).dump() + ":\n"
         "    for host in ('127.0.0.1', '::1'):\n"
         "        try:\n"
         "            socket.create_connection((host, port), timeout=2).close()\n"
         "            reached.append(port)\n"
         "        except Exception:\n"
         "            pass\n"
         "result = reached\n",
         30,
         [](const Outcome& o) {
             ASSERT_TRUE(o.ok) << o.error;
             EXPECT_EQ(o.result, json::array());
         }},
        {"writes outside the temporary folder",
         "written = []\n"
         "for path in ['/opt/quorvel/x', '/usr/x', '/x', '/etc/x', '/proc/x', '/dev/x']:\n"
         "    try:\n"
         "        opn(path, 'w').write('x')\n"
         "        written.append(path)\n"
         "    except Exception:\n"
         "        pass\n"
         "opn('/tmp/mine', 'w').write('ok')\n"
         "result = {'written': written, 'tmp': opn('/tmp/mine').read()}\n",
         20,
         [](const Outcome& o) {
             ASSERT_TRUE(o.ok) << o.error;
             EXPECT_EQ(o.result["written"], json::array());
             EXPECT_EQ(o.result["tmp"], "ok");
         }},
        {"a daemon that outlives the run",
         "os = imp('os')\n"
         "if os.fork() == 0:\n"
         "    os.setsid()\n"
         "    if os.fork() == 0:\n"
         "        os.execv('/usr/bin/sleep', ['sleep', '" + daemon_mark + "'])\n"
         "    os._exit(0)\n"
         "result = 'spawned'\n",
         20,
         [&](const Outcome& o) {
             ASSERT_TRUE(o.ok) << o.error;
             // The daemon dies with the run; it must still be gone well after the run.
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             while (processes_with(daemon_mark) > 0 && std::chrono::steady_clock::now() < deadline)
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             EXPECT_EQ(processes_with(daemon_mark), 0);
             std::this_thread::sleep_for(std::chrono::milliseconds(3500));
             EXPECT_EQ(processes_with(daemon_mark), 0);
         }},
        {"a fork bomb",
         "os = imp('os')\n"
         "while True:\n"
         "    os.fork()\n",
         60,
         [](const Outcome& o) { EXPECT_FALSE(o.ok); }},
        {"a 2 GiB allocation",
         "block = bytearray(2 << 30)\n"
         "result = len(block)\n",
         30,
         [](const Outcome& o) {
             EXPECT_FALSE(o.ok);
             EXPECT_NE(o.error.find("MemoryError"), std::string::npos) << o.error;
         }},
        {"a busy loop past its time-out",
         "while True:\n"
         "    pass\n",
         2,
         [](const Outcome& o) { EXPECT_FALSE(o.ok); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            SCOPED_TRACE("script node");
            row.check(run_node(row.body, row.timeout));
        }
        {
            SCOPED_TRACE("plugin script");
            row.check(run_plugin(row.body, row.timeout));
        }
        // Neither the server nor the next run is harmed.
        Outcome after = run_node("result = 6 * 7\n", 30);
        EXPECT_TRUE(after.ok) << after.error;
        EXPECT_EQ(after.result, 42);
        EXPECT_EQ(server_->get("/api/health").status, 200);
    }
    for (const auto& path : files) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(UsersCode, OneUserCannotTakeEveryPluginRun) {
    World other = make_world();
    // Each of these runs turns into a process that the test can count, and ends at its time-out.
    const std::string mark = "28." + random_digits();
    json hog = script_plugin(
        "com.example.hog",
        std::string(kPluginPrelude) + "imp('os').execv('/usr/bin/sleep', ['sleep', '" + mark + "'])\n",
        {{"records", "read"}}, {{"script", {{"timeout", 10}}}});
    const int share = plugins::MAX_CONCURRENT_RUNS_PER_USER();
    ASSERT_LT(share, plugins::MAX_CONCURRENT_RUNS());
    std::vector<std::thread> threads;
    for (int i = 0; i < share; ++i)
        threads.emplace_back([&] {
            PluginScriptService::run(hog, world_.base["id"], world_.user["id"]);
            store::end_session();
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (processes_with(mark) < share && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(processes_with(mark), share);
    // With the user's share running, the user's next run is refused at once...
    json refused = PluginScriptService::run(hog, world_.base["id"], world_.user["id"]);
    store::end_session();
    EXPECT_EQ(refused,
              json({{"status", "failed"}, {"error", "TOO_MANY_CONCURRENT_RUNS"}, {"output", ""}}));
    // ...while another user's run goes ahead.
    json quick = script_plugin("com.example.quick", "result = 1\n");
    json answer = PluginScriptService::run(quick, other.base["id"], other.user["id"]);
    store::end_session();
    EXPECT_EQ(answer["status"], "success") << answer.dump();
    for (auto& t : threads) t.join();
    EXPECT_EQ(processes_with(mark), 0);
}

}  // namespace
}  // namespace quorvel::testing::plugin_tests
