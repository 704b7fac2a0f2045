// The entry program as a whole: configuration failures, start-up with Redis down,
// sub-commands and the column repair, run as a separate process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/database.h"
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

}  // namespace
