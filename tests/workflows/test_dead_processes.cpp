// Instances of server processes that are gone: each server process holds a lease and names it
// on the instances it runs; a sweep ends the running instances of processes whose lease ran out,
// and at once those of an earlier run of the same install. In one process (the sweep's choices)
// and with real server programs killed while a script node runs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "app/schema.h"
#include "support/two_servers.h"
#include "util/time.h"
#include "workflows/process_leases.h"
#include "workflows_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The id of a process that has ended (and been reaped), so that it names no process.
long long ended_pid() {
    pid_t pid = 0;
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) return 0;
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

std::string error_text() {
    return zh("workflow_run_server_stopped");
}

class DeadProcesses : public WorkflowsTest {};

// Leases of every kind, each with a running instance naming it: the sweep ends the instances of
// an earlier run of this install at once, those whose lease ran out (or that name no lease, for
// long) only once this process's own lease has held for a lease time, and nothing else.
TEST_F(DeadProcesses, TheSweepEndsTheInstancesOfGoneProcessesOnly) {
    ScopedEnv env(std::map<std::string, std::string>{{"WORKFLOW_PROCESS_LEASE_SECONDS", "2"}});
    const User u = make_user();
    const std::string base = create_base(u), table = create_table(u, base);
    const std::string wf = workflow(u, base, table, {{"trigger_type", "manual"}}, chain({}), false);

    const std::string folder = server_->data_dir() + "/data";
    const std::string own = workflows::take_process_lease(folder);
    ASSERT_FALSE(own.empty());
    struct GiveUp {
        ~GiveUp() { workflows::give_up_process_lease(); }
    } give_up;
    const workflows::ProcessMark me = workflows::this_process(folder);
    ASSERT_FALSE(me.start.empty()) << "no start mark for this process";
    // This process's id, as an earlier process with the same id would have marked it.
    std::string earlier_start = me.start.substr(0, me.start.rfind(':') + 1) + "1";
    const workflows::ProcessMark parent = workflows::process_mark(::getppid(), folder);

    struct Case {
        std::string name;
        std::string host, data_dir;
        long long pid;
        std::string start;
        int expires_in;     // seconds; the lease row's end
        bool lease_row;     // false: the instance names a lease nobody holds
        int started_ago;    // seconds (before the sweeps)
        bool at_once;       // ended by the first sweep
        bool when_trusted;  // ended once this process's lease has held for a lease time
    };
    const std::vector<Case> cases = {
        {"earlier run, process gone", me.host, folder, ended_pid(), "", 600, true, 0, true, true},
        {"earlier run, id used again", me.host, folder, me.pid, earlier_start, 600, true, 0, true,
         true},
        {"process of this install that runs", me.host, folder, parent.pid, parent.start, 600, true,
         0, false, false},
        {"other data folder, lease held", me.host, folder + "-other", ended_pid(), "", 600, true, 0,
         false, false},
        {"other host, lease held", "elsewhere", folder, 4242, "", 600, true, 0, false, false},
        {"other host, lease ran out", "elsewhere", folder, 4242, "", -5, true, 0, false, true},
        {"no lease, started long ago", "", "", 0, "", 0, false, 600, false, true},
        {"no lease, started within a lease time", "", "", 0, "", 0, false, -60, false, false},
        {"this process", "", "", 0, "", 0, true, 0, false, false},
    };
    std::vector<std::string> instances, leases;
    {
        auto& s = store::session();
        s.begin();
        for (const auto& c : cases) {
            std::string lease = c.name == "this process" ? own : util::uuid4();
            if (c.lease_row && lease != own)
                store::insert_row(
                    s, "server_processes",
                    {{"id", lease},
                     {"host", c.host},
                     {"data_dir", c.data_dir},
                     {"pid", c.pid},
                     {"process_start", c.start.empty() ? json(nullptr) : json(c.start)},
                     {"expires_at",
                      util::db_time(util::now_utc() + std::chrono::seconds(c.expires_in))}});
            const json row = store::insert_row(
                s, "workflow_instances",
                {{"workflow_id", wf},
                 {"version_number", 1},
                 {"trigger_type", "manual"},
                 {"status", "running"},
                 {"runner_id", lease},
                 {"started_at",
                  util::db_time(util::now_utc() - std::chrono::seconds(c.started_ago))}});
            instances.push_back(row["id"]);
            leases.push_back(lease);
        }
        s.commit();
    }
    auto check = [&](bool trusted) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name + (trusted ? " (trusted)" : ""));
            const bool ended = trusted ? cases[i].when_trusted : cases[i].at_once;
            const json row = store::find_row(store::session(), "workflow_instances", instances[i]);
            EXPECT_EQ(row["status"], ended ? "error" : "running");
            const auto logs = logs_of(instances[i]);
            if (ended) {
                ASSERT_EQ(logs.size(), 1u);
                EXPECT_EQ(logs[0]["status"], "error");
                EXPECT_EQ(logs[0]["node_type"], "trigger");
                EXPECT_EQ(logs[0]["error_message"], error_text());
            } else {
                EXPECT_TRUE(logs.empty());
            }
            // The lease of a gone process goes with its instances.
            if (cases[i].lease_row) {
                EXPECT_EQ(
                    store::find_row(store::session(), "server_processes", leases[i]).is_null(),
                    ended);
            }
        }
    };

    EXPECT_FALSE(workflows::lease_trusted());
    EXPECT_EQ(workflows::end_instances_of_gone_processes(), 2);
    check(false);

    for (auto until = Clock::now() + 30s; !workflows::lease_trusted() && Clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(workflows::renew_process_lease());
    ASSERT_TRUE(workflows::lease_trusted());
    EXPECT_EQ(workflows::end_instances_of_gone_processes(), 2);
    check(true);

    // Given up while an instance still names it, the lease runs out at once rather than going,
    // so that the next sweep of any process ends that instance.
    workflows::give_up_process_lease();
    EXPECT_TRUE(workflows::process_lease_id().empty());
    EXPECT_FALSE(store::find_row(store::session(), "server_processes", own).is_null());
    EXPECT_EQ(workflows::other_live_processes(), 3) << "the three held leases, not this one";
    store::session().execute("DELETE FROM server_processes", {});
}

