// Script runs and endpoint calls with the real runner and python3: calls into the base, the
// permission refusals, time-outs, the error state, the limit of runs at once and the run logs.
#include <signal.h>

#include <atomic>
#include <thread>

#include "core/bases.h"
#include "core/users.h"
#include "plugin_fixture.h"
#include "plugins/packages.h"
#include "plugins/scripts.h"
#include "store/schema.h"
#include "util/child_session.h"
#include "util/uuid.h"

namespace quorvel::testing::plugin_tests {
namespace {

using plugins::PluginScriptService;
using plugins::PluginService;

// The answer must come from a run that was logged: refusals such as TOO_MANY_CONCURRENT_RUNS carry
// no run_log_id to look up.
json run_log(const json& answer) {
    json row = store::find_row(store::session(), "plugin_run_logs", answer["run_log_id"]);
    store::end_session();
    return row;
}

TEST_F(PluginsTest, ScriptsReadAndWriteTheirBase) {
    World w = make_world("editor");
    const std::string t = w.table["id"], r = w.record["id"];
    // The steps depend on their order: the page is listed after the new record is made and before
    // the old one is deleted, which gives a total of 2. The old record is then asked for again to
    // show that it can no longer be read.
    json plugin = script_plugin(
        "com.example.rw",
        "tables = base.list_tables()\n"
        "rec = base.get_record('" +
            r +
            "')\n"
            "new = base.create_record('" +
            t +
            "', {'f1': 'made'})\n"
            "base.update_record(new['id'], {'f2': 2})\n"
            "page = base.list_records('" +
            t +
            "', 0, 1000)\n"
            "base.delete_record('" +
            r +
            "')\n"
            "try:\n    base.get_record('" +
            r +
            "')\nexcept Exception as e:\n    print(e)\n"
            "set_result({'tables': len(tables), 'rec': rec['values'], 'page': page['page'],\n"
            "  'per_page': page['per_page'], 'total': page['total'], 'new': new['id'],\n"
            "  'config': base.get_config()})\n",
        {{"records", "write"}, {"tables", "read"}});
    json answer = PluginScriptService::run(plugin, w.base["id"], w.user["id"]);
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["result"]["tables"], 1);
    EXPECT_EQ(answer["result"]["rec"], json({{"f1", "hello"}}));
    // The script asked for page 0 with 1000 records; both are brought into range, to page 1 and
    // 500 records.
    EXPECT_EQ(answer["result"]["page"], 1);
    EXPECT_EQ(answer["result"]["per_page"], 500);
    EXPECT_EQ(answer["result"]["total"], 2);
    // print(e) ends up in the output, without its final newline. The script caught the exception
    // itself, so the run still succeeds and error stays null.
    EXPECT_EQ(answer["output"], "NOT_FOUND: record not found: " + r);
    EXPECT_TRUE(answer["error"].is_null());
    json made = store::find_row(store::session(), "records", answer["result"]["new"]);
    // The update named only f2, and f1 is still there: values are merged, not replaced.
    EXPECT_EQ(made["values"], json({{"f1", "made"}, {"f2", 2}}));
    EXPECT_EQ(made["created_by"], w.user["id"]);
    // Deleting only marks the row. It can still be found in the store, while the script already
    // gets NOT_FOUND.
    EXPECT_EQ(store::find_row(store::session(), "records", r)["is_deleted"], true);
    store::end_session();
    json log = run_log(answer);
    EXPECT_EQ(log["status"], "SUCCESS");
    EXPECT_EQ(log["triggered_by"], w.user["id"]);
}

TEST_F(PluginsTest, CallsAreRefusedByPermissionAndRole) {
    World w = make_world("viewer");
    const std::string t = w.table["id"];
    // Each call is tried in its own try block, so one refusal does not keep the later ones from
    // being made, and out holds six entries in the order of the lambdas.
    const std::string probe =
        "out = []\n"
        "for f in (lambda: base.create_record('" +
        t +
        "', {}), lambda: base.list_tables(),\n"
        "          lambda: base.list_records('" +
        t +
        "'), lambda: base.get_record(''),\n"
        "          lambda: base._call('base.drop'), lambda: base.get_fields('nope')):\n"
        "    try:\n        f()\n        out.append('ok')\n"
        "    except Exception as e:\n        out.append(str(e))\n"
        "result = out\n";
    json plugin = script_plugin("com.example.perm", probe, {{"records", "read"}});
    json answer = PluginScriptService::run(plugin, w.base["id"], w.user["id"]);
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    // The first refusal names the plugin's permission although the user is a viewer as well, so
    // that permission is checked before the role. The last one names the permission tables and not
    // the unknown table 'nope', so nothing is looked up for a plugin that may not ask.
    EXPECT_EQ(answer["result"],
              json({"PERMISSION_DENIED: plugin permission records=read insufficient for write",
                    "PERMISSION_DENIED: plugin did not declare permission: tables", "ok",
                    "VALIDATION_ERROR: record_id is required",
                    "PERMISSION_DENIED: unknown method: base.drop",
                    "PERMISSION_DENIED: plugin did not declare permission: tables"}));
    // A viewer may read but not write, even with the write permission declared.
    json writer = script_plugin("com.example.perm2",
                                "try:\n    base.create_record('" + t +
                                    "', {})\nexcept Exception as e:\n    result = str(e)\n");
    // The plugin's own permission passes here, which leaves the user's role as the reason. result
    // is set only in the except branch, so a create that went through would not match either.
    EXPECT_EQ(PluginScriptService::run(writer, w.base["id"], w.user["id"])["result"],
              "PERMISSION_DENIED: triggering user lacks role editor on base");
}

TEST_F(PluginsTest, FailuresTimeoutsAndTheErrorState) {
    World w = make_world();
    json failing = script_plugin("com.example.fails", "raise ValueError('boom')");
    // Four failures in a row leave the plugin enabled; the fifth, after the loop, puts it into the
    // error state.
    for (int i = 0; i < 4; ++i) {
        json a = PluginScriptService::run(failing, w.base["id"], w.user["id"]);
        EXPECT_EQ(a["status"], "failed");
        EXPECT_EQ(a["error"], "ValueError: boom");
        EXPECT_NE(run_log(a)["traceback_text"].get<std::string>().find("<plugin_script>"),
                  std::string::npos);
    }
    EXPECT_EQ(PluginService::get_plugin("com.example.fails")["status"], "enabled");
    PluginScriptService::run(failing, w.base["id"], w.user["id"]);
    EXPECT_EQ(PluginService::get_plugin("com.example.fails")["status"], "error");

    // The run ends at its deadline with what the script printed. A loaded machine may take
    // longer than the deadline to start Python at all, so the deadline doubles until the script
    // got as far as its first line.
    json timed;
    // The tries use 1, 2, 4, 8, 16 and at most 32 seconds.
    int timeout = 1;
    std::chrono::steady_clock::duration took{};
    for (; timeout <= 32; timeout *= 2) {
        // The time-out is part of the manifest, so each try gets a plugin of its own, such as
        // com.example.slow4 for 4 seconds.
        json slow = script_plugin("com.example.slow" + std::to_string(timeout),
                                  "print('started')\nwhile True:\n    pass\n",
                                  {{"records", "read"}}, {{"script", {{"timeout", timeout}}}});
        const auto start = std::chrono::steady_clock::now();
        timed = PluginScriptService::run(slow, w.base["id"], w.user["id"]);
        took = std::chrono::steady_clock::now() - start;
        // Leaving by break skips the doubling, so timeout is still the deadline of the run in
        // timed, as the checks below need. If no try got to its first line, timeout ends at 64 and
        // the checks fail.
        if (timed["output"] == "started") break;
    }
    // The 15 seconds on top leave room for starting the runner, ending it and writing the log.
    EXPECT_LT(took, std::chrono::seconds(timeout + 15));
    EXPECT_EQ(timed["status"], "timeout");
    EXPECT_EQ(timed["error"], "script timed out after " + std::to_string(timeout) + "s");
    EXPECT_EQ(timed["output"], "started");
    EXPECT_EQ(run_log(timed)["status"], "TIMEOUT");

    // The script ends normally but its result is an object with an error. A run and an endpoint
    // call both answer "failed" to that, yet they are logged differently.
    json business = script_plugin("com.example.business", "result = {'error': 'no stock'}",
                                  {{"records", "read"}},
                                  {{"endpoints", {{{"name", "check"}, {"entry", "check.py"}}}}});
    json run = PluginScriptService::run(business, w.base["id"], w.user["id"]);
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["error"], "no stock");
    EXPECT_EQ(run_log(run)["status"], "FAILED");
    json call = PluginScriptService::call_endpoint(business, "check", {{"n", 1}}, w.base["id"],
                                                   w.user["id"]);
    EXPECT_EQ(call["status"], "failed");
    EXPECT_EQ(call["error"], "no stock");
    json call_log = run_log(call);
    // For an endpoint the log tells whether the script ran to its end, so it says SUCCESS and
    // keeps the script's own error in error_summary.
    EXPECT_EQ(call_log["status"], "SUCCESS");
    EXPECT_EQ(call_log["error_summary"], "no stock");
    EXPECT_EQ(call_log["result"], json({{"endpoint", "check"}, {"data", {{"error", "no stock"}}}}));
    json undeclared =
        PluginScriptService::call_endpoint(business, "nope", nullptr, w.base["id"], w.user["id"]);
    // The comparison is of the whole answer, so it also shows that there is no run_log_id.
    EXPECT_EQ(undeclared, json({{"status", "failed"},
                                {"error", "endpoint not declared in manifest: nope"},
                                {"output", ""},
                                {"result", nullptr}}));
}

