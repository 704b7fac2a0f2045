// The entry program as a whole: configuration failures, start-up with Redis down, the first
// start of a fresh production install, sub-commands, clean exits with real-time on, stops asked
// for at any moment, and the column repair, run as a separate process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/schema.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"
#include "support/smtp_peer.h"

// POSIX leaves this declaration to the program. StoppableRun walks the array, so that a server it
// starts gets this process's own variables with the test's values laid over them.
extern char** environ;

using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

// Returns a new map by value, so a test can change or replace entries without touching another
// test's settings. A database URL is asked for on each call; a test that runs the program several
// times on one database therefore keeps its map and passes it again. The \x01unset values are
// markers, not settings: StoppableRun turns the same marker into the removal of the variable.
std::map<std::string, std::string> base_env(const TempDir& dir) {
    std::map<std::string, std::string> env = {{"DATA_DIR", dir.path() + "/data"},
                                              {"FLASK_ENV", "development"},
                                              {"FLASK_HOST", "127.0.0.1"},
                                              {"TEST_DATABASE_URL", "\x01unset"},
                                              {"DEFAULT_ADMIN_EMAIL", "\x01unset"},
                                              {"DEFAULT_ADMIN_PASSWORD", "\x01unset"}};
    env["DATABASE_URL"] = fresh_database_url(dir.path());
    return env;
}

// A file that cannot be opened gives an empty string rather than an error, because nothing is
// inserted from its buffer. Callers that search the result then see a failed search, and
// StoppableRun::output can be polled before its log holds anything.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Program, ConfigurationFailuresStopStartUp) {
    TempDir dir;
    auto env = base_env(dir);
    env["FLASK_ENV"] = "staging";
    auto r = run_program({"init-db"}, env, dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("staging"), std::string::npos) << r.output;

    // The map is built again for each case, so the bad value of the case before cannot be what
    // stops this run.
    env = base_env(dir);
    env["FLASK_PORT"] = "abc";
    r = run_program({}, env, dir.path());
    EXPECT_NE(r.status, 0);
    // The expected text is what Python's int() says about the same string, so the wording and the
    // quotes round the value both count.
    EXPECT_NE(r.output.find("invalid literal for int() with base 10: 'abc'"), std::string::npos) << r.output;

    env = base_env(dir);
    env["OPEN_API_TOKEN_EXPIRES"] = "soon";
    r = run_program({"init-db"}, env, dir.path());
    EXPECT_NE(r.status, 0) << r.output;
}

// The bounds on refusals are settings: a value out of range stops the start and names it, and
// the values given are what the program's refusals keep to.
TEST(Program, TheBoundsOfRefusalsAreSettings) {
    // Each value lies outside its setting's range, and each gets its own directory and map, so
    // only one setting is wrong in a run. The expected message starts with the variable's name,
    // which ties the refusal to the setting under test.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"VALIDATION_MAX_ITEM_ERRORS", "0"}, {"ERROR_REPLY_MAX_BYTES", "100"}}) {
        TempDir dir;
        auto env = base_env(dir);
        env[name] = value;
        const auto r = run_program({"init-db"}, env, dir.path());
        EXPECT_NE(r.status, 0) << name;
        EXPECT_NE(r.output.find(name + " must be a whole number"), std::string::npos) << r.output;
    }

    ThrowawayRedis redis;
    ASSERT_TRUE(redis.start());
    TempDir dir;
    const int port = free_port();
    // The second half runs one real server with both settings in range, chosen so low that small
    // requests already go past them.
    Env env = production_env(dir.path(), port, redis.url());
    env["VALIDATION_MAX_ITEM_ERRORS"] = "3";
    env["ERROR_REPLY_MAX_BYTES"] = "2048";
    ServerProcess process(env, dir.path());
    ASSERT_TRUE(process.started() && wait_healthy(port));
    const auto headers = json_headers(admin_login(port));
    const std::string table = create_table_over_api(port, headers);
    ASSERT_FALSE(table.empty());
    const std::string batch = "/api/tables/" + table + "/records/batch";

    // Ten zeros stand where records belong, so each item fails by its type. With the bound at 3,
    // items 0, 1 and 2 are listed one by one and the remaining 10 - 3 = 7 appear only as a count
    // under _more.
    const auto bad_items = http_request(
        port, "POST", batch, json({{"records", json::array({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}}).dump(),
        headers);
    EXPECT_EQ(bad_items.status, 400);
    const json invalid = json::array({"Invalid input type."});
    EXPECT_EQ(bad_items.body_json()["error"],
              json({{"records",
                     {{"0", invalid}, {"1", invalid}, {"2", invalid},
                      {"_more", {"7 more items have errors."}}}}}))
        << bad_items.body;

    // Five hundred unknown members beside an empty records list, so the bound on items plays no
    // part here. The names member_0 to member_499 alone come to 4,890 characters, more than twice
    // the 2,048 bytes allowed, so a reply naming each of them cannot fit.
    json unknown = {{"records", json::array()}};
    for (int i = 0; i < 500; ++i) unknown["member_" + std::to_string(i)] = 0;
    const auto cut = http_request(port, "POST", batch, unknown.dump(), headers);
    EXPECT_EQ(cut.status, 400);
    // The bound applies to the whole body, not just to the error text. The next check parses that
    // body, so a cut reply must still be complete JSON, with _cut among the errors to show that
    // some were left out.
    EXPECT_LE(cut.body.size(), 2048u);
    EXPECT_TRUE(cut.body_json()["error"].contains("_cut")) << cut.body;
}

TEST(Program, MalformedMaxContentLengthFallsBackWithAWarning) {
    TempDir dir;
    auto env = base_env(dir);
    env["MAX_CONTENT_LENGTH"] = "abc";
    // Three oddities in one run: the malformed size, a switch that init-db does not know and a
    // stray argument. None of them may fail the command, in contrast to the values in
    // ConfigurationFailuresStopStartUp. The checks below also want the table creation to have gone
    // ahead.
    auto r = run_program({"init-db", "--unknown-switch", "stray"}, env, dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[Config] ⚠ MAX_CONTENT_LENGTH 非法（'abc'），回退到默认 50MB"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Creating database tables..."), std::string::npos);
    EXPECT_NE(r.output.find("[Init] Data directory: " + dir.path() + "/data"), std::string::npos) << r.output;
}

