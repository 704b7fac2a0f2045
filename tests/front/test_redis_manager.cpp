// The packaged build's Redis child: finding the program, starting it with its options, the
// readiness wait, stopping (gracefully, by force, twice), exits seen from outside, and the
// packaged executable leaving no child behind when it is told to stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "app/redis_manager.h"
#include "cache/redis.h"
#include "support/capture_cout.h"
#include "support/harness.h"

// Exercises the manager that runs a Redis server as a child process, first against stub shell
// scripts, then against a real redis-server, and last through the packaged executable. Console
// text is part of the contract: tests drain the captured output with take() before an action and
// compare what the action printed. Process facts come from outside the manager, through signals,
// waitid and /proc, so its own view is checked against the kernel's. The tests that need an
// installed redis-server or a packaged binary skip themselves when it is absent.
extern char** environ;

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Signal 0 delivers nothing and just tests whether the pid exists. Failure counts as gone for
// ESRCH alone, so a process that exists but may not be signalled (EPERM) is still reported as
// present.
bool process_gone(int pid) {
    // Gone, or at most a zombie that is not ours to reap.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself contain a ')', so the search runs from
    // the end. In "42 (redis-server) Z 1" the last ')' is at index 16 and the state letter at 16 +
    // 2 = 18. An empty line has no ')' and gives false.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Waits, with a generous deadline, until our child `pid` has ended wholly (every thread of it)
// and may be reaped, without reaping it; whether it has.
bool wait_ended(int pid) {
    // WNOWAIT leaves the exit status in place, so the manager can still collect it and report the
    // code. With WNOHANG, waitid also returns 0 when nothing has ended yet; si_pid then stays 0,
    // which is why it is compared with the pid as well.
    auto ended = [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    };
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && !ended();)
        std::this_thread::sleep_for(20ms);
    // Asks once more after the loop, so an exit during the last sleep still counts.
    return ended();
}

// CONFIG GET answers with a name and value pair, so a known key gives two elements and the value
// is the second. "<missing>" keeps an unknown key apart from a key whose value is empty, which the
// checks on "save" depend on.
std::string config_get(int port, const std::string& key) {
    cache::RedisClient client("redis://127.0.0.1:" + std::to_string(port) + "/0", 1);
    auto reply = client.command({"CONFIG", "GET", key});
    return reply.size() == 2 ? reply[1].get<std::string>() : "<missing>";
}

