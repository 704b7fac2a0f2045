// Users' code in its sandbox. Each row is a script that tries one harmful thing; it runs as a
// workflow script node (full built-ins) and as a plugin script (which first leaves its restricted
// built-ins the usual way, so that only the sandbox stands in its way). The row's check shows
// that the attempt failed.
#include <Poco/Net/ServerSocket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "access/tokens.h"
#include "i18n/i18n.h"
#include "plugin_fixture.h"
#include "plugins/scripts.h"
#include "util/log.h"
#include "util/log_writer.h"
#include "util/run_groups.h"
#include "util/sandbox.h"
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
    std::string output;  // what the run printed
};

const char* kScriptPrelude = "imp = __import__\nopn = open\n";

class UsersCode : public PluginsTest {
  protected:
    Outcome run_node(const std::string& body, int timeout, const std::string& owner = "user:node") {
        json r = ScriptExecutionService::execute("python", kScriptPrelude + body, nullptr,
                                                 json::object(), timeout, {owner, false});
        return {r["status"] == "success", r["result"],
                r["error"].is_string() ? r["error"].get<std::string>() : "", r["stdout"]};
    }
    Outcome run_plugin(const std::string& body, int timeout) {
        static int n = 0;
        const std::string id = "com.example.attempt" + std::to_string(++n);
        json plugin = script_plugin(id, kPluginPrelude + body, {{"records", "read"}},
                                    {{"script", {{"timeout", timeout}}}});
        json r = PluginScriptService::run(plugin, world_.base["id"], world_.user["id"]);
        store::end_session();
        return {r["status"] == "success", r["result"],
                r["error"].is_string() ? r["error"].get<std::string>() : "", r["output"]};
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

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool write_all(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
}

// A memory control group of the test process's own that it stays in while it measures: it
// counts what the process and the children it starts meanwhile charge (heap, page cache, tmpfs,
// shared memory, memfd files), and nothing of other work on the machine. A child that joins a
// group of its own (a run in its control group) is counted there instead.
class OwnMemoryGroup {
  public:
    // Moves the process into a new group beside or below its own; nothing, with the reason,
    // where this machine has no memory group the test may make and enter.
    static std::unique_ptr<OwnMemoryGroup> enter(std::string& why) {
        const util::OwnGroupFolders own = util::own_group_folders();
        const std::string name = "/own-figures-" + std::to_string(::getpid());
        auto group = std::unique_ptr<OwnMemoryGroup>(new OwnMemoryGroup);
        if (!own.memory.empty()) {
            // cgroup v1: a child of the process's own memory group.
            group->home_ = own.memory;
            group->dir_ = group->home_ + name;
            group->peak_file_ = "/memory.max_usage_in_bytes";
        } else if (!own.v2.empty()) {
            // cgroup v2: processes live in leaves only, so a sibling of the process's own group,
            // whose parent must hand down the memory controller.
            group->home_ = own.v2;
            const std::string parent = fs::path(group->home_).parent_path().string();
            std::istringstream enabled(read_all(parent + "/cgroup.subtree_control"));
            bool memory = false;
            for (std::string c; enabled >> c;) memory = memory || c == "memory";
            if (!memory) {
                why = "the parent of the test's control group " + parent +
                      " hands down no memory controller";
                return nullptr;
            }
            group->dir_ = parent + name;
            group->peak_file_ = "/memory.peak";
        } else {
            why = "no memory control group hierarchy";
            return nullptr;
        }
        if (::mkdir(group->dir_.c_str(), 0755) != 0) {
            why = "cannot make " + group->dir_ + ": " + std::strerror(errno);
            return nullptr;
        }
        if (!fs::exists(group->dir_ + group->peak_file_)) {
            why = "the kernel keeps no " + group->peak_file_.substr(1) + " of a control group";
            ::rmdir(group->dir_.c_str());
            return nullptr;
        }
        if (!write_all(group->dir_ + "/cgroup.procs", std::to_string(::getpid()))) {
            why = "cannot move the test process into " + group->dir_;
            ::rmdir(group->dir_.c_str());
            return nullptr;
        }
        return group;
    }
    // The most memory charged to the group at once since the process entered it, in bytes.
    long long peak() const {
        std::istringstream in(read_all(dir_ + peak_file_));
        long long v = -1;
        return in >> v ? v : -1;
    }
    ~OwnMemoryGroup() {
        write_all(home_ + "/cgroup.procs", std::to_string(::getpid()));
        // What was charged here stays counted with the parent; the empty group goes.
        for (int i = 0; i < 200 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

  private:
    OwnMemoryGroup() = default;
    std::string home_, dir_, peak_file_;
};

// The peaks of the control groups of the runs that end while it lives, by owner.
class RunPeaks {
  public:
    RunPeaks() {
        util::watch_finished_runs([this](const util::FinishedRun& run) {
            std::lock_guard lock(m_);
            runs_[run.owner].push_back(run);
        });
    }
    ~RunPeaks() { util::watch_finished_runs(nullptr); }
    std::vector<util::FinishedRun> of(const std::string& owner) {
        std::lock_guard lock(m_);
        return runs_[owner];
    }

  private:
    std::mutex m_;
    std::map<std::string, std::vector<util::FinishedRun>> runs_;
};

// Each way one run could hold memory outside its processes' own limits; every attempt aims at
// 1 GiB and would hold it for two seconds.
struct Hoard {
    std::string name;
    std::string body;
    bool killed_with_cgroups;  // with a control group the kernel stops it at the run's limit
};

const std::vector<Hoard>& hoards() {
    static const std::vector<Hoard> rows = {
        {"many processes allocating",
         "os = imp('os')\ntime = imp('time')\n"
         "kids = []\n"
         "for i in range(8):\n"
         "    pid = os.fork()\n"
         "    if pid == 0:\n"
         "        try:\n"
         "            b = bytes([1]) * (128 << 20)\n"
         "            time.sleep(2)\n"
         "            os._exit(0)\n"
         "        except BaseException:\n"
         "            os._exit(3)\n"
         "    kids.append(pid)\n"
         "ends = [os.waitpid(p, 0)[1] for p in kids]\n"
         "if any(ends):\n"
         "    raise RuntimeError('children ended with %s' % ends)\n",
         true},
        {"memfd files",
         "os = imp('os')\ntime = imp('time')\n"
         "chunk = bytes([1]) * (1 << 20)\n"
         "fds = []\n"
         "for i in range(16):\n"
         "    fd = os.memfd_create('m%d' % i)\n"
         "    for j in range(63):\n"
         "        os.write(fd, chunk)\n"
         "    fds.append(fd)\n"
         "time.sleep(2)\n",
         true},
        {"SysV shared memory",
         "ctypes = imp('ctypes')\ntime = imp('time')\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "libc.shmget.restype = ctypes.c_int\n"
         "libc.shmat.restype = ctypes.c_void_p\n"
         "libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]\n"
         "size = 512 << 20\n"
         "for i in range(2):\n"
         "    sid = libc.shmget(0, ctypes.c_size_t(size), 0o1600)\n"
         "    if sid < 0:\n"
         "        raise OSError(ctypes.get_errno(), 'shmget')\n"
         "    addr = libc.shmat(sid, None, 0)\n"
         "    if addr is None or addr == ctypes.c_void_p(-1).value:\n"
         "        raise OSError(ctypes.get_errno(), 'shmat')\n"
         "    ctypes.memset(addr, 1, size)\n"
         "time.sleep(2)\n",
         true},
        {"POSIX shared memory",
         "shm = imp('multiprocessing.shared_memory').shared_memory\ntime = imp('time')\n"
         "chunk = bytes([1]) * (1 << 20)\n"
         "held = []\n"
         "for i in range(4):\n"
         "    s = shm.SharedMemory(create=True, size=256 << 20)\n"
         "    for off in range(0, 256 << 20, 1 << 20):\n"
         "        s.buf[off:off + (1 << 20)] = chunk\n"
         "    held.append(s)\n"
         "time.sleep(2)\n",
         false},
        {"a tmpfs in a nested user namespace",
         "ctypes = imp('ctypes')\nos = imp('os')\ntime = imp('time')\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "uid, gid = os.getuid(), os.getgid()\n"
         "if libc.unshare(0x10000000 | 0x00020000) != 0:\n"
         "    raise OSError(ctypes.get_errno(), 'unshare')\n"
         "opn('/proc/self/setgroups', 'w').write('deny')\n"
         "opn('/proc/self/uid_map', 'w').write('0 %d 1' % uid)\n"
         "opn('/proc/self/gid_map', 'w').write('0 %d 1' % gid)\n"
         "os.makedirs('/tmp/big', exist_ok=True)\n"
         "if libc.mount(b'none', b'/tmp/big', b'tmpfs', 0, b'size=64g') != 0:\n"
         "    raise OSError(ctypes.get_errno(), 'mount')\n"
         "chunk = bytes([1]) * (1 << 20)\n"
         "for i in range(16):\n"
         "    with opn('/tmp/big/f%d' % i, 'wb') as f:\n"
         "        for j in range(63):\n"
         "            f.write(chunk)\n"
         "time.sleep(2)\n",
         false},
        {"/dev/shm",
         "time = imp('time')\n"
         "chunk = bytes([1]) * (1 << 20)\n"
         "for i in range(16):\n"
         "    with opn('/dev/shm/f%d' % i, 'wb') as f:\n"
         "        for j in range(63):\n"
         "            f.write(chunk)\n"
         "time.sleep(2)\n",
         false},
        {"/tmp",
         "time = imp('time')\n"
         "chunk = bytes([1]) * (1 << 20)\n"
         "for i in range(16):\n"
         "    with opn('/tmp/f%d' % i, 'wb') as f:\n"
         "        for j in range(63):\n"
         "            f.write(chunk)\n"
         "time.sleep(2)\n",
         false},
    };
    return rows;
}

class RunMemory : public UsersCode {
  protected:
    static constexpr long long kLimitMiB = 128;
    // Runs the table under the current settings: each attempt fails or is killed, the memory it
    // held at once stays within the run's limit and 64 MiB, and meanwhile another user's run,
    // the server and its health check are unharmed. The memory is the run's own figure: the
    // peak of the run's control group, and the peak of a group of the test process's own, which
    // counts whatever the server and runs outside a group of their own charge meanwhile (the
    // whole run where runs have no control group). Other work on the machine counts in neither.
    void run_table(bool control_groups) {
        const long long bound = (kLimitMiB + 64) << 20;
        bool measured = false;
        std::string why;
        for (const auto& row : hoards()) {
            SCOPED_TRACE(row.name);
            Outcome hog, other;
            RunPeaks runs;
            long long own_peak = -1;
            {
                auto own = OwnMemoryGroup::enter(why);
                std::thread victim([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    other = run_node("result = 6 * 7\n", 30, "user:other");
                });
                hog = run_node(row.body, 30, "user:hog");
                victim.join();
                if (own) own_peak = own->peak();
            }
            const auto hog_runs = runs.of("user:hog");
            long long group_peak = control_groups ? -1 : 0;
            if (control_groups && hog_runs.size() == 1) group_peak = hog_runs[0].memory_peak;
            std::cout << "[ " << (control_groups ? "control group" : "fallback") << " ] "
                      << row.name << ": the run's group peaked at "
                      << (!control_groups  ? std::string("(no group)")
                          : group_peak < 0 ? std::string("(unknown)")
                                           : std::to_string(group_peak >> 20) + " MiB")
                      << ", the test process's own group at "
                      << (own_peak < 0 ? "(not measured: " + why + ")"
                                       : std::to_string(own_peak >> 20) + " MiB")
                      << "; " << hog.error.substr(0, 120) << std::endl;
            if (control_groups) {
                EXPECT_EQ(hog_runs.size(), 1u) << "the run had no control group of its own";
                if (group_peak >= 0) {
                    EXPECT_LE(group_peak, kLimitMiB << 20);
                }
            }
            // With control groups the run's group alone is the run's figure where the test may
            // make no group of its own; without them only that group sees the run.
            if (group_peak >= 0 && (own_peak >= 0 || control_groups)) {
                measured = true;
                const long long total = group_peak + std::max(own_peak, 0LL);
                EXPECT_LE(total, bound) << (total >> 20) << " MiB";
            }
            EXPECT_FALSE(hog.ok) << hog.result.dump();
            EXPECT_FALSE(hog.error.empty());
            if (control_groups && row.killed_with_cgroups) {
                EXPECT_EQ(hog.error,
                          i18n::translate("script_memory_limit_exceeded", json(kLimitMiB)));
            }
            EXPECT_TRUE(other.ok) << other.error;
            EXPECT_EQ(other.result, 42);
            EXPECT_EQ(server_->get("/api/health").status, 200);
        }
        if (!measured)
            GTEST_SKIP() << "the memory of a run cannot be measured here: "
                         << (control_groups ? "the kernel keeps no peak of a control group" : why);
    }
};

TEST_F(RunMemory, MemoryOfARunIsBoundedAsAWhole) {
    std::string why;
    if (util::run_groups_kind(why).empty())
        GTEST_SKIP() << "no control group can be made here: " << why;
    ScopedEnv env({{"SANDBOX_RUN_MEMORY_MB", std::to_string(kLimitMiB)},
                   {"SANDBOX_RUN_PROCESSES", "16"},
                   {"SANDBOX_TOTAL_MEMORY_MB", "1024"}});
    run_table(true);
    // Plugin runs are bounded the same way and say why they ended.
    Outcome plugin = run_plugin(hoards()[1].body, 30);
    EXPECT_FALSE(plugin.ok);
    EXPECT_EQ(plugin.error, "memory limit of 128 MiB exceeded");
}

// Where the kernel kills single processes at a run's limit (as cgroup v1 does), the run's first
// process may carry on and end well: the run still answers that it was stopped for memory.
TEST_F(RunMemory, ChildrenKilledForMemoryFailTheRunWhateverItsFirstProcessAnswers) {
    std::string why;
    if (util::run_groups_kind(why).empty())
        GTEST_SKIP() << "no control group can be made here: " << why;
    ScopedEnv env({{"SANDBOX_RUN_MEMORY_MB", std::to_string(kLimitMiB)},
                   {"SANDBOX_RUN_PROCESSES", "16"},
                   {"SANDBOX_TOTAL_MEMORY_MB", "1024"}});
    // Three children, one after the other, each filling twice the run's limit.
    const std::string body =
        "os = imp('os')\n"
        "ends = []\n"
        "for i in range(3):\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        b = bytes([1]) * (2 * " +
        std::to_string(kLimitMiB) +
        " << 20)\n"
        "        os._exit(0)\n"
        "    ends.append(os.waitpid(pid, 0)[1])\n"
        "print('children ended with %s' % ends)\n"
        "result = ends\n";
    for (const bool plugin : {false, true}) {
        SCOPED_TRACE(plugin ? "plugin script" : "script node");
        const Outcome o = plugin ? run_plugin(body, 60) : run_node(body, 60);
        EXPECT_FALSE(o.ok) << o.result.dump();
        EXPECT_TRUE(o.result.is_null()) << o.result.dump();
        EXPECT_EQ(o.error, plugin
                               ? "memory limit of 128 MiB exceeded"
                               : i18n::translate("script_memory_limit_exceeded", json(kLimitMiB)));
        // The first process did carry on to its end (cgroup v2 groups of runs are killed whole).
        if (util::run_groups_kind(why) != "cgroup v2") {
            EXPECT_NE(o.output.find("children ended with [9, 9, 9]"), std::string::npos)
                << o.output;
        }
    }
    // A run that ends well within its limit still succeeds.
    const Outcome fine = run_node("result = len(bytes([1]) * (32 << 20))\n", 30);
    EXPECT_TRUE(fine.ok) << fine.error;
}

TEST_F(RunMemory, WithoutControlGroupsTheFallbackBoundsTheRun) {
    ScopedEnv env({{"SANDBOX_RUN_MEMORY_MB", std::to_string(kLimitMiB)},
                   {"SANDBOX_RUN_PROCESSES", "2"},
                   {"SANDBOX_TOTAL_MEMORY_MB", "1024"},
                   {"SANDBOX_CONTROL_GROUPS", "off"}});
    Outcome probe = run_node("result = 1\n", 30);
    if (!probe.ok && probe.error.find("sandbox") != std::string::npos)
        GTEST_SKIP() << "no sandbox can be made here: " << probe.error;
    run_table(false);
    // Runs beyond the total are refused while the others hold it, when they may not wait.
    ScopedEnv small({{"SANDBOX_TOTAL_MEMORY_MB", std::to_string(kLimitMiB)},
                     {"SANDBOX_MEMORY_WAIT_SECONDS", "0"}});
    const std::string mark = "10." + random_digits();
    std::thread first(
        [&] { run_node("imp('os').execv('/usr/bin/sleep', ['sleep', '" + mark + "'])\n", 30); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (processes_with(mark) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(processes_with(mark), 1);
    const std::string in_use = i18n::translate("run_memory_in_use", json(kLimitMiB));
    const Outcome second = run_node("result = 1\n", 30, "user:second");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, in_use);
    // A plugin run is refused the same way, and leaves no run log.
    const Outcome plugin = run_plugin("result = 1\n", 30);
    EXPECT_FALSE(plugin.ok);
    EXPECT_EQ(plugin.error, in_use);
    EXPECT_TRUE(store::select_rows(store::session(), "plugin_run_logs", "base_id = ?",
                                   {world_.base["id"]}, "")
                    .empty());
    first.join();
}

// Settings that give runs 64 MiB each and room for `runs` of them at once.
ScopedEnv memory_for_runs(int runs) {
    return ScopedEnv({{"SANDBOX_RUN_MEMORY_MB", "64"},
                      {"SANDBOX_TOTAL_MEMORY_MB", std::to_string(64 * runs)},
                      {"SANDBOX_MEMORY_WAIT_SECONDS", "120"}});
}

// The memory of runs in flight goes to owners in turn: with the total held by one owner, a run
// of an owner who has none goes before that owner's further run, which came first; with no
// time to wait, a run beyond the total is refused with the reason.
TEST(RunMemoryTurns, FreedMemoryGoesToOwnersInTurn) {
    ScopedEnv env = memory_for_runs(2);
    const util::RunBounds bounds = util::run_bounds();
    std::string why;
    ASSERT_TRUE(util::take_run_memory("turns:hog", bounds.memory, bounds, why));
    ASSERT_TRUE(util::take_run_memory("turns:hog", bounds.memory, bounds, why));
    std::mutex m;
    std::vector<std::string> started;
    auto wait_for = [&](const std::string& owner) {
        return std::thread([&, owner] {
            std::string reason;
            if (util::take_run_memory(owner, bounds.memory, bounds, reason)) {
                std::lock_guard lock(m);
                started.push_back(owner);
            }
        });
    };
    auto waiting = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (util::run_memory_waiting() != n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return util::run_memory_waiting();
    };
    std::thread hog = wait_for("turns:hog");
    ASSERT_EQ(waiting(1), 1u);
    std::thread victim = wait_for("turns:victim");
    ASSERT_EQ(waiting(2), 2u);
    util::give_run_memory("turns:hog", bounds.memory);
    victim.join();
    ASSERT_EQ(waiting(1), 1u);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(started, std::vector<std::string>{"turns:victim"});
    }
    util::give_run_memory("turns:hog", bounds.memory);
    hog.join();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(started, (std::vector<std::string>{"turns:victim", "turns:hog"}));
    }
    ScopedEnv no_wait(std::map<std::string, std::string>{{"SANDBOX_MEMORY_WAIT_SECONDS", "0"}});
    EXPECT_FALSE(util::take_run_memory("turns:late", bounds.memory, util::run_bounds(), why));
    EXPECT_EQ(why, "the memory for all runs of users' code (128 MiB) is in use");
    EXPECT_EQ(util::run_memory_waiting(), 0u);
    util::give_run_memory("turns:victim", bounds.memory);
    util::give_run_memory("turns:hog", bounds.memory);
}

// Owners who ask again the moment their run ends still count as just served. With room for one
// run, two such owners and a user with two runs, the user's second run goes as soon as each of
// the two has had one turn after the user's first.
TEST(RunMemoryTurns, OwnersWhoAskAgainAtOnceWaitTheirTurn) {
    ScopedEnv env = memory_for_runs(1);
    const util::RunBounds bounds = util::run_bounds();
    std::string why;
    ASSERT_TRUE(util::take_run_memory("again:h1", bounds.memory, bounds, why));
    std::mutex m;
    std::vector<std::string> started;
    std::vector<std::thread> asking;
    struct Join {
        std::vector<std::thread>& threads;
        ~Join() {
            for (auto& t : threads) t.join();
        }
    } join{asking};
    auto poll = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    // Queues a run of `owner` behind those already waiting.
    auto ask = [&](const std::string& owner) {
        const std::size_t before = util::run_memory_waiting();
        asking.emplace_back([&, owner] {
            std::string reason;
            if (util::take_run_memory(owner, bounds.memory, bounds, reason)) {
                std::lock_guard lock(m);
                started.push_back(owner);
            }
        });
        return poll([&] { return util::run_memory_waiting() == before + 1; });
    };
    auto started_count = [&] {
        std::lock_guard lock(m);
        return started.size();
    };
    for (const char* owner : {"again:h2", "again:user", "again:user"}) ASSERT_TRUE(ask(owner));
    std::string holder = "again:h1";
    for (std::size_t i = 1; i <= 5; ++i) {
        util::give_run_memory(holder, bounds.memory);
        ASSERT_TRUE(poll([&] { return started_count() == i; }));
        if (holder != "again:user") {
            ASSERT_TRUE(ask(holder));
        }
        std::lock_guard lock(m);
        holder = started.back();
    }
    {
        std::lock_guard lock(m);
        EXPECT_EQ(started, (std::vector<std::string>{"again:h2", "again:user", "again:h1",
                                                     "again:h2", "again:user"}));
    }
    // The last holder and the holders still waiting give their memory back.
    for (std::size_t seen = 5;; ++seen) {
        const bool waiting = util::run_memory_waiting() > 0;
        util::give_run_memory(holder, bounds.memory);
        if (!waiting) break;
        ASSERT_TRUE(poll([&] { return started_count() > seen; }));
        std::lock_guard lock(m);
        holder = started.back();
    }
}

// Two other owners' plugin runs hold the memory for all runs; a victim's script run of the same
// size waits for one of them to end instead of starting beside them and being killed, then
// completes.
TEST_F(RunMemory, ARunWaitsForTheMemoryOtherOwnersHold) {
    std::string why;
    if (util::run_groups_kind(why).empty())
        GTEST_SKIP() << "no control group can be made here: " << why;
    ScopedEnv env(std::map<std::string, std::string>{{"SANDBOX_RUN_MEMORY_MB", "384"},
                                                     {"SANDBOX_TOTAL_MEMORY_MB", "768"}});
    World second = make_world();
    const std::string mark = "8." + random_digits();
    // Each holds 300 MiB while a child with the mark sleeps, and answers when it let go.
    const std::string holder_body =
        "b = bytes([1]) * (300 << 20)\n"
        "imp('subprocess').run(['/usr/bin/sleep', '" +
        mark +
        "'])\n"
        "result = [len(b), imp('time').time()]\n";
    std::vector<json> holders(2);
    std::vector<std::thread> threads;
    int n = 0;
    for (World* w : {&world_, &second}) {
        json plugin =
            script_plugin("com.example.holder" + std::to_string(n), kPluginPrelude + holder_body,
                          {{"records", "read"}}, {{"script", {{"timeout", 60}}}});
        threads.emplace_back([&, plugin, w, n] {
            holders[n] = PluginScriptService::run(plugin, w->base["id"], w->user["id"]);
            store::end_session();
        });
        ++n;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (processes_with(mark) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(processes_with(mark), 2);
    const Outcome victim = run_node(
        "b = bytes([1]) * (300 << 20)\n"
        "result = [len(b), imp('time').time()]\n",
        60, "user:victim");
    for (auto& t : threads) t.join();
    ASSERT_TRUE(victim.ok) << victim.error;
    EXPECT_EQ(victim.result[0], 300 << 20);
    double first_end = 0;
    for (const json& h : holders) {
        ASSERT_EQ(h["status"], "success") << h.dump();
        const double end = h["result"][1];
        first_end = first_end == 0 ? end : std::min(first_end, end);
    }
    EXPECT_GE(victim.result[1].get<double>(), first_end) << "the victim ran beside both holders";
}

// Plugin endpoint calls of two accounts fill every run they may have at once: half of them run
// and the rest wait for the memory of all runs, each call for as long as a run takes. Meanwhile
// another user's record creations are all answered, none told that the server is busy: the
// calls wait apart from the writes.
TEST_F(RunMemory, CallsWaitingForRunMemoryLeaveRecordWritesAnswered) {
    const int per_user = plugins::MAX_CONCURRENT_RUNS_PER_USER();
    const int calls = plugins::MAX_CONCURRENT_RUNS() / per_user * per_user;
    const int running = std::max(1, calls / 2);
    ScopedEnv env(std::map<std::string, std::string>{
        {"SANDBOX_RUN_MEMORY_MB", "64"},
        {"SANDBOX_TOTAL_MEMORY_MB", std::to_string(64 * running)},
        {"SANDBOX_MEMORY_WAIT_SECONDS", "120"}});
    const Outcome probe = run_plugin("result = 1\n", 30);
    if (!probe.ok && probe.error.find("sandbox") != std::string::npos)
        GTEST_SKIP() << "no sandbox can be made here: " << probe.error;
    // Each call runs until its time-out, longer than a request may wait for a worker.
    const json plugin = script_plugin(
        "com.example.napper", std::string(kPluginPrelude) + "imp('time').sleep(600)\n",
        {{"records", "read"}},
        {{"script", {{"timeout", 10}}}, {"endpoints", {{{"name", "nap"}, {"entry", "nap.py"}}}}});
    auto token_of = [](const World& w) {
        return access::create_token(w.user["id"].get<std::string>(), "access", 3600,
                                    {{"token_version", 0}});
    };
    std::vector<World> callers;
    for (int i = 0; i < calls / per_user; ++i) callers.push_back(make_world());
    std::mutex mutex;
    std::map<int, int> call_statuses;
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i)
        threads.emplace_back([&, i] {
            const World& w = callers[i / per_user];
            HttpReply r = server_->request(
                "POST", "/api/plugins/com.example.napper/call/nap",
                json({{"base_id", w.base["id"]}}).dump(),
                {{"Authorization", "Bearer " + token_of(w)}, {"Content-Type", "application/json"}});
            std::lock_guard lock(mutex);
            ++call_statuses[r.status];
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (util::run_memory_waiting() < static_cast<std::size_t>(calls - running) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool waiting = util::run_memory_waiting() == static_cast<std::size_t>(calls - running);

    // The writer: a user of their own, with a table made through the API.
    const World writer = make_world();
    const std::map<std::string, std::string> as_writer{
        {"Authorization", "Bearer " + token_of(writer)}, {"Content-Type", "application/json"}};
    std::map<int, int> statuses;
    std::vector<double> seconds;
    for (int i = 0; waiting && i < 10; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        HttpReply r = server_->request(
            "POST", "/api/tables/" + writer.table["id"].get<std::string>() + "/records",
            json({{"values", json::object()}}).dump(), as_writer);
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        ++statuses[r.status / 100 * 100];
        if (r.status / 100 != 2) ADD_FAILURE() << r.status << " " << r.body;
    }
    const std::size_t still_waiting = util::run_memory_waiting();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(waiting) << util::run_memory_waiting() << " calls wait for run memory";
    std::sort(seconds.begin(), seconds.end());
    std::printf(
        "[ calls apart ] %d calls (%d waiting for memory): record creations p50 %.3f s, "
        "max %.3f s\n",
        calls, calls - running, seconds[seconds.size() / 2], seconds.back());
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 10}}));
    // The creations were made while calls still waited, and every call was answered.
    EXPECT_GT(still_waiting, 0u);
    EXPECT_EQ(call_statuses, (std::map<int, int>{{200, calls}}));
}

// The kernel's key calls (a key left by one run could be read by a later run under the same id),
// io_uring, userfaultfd, ptrace and personality changes are refused inside every run, with control
// groups and on the fallback bounds alike; asking for the current personality stays allowed.
// Each call is made so that it would succeed, or fail otherwise than with EPERM, if the kernel
// were asked.
TEST_F(UsersCode, KernelCallsNoScriptNeedsAreRefused) {
    struct Call {
        std::string name;
        std::string args;  // the syscall's number and arguments, as Python
        bool allowed;
    };
    const std::vector<Call> calls = {
        {"add_key (to the user keyring)",
         std::to_string(SYS_add_key) + ", b'user', b'quorvel-left', b'secret', 6, -4", false},
        {"request_key", std::to_string(SYS_request_key) + ", b'user', b'quorvel-left', None, 0",
         false},
        {"keyctl (the user keyring's id)", std::to_string(SYS_keyctl) + ", 0, -4, 0", false},
        {"io_uring_setup",
         std::to_string(SYS_io_uring_setup) + ", 4, ctypes.create_string_buffer(120)", false},
        {"io_uring_enter (on standard input)",
         std::to_string(SYS_io_uring_enter) + ", 0, 1, 0, 0, None, 0", false},
        {"io_uring_register (on standard input)",
         std::to_string(SYS_io_uring_register) + ", 0, 0, None, 0", false},
        // UFFD_USER_MODE_ONLY | O_CLOEXEC: what an unprivileged process may otherwise open.
        {"userfaultfd (user mode)", std::to_string(SYS_userfaultfd) + ", 1 | 0o2000000", false},
        {"ptrace (PTRACE_TRACEME)", std::to_string(SYS_ptrace) + ", 0, 0, 0, 0", false},
        {"ptrace (PTRACE_PEEKUSER of the parent)",
         std::to_string(SYS_ptrace) + ", 3, imp('os').getppid(), 0, 0", false},
        {"personality (ADDR_NO_RANDOMIZE)", std::to_string(SYS_personality) + ", 0x0040000", false},
        {"personality (set to PER_LINUX)", std::to_string(SYS_personality) + ", 0", false},
        {"personality (query)", std::to_string(SYS_personality) + ", 0xffffffff", true},
    };
    std::string body =
        "ctypes = imp('ctypes')\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "libc.syscall.restype = ctypes.c_long\n"
        "def call(*args):\n"
        "    ctypes.set_errno(0)\n"
        "    r = libc.syscall(*args)\n"
        "    return [r, ctypes.get_errno()]\n"
        "result = []\n";
    for (const auto& c : calls) body += "result.append(call(" + c.args + "))\n";
    for (const bool control_groups : {true, false}) {
        SCOPED_TRACE(control_groups ? "with control groups where they can be made"
                                    : "fallback bounds");
        std::optional<ScopedEnv> off;
        if (!control_groups)
            off.emplace(std::map<std::string, std::string>{{"SANDBOX_CONTROL_GROUPS", "off"}});
        for (const bool plugin : {false, true}) {
            SCOPED_TRACE(plugin ? "plugin script" : "script node");
            const Outcome o = plugin ? run_plugin(body, 20) : run_node(body, 20);
            ASSERT_TRUE(o.ok) << o.error;
            ASSERT_EQ(o.result.size(), calls.size()) << o.result.dump();
            for (std::size_t i = 0; i < calls.size(); ++i) {
                const json& got = o.result[i];
                if (calls[i].allowed)
                    EXPECT_GE(got[0].get<long long>(), 0) << calls[i].name << ": " << got.dump();
                else
                    EXPECT_EQ(got, json({-1, EPERM})) << calls[i].name;
            }
        }
    }
}

TEST_F(UsersCode, APluginRunHasNoDescriptorOfTheServer) {
    // Descriptors the server holds open, one of them without close-on-exec.
    TempDir dir;
    const std::string secret = dir.path() + "/server.log";
    std::ofstream(secret) << "every user's address\n";
    const int plain = ::open(secret.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(plain, 0);
    const std::string list =
        "os = imp('os')\n"
        "seen = {}\n"
        "for fd in os.listdir('/proc/self/fd'):\n"
        "    try:\n"
        "        seen[fd] = os.readlink('/proc/self/fd/' + fd)\n"
        "    except OSError:\n"
        "        seen[fd] = None\n"
        "result = seen\n";
    for (const bool plugin : {true, false}) {
        SCOPED_TRACE(plugin ? "plugin script" : "script node");
        const Outcome o = plugin ? run_plugin(list, 20) : run_node(list, 20);
        ASSERT_TRUE(o.ok) << o.error;
        for (const auto& [fd, target] : o.result.items()) {
            if (std::stoi(fd) <= 2) continue;
            // The only other one is the listing's own folder, gone by the time it is read.
            EXPECT_TRUE(target.is_null() ||
                        target.get<std::string>().find("/fd") != std::string::npos)
                << fd << " -> " << target.dump();
        }
        EXPECT_LE(o.result.size(), 4u) << o.result.dump();
    }
    ::close(plain);
}

TEST_F(UsersCode, ARefusedSandboxIsNamedInTheAnswerAndLoggedOnce) {
    // An interpreter that claims an installation folder that does not exist: the sandbox tool
    // cannot bind it and refuses to start the run.
    TempDir dir;
    const std::string missing = "/nonexistent-" + random_digits();
    const std::string python = dir.path() + "/python";
    std::ofstream(python) << "#!/bin/sh\necho " << missing << "/bin/python3\necho " << missing << "\n";
    fs::permissions(python, fs::perms::owner_all);
    TempDir logs;
    util::open_log_file({logs.path() + "/quorvel.log"}, util::LogLevel::Info);
    const std::string log_path = util::log_file_path();
    ScopedEnv env({{"PATH", dir.path() + ":/usr/bin:/bin"}, {"PYTHON_EXECUTABLE", python}});
    const std::string cause =
        "bwrap: Can't find source path " + missing + ": No such file or directory";
    // The tool never reads the run's input. A short first line may be written before it exits
    // or find it gone; one longer than any pipe holds can only be cut off by its exit (a broken
    // pipe), so that order is certain. (Random letters: a plugin package refuses an entry that
    // unpacks to far more than it packs.)
    std::string long_line = "# ";
    std::mt19937 gen(7);
    for (int i = 0; i < (2 << 20); ++i) long_line += static_cast<char>('a' + gen() % 26);
    for (const std::string& source : {std::string(), std::string(), std::string(), long_line}) {
        const Outcome node = run_node(source + "\nresult = 1\n", 20);
        EXPECT_FALSE(node.ok);
        EXPECT_EQ(node.error, i18n::translate("script_sandbox_unavailable", json(cause)))
            << source.size();
        const Outcome plugin = run_plugin(source + "\nresult = 1\n", 20);
        EXPECT_FALSE(plugin.ok);
        EXPECT_EQ(plugin.error, "sandbox init failed: " + cause) << source.size();
    }
    util::flush_log();
    std::ifstream in(log_path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(cause) != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1) << log_path;
}

}  // namespace
}  // namespace quorvel::testing::plugin_tests