// --------------------------------------------------------------- real server programs

// A server program's database, read from this process.
class Database {
  public:
    explicit Database(const std::string& url) : db_(url, store::PoolOptions{}) {
        if (!store::registry().find("users")) app::register_all_tables();
    }
    ~Database() { db_.dispose(); }
    json instance(const std::string& id) {
        store::Session s(db_);
        json row = store::find_row(s, "workflow_instances", id);
        s.close();
        return row;
    }
    std::vector<json> instances_of(const std::string& workflow_id) {
        store::Session s(db_);
        auto rows = store::select_rows(s, "workflow_instances", "workflow_id = ?", {workflow_id});
        s.close();
        return rows;
    }
    std::vector<json> logs_of(const std::string& instance_id) {
        store::Session s(db_);
        auto rows =
            store::select_rows(s, "workflow_execution_logs", "instance_id = ?", {instance_id});
        s.close();
        return rows;
    }

  private:
    store::Database db_;
};

// The settings of server programs' leases and sweeps (seconds).
Env lease_env(int lease, int sweep) {
    return {{"WORKFLOW_PROCESS_LEASE_SECONDS", std::to_string(lease)},
            {"WORKFLOW_PROCESS_SWEEP_SECONDS", std::to_string(sweep)}};
}

HttpReply api(int port, const std::string& token, const std::string& method,
              const std::string& path, const json& body = nullptr) {
    return http_request(port, method, path, body.is_null() ? "" : body.dump(), json_headers(token));
}