void write_script(const fs::path& p, const std::string& text) {
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

TEST(RedisManager, EmptyCandidateListRefusesAtOnce) {
    CaptureCout out;
    // An explicit empty list replaces the default search, so the result does not depend on whether
    // Redis is installed on the test machine.
    app::RedisManager m(6379, "localhost", std::vector<std::string>{});
    EXPECT_EQ(out.take(),
              "[Redis] Warning: No Redis executable found in expected locations\n"
              "[Redis] Searched paths:\n");
    auto t0 = Clock::now();
    EXPECT_FALSE(m.start());
    // The tight limit shows that start() gives up before entering the readiness wait, which may
    // last up to 10 seconds.
    EXPECT_LT(Clock::now() - t0, 100ms);
    EXPECT_EQ(out.take(), "[Redis] ✗ Cannot start: executable not found on port 6379\n");
    EXPECT_FALSE(m.is_running());
    EXPECT_EQ(m.get_status()["executable"], "Not found");
    EXPECT_EQ(m.get_status()["configured"], false);
}

TEST(RedisManager, SearchSkipsMissingAndNonExecutableCandidates) {
    TempDir t;
    const fs::path plain = fs::path(t.path()) / "redis-server";
    std::ofstream(plain) << "not a program";
    // The file exists but has no execute bit, so existence alone must not be enough to be chosen.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const std::string missing = t.path() + "/sub/../nowhere/redis-server";
    CaptureCout out;
    app::RedisManager m(6379, "localhost", std::vector<std::string>{missing, plain.string()});
    // Rejected candidates are listed in search order and exactly as given, with the ".." in the
    // missing path left unresolved.
    EXPECT_EQ(out.take(),
              "[Redis] Warning: No Redis executable found in expected locations\n"
              "[Redis] Searched paths:\n  - " +
                  missing + "\n  - " + plain.string() + "\n");

    const fs::path fake = fs::path(t.path()) / "bin" / "redis-server";
    fs::create_directories(fake.parent_path());
    write_script(fake, "#!/bin/sh\nexit 0\n");
    // The missing candidate comes first, so the search has to go on past it. The accepted path is
    // reported in normal form: "/bin/../bin/redis-server" under the temporary folder becomes
    // "/bin/redis-server".
    app::RedisManager found(
        6379, "localhost",
        std::vector<std::string>{missing, t.path() + "/bin/../bin/redis-server"});
    EXPECT_EQ(out.take(), "[Redis] Found executable: " + fake.string() + "\n");
    EXPECT_EQ(found.executable(), fake.string());
}

TEST(RedisManager, ProgramThatExitsEndsTheWaitEarly) {
    TempDir t;
    const fs::path fake = fs::path(t.path()) / "redis-server";
    // Records its arguments, one per line in brackets, and its working folder, then fails.
    write_script(
        fake,
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n"
        "pwd > \"$(dirname \"$0\")/cwd.txt\"\n"
        "echo 'written to stdout'\n"
        "printf boom >&2\n"
        "exit 1\n");
    const int port = free_port();
    CaptureCout out;
    app::RedisManager m(port, "127.0.0.1", std::vector<std::string>{fake.string()});
    out.take();
    auto t0 = Clock::now();
    EXPECT_FALSE(m.start());
    // Far below the 10 second readiness limit, so the wait must notice the child's exit and not
    // just poll the port until time runs out.
    EXPECT_LT(Clock::now() - t0, 2s);
    // The child's stderr text "boom" is quoted while its stdout line does not appear. The closing
    // message names the 10 second limit even though the wait ended early.
    EXPECT_EQ(out.take(), "[Redis] Starting Redis on 127.0.0.1:" + std::to_string(port) +
                              "...\n"
                              "[Redis] Process exited with error: boom\n"
                              "[Redis] ✗ Failed to start within 10s\n");
    EXPECT_FALSE(m.pid());

    std::ifstream args(fs::path(t.path()) / "args.txt");
    std::stringstream a;
    a << args.rdbuf();
    // Brackets make empty arguments visible: "[--save]" followed by "[]" shows that the empty
    // string travels as an argument of its own. Dropping it would make "--appendonly" the value of
    // "--save".
    EXPECT_EQ(
        a.str(),
        "[--port]\n[" + std::to_string(port) +
            "]\n[--bind]\n[127.0.0.1]\n[--loglevel]\n[warning]\n[--maxclients]\n[100]\n"
            "[--timeout]\n[300]\n[--tcp-backlog]\n[511]\n[--save]\n[]\n[--appendonly]\n[no]\n");
    std::ifstream cwd(fs::path(t.path()) / "cwd.txt");
    std::string folder;
    std::getline(cwd, folder);
    // Both sides are resolved because the temporary folder may be reached through a symbolic link.
    // The child runs in the folder that holds its executable.
    EXPECT_EQ(fs::canonical(folder), fs::canonical(t.path()));
}

TEST(RedisManager, NonLoopbackHostIsWarnedAbout) {
    TempDir t;
    const fs::path fake = fs::path(t.path()) / "redis-server";
    write_script(fake, "#!/bin/sh\nexit 3\n");
    CaptureCout out;
    app::RedisManager m(free_port(), "0.0.0.0", std::vector<std::string>{fake.string()});
    // Discards what the constructor printed, so the warning looked for below has to come from
    // start(), and it appears although this start fails.
    out.take();
    EXPECT_FALSE(m.start());
    EXPECT_NE(out.take().find("not a loopback address; the Redis server runs without a password"),
              std::string::npos);
}

// A real redis-server on a free loopback port.
class RealRedis : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running. TearDown still runs, and resetting the
        // manager that was not created is harmless.
        if (!fs::exists("/usr/bin/redis-server")) GTEST_SKIP() << "redis-server is not installed";
        port_ = free_port();
        // No candidate list is passed, so these tests go through the manager's own search for the
        // executable.
        manager_ = std::make_unique<app::RedisManager>(port_, "127.0.0.1");
        out_.take();
    }
    void TearDown() override { manager_.reset(); }
    std::string where() const { return "127.0.0.1:" + std::to_string(port_); }

    // Declared before manager_, so it is destroyed after it, and anything the manager prints while
    // being destroyed is still captured.
    CaptureCout out_;
    int port_ = 0;
    std::unique_ptr<app::RedisManager> manager_;
};