TEST_F(PluginsTest, OutputIsCappedAndEndpointsSeeTheirRequest) {
    World w = make_world();
    // 200000 lines of at least six characters are far more than the cap. The script must still be
    // able to print them all and finish, since the surplus is dropped and does not fail the run.
    json flood = script_plugin("com.example.flood",
                               "for i in range(200000):\n    print('line', i)\nresult = 1");
    json a = PluginScriptService::run(flood, w.base["id"], w.user["id"]);
    EXPECT_EQ(a["status"], "success");
    // The size is exact and counted in bytes, as size() of a std::string is.
    EXPECT_EQ(a["output"].get<std::string>().size(), 20000u);
    json echo = script_plugin(
        "com.example.echo", "result = [mode, request['endpoint'], request['payload']]",
        {{"records", "read"}}, {{"endpoints", {{{"name", "echo"}, {"entry", "echo.py"}}}}});
    json e =
        PluginScriptService::call_endpoint(echo, "echo", {{"é", 1}}, w.base["id"], w.user["id"]);
    EXPECT_EQ(e["status"], "success");
    // mode is "endpoint" here, where a plain run sees "script". The key é shows that text beyond
    // ASCII survives the way to the script and back.
    EXPECT_EQ(e["result"], json({"endpoint", "echo", {{"é", 1}}}));
}

