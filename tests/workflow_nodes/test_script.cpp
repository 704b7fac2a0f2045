// The script executor: time-out clamps, the reading of a runner's output, result and output
// limits, the time-out of a script with a grandchild, a missing interpreter, the child's
// environment and folder, the concurrency limit; and the test-run route of a script node.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "nodes_fixture.h"
#include "workflows/script_executor.h"

namespace quorvel::testing::workflow_tests {
namespace {

using workflows::ScriptExecutionService;

json run_script(const std::string& source, const json& input = nullptr, const json& timeout = 30,
                const std::string& language = "python") {
    return ScriptExecutionService::execute(language, source, input, {{"k", "v"}}, timeout);
}

TEST(ScriptExecutor, ClampsTimeOuts) {
    const std::vector<std::pair<json, int>> cases = {
        {0, 1}, {1000, 300}, {"abc", 30}, {2.7, 2}, {"12", 12}, {nullptr, 30}, {-4, 1}, {300, 300}};
    for (const auto& [given, want] : cases)
        EXPECT_EQ(ScriptExecutionService::clamp_timeout(given), want) << given.dump();
}

TEST(ScriptExecutor, ReadsRunnerOutput) {
    struct Case {
        std::string out, err;
        int code;
        json want;  // members that must match
    };
    const std::vector<Case> cases = {
        {"one\ntwo\n\n{\"status\": \"success\", \"result\": 3}\n",
         "",
         0,
         {{"status", "success"}, {"result", 3}, {"stdout", "one\ntwo"}}},
        {"x\n{\"status\": \"success\"}", "warn\n", 0, {{"stdout", "x\nwarn\n"}}},
        {"{\"status\": \"success\"}", "only err", 0, {{"stdout", "only err"}}},
        {"", "  boom \n", 1, {{"status", "error"}, {"error", "boom"}, {"stdout", ""}}},
        {"  \n", "", 3, {{"status", "error"}, {"error", "脚本 runner 无输出（退出码 3）"}}},
        {"ok\n",
         "",
         0,
         {{"status", "error"}, {"error", "failed_parse_script_runner_output"}, {"stdout", "ok\n"}}},
        {"[1]", "", 0, {{"status", "error"}, {"error", "script_runner_output_format_abnormal"}}},
        {"{\"result\": 1}",
         "",
         2,
         {{"status", "error"}, {"error", "脚本 runner 异常退出（退出码 2）"}}},
        {"{\"result\": 1, \"error\": \"own\"}", "", 2, {{"status", "error"}, {"error", "own"}}},
        {"{\"result\": 1, \"extra\": true}", "", 0, {{"result", 1}, {"extra", true}}},
    };
    for (const auto& c : cases) {
        const json got = ScriptExecutionService::_parse_runner_output(c.out, c.err, c.code);
        for (auto& [k, v] : c.want.items()) EXPECT_EQ(got.value(k, json()), v) << c.out << " " << k;
    }
    EXPECT_FALSE(
        ScriptExecutionService::_parse_runner_output("{\"result\": 1}", "", 0).contains("status"));
}

TEST(ScriptExecutor, RunsScriptsWithTheirNamesAndLimits) {
    json r = run_script(
        "print('hi')\nset_result({'n': input['a'] + 1, 'k': context['k']})\n"
        "set_branch('left')",
        {{"a", 41}});
    EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["result"], json({{"n", 42}, {"k", "v"}}));
    EXPECT_EQ(r["branch"], "left");
    EXPECT_EQ(r["stdout"], "hi");
    EXPECT_TRUE(r["error"].is_null());
    EXPECT_TRUE(r["duration_ms"].is_number_integer());
    EXPECT_EQ(run_script("result = '名' * 3")["result"], "名名名");

    r = run_script("def f():\n    raise ValueError('bad')\nf()");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["error"], "ValueError: bad");
    EXPECT_NE(r["traceback"].get<std::string>().find("in f"), std::string::npos);

    r = run_script("result = 1", nullptr, 30, "Python");
    EXPECT_EQ(r["error"], zh("unsupported_script_language", "Python"));

    // The result's JSON text may hold 1,048,576 bytes, not one more; escapes count.
    EXPECT_EQ(run_script("result = 'a' * 1048574")["status"], "success");
    r = run_script("result = 'a' * 1048575");
    EXPECT_EQ(r["error"], "script_output_exceeds_mb_limit");
    EXPECT_TRUE(r["result"].is_null());
    EXPECT_EQ(run_script("result = '\\u00e9' * 600000")["error"], "script_output_exceeds_mb_limit");
    // Output is cut to 5000 characters; a stream beyond 4 MiB ends the run.
    r = run_script("print('é' * 6000)\nresult = 1");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["stdout"], [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) s += "é";
        return s;
    }());
    r = run_script(
        "import sys\nsys.stdout.write('x' * (5 << 20))\nsys.stdout.flush()\n"
        "import time\ntime.sleep(20)");
    EXPECT_EQ(r["error"], "script_output_exceeds_mb_limit");
    EXPECT_LT(r["duration_ms"].get<int>(), 15000);
}