TEST_F(RealRedis, StartsWithItsOptionsReusesAndStops) {
    ASSERT_TRUE(manager_->start());
    const int pid = *manager_->pid();
    EXPECT_EQ(out_.take(), "[Redis] Starting Redis on " + where() +
                               "...\n"
                               "[Redis] ✓ Started successfully (PID: " +
                               std::to_string(pid) + ")\n");
    // Reads the options back from the live server, which proves that Redis accepted them and not
    // merely that they were passed. An empty "save" means no snapshot schedule is set.
    EXPECT_EQ(config_get(port_, "save"), "");
    EXPECT_EQ(config_get(port_, "appendonly"), "no");
    EXPECT_EQ(config_get(port_, "maxclients"), "100");
    EXPECT_EQ(config_get(port_, "timeout"), "300");
    EXPECT_EQ(config_get(port_, "tcp-backlog"), "511");
    EXPECT_EQ(config_get(port_, "loglevel"), "warning");
    EXPECT_EQ(config_get(port_, "bind"), "127.0.0.1");
    EXPECT_EQ(fs::canonical(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd")),
              fs::path("/usr/bin"));

    // A second start() succeeds by keeping the child it has: same pid, and a single "Already
    // running" line.
    EXPECT_TRUE(manager_->start());
    EXPECT_EQ(*manager_->pid(), pid);
    EXPECT_EQ(out_.take(),
              "[Redis] Already running on " + where() + " (PID: " + std::to_string(pid) + ")\n");

    auto status = manager_->get_status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["pid"], pid);
    EXPECT_EQ(status["executable"], "/usr/bin/redis-server");
    EXPECT_NE(status["version"], "Unknown");
    EXPECT_GE(status["uptime_in_seconds"].get<long long>(), 0);
    EXPECT_EQ(manager_->to_string(), "<RedisManager " + where() + " (Running)>");

    manager_->stop();
    EXPECT_EQ(out_.take(), "[Redis] Stopping (PID: " + std::to_string(pid) +
                               ")...\n"
                               "[Redis] ✓ Stopped gracefully (PID: " +
                               std::to_string(pid) + ")\n");
    EXPECT_TRUE(process_gone(pid));
    // Stopping again is a silent no-op, so callers may stop without tracking whether it was done
    // before.
    manager_->stop();
    EXPECT_EQ(out_.take(), "");
    EXPECT_FALSE(manager_->is_running());
    EXPECT_EQ(manager_->to_string(), "<RedisManager " + where() + " (Stopped)>");
}

TEST_F(RealRedis, ExternalKillIsReportedAsUnexpectedExit) {
    ASSERT_TRUE(manager_->start());
    const int pid = *manager_->pid();
    out_.take();
    ::kill(pid, SIGKILL);
    // Signal delivery is asynchronous, so without this wait is_running() could still see a live
    // child. The wait does not reap, leaving the status for the manager to read.
    ASSERT_TRUE(wait_ended(pid));
    EXPECT_FALSE(manager_->is_running());
    // Death by a signal is shown as the negated signal number, so SIGKILL, number 9, gives -9.
    EXPECT_EQ(out_.take(), "[Redis] Process exited unexpectedly with code -9\n");
    EXPECT_FALSE(manager_->pid());
    // is_running() has already reported the exit and cleared the pid, so stop() has nothing left
    // to say. Whichever call sees the exit first prints the line.
    manager_->stop();
    EXPECT_EQ(out_.take(), "");

    // Seen first by stop: both lines.
    ASSERT_TRUE(manager_->start());
    const int second = *manager_->pid();
    out_.take();
    ::kill(second, SIGKILL);
    ASSERT_TRUE(wait_ended(second));
    manager_->stop();
    EXPECT_EQ(out_.take(),
              "[Redis] Process exited unexpectedly with code -9\n[Redis] Not running\n");
    EXPECT_TRUE(process_gone(second));

    // A child that ends with status 0 is not running, without the line about an unexpected exit.
    ASSERT_TRUE(manager_->start());
    const int third = *manager_->pid();
    out_.take();
    // SHUTDOWN NOSAVE makes the server leave on its own with status 0. The closed connection may
    // surface as an exception, which is expected here and must not fail the test.
    try {
        cache::RedisClient("redis://127.0.0.1:" + std::to_string(port_) + "/0", 1)
            .command({"SHUTDOWN", "NOSAVE"});
    } catch (const std::exception&) {
        // The server closes the connection instead of answering.
    }
    ASSERT_TRUE(wait_ended(third));
    EXPECT_FALSE(manager_->is_running());
    EXPECT_EQ(out_.take(), "");
}

