// The entry program as a whole: configuration failures, start-up with Redis down,
// sub-commands and the column repair, run as a separate process.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/schema.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"

using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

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

    env = base_env(dir);
    env["FLASK_PORT"] = "abc";
    r = run_program({}, env, dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("invalid literal for int() with base 10: 'abc'"), std::string::npos) << r.output;

    env = base_env(dir);
    env["OPEN_API_TOKEN_EXPIRES"] = "soon";
    r = run_program({"init-db"}, env, dir.path());
    EXPECT_NE(r.status, 0) << r.output;
}

TEST(Program, MalformedMaxContentLengthFallsBackWithAWarning) {
    TempDir dir;
    auto env = base_env(dir);
    env["MAX_CONTENT_LENGTH"] = "abc";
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
    env["REDIS_URL"] = "redis://127.0.0.1:" + std::to_string(free_port()) + "/0";
    // The server runs until it is stopped; poll its health route meanwhile.
    HttpReply health;
    std::thread prober([&] {
        for (int i = 0; i < 200; ++i) {
            try {
                health = http_request(port, "GET", "/api/health");
                if (health.status == 200) break;
            } catch (...) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::system(("pkill -TERM -f 'quorvel' -P " + std::to_string(::getpid()) + " >/dev/null 2>&1").c_str());
    });
    auto r = run_program({}, env, dir.path(), 30);
    prober.join();
    EXPECT_EQ(health.status, 200) << r.output;
    EXPECT_EQ(health.body_json()["status"], "healthy");
    EXPECT_NE(r.output.find("Starting Quorvel server..."), std::string::npos);
    EXPECT_NE(r.output.find("[Init] Checking database schema..."), std::string::npos);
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
    auto first = run_program({"init-db"}, env, dir.path());
    ASSERT_EQ(first.status, 0) << first.output;
    {
        quorvel::store::Database db(env["DATABASE_URL"], quorvel::store::PoolOptions{});
        auto lease = db.acquire();
        lease->execute("ALTER TABLE users DROP COLUMN avatar", {});
    }
    auto r = run_program({"migrate"}, env, dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[Migrate] 迁移目录: "), std::string::npos);
    EXPECT_NE(r.output.find("[Repair] ✅ 已为表 users 补齐缺失列: avatar\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[Repair] 共补齐 1 个缺失列\n"), std::string::npos);
    auto again = run_program({"migrate"}, env, dir.path());
    EXPECT_EQ(again.output.find("[Repair]"), std::string::npos) << again.output;
}

// How many processes of the machine have `marker` in their command line (zombies have none).
int processes_with(const std::string& marker) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(marker) != std::string::npos) ++n;
    }
    return n;
}

TEST(Program, AStopEndsTheRunsOfUsersCodeAndExitsPromptly) {
    TempDir dir;
    auto env = base_env(dir);
    const int port = free_port();
    env["FLASK_PORT"] = std::to_string(port);
    env["CAPTCHA_FIXED_ANSWER"] = "4242";
    if (const char* redis = std::getenv("REDIS_URL")) env["REDIS_URL"] = redis;
    ASSERT_EQ(run_program({"init-db"}, env, dir.path(), 120).status, 0);
    if (!quorvel::store::registry().find("users")) quorvel::app::register_all_tables();
    std::string workflow_id;
    {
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
        s.commit();
        s.close();
        db.dispose();
    }
    const std::string mark = "240." + std::to_string(::getpid());
    std::atomic<bool> asked_to_stop{false}, run_seen{false};
    std::chrono::steady_clock::time_point stop_asked;
    std::thread client([&] {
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
            try {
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
        run_seen = processes_with(mark) > 0;
        stop_asked = std::chrono::steady_clock::now();
        asked_to_stop = true;
        std::system(("pkill -TERM -f 'quorvel' -P " + std::to_string(::getpid()) + " >/dev/null 2>&1").c_str());
        run.join();
    });
    const auto r = run_program({}, env, dir.path(), 240);
    const auto stopped = std::chrono::steady_clock::now();
    client.join();
    ASSERT_TRUE(asked_to_stop);
    ASSERT_TRUE(run_seen) << "the test run never started: " << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    // Well under the run's own four minutes (it used to take the whole run, or a SIGKILL).
    EXPECT_LT(stopped - stop_asked, std::chrono::seconds(60)) << r.output;
    EXPECT_EQ(processes_with(mark), 0);
}

}  // namespace