TEST(ScriptExecutor, TimeOutKillsTheWholeGroup) {
    const std::string mark = "61." + std::to_string(::getpid());
    // A loaded machine may take longer than the deadline to start Python at all, so the
    // deadline doubles until the grandchild was seen running during the run.
    json r;
    int timeout = 1;
    bool seen = false;
    for (; timeout <= 32 && !seen; timeout *= 2) {
        auto run = std::async(std::launch::async, [&] {
            return run_script(
                "import subprocess, time\n"
                "p = subprocess.Popen(['sleep', '" + mark + "'])\n"
                "time.sleep(600)",
                nullptr, timeout);
        });
        while (run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            seen = seen || processes_with(mark) > 0;
        r = run.get();
        if (seen) break;
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["error"], zh("script_execution_timeout", timeout));
    EXPECT_EQ(r["stdout"], "");
    // The grandchild was killed with the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (processes_with(mark) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(processes_with(mark), 0);
}

TEST(ScriptExecutor, ChildEnvironmentFolderAndInterpreter) {
    // The Debian interpreter itself (a version-manager shim would add variables of its own).
    ScopedEnv env(std::map<std::string, std::string>{{"SECRET_KEY", "do-not-leak"},
                                                     {"DATABASE_URL", "postgres://x"},
                                                     {"PYTHON_EXECUTABLE", "/usr/bin/python3"}});
    json r = run_script("import os\nresult = {'env': sorted(os.environ), 'cwd': os.getcwd()}");
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["result"]["env"],
              json({"LANG", "PATH", "PWD", "PYTHONDONTWRITEBYTECODE", "PYTHONIOENCODING"}));
    // The working folder is the run's private temporary folder, empty at the start.
    EXPECT_EQ(r["result"]["cwd"], "/tmp");
    r = run_script("import os\nresult = os.listdir('.')\nopen('x', 'w').write('1')");
    EXPECT_EQ(r["result"], json::array()) << r.dump();
    EXPECT_EQ(run_script("import os\nresult = os.listdir('.')")["result"], json::array());

    {
        // Without a sandbox to run it in, the script is refused, never run in the open.
        ScopedEnv odd(std::map<std::string, std::string>{{"PYTHON_EXECUTABLE", "/bin/true"}});
        r = run_script("result = 1");
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["error"],
                  zh("script_sandbox_unavailable",
                     "the interpreter /bin/true did not say where it is installed"));
    }
    ScopedEnv missing(
        std::map<std::string, std::string>{{"PYTHON_EXECUTABLE", "/nonexistent/python3"}});
    r = run_script("result = 1");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["error"].get<std::string>().rfind(
                  "找不到可用的 Python 解释器（已探测 sys.executable='", 0),
              0u)
        << r["error"];
}