TEST_F(RealRedis, SilentChildIsKilledByStopAndReplacedByStart) {
    ASSERT_TRUE(manager_->start());
    // SIGSTOP, sent next, freezes the child: it stays alive and keeps its listening port but
    // answers nothing. A live pid is therefore not enough for start() to reuse it.
    const int pid = *manager_->pid();
    ::kill(pid, SIGSTOP);
    out_.take();
    // A new start does not leave the silent child holding the port.
    ASSERT_TRUE(manager_->start());
    const int replacement = *manager_->pid();
    EXPECT_NE(replacement, pid);
    EXPECT_TRUE(process_gone(pid));
    out_.take();

    // A zero time-out means the stop time-out of 5 seconds.
    ::kill(replacement, SIGSTOP);
    const auto t0 = Clock::now();
    manager_->stop(0ms);
    // A frozen process cannot act on a polite request to end, so stop() uses up its full 5 seconds
    // before forcing. SIGKILL works even on a stopped process, and the 8 second bound leaves 3
    // seconds for that step and for scheduling delays.
    EXPECT_GE(Clock::now() - t0, 5s);
    EXPECT_LT(Clock::now() - t0, 8s);
    EXPECT_EQ(out_.take(), "[Redis] Stopping (PID: " + std::to_string(replacement) +
                               ")...\n"
                               "[Redis] Force killing (PID: " +
                               std::to_string(replacement) +
                               ")...\n"
                               "[Redis] ✓ Killed forcefully (PID: " +
                               std::to_string(replacement) + ")\n");
    EXPECT_TRUE(process_gone(replacement));
}

// Another server already on the port answers the readiness check, but it is not the child: the
// child that cannot bind is reported as failed, and the other server is left alone.
TEST_F(RealRedis, AnotherServerOnThePortIsNotTakenForTheChild) {
    ASSERT_TRUE(manager_->start());
    const int other = *manager_->pid();
    out_.take();
    // A separate manager on a port that is already taken; its own child cannot bind, while a
    // readiness probe there would be answered by the first server.
    app::RedisManager second(port_, "127.0.0.1");
    out_.take();
    EXPECT_FALSE(second.start());
    const std::string text = out_.take();
    EXPECT_EQ(text.find("✓ Started successfully"), std::string::npos) << text;
    EXPECT_NE(text.find("[Redis] ✗ Failed to start within 10s"), std::string::npos) << text;
    // The occupying server belongs to a manager that is still alive, so it must not be treated as
    // a leftover and stopped.
    EXPECT_EQ(text.find("left by an earlier run"), std::string::npos) << text;
    EXPECT_FALSE(second.pid());
    EXPECT_FALSE(second.is_running());
    EXPECT_TRUE(manager_->is_running());
    EXPECT_EQ(*manager_->pid(), other);
}

TEST_F(RealRedis, ScopeAndGlobalManager) {
    int pid = 0;
    {
        // Nothing has started the manager yet, so the pid seen inside the block comes from
        // entering the scope, and leaving the block must end that process.
        app::RedisManagerScope scope(*manager_);
        ASSERT_TRUE(manager_->pid());
        pid = *manager_->pid();
        EXPECT_TRUE(manager_->is_running());
    }
    EXPECT_TRUE(process_gone(pid));

    app::RedisManager& global = app::get_global_redis_manager(port_, "127.0.0.1");
    // Once the global manager exists, later calls return the same object and ignore their
    // arguments, so port 1 and "elsewhere" have no effect.
    EXPECT_EQ(&app::get_global_redis_manager(1, "elsewhere"), &global);
    EXPECT_EQ(global.port(), port_);
    ASSERT_TRUE(global.start());
    pid = *global.pid();
    app::cleanup_global_manager();
    EXPECT_TRUE(process_gone(pid));
}