// The nodes of a workflow: its trigger "t", then "s", a script that sleeps with `mark` in its
// command line (the seconds `mark` starts with), then `next` when given (a node "n").
json sleeping_nodes(const std::string& mark, const json& next = nullptr) {
    json nodes = json::array(
        {{{"id", "t"}, {"name", "t"}, {"node_type", "trigger"}, {"next_nodes", json::array({"s"})}},
         {{"id", "s"},
          {"name", "s"},
          {"node_type", "script"},
          {"next_nodes", next.is_null() ? json::array() : json::array({"n"})},
          {"config",
           {{"language", "python"},
            {"timeout", 300},
            {"script_source", "import subprocess\nsubprocess.run(['sleep', '" + mark + "'])"}}}}});
    if (!next.is_null()) {
        nodes.push_back(next);
        nodes.back()["id"] = "n";
        nodes.back()["name"] = "n";
        nodes.back()["next_nodes"] = json::array();
    }
    return nodes;
}

// A published workflow whose script node sleeps with `mark` in its command line; a record
// created through the server on `port` starts it there. Answers the running instance's id once
// its script runs ("" with a failure otherwise).
std::string start_sleeping_run(int port, Database& db, const std::string& mark) {
    const std::string token = admin_login(port);
    const std::string base =
        api(port, token, "POST", "/api/bases", {{"name", "B"}}).body_json()["data"].value("id", "");
    const std::string table =
        api(port, token, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}})
            .body_json()["data"]
            .value("id", "");
    const HttpReply made = api(port, token, "POST", "/api/bases/" + base + "/workflows",
                               {{"name", "Sleeps"},
                                {"table_id", table},
                                {"trigger_config", {{"trigger_type", "record_created"}}},
                                {"nodes_config", sleeping_nodes(mark)}});
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string workflow = made.body_json()["data"].value("id", "");
    EXPECT_EQ(api(port, token, "POST", "/api/workflows/" + workflow + "/publish").status, 200);
    EXPECT_EQ(
        api(port, token, "POST", "/api/tables/" + table + "/records", {{"values", json::object()}})
            .status,
        201);
    for (auto until = Clock::now() + 120s; Clock::now() < until;) {
        const auto rows = db.instances_of(workflow);
        if (rows.size() == 1 && rows[0]["status"] == "running" && processes_with(mark) > 0)
            return rows[0]["id"];
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the script node never ran";
    return "";
}