TEST(ScriptExecutor, RunsAtMostTheConfiguredNumberAtOnce) {
    ScopedEnv limit(std::map<std::string, std::string>{{"SCRIPT_MAX_CONCURRENT", "1"}});
    std::vector<std::future<json>> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(std::async(std::launch::async, [] {
            return run_script(
                "import time\ns = time.time()\ntime.sleep(0.3)\nresult = [s, time.time()]");
        }));
    std::vector<std::pair<double, double>> spans;
    for (auto& f : runs) {
        json r = f.get();
        ASSERT_EQ(r["status"], "success") << r.dump();
        spans.emplace_back(r["result"][0], r["result"][1]);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
}

using workflows::ScriptSlots;

// One script slot in all; runs of owners are queued for it and the order of their grants noted.
struct OneSlot {
    ScopedEnv limit{std::map<std::string, std::string>{{"SCRIPT_MAX_CONCURRENT", "1"}}};
    std::vector<std::string> granted;
    ScriptSlots::Admission queue(const std::string& owner) {
        return ScriptSlots::take_or_queue(owner, [this, owner] { granted.push_back(owner); });
    }
};

// Freed slots go to owners in turn: a run whose owner has no run goes before the further runs
// of owners who already hold or wait for one, whatever order they came in.
TEST(ScriptSlots, FreedSlotsGoToOwnersInTurn) {
    OneSlot slot;
    auto& granted = slot.granted;
    auto queue = [&](const std::string& owner) { return slot.queue(owner); };
    ASSERT_EQ(queue("turns:x"), ScriptSlots::Taken);
    for (const char* owner : {"turns:a", "turns:a", "turns:b", "turns:b", "turns:v"})
        ASSERT_EQ(queue(owner), ScriptSlots::Queued) << owner;
    std::string holder = "turns:x";
    for (std::size_t i = 1; i <= 5; ++i) {
        ScriptSlots::release(holder);
        ASSERT_EQ(granted.size(), i);
        holder = granted.back();
    }
    ScriptSlots::release(holder);
    EXPECT_EQ(granted,
              (std::vector<std::string>{"turns:a", "turns:b", "turns:v", "turns:a", "turns:b"}));
}

// Owners who ask again the moment their run ends still count as just served. With one slot,
// two such owners and a user with two runs, the user's second run goes as soon as each of the
// two has had one turn after the user's first.
TEST(ScriptSlots, OwnersWhoAskAgainAtOnceWaitTheirTurn) {
    OneSlot slot;
    auto& granted = slot.granted;
    auto queue = [&](const std::string& owner) { return slot.queue(owner); };
    ASSERT_EQ(queue("again:h1"), ScriptSlots::Taken);
    for (const char* owner : {"again:h2", "again:user", "again:user"})
        ASSERT_EQ(queue(owner), ScriptSlots::Queued) << owner;
    std::string holder = "again:h1";
    for (std::size_t i = 1; i <= 5; ++i) {
        ScriptSlots::release(holder);
        ASSERT_EQ(granted.size(), i);
        if (holder != "again:user") {
            ASSERT_EQ(queue(holder), ScriptSlots::Queued) << holder;
        }
        holder = granted.back();
    }
    EXPECT_EQ(granted, (std::vector<std::string>{"again:h2", "again:user", "again:h1", "again:h2",
                                                 "again:user"}));
    // The last holder and the holders still waiting give their slots back.
    for (std::size_t seen = granted.size();; seen = granted.size()) {
        ScriptSlots::release(holder);
        if (granted.size() == seen) break;
        holder = granted.back();
    }
}

class ScriptRoute : public NodesTest {};

TEST_F(ScriptRoute, TestRunChecksItsBodyAndAnswersTheOutcome) {
    const std::string w = workflow(owner_, base_, table_, {{"trigger_type", "manual"}},
                                   graph("x", {node("x", "trigger")}), false);
    const std::string path = "/api/workflows/" + w + "/nodes/script/test";
    struct Case {
        json body;
        int status;
        json error;  // the `error` member of a refusal
    };
    const json good = {{"language", "python"}, {"script_source", "result = input"}};
    auto with = [&](json extra) {
        json b = good;
        for (auto& [k, v] : extra.items()) b[k] = v;
        return b;
    };
    const std::vector<Case> cases = {
        {with({{"language", "Python"}}), 400, "language_python"},
        {{{"script_source", "x"}}, 400, "language_python"},
        {with({{"script_source", ""}}), 400, "script_content_empty"},
        {with({{"script_source", 5}}), 400, "script_content_empty"},
        {with({{"timeout", 0}}), 400, "timeout_positive_integer_between"},
        {with({{"timeout", 301}}), 400, "timeout_positive_integer_between"},
        {with({{"timeout", "x"}}), 400, "timeout_positive_integer_between"},
        {with({{"timeout", json::array()}}), 400, "timeout_positive_integer_between"},
        {with({{"timeout", "12"}}), 200, nullptr},
        {with({{"timeout", 2.9}}), 200, nullptr},
    };
    for (const auto& c : cases) {
        HttpReply r = call(owner_, "POST", path, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body_json(), json({{"error", c.error}})) << c.body.dump();
        }
    }
    json out = call(owner_, "POST", path, with({{"sample_input", {1, 2}}})).body_json();
    EXPECT_EQ(out["status"], "success");
    EXPECT_EQ(out["result"], json({1, 2}));
    out = call(owner_, "POST", path, with({{"script_source", "result = sorted(context)"}}))
              .body_json();
    EXPECT_EQ(out["result"],
              json({"instance", "loop", "node_outputs", "record", "trigger", "workflow"}));
    out = call(owner_, "POST", path, with({{"script_source", "1/0"}})).body_json();
    EXPECT_EQ(out["status"], "error");
    EXPECT_EQ(out["error"], "ZeroDivisionError: division by zero");
    // Nothing is stored for a test run.
    EXPECT_TRUE(instances_of(w).empty());
    const User stranger = make_user("sstranger");
    EXPECT_EQ(call(stranger, "POST", path, good).status, 403);
}

