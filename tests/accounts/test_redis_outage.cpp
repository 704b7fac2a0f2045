// Sign-in, the login lockout and the request limits while the cache's Redis server is down,
// and their return to Redis once it answers again.
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "accounts_fixture.h"
#include "cache/redis.h"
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