TEST(Program, StartsWithRedisDownAndServesHealth) {
    TempDir dir;
    auto env = base_env(dir);
    int port = free_port();
    env["FLASK_PORT"] = std::to_string(port);
    // The URL names a port from free_port that the test starts nothing on, so the connection is
    // expected to fail while the address itself is well formed.
    env["REDIS_URL"] = "redis://127.0.0.1:" + std::to_string(free_port()) + "/0";
    // The server runs until it is stopped; poll its health route meanwhile.
    HttpReply health;
    // run_program returns only when the server has ended, so the polling and the stop have to come
    // from a second thread. The 200 tries with 100 ms between them give the server at least 20
    // seconds. A request that throws, as one may before the port is open, counts as one more
    // failed try. The main thread reads health only after join, which is why it needs no lock.
    std::thread prober([&] {
        for (int i = 0; i < 200; ++i) {
            try {
                health = http_request(port, "GET", "/api/health");
                if (health.status == 200) break;
            } catch (...) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The signal goes out whether or not the health route answered, since run_program is still
        // waiting for the server to end. The -P option limits pkill to children of this test
        // process and -f matches the whole command line, so a server started by another process is
        // left alone.
        std::system(("pkill -TERM -f 'quorvel' -P " + std::to_string(::getpid()) + " >/dev/null 2>&1").c_str());
    });
    auto r = run_program({}, env, dir.path(), 30);
    prober.join();
    EXPECT_EQ(health.status, 200) << r.output;
    EXPECT_EQ(health.body_json()["status"], "healthy");
    EXPECT_NE(r.output.find("Starting Quorvel server..."), std::string::npos);
    EXPECT_NE(r.output.find("[Init] Checking database schema..."), std::string::npos);
    // Read after the server has ended, from the directory given to run_program. The Redis failure
    // is looked for here, in the log file, while the start-up lines above are looked for in the
    // captured output.
    std::string log = read_file(dir.path() + "/logs/quorvel.log");
    EXPECT_NE(log.find("ERROR: [Extensions] Redis connection failed: "), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("Redis features will be unavailable."), std::string::npos);
    // Statements are echoed without their values.
    EXPECT_NE(log.find("INFO: [Dev] Quorvel startup (log file: " + dir.path() + "/logs/quorvel.log)"),
              std::string::npos);
}

TEST(Program, MigrateRepairsAMissingNullableColumn) {
    TempDir dir;
    auto env = base_env(dir);
    // The first run builds a complete schema, so the column dropped below is the one difference
    // that the repair has to find.
    auto first = run_program({"init-db"}, env, dir.path());
    ASSERT_EQ(first.status, 0) << first.output;
    {
        // The connection works behind the program's back. The block ends the lease and then the
        // database object before migrate starts, so the test holds no connection while the other
        // process alters the table.
        quorvel::store::Database db(env["DATABASE_URL"], quorvel::store::PoolOptions{});
        auto lease = db.acquire();
        lease->execute("ALTER TABLE users DROP COLUMN avatar", {});
    }
    auto r = run_program({"migrate"}, env, dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[Migrate] 迁移目录: "), std::string::npos);
    EXPECT_NE(r.output.find("[Repair] ✅ 已为表 users 补齐缺失列: avatar\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[Repair] 共补齐 1 个缺失列\n"), std::string::npos);
    // A second run on the repaired database must print no [Repair] line at all: the repair is
    // repeatable and stays silent when no column is missing.
    auto again = run_program({"migrate"}, env, dir.path());
    EXPECT_EQ(again.output.find("[Repair]"), std::string::npos) << again.output;
}

// Three threads take part. The main one sits in run_program until the server ends. The client
// thread waits for health, logs in, starts a further thread for the long request, waits until the
// script's process is visible and then sends SIGTERM. The time from just before that signal to the
// return of run_program is what the test bounds.
TEST(Program, AStopEndsTheRunsOfUsersCodeAndExitsPromptly) {
    TempDir dir;
    auto env = base_env(dir);
    const int port = free_port();
    env["FLASK_PORT"] = std::to_string(port);
    env["CAPTCHA_FIXED_ANSWER"] = "4242";
    if (const char* redis = std::getenv("REDIS_URL")) env["REDIS_URL"] = redis;
    ASSERT_EQ(run_program({"init-db"}, env, dir.path(), 120).status, 0);
    // The inserts below need the table definitions in this process too. Another test in the same
    // process may have registered them already, hence the look for users first.
    if (!quorvel::store::registry().find("users")) quorvel::app::register_all_tables();
    std::string workflow_id;
    {
        // The rows are written directly, before the server starts. Each needs an id from the one
        // before: the user owns the base, the base holds the table, and the workflow refers to all
        // three.
        quorvel::store::Database db(env["DATABASE_URL"], quorvel::store::PoolOptions{});
        quorvel::store::Session s(db);
        s.begin();
        const json user =
            quorvel::core::create_user(s, quorvel::core::NewUser{"stop@example.com", "Passw0rd!", "S"});
        const json base = quorvel::store::insert_row(s, "bases", {{"name", "B"}, {"owner_id", user["id"]}});
        const json table = quorvel::store::insert_row(s, "tables", {{"base_id", base["id"]}, {"name", "T"}});
        workflow_id = quorvel::store::insert_row(s, "workflows",
                                                 {{"base_id", base["id"]},
                                                  {"table_id", table["id"]},
                                                  {"name", "W"},
                                                  {"created_by", user["id"]}})["id"];
        // The server is another process with its own connection, so it could see none of these
        // rows without the commit.
        s.commit();
        s.close();
        db.dispose();
    }
    // The mark doubles as the length of the sleep and as a label: with process id 1234 the script
    // runs sleep 240.1234, about four minutes, and processes_with can find that argument among the
    // running processes.
    const std::string mark = "240." + std::to_string(::getpid());
    std::atomic<bool> asked_to_stop{false}, run_seen{false};
    std::chrono::steady_clock::time_point stop_asked;
    std::thread client([&] {
        // Up to 600 tries with 100 ms between them, so at least a minute for the start. The loop
        // has no failure branch of its own; a server that never answers shows up in the checks
        // after the join.
        for (int i = 0; i < 600; ++i) {
            try {
                if (http_request(port, "GET", "/api/health").status == 200) break;
            } catch (...) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        HttpReply login = http_request(
            port, "POST", "/api/auth/login",
            json({{"email", "stop@example.com"}, {"password", "Passw0rd!"}, {"captcha", "4242"}}).dump(),
            {{"Content-Type", "application/json"}});
        const std::string token = login.body_json()["data"]["tokens"].value("access_token", "");
        // A test run that would last four minutes.
        std::thread run([&, token] {
            // The request does not return while the script runs, so it has a thread to itself. A
            // stop may break the connection, and an exception that left the thread function would
            // end the whole test program through std::terminate, so it is swallowed here.
            try {
                // The timeout of 300 is longer than the sleep of about 240, so the script's own
                // limit cannot be what ends it early. An end well before four minutes is then the
                // work of the stop.
                http_request(port, "POST", "/api/workflows/" + workflow_id + "/nodes/script/test",
                             json({{"language", "python"},
                                   {"timeout", 300},
                                   {"script_source", "import subprocess\nsubprocess.run(['sleep', '" +
                                                         mark + "'])"}})
                                 .dump(),
                             {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
            } catch (...) {
            }
        });
        for (int i = 0; i < 600 && processes_with(mark) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Looked at once more, because the loop above also ends when its tries run out. The signal
        // is sent even then, so that run_program returns and the assertion on run_seen can report
        // the failure.
        run_seen = processes_with(mark) > 0;
        // Taken before the signal, so the measured time covers the whole stop. The variable is a
        // plain one: the main thread reads it only after joining this thread, which orders the
        // write before the read.
        stop_asked = std::chrono::steady_clock::now();
        asked_to_stop = true;
        std::system(("pkill -TERM -f 'quorvel' -P " + std::to_string(::getpid()) + " >/dev/null 2>&1").c_str());
        run.join();
    });
    const auto r = run_program({}, env, dir.path(), 240);
    // Taken before the join, so the time the client thread needs to finish is not counted as the
    // server's.
    const auto stopped = std::chrono::steady_clock::now();
    // Joined ahead of the assertions: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the test program.
    client.join();
    ASSERT_TRUE(asked_to_stop);
    ASSERT_TRUE(run_seen) << "the test run never started: " << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    // Well under the run's own four minutes (it used to take the whole run, or a SIGKILL).
    EXPECT_LT(stopped - stop_asked, std::chrono::seconds(60)) << r.output;
    // The run's processes were killed with it; the kernel may still be ending them.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         processes_with(mark) > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(processes_with(mark), 0);
}

// A server program (the plain or the packaged build) started as a shell or a service manager
// starts it: default handling of every signal and an empty signal mask. Its output goes to `log`.
class StoppableRun {
  public:
    // Builds the environment, then the redirections, then the signal state, and spawns the binary
    // with no arguments, which is how these tests ask for the server rather than a sub-command.
    // Errors are not thrown: a failed spawn is seen through pid().
    StoppableRun(const std::string& binary, const Env& env, const std::string& dir,
                 const std::string& log)
        : log_(log) {
        // Collected in a map so that each name occurs once. An override replaces the inherited
        // value instead of standing beside it in the child's environment.
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            // The split is at the first equals sign, so a value may contain more of them: A=b=c
            // gives the name A and the value b=c.
            const auto eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            // The marker removes an inherited variable altogether, which differs from setting it
            // to an empty value: the child finds no such name.
            if (v == "\x01unset") vars.erase(k);
            else vars[k] = v;
        }
        std::vector<std::string> env_s;
        for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
        // The pointers refer to the characters inside env_s, so that vector has to be complete
        // first. A later push_back could move its strings and leave the pointers dangling. The
        // closing null pointer marks the end of the array for posix_spawn.
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = binary;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // File actions run in the order they were added. The log is opened before the change of
        // directory, so a relative log path would count from the test's own directory, while a
        // relative binary path is resolved after the change. Standard error is duplicated from
        // standard output and shares its file position, so the two streams do not overwrite each
        // other.
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, stops;
        sigemptyset(&none);
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        // A child inherits the signal mask, and an ignored signal stays ignored across exec, so
        // both are set explicitly. Starting with nothing blocked also gives blocks_stop_signals
        // its meaning: if SIGINT and SIGTERM are blocked later, the program did it itself.
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &stops);
        // The mask and the default set take effect only through these flags; without them
        // posix_spawn ignores both attributes.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // Callers must check pid() before they use the other methods after a failed spawn. To kill
        // and waitpid, 0 does not mean "no process" but the caller's whole process group.
        if (posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv, envp.data()) != 0) pid_ = 0;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~StoppableRun() {
        // A process already reaped is left alone, since its number may belong to another process
        // by now. One still unreaped is killed and waited for, so a failed check leaves neither a
        // running server nor a zombie.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Two copies would both try to kill and reap the same process.
    StoppableRun(const StoppableRun&) = delete;
    StoppableRun& operator=(const StoppableRun&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return read_file(log_); }
    // Whether the exit status is known (reaping the process when it has ended).
    bool ended() {
        int status = 0;
        // With WNOHANG, waitpid answers 0 while the process runs and its id once, when it is
        // reaped. After that status_ is set and the call is not made again, because the id may be
        // reused.
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }
    // The wait status once the process has ended within `within`; nothing before.
    std::optional<int> wait_exit(std::chrono::seconds within) {
        // ended() is asked before the clock, so an exit that has already happened is reported even
        // when no time is left.
        for (auto deadline = std::chrono::steady_clock::now() + within;
             !ended() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return status_;
    }
    // Polls `done` every few milliseconds for up to two minutes, while the process runs.
    bool wait_for(const std::function<bool()>& done) {
        // The loop also watches the process itself: a program that ends early gives false at once
        // instead of using up the two minutes.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
             std::chrono::steady_clock::now() < deadline && !ended();) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Whether the program's first thread has blocked SIGINT and SIGTERM: its start-up has begun.
    bool blocks_stop_signals() const {
        std::istringstream in(read_proc_file("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigBlk:", 0) == 0) {
                // The text after the seven characters of SigBlk: is a tab and a hexadecimal
                // number; stoull skips the white space. Signal n is bit n - 1, so SIGINT (2) is
                // 0x2 and SIGTERM (15) is 0x4000. A mask of 4002 passes and 4000 alone does not,
                // as both bits are required.
                const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                const unsigned long long stops = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
                return (mask & stops) == stops;
            }
        return false;
    }

  private:
    std::string log_;
    pid_t pid_ = 0;
    // Empty until the process has been reaped, then fixed. Besides holding the wait status, it
    // tells ended() and the destructor that the id is no longer theirs to use.
    std::optional<int> status_;
};

// Running redis-server processes started with this port (Redis shows "host:port" in its command
// line).
int redis_servers_on(int port) {
    int n = 0;
    std::error_code ec;
    // Entries of /proc whose names consist of digits are processes; the rest are skipped. With the
    // error code overload, a directory that cannot be opened gives no entries and so a count of 0,
    // not an exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_proc_file(entry.path() / "cmdline");
        // Two forms are accepted. A server that has set its title shows the port after a colon.
        // One that has not yet done so still has its raw arguments, which /proc separates with NUL
        // bytes; the NUL is appended to a std::string because a plain literal would end there.
        if (cmdline.find("redis-server") != std::string::npos &&
            (cmdline.find(":" + std::to_string(port)) != std::string::npos ||
             cmdline.find(std::string("--port") + '\0' + std::to_string(port) + '\0') !=
                 std::string::npos))
            ++n;
    }
    return n;
}

// SIGTERM, SIGINT, or SIGINT and SIGTERM 50 ms apart, at moments spread from the start of the
// program (once it holds the stop signals: before that no program can take them) over its
// start-up and into serving, to the plain and the packaged build: every run exits with 0 through
// the orderly stop, and leaves no Redis server of its own behind.
TEST(Program, AStopAtAnyMomentOfStartUpOrServingIsOrderly) {
    const char* packaged = std::getenv("QUORVEL_PACKAGED_BINARY");
    ASSERT_TRUE(packaged) << "QUORVEL_PACKAGED_BINARY is not set";
    if (!fs::exists("/usr/bin/redis-server")) GTEST_SKIP() << "redis-server is not installed";
    constexpr int kMomentsPerProgram = 50;
    enum Stop { kTerm, kInt, kIntThenTerm };
    const char* const kStopNames[] = {"SIGTERM", "SIGINT", "SIGINT then SIGTERM"};

    struct Program {
        std::string name, binary;
        bool packaged;
    };
    for (const Program& program :
         {Program{"plain", program_path(), false}, Program{"packaged", packaged, true}}) {
        SCOPED_TRACE(program.name);
        TempDir dir;
        ThrowawayRedis redis;
        const int port = free_port();
        const int redis_port = free_port();
        Env env = production_env(dir.path(), port, redis.url());
        // The packaged build is pointed at a port where the test starts nothing, since it brings
        // up a Redis server itself and has to take it down again. The plain build gets a throwaway
        // server that must be running before the program starts.
        if (program.packaged) {
            env["REDIS_HOST"] = "127.0.0.1";
            env["REDIS_PORT"] = std::to_string(redis_port);
            env["REDIS_URL"] = "redis://127.0.0.1:" + std::to_string(redis_port) + "/0";
        } else {
            ASSERT_TRUE(redis.start());
        }

        // One run: started, stopped `delay` after it holds the stop signals (nothing: once it
        // serves), and checked. Answers how long it took from holding the signals to serving,
        // when it got there before the stop.
        int runs = 0, during_start_up = 0;
        // The lambda returns a value, and ASSERT macros work only in functions returning void. It
        // therefore uses EXPECT and returns by hand where going on makes no sense. Every return
        // hands back took, which stays empty unless the run was asked to reach serving.
        auto run_once = [&](Stop stop, std::optional<std::chrono::microseconds> delay) {
            std::optional<std::chrono::microseconds> took;
            const std::string trace = std::string(kStopNames[stop]) + " at " +
                                      (delay ? std::to_string(delay->count()) + " us" : "serving");
            SCOPED_TRACE(trace);
            // Each run writes to a log of its own, so text from an earlier run cannot satisfy a
            // search in a later one.
            StoppableRun run(program.binary, env, dir.path(),
                             dir.path() + "/run-" + std::to_string(++runs) + ".log");
            EXPECT_GT(run.pid(), 0);
            if (run.pid() <= 0) return took;
            EXPECT_TRUE(run.wait_for([&] { return run.blocks_stop_signals(); })) << run.output();
            const auto held = std::chrono::steady_clock::now();
            auto serving = [&] { return run.output().find(" * Serving on") != std::string::npos; };
            if (delay) {
                // Sleeping until a point counted from held, rather than for a length of time,
                // keeps work done since then from being added to the delay.
                std::this_thread::sleep_until(held + *delay);
            } else {
                EXPECT_TRUE(run.wait_for(serving)) << run.output();
                took = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - held);
            }
            ::kill(run.pid(), stop == kTerm ? SIGTERM : SIGINT);
            // The second signal arrives while the first is being handled or after the program has
            // ended. It must not spoil the orderly exit, and the log must still name SIGINT as the
            // reason.
            if (stop == kIntThenTerm) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ::kill(run.pid(), SIGTERM);  // the process is at most a zombie until reaped
            }
            const std::optional<int> status = run.wait_exit(std::chrono::minutes(2));
            const std::string output = run.output();
            EXPECT_TRUE(status) << "no exit within two minutes\n" << output;
            // Without a status there is nothing to decode. Returning here destroys run, whose
            // destructor kills the process that did not stop.
            if (!status) return took;
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                                         : "status " + std::to_string(WEXITSTATUS(*status)))
                << "\n"
                << output;
            // Counts the runs that never announced serving, so the printed figure shows how many
            // stops really fell into start-up.
            if (output.find(" * Serving on") == std::string::npos) ++during_start_up;
            const std::string first = stop == kTerm ? "SIGTERM" : "SIGINT";
            // The order matters as well as the presence: Stopped is searched for from the place
            // where the signal was reported. If that report is missing the search starts at 0, so
            // the second check still gives an answer of its own.
            const std::size_t asked = output.find("[Server] " + first + " received, stopping...\n");
            EXPECT_NE(asked, std::string::npos) << output;
            EXPECT_NE(output.find("[Server] Stopped\n", asked == std::string::npos ? 0 : asked),
                      std::string::npos)
                << output;
            if (program.packaged) {
                EXPECT_EQ(redis_servers_on(redis_port), 0) << output;
                // A stop may come before the program has started its Redis, and then no stopping
                // line is due. Once the log says that Redis started, it must also say that the
                // program stopped it.
                if (output.find("[Redis] ✓ Started successfully") != std::string::npos) {
                    EXPECT_NE(output.find("[Redis] Stopping (PID: "), std::string::npos) << output;
                }
            }
            return took;
        };

        // The first start does the schema work of a fresh database; the second shows how long a
        // start takes on this machine now. Both are stopped while they serve.
        run_once(kTerm, std::nullopt);
        const auto start_up = run_once(kInt, std::nullopt);
        // The time is dereferenced below to spread the moments, so the test cannot go on without
        // it.
        ASSERT_TRUE(start_up);
        std::cout << "[ measure  ] " << program.name << ": serving " << start_up->count() / 1000
                  << " ms after the stop signals were held" << std::endl;
        // The moments run from 0 to a quarter past the time serving took.
        const int moments = kMomentsPerProgram - 2;
        // HasFailure speaks for the whole test, not for this loop. The loop stops at its first new
        // failure, as each hanging run costs minutes; but if something failed earlier, for example
        // with the plain build, all moments still run.
        const bool failed_before = HasFailure();
        // The remainder cycles through the three kinds of stop, so each is used for 16 of the 48
        // moments and neighbouring moments differ in kind.
        for (int i = 0; i < moments && (failed_before || !HasFailure()); ++i)
            run_once(static_cast<Stop>(i % 3),
                     std::chrono::microseconds(start_up->count() * 5 * i / (4 * (moments - 1))));
        std::cout << "[ measure  ] " << program.name << ": " << during_start_up << " of " << runs
                  << " stops came before serving" << std::endl;
    }
}

// One user's published workflow whose node fails at once, with a `max_retries` of 1,000,000
// stored directly in the database, started ten times: another user's workflow still completes
// promptly, the failed attempts write a bounded number of log lines, and a stop asked for
// meanwhile ends the server within seconds. An instance left running (as by a crash) is ended
// with a clear error at the next start.
TEST(Program, AFloodOfFailingRetriesLeavesOthersServedAndStopsPromptly) {
    TempDir dir;
    auto env = base_env(dir);
    const int port = free_port();
    env["FLASK_PORT"] = std::to_string(port);
    env["CAPTCHA_FIXED_ANSWER"] = "4242";
    // No Redis: this process is the only one on its database.
    env["REDIS_URL"] = "redis://127.0.0.1:" + std::to_string(free_port()) + "/0";
    ASSERT_EQ(run_program({"init-db"}, env, dir.path(), 120).status, 0);
    if (!quorvel::store::registry().find("users")) quorvel::app::register_all_tables();
    // Each use opens its own database object, does its work in one transaction and disposes of the
    // connection, so the test holds none while the server works. The commit comes after fn, so
    // nothing is committed if fn throws.
    auto with_db = [&](const std::function<void(quorvel::store::Session&)>& fn) {
        quorvel::store::Database db(env["DATABASE_URL"], quorvel::store::PoolOptions{});
        quorvel::store::Session s(db);
        s.begin();
        fn(s);
        s.commit();
        s.close();
        db.dispose();
    };
    with_db([](quorvel::store::Session& s) {
        quorvel::core::create_user(s, quorvel::core::NewUser{"flood@example.com", "Passw0rd!", "F"});
        quorvel::core::create_user(s, quorvel::core::NewUser{"other@example.com", "Passw0rd!", "O"});
    });
    auto server = std::make_unique<ServerProcess>(env, dir.path());
    ASSERT_TRUE(wait_healthy(port));
    // An empty token leaves out the Authorization header, as the login itself needs, and a null
    // body is sent as no body rather than as the word null.
    auto api = [&](const std::string& token, const std::string& method, const std::string& path,
                   const json& body = nullptr) {
        std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        return http_request(port, method, path, body.is_null() ? "" : body.dump(), headers);
    };
    struct Account {
        std::string token, table, field, workflow;
    };
    // A base with a table, and a published record_created workflow with these nodes.
    auto account = [&](const std::string& email, const json& nodes) {
        // Each step feeds the next: the token opens the base, the base id the table, the table id
        // the field and the workflow. An answer without the expected id throws when null is
        // converted to a string, so set-up cannot continue with a missing id.
        Account a;
        a.token = api("", "POST", "/api/auth/login",
                      {{"email", email}, {"password", "Passw0rd!"}, {"captcha", "4242"}})
                      .body_json()["data"]["tokens"]
                      .value("access_token", "");
        const std::string base =
            api(a.token, "POST", "/api/bases", {{"name", "B"}}).body_json()["data"]["id"];
        a.table = api(a.token, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}})
                      .body_json()["data"]["id"];
        a.field = api(a.token, "POST", "/api/tables/" + a.table + "/fields",
                      {{"name", "F"}, {"type", "single_line_text"}})
                      .body_json()["data"]["id"];
        HttpReply made = api(a.token, "POST", "/api/bases/" + base + "/workflows",
                             {{"name", "W"},
                              {"table_id", a.table},
                              {"trigger_config", {{"trigger_type", "record_created"}}},
                              {"nodes_config", nodes}});
        EXPECT_EQ(made.status, 201) << made.body;
        a.workflow = made.body_json()["data"]["id"];
        return a;
    };
    // The next nodes must be a JSON array. Braces such as {"x"} become an array of one string, but
    // empty braces would become null, which is why callers with no next node write json::array().
    auto node = [](const std::string& id, const std::string& type, json next, json config) {
        return json{{"id", id}, {"name", id}, {"node_type", type}, {"next_nodes", next},
                    {"config", config}};
    };
    // Ten is the largest number the route accepts, so the workflow can be created normally before
    // the stored value is raised.
    const json failing = node("x", "send_email", json::array(),
                              {{"content_mode", "template"}, {"max_retries", 10}});
    Account flood = account("flood@example.com",
                            {node("t", "trigger", {"x"}, json::object()), failing});
    // json::array is spelled out because braces round a single json value may be taken as a copy
    // of that value instead of an array of one, depending on the compiler.
    Account other = account("other@example.com",
                            json::array({node("t", "trigger", json::array(), json::object())}));
    // The route refuses more retries than ten; a value stored before the bound counts as ten.
    HttpReply refused = api(flood.token, "PUT", "/api/workflows/" + flood.workflow + "/nodes",
                            {{"nodes", json::array({node("x", "send_email", json::array(),
                                                         {{"max_retries", 1000000}})})}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    // The direct update goes round the check that just refused the same number. It comes before
    // the publish calls, so they already find 1,000,000 in the stored node.
    with_db([&](quorvel::store::Session& s) {
        for (const auto& n : quorvel::store::select_rows(
                 s, "workflow_nodes", "workflow_id = ? AND node_type = ?", {flood.workflow, "send_email"}))
            quorvel::store::update_row(
                s, "workflow_nodes", n["id"],
                {{"config", {{"content_mode", "template"}, {"max_retries", 1000000}}}});
    });
    for (const Account* a : {&flood, &other})
        ASSERT_EQ(api(a->token, "POST", "/api/workflows/" + a->workflow + "/publish").status, 200);

    // Both workflows are triggered by record_created, so each record posted here is meant to start
    // one run. A failed ASSERT leaves only this lambda, not the test.
    auto create_records = [&](const Account& a, int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(api(a.token, "POST", "/api/tables/" + a.table + "/records",
                          {{"values", {{a.field, "v" + std::to_string(i)}}}})
                          .status,
                      201);
    };
    auto runs = [&](const Account& a) {
        return api(a.token, "GET", "/api/workflows/" + a.workflow + "/instances?per_page=100")
            .body_json()["data"];
    };
    create_records(flood, 10);
    // The clock starts after the flood's ten records are in and before the other user's one, so
    // the latency includes that request and the wait behind the flood.
    const auto asked = std::chrono::steady_clock::now();
    create_records(other, 1);
    std::chrono::duration<double> latency{0};
    // If the workflow does not complete within a minute, latency keeps its initial zero. That is
    // why a check for more than zero stands beside the upper bound.
    for (auto deadline = asked + std::chrono::seconds(60); std::chrono::steady_clock::now() < deadline;) {
        const json r = runs(other);
        if (r.size() == 1 && r[0]["status"] == "completed") {
            latency = std::chrono::steady_clock::now() - asked;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cout << "[ measure  ] the other user's workflow completed after " << latency.count()
              << " s" << std::endl;
    // Within 2 s on an idle machine; the bound leaves room for a loaded one (it never completed
    // while ten such instances retried for good).
    EXPECT_GT(latency.count(), 0.0);
    EXPECT_LT(latency.count(), 10.0);

    // The flood's instances end (eleven attempts each) with their node's error.
    json flooded;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        flooded = runs(flood);
        // The size is checked together with the states, because all_of is true for an empty list
        // and would end the wait before any instance was listed.
        if (flooded.size() == 10 &&
            std::all_of(flooded.begin(), flooded.end(), [](const json& i) { return i["status"] == "error"; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(flooded.size(), 10u);
    for (const auto& i : flooded) EXPECT_EQ(i["status"], "error");
    // Each attempt failed with a warning, but repeats of one warning are held back.
    const std::string log = read_file(dir.path() + "/logs/quorvel.log");
    // Ten instances with one first attempt and ten retries each make 110 failed attempts. The
    // search moves on by one character after each hit, so every occurrence in the log is counted.
    std::size_t attempt_lines = 0;
    for (std::size_t at = log.find(" attempt (of "); at != std::string::npos;
         at = log.find(" attempt (of ", at + 1))
        ++attempt_lines;
    EXPECT_GE(attempt_lines, 1u);
    EXPECT_LE(attempt_lines, 3u) << "110 attempts failed; a line for each is not held back";

    // A stop asked for while another flood is under way ends the server within seconds.
    create_records(flood, 10);
    const auto stop_asked = std::chrono::steady_clock::now();
    const int status = server->stop(SIGTERM, std::chrono::seconds(60));
    const std::chrono::duration<double> stop_took = std::chrono::steady_clock::now() - stop_asked;
    std::cout << "[ measure  ] the server stopped " << stop_took.count() << " s after SIGTERM"
              << std::endl;
    EXPECT_EQ(status, 0);
    EXPECT_LT(stop_took.count(), 10.0);

    // An instance that a crash left running is ended at the next start, with the reason.
    std::string left;
    // Checked in the database after the server has ended: the second flood was under way when
    // SIGTERM came, and none of its instances may still be marked running.
    with_db([&](quorvel::store::Session& s) {
        EXPECT_TRUE(quorvel::store::select_rows(s, "workflow_instances", "status = ?", {"running"})
                        .empty())
            << "the stop ended every instance of its process";
        // This row imitates a crash: it says running, but no process is working on it. It is
        // inserted while no server is up, so the next start is what has to find it.
        left = quorvel::store::insert_row(s, "workflow_instances",
                                          {{"workflow_id", flood.workflow},
                                           {"version_number", 1},
                                           {"trigger_type", "record_created"},
                                           {"status", "running"},
                                           {"context", json::object()}})["id"];
    });
    // The new server is started before the assignment destroys the old object, so the old process
    // must have been stopped already, as it was above; both use the same port and database.
    server = std::make_unique<ServerProcess>(env, dir.path());
    ASSERT_TRUE(wait_healthy(port));
    const json detail =
        api(flood.token, "GET", "/api/workflows/" + flood.workflow + "/instances/" + left)
            .body_json()["data"];
    EXPECT_EQ(detail["instance"]["status"], "error");
    // Exactly one log entry is expected. The inserted instance had none, so this one comes from
    // the new server and carries the reason a user can read.
    ASSERT_EQ(detail["execution_logs"].size(), 1u) << detail.dump();
    EXPECT_EQ(detail["execution_logs"][0]["status"], "error");
    EXPECT_FALSE(detail["execution_logs"][0]["error_message"].get<std::string>().empty());
    EXPECT_EQ(server->stop(SIGTERM, std::chrono::seconds(60)), 0);
}

// The first start of a fresh install, in the production configuration, leaves it complete:
// the ten default e-mail templates and the three system workflow templates are there, and the
// first forgotten-password mail carries its link and how long it lives.
TEST(Program, FirstStartOfAFreshProductionInstallIsComplete) {
    ProductionServer server;
    ASSERT_TRUE(server.start()) << server.output();
    const int port = server.port();
    const std::string output = server.output();
    // A server that answers could still have printed that part of its set-up failed, so the output
    // is searched too. The second message has other words between its parts, so the first search
    // would not find it.
    EXPECT_EQ(output.find("初始化失败"), std::string::npos) << output;
    EXPECT_EQ(output.find("初始化默认邮件模板失败"), std::string::npos) << output;

    {
        quorvel::store::Database db(server.env().at("DATABASE_URL"), quorvel::store::PoolOptions{});
        quorvel::store::Session s(db);
        std::set<std::string> keys;
        for (const auto& row :
             s.execute("SELECT template_key, is_default FROM email_templates").rows) {
            keys.insert(row.text("template_key"));
            EXPECT_TRUE(row.boolean("is_default")) << row.text("template_key");
        }
        // Comparing whole sets catches a missing template as well as an unexpected one, and a
        // failure prints both lists.
        EXPECT_EQ(keys,
                  (std::set<std::string>{"account_activated", "account_deleted",
                                         "account_suspended", "account_updated", "password_changed",
                                         "password_reset", "permission_changed", "share_invitation",
                                         "share_removed", "user_registration"}));
        int system = 0;
        for (const auto& row : s.execute("SELECT is_system FROM workflow_templates").rows)
            system += row.boolean("is_system") ? 1 : 0;
        EXPECT_EQ(system, 3);
        s.close();
        db.dispose();
    }

    // The administrator sets up mail to a real SMTP peer, then the first reset request comes.
    SmtpPeerFiles files;
    SmtpPeer peer("plain", files);
    const std::string token = admin_login(port);
    ASSERT_FALSE(token.empty());
    json configs = json::array();
    // The values are a boolean, strings and a number, so they are held as json to keep their types
    // in the request. The port is the one the peer reports at run time, and the settings have to
    // be saved before the reset request, which sends its mail through them.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, json>>{{"email_enabled", true},
                                                   {"smtp_host", "localhost"},
                                                   {"smtp_port", peer.port()},
                                                   {"smtp_username", "mailer"},
                                                   {"smtp_password", "Pa55word"},
                                                   {"sender_email", "robot@example.com"},
                                                   {"encryption_type", "none"}})
        configs.push_back({{"key", key}, {"value", value}, {"group", "email"}});
    auto saved = http_request(port, "PUT", "/api/admin/settings",
                              json({{"configs", configs}}).dump(), json_headers(token));
    ASSERT_EQ(saved.status, 200) << saved.body;

    auto forgot =
        http_request(port, "POST", "/api/auth/forgot-password",
                     json({{"email", kAdminEmail}, {"captcha", kCaptchaAnswer}}).dump(),
                     json_headers());
    ASSERT_EQ(forgot.status, 200) << forgot.body;
    std::vector<json> mails;
    // The reply to the request does not prove that the mail has arrived, so the peer's files are
    // polled for up to a minute. The loop ends with the first mail or with an empty list, which
    // the next assertion reports.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         mails.empty() && std::chrono::steady_clock::now() < deadline;) {
        mails = files.mails();
        if (mails.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(mails.size(), 1u);
    std::string text, html;
    // The mail carries the same message in several parts. A type that is absent leaves its string
    // empty, and the searches below then fail.
    for (const auto& part : mails[0]["parts"]) {
        if (part["type"] == "text/plain") text = part["content"];
        if (part["type"] == "text/html") html = part["content"];
    }
    EXPECT_NE(text.find("请打开以下链接重置密码："), std::string::npos) << text;
    // The white space after the 43 characters fixes the length of the token, since a longer one
    // would have another token character there. In the HTML part the closing quote does the same
    // work.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("http://\\S+/reset-password\\?token=[A-Za-z0-9_-]{43}\\s")))
        << text;
    EXPECT_NE(text.find("此链接将在 1 小时后过期。"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(
        html, std::regex("href=\"\\S+/reset-password\\?token=[A-Za-z0-9_-]{43}\"")))
        << html;
}

// Every exit with real-time on is clean: the sub-commands end with status 0, and a start whose
// port is taken ends with a failure status, never with an abort at static destruction.
TEST(Program, RealTimeRunsExitCleanly) {
    TempDir dir;
    auto env = base_env(dir);
    env["ENABLE_REALTIME"] = "true";
    // The commands share one directory and one database, so their order matters: init-db creates
    // what migrate and ensure-admin then work on.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"init-db"}, {"migrate"}, {"ensure-admin"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run_program(args, env, dir.path(), 120);
        EXPECT_EQ(r.status, 0) << r.output;
        // This is how the C++ runtime announces std::terminate, for instance when a thread is
        // destroyed while still joinable.
        EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << r.output;
    }

    // A port another socket listens on.
    const int taker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taker, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one. getsockname reads the choice back in network byte
    // order, hence the ntohs when it is handed to the program.
    addr.sin_port = 0;
    ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taker, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(taker, reinterpret_cast<sockaddr*>(&addr), &len);
    env["FLASK_PORT"] = std::to_string(ntohs(addr.sin_port));
    // The socket stays open and listening until the program has ended. Closing it earlier would
    // free the port, and the server could start normally.
    auto r = run_program({}, env, dir.path(), 120);
    ::close(taker);
    // The program is expected to report the failure itself, with status 1 and an Error: line in
    // its output.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Error: "), std::string::npos) << r.output;
}

}  // namespace