TEST_F(ScriptRoute, OneUsersRunsLeaveTheServerAndOtherUsersServed) {
    // One user (a workflow of their own base) starts 80 test runs with long time-outs at once.
    const std::string w = workflow(owner_, base_, table_, {{"trigger_type", "manual"}},
                                   graph("x", {node("x", "trigger")}), false);
    const std::string mark = "30." + std::to_string(::getpid());
    const json hog = {{"language", "python"},
                      {"timeout", 60},
                      {"script_source", "import subprocess\nsubprocess.run(['sleep', '" + mark + "'])"}};
    std::vector<std::future<HttpReply>> hogs;
    for (int i = 0; i < 80; ++i)
        hogs.push_back(std::async(std::launch::async, [&] {
            return call(owner_, "POST", "/api/workflows/" + w + "/nodes/script/test", hog);
        }));
    // Wait until the user's share of runs is under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (processes_with(mark) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(processes_with(mark), 2) << "at most half of the slots for one user";

    // Meanwhile the server answers, and another user's script runs.
    EXPECT_EQ(server_->get("/api/health").status, 200);
    const User other = make_user("sother");
    const std::string other_base = create_base(other);
    const std::string ow = workflow(other, other_base, create_table(other, other_base, "T"),
                                    {{"trigger_type", "manual"}},
                                    graph("x", {node("x", "trigger")}), false);
    json out = call(other, "POST", "/api/workflows/" + ow + "/nodes/script/test",
                    {{"language", "python"}, {"script_source", "result = 7"}})
                   .body_json();
    EXPECT_EQ(out["status"], "success") << out.dump();
    EXPECT_EQ(out["result"], 7);
    EXPECT_EQ(processes_with(mark), 2) << "the hogging runs were still running";

    // The hogging user's other runs were refused (share or rate limit), never queued behind.
    int refused = 0, ran = 0;
    for (auto& f : hogs) {
        HttpReply r = f.get();
        const json body = r.body_json();
        if (r.status == 429 || (r.status == 200 && body["status"] == "error")) ++refused;
        if (r.status == 200 && body["status"] == "success") ++ran;
    }
    EXPECT_EQ(refused, 78);
    EXPECT_EQ(ran, 2);
}

// Two accounts hold long test runs (two each, as many as they may start); a third user's run
// still takes its turn at once instead of waiting for theirs to end.
TEST_F(ScriptRoute, TwoAccountsLongRunsLeaveAThirdUsersRunItsTurn) {
    const std::string mark = "12." + std::to_string(::getpid());
    const json long_run = {{"language", "python"},
                           {"timeout", 60},
                           {"script_source", "import subprocess\nsubprocess.run(['sleep', '" + mark + "'])"}};
    auto own_workflow = [&](const User& u) {
        const std::string base = create_base(u);
        return workflow(u, base, create_table(u, base, "T"), {{"trigger_type", "manual"}},
                        graph("x", {node("x", "trigger")}), false);
    };
    std::vector<std::future<HttpReply>> holds;
    std::vector<User> holders = {make_user("shold"), make_user("shold")};
    for (const User& u : holders) {
        const std::string w = own_workflow(u);
        for (int i = 0; i < 2; ++i)
            holds.push_back(std::async(std::launch::async, [&, u, w] {
                return call(u, "POST", "/api/workflows/" + w + "/nodes/script/test", long_run);
            }));
    }
    // Three run; the fourth waits, so that a slot stays free for an owner who runs none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (processes_with(mark) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(processes_with(mark), 3);

    const User third = make_user("sthird");
    const std::string w = own_workflow(third);
    const auto asked = std::chrono::steady_clock::now();
    const json out = call(third, "POST", "/api/workflows/" + w + "/nodes/script/test",
                          {{"language", "python"}, {"script_source", "result = 7"}})
                         .body_json();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
    std::cout << "[ measure  ] the third user's run took " << took.count() << " s" << std::endl;
    EXPECT_EQ(out["status"], "success") << out.dump();
    EXPECT_EQ(out["result"], 7);
    EXPECT_GE(processes_with(mark), 3) << "the long runs were still running";
    for (auto& f : holds) EXPECT_EQ(f.get().status, 200);
}

