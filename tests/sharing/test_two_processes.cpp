// Two server processes on one database and one Redis: the wrong access codes that one client
// gives to either process count together, and the lockout holds on both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/schema.h"
#include "cache/redis.h"
#include "core/server_config.h"
#include "core/users.h"
#include "sharing/dashboard_shares.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"
#include "util/uuid.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Runs two server processes against one database and one Redis and plays a client guessing a
// share's access code. The database is initialised by the program itself, then the test writes a
// share straight into it and only afterwards starts the servers. Requests alternate between the
// two ports under one forwarded client address, so a count kept inside one process would stay too
// low to lock. The test is skipped when no Redis is configured.
TEST(TwoProcesses, WrongAccessCodesCountTogetherAndLockOutOnBoth) {
    const char* redis = std::getenv("REDIS_URL");
    if (!redis || !*redis) GTEST_SKIP() << "REDIS_URL names no Redis server";
    TempDir dir;
    const std::string secret = "two-process-secret";
    std::map<std::string, std::string> env = {{"DATA_DIR", dir.path() + "/data"},
                                              {"FLASK_ENV", "development"},
                                              {"FLASK_HOST", "127.0.0.1"},
                                              {"SECRET_KEY", secret},
                                              {"JWT_SECRET_KEY", "two-process-jwt"},
                                              {"REDIS_URL", redis},
                                              {"TEST_DATABASE_URL", "\x01unset"},
                                              {"DEFAULT_ADMIN_EMAIL", "\x01unset"},
                                              {"DEFAULT_ADMIN_PASSWORD", "\x01unset"}};
    env["DATABASE_URL"] = fresh_database_url(dir.path());
    // The tables must exist before the rows below are inserted and before either server starts.
    ProcessResult init = run_program({"init-db"}, env, dir.path(), 120);
    ASSERT_EQ(init.status, 0) << init.output;

    // A coded share stored directly, its digest keyed with the servers' secret.
    const std::string token = "two-process-" + util::uuid4();
    const std::string code = "482913";
    {
        // The digest call takes no key, so the secret has to come from this process's
        // configuration. It is set to the servers' SECRET_KEY for the call, because a digest made
        // under another key would not match the right code. A configuration found beforehand is
        // put back for other tests.
        auto saved = core::server_config();
        core::ServerConfig config;
        config.secret_key = secret;
        config.jwt_secret_key = "two-process-jwt";
        core::set_server_config(config);
        const std::string digest = sharing::DashboardShareService::access_code_digest(token, code);
        if (saved) core::set_server_config(*saved);
        // Another test in this process may have registered the tables already.
        if (!store::registry().find("users")) app::register_all_tables();
        store::Database db(env["DATABASE_URL"], store::PoolOptions{});
        store::Session s(db);
        s.begin();
        store::Value user =
            core::create_user(s, core::NewUser{"two@example.com", "Passw0rd!", "Two"});
        store::Value base =
            store::insert_row(s, "bases", {{"name", "B"}, {"owner_id", user["id"]}});
        store::Value dash =
            store::insert_row(s, "dashboards", {{"base_id", base["id"]}, {"name", "D"}});
        store::insert_row(
            s, "dashboard_shares",
            {{"dashboard_id", dash["id"]}, {"share_token", token}, {"access_code_hash", digest}});
        // The servers read through their own connections and see these rows only once they are
        // committed.
        s.commit();
        s.close();
        db.dispose();
    }
    // Counters from an earlier run of this test must not linger.
    const std::string client = "192.0.2." + std::to_string(10 + ::getpid() % 200);
    cache::RedisClient(redis).command({"DEL", "share_access_code_attempts:" + token + ":" + client,
                                       "share_access_code_lockout:" + token + ":" + client});

    std::vector<int> ports{free_port(), free_port()};
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int port : ports) {
        auto e = env;
        e["FLASK_PORT"] = std::to_string(port);
        // Changes this server's copy only: entries holding the marker become empty strings, while
        // env keeps the marker that init-db was given.
        for (auto& [k, v] : e)
            if (v == "\x01unset") v.clear();
        servers.push_back(std::make_unique<ServerProcess>(e, dir.path()));
        ASSERT_TRUE(servers.back()->started());
    }
    // Waits only after both have been launched, so they start up side by side.
    for (int port : ports) ASSERT_TRUE(wait_healthy(port)) << port;

    auto validate = [&](int port, const std::string& given) {
        return http_request(port, "POST", "/api/shares/" + token + "/validate",
                            json{{"accessCode", given}}.dump(),
                            {{"Content-Type", "application/json"}, {"X-Forwarded-For", client}});
    };
    // Five wrong codes spread over both processes.
    const std::vector<int> order{0, 1, 0, 1};
    // Two wrong codes go to each process, and all four are still answered as plain mistakes.
    for (int which : order) {
        HttpReply r = validate(ports[which], "000000");
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.body_json()["error"], "access_code_invalid");
    }
    // This is only the third wrong code for the first process. The lock can come now only if the
    // two given to the second one were counted as well.
    HttpReply fifth = validate(ports[0], "000000");
    EXPECT_EQ(fifth.status, 429) << fifth.body;
    EXPECT_EQ(fifth.body_json()["error"], "access_code_locked");
    // The code is right this time, so the refusal comes from the lock alone. The second process
    // refuses too, although the request that set the lock went to the first.
    for (int port : ports) {
        HttpReply r = validate(port, code);
        EXPECT_EQ(r.status, 429) << r.body;
        EXPECT_EQ(r.body_json()["error"], "access_code_locked");
    }
    // Another client is not locked out.
    HttpReply other = http_request(
        ports[1], "POST", "/api/shares/" + token + "/validate", json{{"accessCode", code}}.dump(),
        {{"Content-Type", "application/json"}, {"X-Forwarded-For", "198.18.0.1"}});
    // Success also shows that the stored digest fits the code, so the refusals above were not
    // caused by a mismatch.
    EXPECT_EQ(other.status, 200) << other.body;
}

}  // namespace