// Children of `parent`, from /proc.
std::vector<int> children_of(int parent) {
    std::vector<int> out;
    std::error_code ec;
    // With the error code overload, a /proc that cannot be opened gives an empty result instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = read_proc_file(entry.path() / "stat");
        // A process may end between the listing and this read, so an unreadable entry is skipped.
        if (line.empty()) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // Parsing starts after the command name, which may contain spaces or parentheses. From "77
        // (redis-server) S 42 ..." the stream holds "S 42 ...", giving state S and parent 42.
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
}

// The packaged executable started with the test's environment and the given ports, its output
// in a file of `dir`.
class PackagedRun {
  public:
    PackagedRun(const std::string& binary, const std::string& dir, int http_port, int redis_port,
                const std::string& name)
        : log_(dir + "/" + name + ".txt") {
        // Collecting the variables in a map lets the assignments below replace inherited values,
        // where appending to a plain list could leave the same name in it twice.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // Splits at the first '=', since a value may contain more of them: "A=b=c" becomes A
            // with the value "b=c".
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        // Removes the inherited database settings, so the server under test is not pointed at a
        // database chosen for the surrounding test run.
        env.erase("DATABASE_URL");
        env.erase("TEST_DATABASE_URL");
        env["FLASK_ENV"] = "development";
        env["FLASK_HOST"] = "127.0.0.1";
        env["FLASK_PORT"] = std::to_string(http_port);
        env["REDIS_HOST"] = "127.0.0.1";
        env["REDIS_PORT"] = std::to_string(redis_port);
        env["REDIS_URL"] = "redis://127.0.0.1:" + std::to_string(redis_port) + "/0";
        env["DATA_DIR"] = dir + "/data";
        env["SECRET_KEY"] = "packaged-test-secret";
        env["JWT_SECRET_KEY"] = "packaged-test-jwt-secret";
        env["DEFAULT_ADMIN_EMAIL"] = "admin@example.com";
        env["DEFAULT_ADMIN_PASSWORD"] = "Admin12345";
        std::vector<std::string> env_s;
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        // The pointers refer to the strings inside env_s, so they are taken after that vector is
        // complete; growing it later would leave them dangling. The closing null pointer ends the
        // list for posix_spawn.
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_s = {binary};
        std::vector<char*> argv = {argv_s[0].data(), nullptr};
        // The actions run in the child in the order they are added. Descriptor 2 is copied from 1
        // after the log is opened, so both streams share one file. The folder changes last, so a
        // relative log path is resolved from the parent's folder, but a relative binary path would
        // be looked up in the new one.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        // posix_spawn returns an error number and does not set errno. A pid of 0 marks a failed
        // start, which the destructor checks before it signals anything.
        if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~PackagedRun() {
        // Cleans up when a test ends early on a failed assertion. After a successful wait the pid
        // may belong to another process, so exited_ must prevent a second signal.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Whether the server prints that it serves within a minute (false when it exits first).
    bool wait_serving() {
        for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
            if (output().find(" * Serving on") != std::string::npos) return true;
            // Noticing an early exit here saves waiting out the full minute. This call reaps the
            // child, so exited_ has to be set with it.
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Sends `signal` and waits up to 30 s for the exit; the wait status, or nothing.
    std::optional<int> stop(int signal) {
        ::kill(pid_, signal);
        for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return status_;
            }
            std::this_thread::sleep_for(50ms);
        }
        // The child has not been reaped in this case, so exited_ stays false and the destructor
        // still kills it.
        return std::nullopt;
    }

  private:
    std::string log_;
    pid_t pid_ = 0;
    int status_ = 0;
    bool exited_ = false;
};

TEST(PackagedExecutable, StopsItsRedisChildOnSigterm) {
    const char* binary = std::getenv("QUORVEL_PACKAGED_BINARY");
    if (!binary) GTEST_SKIP() << "QUORVEL_PACKAGED_BINARY is not set";
    if (!fs::exists("/usr/bin/redis-server")) GTEST_SKIP() << "redis-server is not installed";
    TempDir t;
    const int http_port = free_port();
    const int redis_port = free_port();
    PackagedRun run(binary, t.path(), http_port, redis_port, "output");
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(run.wait_serving()) << run.output();
    const std::string text = run.output();
    EXPECT_NE(text.find("[Packaging] Running in packaged mode"), std::string::npos);
    EXPECT_NE(
        text.find("[Packaging] ✓ Redis auto-started on 127.0.0.1:" + std::to_string(redis_port)),
        std::string::npos)
        << text;
    const std::vector<int> children = children_of(run.pid());
    // The one child is taken to be Redis, and its pid is checked below after the shutdown.
    ASSERT_EQ(children.size(), 1u) << text;
    EXPECT_EQ(config_get(redis_port, "save"), "");
    EXPECT_EQ(http_request(http_port, "GET", "/api/health").status, 200);

    const auto status = run.stop(SIGTERM);
    ASSERT_TRUE(status) << run.output();
    // Requires a normal exit with code 0, so a server that simply died from the SIGTERM would fail
    // here.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
    EXPECT_TRUE(process_gone(children[0]));
    // The two lines must be adjacent and carry the pid found through /proc, tying the shutdown
    // message to the actual child.
    EXPECT_NE(run.output().find("[Packaging] Stopping Redis...\n[Redis] Stopping (PID: " +
                                std::to_string(children[0])),
              std::string::npos)
        << run.output();
}

// A packaged server killed outright leaves its Redis child running; the next start stops that
// child before starting its own, and serves through its own.
TEST(PackagedExecutable, ChildLeftByAKilledServerIsStoppedByTheNextStart) {
    const char* binary = std::getenv("QUORVEL_PACKAGED_BINARY");
    if (!binary) GTEST_SKIP() << "QUORVEL_PACKAGED_BINARY is not set";
    if (!fs::exists("/usr/bin/redis-server")) GTEST_SKIP() << "redis-server is not installed";
    TempDir t;
    const int redis_port = free_port();
    int stale = 0;
    {
        PackagedRun first(binary, t.path(), free_port(), redis_port, "first");
        ASSERT_TRUE(first.wait_serving()) << first.output();
        const std::vector<int> children = children_of(first.pid());
        ASSERT_EQ(children.size(), 1u) << first.output();
        stale = children[0];
        // SIGKILL cannot be caught, so the server gets no chance to stop its Redis. The assertion
        // checks that an exit was seen, not how the process ended.
        ASSERT_TRUE(first.stop(SIGKILL));
    }
    // Precondition for the rest: if the old child had already gone, the second start would have
    // nothing to clean up and the test would prove nothing.
    ASSERT_FALSE(process_gone(stale));

    const int http_port = free_port();
    // Uses the same folder and Redis port as the first run, so the leftover child stands directly
    // in the way of the new one.
    PackagedRun second(binary, t.path(), http_port, redis_port, "second");
    ASSERT_TRUE(second.wait_serving()) << second.output();
    const std::string text = second.output();
    EXPECT_TRUE(process_gone(stale)) << text;
    EXPECT_NE(text.find("[Redis] Stopping a Redis server left by an earlier run (PID: " +
                        std::to_string(stale) + ")..."),
              std::string::npos)
        << text;
    const std::vector<int> children = children_of(second.pid());
    ASSERT_EQ(children.size(), 1u) << text;
    // Together with the matching start message, this shows that the second server runs a child of
    // its own and did not adopt the old one.
    EXPECT_NE(children[0], stale);
    EXPECT_NE(
        text.find("[Redis] ✓ Started successfully (PID: " + std::to_string(children[0]) + ")"),
        std::string::npos)
        << text;
    EXPECT_EQ(http_request(http_port, "GET", "/api/health").status, 200);
    const auto status = second.stop(SIGTERM);
    ASSERT_TRUE(status) << second.output();
    EXPECT_TRUE(process_gone(children[0]));
}

}  // namespace