// Five accounts keep every script slot and waiting place taken with runs that last their whole
// time limit, each asking again the moment a run answers (four with one run at a time, one with
// three). A sixth user's test run still takes its turn and is answered within about one such
// time limit; the script node of the sixth user's workflow, made while that test run goes on,
// runs in the user's next turn, once each holder served before the test run has had one more:
// within about one time limit of the test run's answer, however quickly the holders ask again.
TEST_F(ScriptRoute, FiveAccountsHoldingEverySlotAndPlaceLeaveASixthUserTheirTurn) {
    const int limit = 15;  // seconds: the time limit of the holders' runs
    const std::string mark = "600." + std::to_string(::getpid());
    const json hold = {
        {"language", "python"},
        {"timeout", limit},
        {"script_source", "import subprocess\nsubprocess.run(['sleep', '" + mark + "'])"}};
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    for (int loops : {1, 1, 1, 1, 3}) {
        const User u = make_user("shold");
        const std::string base = create_base(u);
        const std::string w =
            workflow(u, base, create_table(u, base, "T"), {{"trigger_type", "manual"}},
                     graph("x", {node("x", "trigger")}), false);
        for (int k = 0; k < loops; ++k)
            holders.emplace_back([&, u, w] {
                while (!stop) {
                    HttpReply r =
                        call(u, "POST", "/api/workflows/" + w + "/nodes/script/test", hold);
                    if (r.status == 200 && r.body_json().value("error", json()) ==
                                               zh("script_execution_timeout", json(limit)))
                        continue;  // ran its whole time: the next one at once
                    for (int i = 0; i < 50 && !stop; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
    }
    struct Stop {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Stop() {
            stop = true;
            for (auto& t : threads) t.join();
        }
    } stop_holders{stop, holders};
    // Every slot runs a holder's script (seven runs for four slots: the places are taken too).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (processes_with(mark) < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(processes_with(mark), 4);

    // The sixth user's workflow runs a script node on each new record; a record is made while
    // their test run goes on.
    const std::chrono::seconds bound(limit + 10);  // the holders' time limit, and time to run
    const int test_seconds = 3;
    const std::string own_mark = std::to_string(test_seconds) + "." + std::to_string(::getpid());
    const std::string w = workflow(
        owner_, base_, table_, {{"trigger_type", "record_created"}},
        graph("s", {node("s", "script", json::array(),
                         {{"language", "python"}, {"script_source", "result = 8"}})}));
    const auto asked = std::chrono::steady_clock::now();
    auto test_run = std::async(std::launch::async, [&] {
        return call(owner_, "POST", "/api/workflows/" + w + "/nodes/script/test",
                    {{"language", "python"},
                     {"script_source", "import subprocess\nsubprocess.run(['sleep', '" +
                                           own_mark + "'])\nresult = 7"}});
    });
    deadline = asked + bound + std::chrono::seconds(30);
    while (processes_with(own_mark) == 0 && std::chrono::steady_clock::now() < deadline &&
           test_run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    const std::chrono::duration<double> turn = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(processes_with(own_mark), 1) << "the test run never ran";
    create_record(owner_, table_, json::object());
    // The node waits for its slot while the test run still goes on.
    while (workflows::workflow_execution_engine()->parked() == 0 &&
           test_run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    const bool node_waited = workflows::workflow_execution_engine()->parked() > 0;
    std::cout << "[ measure  ] the node " << (node_waited ? "waited" : "did not wait")
              << " for its slot during the test run" << std::endl;

    const HttpReply r = test_run.get();
    const auto answered = std::chrono::steady_clock::now();
    const std::chrono::duration<double> took = answered - asked;
    std::cout << "[ measure  ] the sixth user's test run began after " << turn.count()
              << " s and was answered after " << took.count() << " s" << std::endl;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["status"], "success") << r.body;
    EXPECT_EQ(r.body_json()["result"], 7);
    EXPECT_LT(took, bound + std::chrono::seconds(test_seconds));

    // The node's turn comes once the test run has answered; it is not put off by holders who
    // ask again the moment their runs end.
    std::optional<std::chrono::duration<double>> node_took;
    for (deadline = answered + 6 * bound; std::chrono::steady_clock::now() < deadline;) {
        const auto rows = instances_of(w);
        if (rows.size() == 1 && rows[0]["status"] != "running") {
            node_took = std::chrono::steady_clock::now() - answered;
            EXPECT_EQ(rows[0]["status"], "completed") << rows[0].dump();
            EXPECT_EQ(rows[0]["context"]["script_result"], 8) << rows[0].dump();
            break;
        }
        store::end_session();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(node_took) << "the node had not run " << (6 * bound).count()
                           << " s after the test run's answer";
    std::cout << "[ measure  ] the sixth user's script node completed " << node_took->count()
              << " s after the test run's answer" << std::endl;
    EXPECT_LT(*node_took, bound);
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