TEST_F(PluginsTest, RunsBeyondTheLimitAreRefusedWithoutALog) {
    World w = make_world();
    // Room in memory for every run at once, so that all of them run until their time-out.
    ScopedEnv env(std::map<std::string, std::string>{
        {"SANDBOX_RUN_MEMORY_MB", "256"},
        {"SANDBOX_TOTAL_MEMORY_MB", std::to_string(256 * plugins::MAX_CONCURRENT_RUNS())}});
    // The script never ends by itself, so its 10 seconds are also the time in which all the runs
    // must start and the extra one must be refused.
    json busy = script_plugin("com.example.busy", "while True:\n    pass\n", {{"records", "read"}},
                              {{"script", {{"timeout", 10}}}});
    // Users of their own, each within their share: together they fill the process's runs.
    std::vector<World> users;
    // The vector is filled before the first thread starts: a later push_back could move the worlds
    // while threads read them.
    for (int i = 0; i < plugins::MAX_CONCURRENT_RUNS(); ++i) users.push_back(make_world());
    std::vector<std::thread> threads;
    // i is captured by value, because the loop changes it while the threads are still starting.
    for (int i = 0; i < plugins::MAX_CONCURRENT_RUNS(); ++i)
        threads.emplace_back([&, i] {
            PluginScriptService::run(busy, users[i].base["id"], users[i].user["id"]);
            store::end_session();
        });
    // Once every one of them is under way, one more is refused.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         plugins::active_runs_now() < plugins::MAX_CONCURRENT_RUNS() &&
         std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(plugins::active_runs_now(), plugins::MAX_CONCURRENT_RUNS());
    // w belongs to a user with no run under way, so the user's own share can't be the reason for
    // the refusal, only the limit of the process.
    json refused = PluginScriptService::run(busy, w.base["id"], w.user["id"]);
    // The threads are joined before the logs are counted, so that every run has returned by then.
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused,
              json({{"status", "failed"}, {"error", "TOO_MANY_CONCURRENT_RUNS"}, {"output", ""}}));
    // One log for each held run and no more: the refused one left none.
    EXPECT_EQ(store::select_rows(store::session(), "plugin_run_logs", "plugin_id = ?",
                                 {"com.example.busy"})
                  .size(),
              static_cast<std::size_t>(plugins::MAX_CONCURRENT_RUNS()));
    store::end_session();
}

