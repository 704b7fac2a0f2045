// Two server processes on one database and one Redis with the same scheduled workflow: each
// registers the job at its first request, and exactly one of them starts the run.
#include <date/date.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/schema.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Prepares a database with one active workflow due at a whole minute, starts two servers on it,
// and counts the stored runs after that minute. The steps depend on their order: tables first,
// then the committed workflow, then the servers, and both must answer a request before the due
// time for the test to mean anything. The test process never starts the workflow itself; it only
// writes rows beforehand and reads them afterwards. Without Redis or PostgreSQL the test is
// skipped.
TEST(TwoProcesses, AScheduledRunStartsOnceAcrossProcesses) {
    const char* redis = std::getenv("REDIS_URL");
    if (!redis || !*redis) GTEST_SKIP() << "REDIS_URL names no Redis server";
    if (!on_postgres()) GTEST_SKIP() << "two processes share a PostgreSQL database";
    TempDir dir;
    std::map<std::string, std::string> env = {{"DATA_DIR", dir.path() + "/data"},
                                              {"FLASK_ENV", "development"},
                                              {"FLASK_HOST", "127.0.0.1"},
                                              {"SECRET_KEY", "two-process-secret"},
                                              {"JWT_SECRET_KEY", "two-process-jwt"},
                                              {"REDIS_URL", redis},
                                              {"TEST_DATABASE_URL", "\x01unset"},
                                              {"DEFAULT_ADMIN_EMAIL", "\x01unset"},
                                              {"DEFAULT_ADMIN_PASSWORD", "\x01unset"}};
    env["DATABASE_URL"] = fresh_database_url(dir.path());
    ProcessResult init = run_program({"init-db"}, env, dir.path(), 120);
    ASSERT_EQ(init.status, 0) << init.output;

    // The next whole minute at least 10 seconds away, in UTC.
    const auto now = std::chrono::system_clock::now();
    // Schedules hold whole minutes, and the servers need time to start and register. At 10:15:42
    // the next minute is 18 seconds off and is kept; at 10:15:55 it is only 5 seconds off, so the
    // due time becomes 10:17:00.
    auto due = date::ceil<std::chrono::minutes>(now);
    if (due - now < std::chrono::seconds(10)) due += std::chrono::minutes(1);
    // The table registry belongs to the process, so the tables are registered only if an earlier
    // test has not done it.
    if (!store::registry().find("users")) app::register_all_tables();
    std::string workflow_id;
    {
        store::Database db(env["DATABASE_URL"], store::PoolOptions{});
        store::Session s(db);
        s.begin();
        const store::Value user =
            core::create_user(s, core::NewUser{"sched@example.com", "Passw0rd!", "Sched"});
        const store::Value base =
            store::insert_row(s, "bases", {{"name", "B"}, {"owner_id", user["id"]}});
        const store::Value table =
            store::insert_row(s, "tables", {{"base_id", base["id"]}, {"name", "T"}});
        // Stored as active from the start, so no publish request is needed, and the job can only
        // come from what each server reads in the database.
        const store::Value w = store::insert_row(s, "workflows",
                                                 {{"base_id", base["id"]},
                                                  {"table_id", table["id"]},
                                                  {"name", "Tick"},
                                                  {"status", "active"},
                                                  {"current_version", 1}});
        workflow_id = w["id"];
        store::insert_row(s, "workflow_triggers",
                          {{"workflow_id", w["id"]},
                           {"trigger_type", "specified_time"},
                           {"filter_config",
                            {{"schedule",
                              {{"start_date", date::format("%F", due)},
                               {"start_time", date::format("%H:%M", due)},
                               {"repeat_type", "no_repeat"},
                               {"end_type", "never"},
                               {"timezone", "UTC"}}}}},
                           {"field_ids", json::array()}});
        // The rows must be committed before the servers start, or their connections would not see
        // the workflow.
        s.commit();
        s.close();
        db.dispose();
    }

    std::vector<int> ports{free_port(), free_port()};
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int port : ports) {
        // Each server gets its own copy of the settings, so the port and the replaced markers do
        // not leak into env, which is shared by both.
        auto e = env;
        e["FLASK_PORT"] = std::to_string(port);
        for (auto& [k, v] : e)
            if (v == "\x01unset") v.clear();
        servers.push_back(std::make_unique<ServerProcess>(e, dir.path()));
        ASSERT_TRUE(servers.back()->started());
    }
    // The first request of each process registers the job.
    for (int port : ports) ASSERT_TRUE(wait_healthy(port)) << port;

    // Waits in real time, as the servers run on their own clocks. The extra four seconds give both
    // of them the chance to reach the due run.
    std::this_thread::sleep_until(due + std::chrono::seconds(4));
    std::size_t runs = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        // Opens a new connection and session for each look, so a run committed since the last one
        // is seen.
        store::Database db(env["DATABASE_URL"], store::PoolOptions{});
        store::Session s(db);
        runs = store::select_rows(s, "workflow_instances", "workflow_id = ?", {workflow_id}).size();
        s.close();
        db.dispose();
        if (runs > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop stops at the first run found; this pause leaves time for a wrongly started second
    // one to appear before the final count.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        store::Database db(env["DATABASE_URL"], store::PoolOptions{});
        store::Session s(db);
        const auto rows =
            store::select_rows(s, "workflow_instances", "workflow_id = ?", {workflow_id});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["trigger_type"], "specified_time");
        s.close();
        db.dispose();
    }
}

}  // namespace
