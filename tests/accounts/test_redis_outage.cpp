// Sign-in, the login lockout and the request limits while the cache's Redis server is down
// (the lockout shared by every process through the database), and their return to Redis once
// it answers again.
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "accounts_fixture.h"
#include "app/schema.h"
#include "cache/redis.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "web/envelope.h"
#include "web/guards.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::accounts_tests;

namespace {

class RedisOutageTest : public AccountsTest {
  protected:
    static void SetUpTestSuite() {
        AccountsTest::SetUpTestSuite();
        redis_ = new ThrowawayRedis();
        if (redis_->start()) cache::set_cache(cache::make_redis_cache(redis_->url(), 300));
    }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
        cache::set_cache(cache::make_memory_cache(300));
        AccountsTest::TearDownTestSuite();
    }
    void SetUp() override {
        if (!cache::RedisClient(redis_->url()).ping()) GTEST_SKIP() << "redis-server did not start";
    }

    // Signs in with the captcha that the captcha route stored (in Redis or, while it is down,
    // in this process).
    static HttpReply sign_in(const std::string& email, const std::string& password,
                             const std::string& ip) {
        call("GET", "/api/auth/captcha?key=login", nullptr, {}, ip);
        auto entry = cache::cache_or_local().get("captcha:auth:login:" + ip);
        const std::string code = entry ? (*entry)["code"].get<std::string>() : "";
        return call("POST", "/api/auth/login",
                    {{"email", email}, {"password", password}, {"captcha", code}}, {}, ip);
    }

    static ThrowawayRedis* redis_;
};

ThrowawayRedis* RedisOutageTest::redis_ = nullptr;

TEST_F(RedisOutageTest, LimitersCountInProcessWhileRedisIsDownAndInRedisAfter) {
    server_->app().router.get(
        "/api/test/outage-limited",
        web::api_rate_limit([](web::Request&) { return web::success_response(); },
                            {3, 60, "outage", true, true}));
    const std::string email = fresh_email("outage");
    register_user(email, "Passw0rdA", fresh_ip());

    redis_->stop();
    ASSERT_FALSE(cache::RedisClient(redis_->url()).ping());

    // Sign-in works, and its token is accepted.
    auto ok = sign_in(email, "Passw0rdA", fresh_ip());
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string token = ok.body_json()["data"]["tokens"]["access_token"];
    EXPECT_EQ(call("GET", "/api/auth/me", nullptr, {}, fresh_ip(), token).status, 200);

    // Five failures lock the address out, counted in this process.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sign_in(email, "Wrong0pass", fresh_ip()).status, 401) << i;
    auto locked = sign_in(email, "Passw0rdA", fresh_ip());
    EXPECT_EQ(locked.status, 429) << locked.body;
    EXPECT_EQ(locked.body_json()["message"], zh("login_attempts_locked", json::array({15})));
    EXPECT_EQ(sign_in(email, "Passw0rdA", fresh_ip()).status, 429);

    // A limited route answers normally up to its limit, then refuses.
    const std::string ip = fresh_ip();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call("GET", "/api/test/outage-limited", nullptr, {}, ip).status, 200) << i;
    auto refused = call("GET", "/api/test/outage-limited", nullptr, {}, ip);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body_json()["error"], "too_many_requests");

    // Back up: once the retry interval has passed, the counters are kept in Redis again.
    ASSERT_TRUE(redis_->start());
    std::this_thread::sleep_for(cache::RedisClient::kRetryInterval +
                                std::chrono::milliseconds(200));
    const std::string later_ip = fresh_ip();
    EXPECT_EQ(call("GET", "/api/test/outage-limited", nullptr, {}, later_ip).status, 200);
    const std::string other = fresh_email("outage-after");
    EXPECT_EQ(sign_in(other, "Wrong0pass", fresh_ip()).status, 401);
    cache::RedisClient direct(redis_->url());
    for (const std::string& key : {"rate_limit:outage:ip:" + later_ip, "login_attempts:" + other}) {
        json stored = direct.command({"GET", key});
        ASSERT_TRUE(stored.is_string()) << key;
        EXPECT_EQ(json::parse(stored.get<std::string>())["count"], 1) << key;
    }
}

// An address's sign-ups are counted on Redis together with another process's, and in this
// process while Redis is down.
TEST_F(RedisOutageTest, SignupPlacesAreSharedOnRedisAndKeptInProcessWhileItIsDown) {
    SignupLimit limit(2);
    const std::string ip = fresh_ip();
    const std::string key = "signup_limit:ip:" + ip;
    auto other = cache::make_redis_cache(redis_->url(), 300);  // another process's cache
    ASSERT_FALSE(other->take_place(key, 2, 3600).has_value());
    EXPECT_EQ(sign_up(ip).status, 201);
    EXPECT_EQ(sign_up(ip).status, 429);
    other->give_back_place(key);  // the other process's sign-up made no account
    EXPECT_EQ(sign_up(ip).status, 201);
    auto refused = sign_up(ip);
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(cache::RedisClient(redis_->url()).command({"GET", key}), json("2"));
    // The other process finds the places taken by this one.
    EXPECT_TRUE(other->take_place(key, 2, 3600).has_value());

    redis_->stop();
    const std::string down_ip = fresh_ip();
    EXPECT_EQ(sign_up(down_ip).status, 201);
    EXPECT_EQ(sign_up(down_ip).status, 201);
    EXPECT_EQ(sign_up(down_ip).status, 429);

    // Back up: once the cache's client tries the server again, places are taken there.
    ASSERT_TRUE(redis_->start());
    bool answers = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !answers && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        try {
            cache::cache().get(key);
            answers = true;
        } catch (const cache::RedisError&) {
        }
    }
    ASSERT_TRUE(answers);
    const std::string back_ip = fresh_ip();
    EXPECT_EQ(sign_up(back_ip).status, 201);
    EXPECT_EQ(cache::RedisClient(redis_->url()).command({"GET", "signup_limit:ip:" + back_ip}),
              json("1"));
}