TEST(PluginChildSession, EnvironmentHoldsNoSecretsAndTheGroupDies) {
    std::vector<std::string> names;
    for (const auto& e : PluginScriptService::runner_environment())
        names.push_back(e.substr(0, e.find('=')));
    EXPECT_EQ(names, (std::vector<std::string>{"PATH", "HOME", "LANG", "PYTHONIOENCODING",
                                               "PYTHONDONTWRITEBYTECODE"}));

    util::ChildSessionOptions o;
    // The shell starts one sleep in the background, prints its process id and then sleeps itself.
    // Neither would end within the test by itself, so the grandchild can only be gone because it
    // was killed.
    o.argv = {"/bin/sh", "-c", "sleep 60 & echo $!; sleep 60"};
    o.env = {"PATH=/usr/bin:/bin"};
    pid_t grandchild = 0;
    {
        // The child lives in a block of its own because its destructor is what ends the session.
        util::ChildSession child(o);
        ASSERT_TRUE(child.started());
        bool ended = false;
        auto line =
            child.next_line(util::ChildSession::Clock::now() + std::chrono::seconds(5), ended);
        ASSERT_TRUE(line.has_value());
        grandchild = static_cast<pid_t>(std::stol(*line));
        // Signal 0 sends nothing and only checks that the process exists, so the test knows that
        // the grandchild was alive before the session ended.
        EXPECT_EQ(::kill(grandchild, 0), 0);
    }  // the session ends: the whole group is killed
    bool gone = false;
    // 200 rounds of 10 milliseconds allow about 2 seconds for the kill to show.
    for (int i = 0; i < 200 && !gone; ++i) {
        // A killed process stays as a zombie until its new parent collects it, and kill with
        // signal 0 would still find it. Its state is therefore read from /proc, where a missing
        // file and state Z both count as gone.
        std::ifstream status("/proc/" + std::to_string(grandchild) + "/status");
        // These iterators read the buffer directly and do not set the stream's end flag, so
        // !status below still means that the file could not be opened.
        std::string text((std::istreambuf_iterator<char>(status)), {});
        gone = !status || text.find("State:\tZ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace quorvel::testing::plugin_tests