// Waits for the instance to end: the time it took, or nothing.
std::optional<std::chrono::duration<double>> wait_ended(Database& db, const std::string& id,
                                                        Clock::time_point from) {
    for (auto until = from + 120s; Clock::now() < until;) {
        if (db.instance(id)["status"] != "running") return Clock::now() - from;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

void expect_ended_with_the_error(Database& db, const std::string& id) {
    EXPECT_EQ(db.instance(id)["status"], "error");
    bool said = false;
    for (const auto& log : db.logs_of(id))
        said = said || (log["status"] == "error" && log["error_message"] == error_text());
    EXPECT_TRUE(said) << "no log row with the error";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string next_mark() {
    static int n = 0;
    return "300." + std::to_string(::getpid()) + std::to_string(++n);
}

// Killed while its instance runs a script node and started again at once, a server ends that
// instance during its start, before it serves, without waiting for the killed one's lease (ten
// minutes here).
TEST(DeadServerProcesses, AnInstanceOfAKilledServerEndsAtOnceWhenItStartsAgain) {
    TempDir dir;
    const int port = free_port();
    const Env env =
        shared_database_env(dir.path(), port, fresh_database_url(dir.path()), lease_env(600, 10));
    auto server = std::make_unique<ServerProcess>(env, dir.path());
    ASSERT_TRUE(wait_healthy(port));
    Database db(env.at("DATABASE_URL"));
    const std::string mark = next_mark();
    const std::string id = start_sleeping_run(port, db, mark);
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(server->stop(SIGKILL, 30s), 128 + SIGKILL);
    const auto restarted = Clock::now();
    server = std::make_unique<ServerProcess>(env, dir.path());
    const auto took = wait_ended(db, id, restarted);
    ASSERT_TRUE(took) << "still running two minutes after the restart";
    std::cout << "[ measure  ] ended " << took->count() << " s after the restart" << std::endl;
    EXPECT_LT(took->count(), 60.0);
    expect_ended_with_the_error(db, id);
    ASSERT_TRUE(wait_healthy(port));
    // The sandbox went with the killed server.
    for (auto until = Clock::now() + 30s; processes_with(mark) > 0 && Clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(processes_with(mark), 0);
}

// Two servers on one database (and one Redis when the tests have one), with data folders of
// their own: the one that runs an instance is killed and stays down; the other ends the
// instance once the killed one's lease has run out, within the lease and one sweep.
TEST(DeadServerProcesses, AnotherServerEndsAKilledServersInstanceWhenItsLeaseRunsOut) {
    constexpr int kLease = 6, kSweep = 1;
    TempDir dir;
    ServersOnOneDatabase servers(dir.path(), 2, lease_env(kLease, kSweep));
    ASSERT_TRUE(servers.start());
    Database db(servers.url());
    const std::string mark = next_mark();
    const std::string id = start_sleeping_run(servers.port(0), db, mark);
    ASSERT_FALSE(id.empty());

    const int killed_pid = servers.process(0).pid();
    EXPECT_EQ(servers.process(0).stop(SIGKILL, 30s), 128 + SIGKILL);
    const auto killed = Clock::now();
    const auto took = wait_ended(db, id, killed);
    ASSERT_TRUE(took) << "still running two minutes after the kill";
    std::cout << "[ measure  ] ended " << took->count() << " s after the kill (lease " << kLease
              << " s, sweep every " << kSweep << " s)" << std::endl;
    // The lease and one sweep, with room for a loaded machine.
    EXPECT_LT(took->count(), kLease + kSweep + 10.0);
    expect_ended_with_the_error(db, id);
    // The other server writes its log apart from its requests: the lines may come after the
    // instance has ended.
    const std::string named = "pid " + std::to_string(killed_pid) + " on ";
    const std::string ended = "(lease ran out); 1 instances they ran were ended";
    std::string log;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
        log = read_file(servers.folder(1) + "/logs/quorvel.log");
        if (log.find(named) != std::string::npos && log.find(ended) != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(log.find(named), std::string::npos)
        << "the other server's log does not name the killed one";
    EXPECT_NE(log.find(ended), std::string::npos);
}

// Two servers on one PostgreSQL database; the one that runs an instance's script node is paused
// (SIGSTOP) past its lease, and the other ends the instance. Resumed, the paused server finds its
// lease lost and stops that run: the node after the script never runs, and the instance and its
// log end in the error, whether the script ended while the server was paused or still runs when
// it resumes (then it is killed). Afterwards the server holds its lease again and runs new
// instances to their end.
TEST(DeadServerProcesses, APausedServerDoesNotGoOnWithARunAnotherServerEnded) {
    if (!on_postgres()) GTEST_SKIP() << "server processes share a PostgreSQL database";
    constexpr int kLease = 6, kSweep = 1;
    TempDir dir;
    ServersOnOneDatabase servers(dir.path(), 2, lease_env(kLease, kSweep));
    ASSERT_TRUE(servers.start());
    Database db(servers.url());
    const int port = servers.port(0), pid = servers.process(0).pid();
    const std::string token = admin_login(port);
    auto made = [&](const std::string& path, const json& body) {
        const HttpReply reply = api(port, token, "POST", path, body);
        EXPECT_EQ(reply.status, 201) << path << " " << reply.body;
        return reply.status == 201 ? reply.body_json()["data"].value("id", "") : std::string();
    };
    const std::string base = made("/api/bases", {{"name", "B"}});
    const std::string after = made("/api/bases/" + base + "/tables", {{"name", "After"}});
    // A workflow whose script is followed by a node that creates a record in `after`; a record
    // of a table of its own starts it on server 0.
    auto start_run = [&](const std::string& mark) -> std::string {
        const std::string table = made("/api/bases/" + base + "/tables", {{"name", mark}});
        const std::string workflow =
            made("/api/bases/" + base + "/workflows",
                 {{"name", "Sleeps " + mark},
                  {"table_id", table},
                  {"trigger_config", {{"trigger_type", "record_created"}}},
                  {"nodes_config", sleeping_nodes(mark, {{"node_type", "action"},
                                                         {"config",
                                                          {{"action_type", "create_record"},
                                                           {"target_table_id", after}}}})}});
        EXPECT_EQ(api(port, token, "POST", "/api/workflows/" + workflow + "/publish").status, 200);
        made("/api/tables/" + table + "/records", {{"values", json::object()}});
        for (auto until = Clock::now() + 120s; Clock::now() < until;) {
            const auto rows = db.instances_of(workflow);
            if (rows.size() == 1 && (rows[0]["status"] != "running" || processes_with(mark) > 0))
                return rows[0]["id"];
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the script node never ran";
        return "";
    };
    auto records_after = [&]() -> long long {
        const HttpReply reply =
            api(servers.port(1), token, "GET", "/api/tables/" + after + "/records");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.status == 200 ? reply.body_json()["meta"]["pagination"].value("total", -1LL)
                                   : -1;
    };
    // A paused server goes on when the test ends, whatever happened.
    struct GoOn {
        int pid;
        ~GoOn() { ::kill(pid, SIGCONT); }
    } go_on{pid};

    struct Case {
        const char* name;
        bool script_ends_while_paused;
    };
    int runs = 0;
    for (const Case& c : {Case{"the script ends while the server is paused", true},
                          Case{"the script still runs when the server resumes", false}}) {
        SCOPED_TRACE(c.name);
        const std::string mark = std::string(c.script_ends_while_paused ? "10." : "300.") +
                                 std::to_string(::getpid()) + std::to_string(++runs);
        const std::string id = start_run(mark);
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(db.instance(id)["status"], "running");

        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        const auto paused = Clock::now();
        ASSERT_TRUE(wait_ended(db, id, paused)) << "the other server did not end the instance";
        if (c.script_ends_while_paused) {
            for (auto until = Clock::now() + 60s; processes_with(mark) > 0 && Clock::now() < until;)
                std::this_thread::sleep_for(50ms);
            ASSERT_EQ(processes_with(mark), 0) << "the script did not end";
        } else {
            ASSERT_GT(processes_with(mark), 0) << "the script ended before the server resumed";
        }
        ASSERT_EQ(::kill(pid, SIGCONT), 0);

        // The resumed server stops the run (and kills its script) and says so.
        const std::string said = "Instance " + id + " stopped: this process lost the lease";
        const std::string log = servers.folder(0) + "/logs/quorvel.log";
        for (auto until = Clock::now() + 120s;
             read_file(log).find(said) == std::string::npos && Clock::now() < until;)
            std::this_thread::sleep_for(100ms);
        EXPECT_NE(read_file(log).find(said), std::string::npos) << "the paused server's log";
        for (auto until = Clock::now() + 60s; processes_with(mark) > 0 && Clock::now() < until;)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(processes_with(mark), 0) << "the script still runs";

        // The node after the script never ran; the instance and its log end in the error.
        EXPECT_EQ(records_after(), 0);
        expect_ended_with_the_error(db, id);
        // The status of each log row by its node's name ("" for the instance's end).
        std::map<std::string, std::string> by_node;
        for (const auto& row : db.logs_of(id)) {
            const std::string node =
                row["node_name"].is_string() ? row["node_name"].get<std::string>() : "";
            EXPECT_TRUE(by_node.emplace(node, row["status"].get<std::string>()).second) << node;
        }
        EXPECT_EQ(by_node, (std::map<std::string, std::string>{
                               {"", "error"}, {"t", "success"}, {"s", "error"}}));
    }

    // The resumed server holds its lease again and runs new instances to their end.
    const std::string id = start_run("0." + std::to_string(::getpid()) + std::to_string(++runs));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_ended(db, id, Clock::now()));
    EXPECT_EQ(db.instance(id)["status"], "completed");
    EXPECT_EQ(records_after(), 1);
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