TEST_F(RedisOutageTest, RepeatedWarningsAreWrittenOnceWhileRedisIsDown) {
    TempDir dir;
    const std::string path = dir.path() + "/quorvel.log";
    const std::string email = fresh_email("outage-log");
    register_user(email, "Passw0rdA", fresh_ip());
    auto ok = sign_in(email, "Passw0rdA", fresh_ip());
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string token = ok.body_json()["data"]["tokens"]["access_token"];

    util::open_log_file({path}, util::LogLevel::Info);
    redis_->stop();
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(call("GET", "/api/auth/me", nullptr, {}, fresh_ip(), token).status, 200) << i;
    util::close_log_file();
    ASSERT_TRUE(redis_->start());

    // Each distinct warning or error of the outage appears once, not once per request.
    std::ifstream in(path);
    std::map<std::string, int> seen;
    int written = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" WARNING: ") == std::string::npos &&
            line.find(" ERROR: ") == std::string::npos)
            continue;
        ++written;
        ++seen[line.substr(line.find(": ") + 2)];
    }
    EXPECT_GE(written, 1);
    EXPECT_LT(written, 20);  // 40 requests, each meeting the outage several times
    for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
}

}  // namespace

namespace {

// Two server processes on one database while their Redis server is down from the start: the
// wrong passwords that one e-mail address gives to either process count together, and the
// lockout holds on both.
TEST(RedisOutageTwoProcesses, SignInFailuresCountTogetherAndLockOutOnBoth) {
    TempDir dir;
    std::map<std::string, std::string> env = {
        {"DATA_DIR", dir.path() + "/data"},
        {"FLASK_ENV", "development"},
        {"FLASK_HOST", "127.0.0.1"},
        {"SECRET_KEY", "outage-secret"},
        {"JWT_SECRET_KEY", "outage-jwt"},
        {"REDIS_URL", "redis://127.0.0.1:" + std::to_string(free_port()) + "/0"},
        {"CAPTCHA_FIXED_ANSWER", "QV42"},
        {"TEST_DATABASE_URL", "\x01unset"},
        {"DEFAULT_ADMIN_EMAIL", "\x01unset"},
        {"DEFAULT_ADMIN_PASSWORD", "\x01unset"}};
    env["DATABASE_URL"] = fresh_database_url(dir.path());
    ProcessResult init = run_program({"init-db"}, env, dir.path(), 120);
    ASSERT_EQ(init.status, 0) << init.output;
    const std::string email = "split@example.com";
    {
        if (!store::registry().find("users")) app::register_all_tables();
        store::Database db(env["DATABASE_URL"], store::PoolOptions{});
        store::Session s(db);
        s.begin();
        core::create_user(s, core::NewUser{email, "Passw0rdA", "Split"});
        s.commit();
        s.close();
        db.dispose();
    }
    std::vector<int> ports{free_port(), free_port()};
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int port : ports) {
        auto e = env;
        e["FLASK_PORT"] = std::to_string(port);
        servers.push_back(std::make_unique<ServerProcess>(e, dir.path()));
        ASSERT_TRUE(servers.back()->started());
    }
    for (int port : ports) ASSERT_TRUE(wait_healthy(port)) << port;

    auto sign_in = [&](int port, const std::string& password) {
        return http_request(
            port, "POST", "/api/auth/login",
            json{{"email", email}, {"password", password}, {"captcha", "QV42"}}.dump(),
            {{"Content-Type", "application/json"}, {"X-Forwarded-For", "192.0.2.44"}});
    };
    HttpReply first = sign_in(ports[1], "Passw0rdA");
    ASSERT_EQ(first.status, 200) << first.body;
    // Five wrong passwords, three to one process and two to the other.
    for (int which : {0, 1, 0, 1, 0}) EXPECT_EQ(sign_in(ports[which], "Wrong0pass").status, 401);
    HttpReply locked = sign_in(ports[1], "Passw0rdA");
    EXPECT_EQ(locked.status, 429) << locked.body;
    EXPECT_EQ(locked.body_json()["error"], "too_many_requests");
    HttpReply still = sign_in(ports[0], "Passw0rdA");
    EXPECT_EQ(still.status, 429) << still.body;
}

}  // namespace
