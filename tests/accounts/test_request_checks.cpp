// A signed-in request on a rate-limited route with the cache in Redis: the token's revocation
// markers and the limiter's counters cost one Redis reply, and every refusal, count and stored
// counter is what the separate checks give. Runs on a redis-server of its own.
#include <chrono>
#include <climits>
#include <functional>
#include <regex>

#include "access/guards.h"
#include "access/tokens.h"
#include "accounts_fixture.h"
#include "cache/redis.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/guards.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::accounts_tests;

namespace {

// The replies counted are the whole server's, so the server is this program's alone: other
// programs on a shared one would add theirs.
std::string redis_url() {
    // Both statics are made on the first call and shared by all later ones, so the server starts
    // once for the program. An empty string means it did not start, which the fixture turns into
    // skipped tests.
    static ThrowawayRedis server;
    static const bool up = server.start();
    return up ? server.url() : "";
}

// A connection apart from the application's, used to plant and inspect keys. The replies it
// receives are in the server's total too, so the counting tests subtract them.
cache::RedisClient& direct() {
    static cache::RedisClient client(redis_url());
    return client;
}

// Replies the Redis server has written so far.
long long redis_writes() {
    // The server builds this text before it writes the reply, so a reading leaves out its own
    // reply and the next one includes it: two readings in a row differ by 1.
    const std::string info = direct().command({"INFO", "stats"}).get<std::string>();
    std::smatch m;
    // With no such field in the text the answer is -1, which no real total can be.
    if (!std::regex_search(info, m, std::regex("total_writes_processed:(\\d+)"))) return -1;
    return std::stoll(m[1]);
}

// Wall-clock seconds since the epoch with a fraction, the scale on which the counters store
// first_request, so the two can be compared directly.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A missing key comes back as a non-string and gives nullopt. Text that is not JSON makes the
// parse throw, so read a key only where valid JSON or nothing is expected.
std::optional<json> stored(const std::string& key) {
    json v = direct().command({"GET", key});
    if (!v.is_string()) return std::nullopt;
    return json::parse(v.get<std::string>());
}

// Set by the route while it handles a request and read by the test after the reply; atomic because
// the two may run on different threads.
std::atomic<long long> g_writes_at_route{0};

// Adds two routes around one handler to the application of AccountsTest: one with the token check
// and the limiter, one with the limiter alone. Comparing them shows that the combined and the
// separate checks share their counters.
class RequestChecksTest : public AccountsTest {
  protected:
    // This runs before SetUp can skip anything, so it must also work without a server: the extra
    // environment is then empty and the tests are skipped one by one later.
    static void SetUpTestSuite() {
        {
            // The application's cache and Redis client use the server of this program.
            ScopedEnv env(redis_url().empty() ? Env{} : Env{{"REDIS_URL", redis_url()}});
            // Must stay inside the block: the address is in the environment only until env goes
            // out of scope, and the application has to be built before that.
            AccountsTest::SetUpTestSuite();
        }
        // The total is read inside the handler, so it covers what the checks in front of it cost
        // and nothing that happens after the route has answered.
        auto route = [](web::Request&) {
            g_writes_at_route = redis_writes();
            return web::success_response();
        };
        // The token check wraps the limiter, so a request refused for its token must leave no
        // counter behind. RevokedTokensAndRefusedUsersAreNeverCounted relies on this nesting.
        server_->app().router.get("/api/test/checked",
                                  access::jwt_required(web::query_rate_limit(route)));
        // The same limiter without authenticate in front: counted by the separate steps.
        server_->app().router.get("/api/test/limited-only", web::query_rate_limit(route));
    }
    void SetUp() override {
        if (redis_url().empty()) GTEST_SKIP() << "redis-server did not start";
        // Without both connections the requests could still be answered, but by other paths than
        // the one under test, so a missing one stops the test here.
        ASSERT_NE(cache::cache().redis_connection(), nullptr);
        ASSERT_NE(cache::redis_client(), nullptr);
    }

    // A registered user: its id and access token.
    static std::pair<std::string, std::string> signed_in(const std::string& stem) {
        json reg = register_user(fresh_email(stem), "Passw0rdA", fresh_ip());
        return {reg["data"]["user"]["id"], reg["data"]["tokens"]["access_token"]};
    }
    static HttpReply checked(const std::string& token, const std::string& ip,
                             const std::string& path = "/api/test/checked") {
        return call("GET", path, nullptr, {}, ip, token);
    }
    static std::string user_key(const std::string& user_id) {
        return "rate_limit:query:user:" + user_id;
    }
    static std::string ip_key(const std::string& ip) { return "rate_limit:query:ip:" + ip; }
};

// The entry must hold exactly count and first_request, the start must lie between the two given
// times, and the key must have 56 to 60 seconds left to live. A failed ASSERT leaves only this
// helper; the calling test goes on.
void expect_entry(const std::string& key, long long count, double first_from, double first_to) {
    auto entry = stored(key);
    ASSERT_TRUE(entry.has_value()) << key;
    EXPECT_EQ(entry->size(), 2u) << *entry;
    EXPECT_EQ((*entry)["count"], count) << key;
    ASSERT_TRUE((*entry)["first_request"].is_number()) << *entry;
    const double first = (*entry)["first_request"].get<double>();
    EXPECT_GE(first, first_from) << key;
    EXPECT_LE(first, first_to) << key;
    long long ttl = direct().command({"TTL", key}).get<long long>();
    EXPECT_GT(ttl, 55) << key;
    EXPECT_LE(ttl, 60) << key;
}

TEST_F(RequestChecksTest, OneRedisReplyBeforeTheRouteAndCountsUnderBothIdentifiers) {
    auto [user_id, token] = signed_in("checks");
    const std::string ip = fresh_ip();
    const double start = now_seconds();
    // The first request may load the script into the server.
    ASSERT_EQ(checked(token, ip).status, 200);
    // The smallest of three differences is kept, since an unrelated reply written meanwhile can
    // only raise a difference, never lower it.
    long long fewest = LLONG_MAX;
    for (int i = 0; i < 3; ++i) {
        // Example: with a total of 100 read here, this reading's own reply makes 101 and the
        // script's reply 102. The route then reads 102, and 102 - 100 - 1 gives 1.
        const long long before = redis_writes();
        ASSERT_EQ(checked(token, ip).status, 200);
        // Less the reply to the INFO read before the request.
        fewest = std::min(fewest, g_writes_at_route - before - 1);
    }
    EXPECT_EQ(fewest, 1);

    // One request came first and three were measured, so the 196 sent here bring both counters to
    // exactly 200, the last count that is let through.
    for (int i = 4; i < 200; ++i) ASSERT_EQ(checked(token, ip).status, 200) << i;
    expect_entry(user_key(user_id), 200, start, now_seconds());
    expect_entry(ip_key(ip), 200, start, now_seconds());
    // Request 201 is the first one over the limit.
    auto refused = checked(token, ip);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body_json()["message"], zh("request_too_frequent", json::array({"1 分钟"})));
    EXPECT_EQ(refused.body_json()["error"], "too_many_requests");
    const double refused_at = now_seconds();
    // A refused request is counted as well, and the window starts again at the refusal. The bounds
    // therefore sit around refused_at, with five seconds of slack, and no longer around start.
    expect_entry(user_key(user_id), 201, refused_at - 5, refused_at);

    // The user's counter refuses from another address too, and that address is counted.
    const std::string other_ip = fresh_ip();
    // This is the user's request 202 but the first from this address, so the refusal can only come
    // from the user's counter.
    EXPECT_EQ(checked(token, other_ip).status, 429);
    expect_entry(ip_key(other_ip), 1, refused_at - 5, now_seconds());
    // The separate steps read what the script wrote, and the script reads theirs.
    EXPECT_EQ(checked(token, other_ip, "/api/test/limited-only").status, 429);
    // The user's counter went 201, 202, 203 over the last three requests. The limiter-only route
    // still found the user from the token and continued the number the script had left.
    expect_entry(user_key(user_id), 203, refused_at - 5, now_seconds());
    expect_entry(ip_key(other_ip), 2, refused_at - 5, now_seconds());
    EXPECT_EQ(checked(token, other_ip).status, 429);
    expect_entry(ip_key(other_ip), 3, refused_at - 5, now_seconds());
}

// The result of a verification is kept for the request, under the header text and the token kind
// together. Changing either one must lead to a new verification, or a request would be answered
// with another token's subject.
TEST_F(RequestChecksTest, ARequestVerifiesEachHeaderAndKindOnce) {
    auto [user_id, token] = signed_in("once");
    auto [other_id, other_token] = signed_in("once-other");
    web::Request request;
    web::RequestContext ctx;
    ctx.request = &request;
    // No server takes part here: the scope makes this hand-built context the current one, which
    // gives the verification a request to keep its result with.
    web::ContextScope scope(ctx);
    auto bearer = [&](const std::string& t) {
        // Replaces the whole header list, so exactly one Authorization header is present at a
        // time.
        request.headers.items = {{"Authorization", "Bearer " + t}};
    };
    bearer(token);
    EXPECT_EQ(access::token_subject(request), user_id);
    const long long before = redis_writes();
    EXPECT_EQ(access::token_subject(request), user_id);
    EXPECT_EQ(redis_writes() - before, 1);  // the reply to the first INFO alone
    bearer(other_token);
    EXPECT_EQ(access::token_subject(request), other_id);
    // The header is the one just verified, but asked for as another kind, so the kept access
    // result must not be handed out.
    EXPECT_EQ(access::verify_request_token(request, "refresh").failure,
              access::TokenFailure::WrongKind);
    // The extra character spoils the signature, and a token that fails verification gives an empty
    // subject.
    bearer(other_token + "x");
    EXPECT_EQ(access::token_subject(request), "");
    store::end_session();
}

TEST_F(RequestChecksTest, StoredCountersAreReadAsTheLimiterReadsThem) {
    auto [user_id, token] = signed_in("stored");
    const double now = now_seconds();
    struct Case {
        std::string name;
        std::string entry;  // the user's counter as stored text
        int status;
        long long count;
        bool keeps_start;  // the window still starts at the stored time
    };
    auto entry = [](long long count, double first) {
        return json({{"count", count}, {"first_request", first}}).dump();
    };
    // About ten seconds old, so well inside the 60-second window. The long fraction shows whether
    // the start survives being read and written back without losing digits.
    const double kept = now - 10.123456789;
    // The stored count plus one is expected while the window lasts: 150 becomes 151, and 7.5 is
    // cut to 7 and becomes 8. A start 61 seconds back or unreadable text begins again at 1. A
    // count of 200 becomes 201, which is refused and moves the start.
    const std::vector<Case> cases = {
        {"within the window", entry(150, kept), 200, 151, true},
        {"window over", entry(500, now - 61), 200, 1, false},
        {"over the limit", entry(200, now - 1), 429, 201, false},
        {"start in the future", entry(7, now + 100), 200, 8, false},
        {"count with a fraction", R"({"count":7.5,"first_request":)" + json(kept).dump() + "}", 200,
         8, true},
        {"whole-number start",
         R"({"count":3,"first_request":)" + std::to_string(static_cast<long long>(kept)) + "}", 200,
         4, true},
        {"not JSON", "garbage", 200, 1, false},
    };
    for (const auto& c : cases) {
        // Overwrites what the previous case left, so the cases do not depend on each other.
        direct().command({"SET", user_key(user_id), c.entry, "EX", "60"});
        const double before = now_seconds();
        // A new address each time keeps the address counter at 1, so only the planted user counter
        // can decide the status.
        auto r = checked(token, fresh_ip());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        auto after = stored(user_key(user_id));
        ASSERT_TRUE(after.has_value()) << c.name;
        EXPECT_EQ((*after)["count"], c.count) << c.name;
        const double first = (*after)["first_request"].get<double>();
        if (c.keeps_start)
            EXPECT_EQ(first, json::parse(c.entry)["first_request"].get<double>()) << c.name;
        else
            EXPECT_GE(first, before) << c.name;
    }
}

TEST_F(RequestChecksTest, RevokedTokensAndRefusedUsersAreNeverCounted) {
    auto [user_id, token] = signed_in("revoked");
    auto [inactive_id, inactive_token] = signed_in("inactive");
    // Changes only the user's row. The token stays valid in itself, and the refusal has to come
    // from the status of the account.
    store::update_row(store::session(), "users", inactive_id, {{"status", "SUSPENDED"}});
    store::end_session();
    const std::string unknown = util::uuid4();
    const std::string stranger = util::uuid4();
    auto jti_of = [](const std::string& t) { return access::decode_token(t, "access").token->jti; };

    // A revoked token is refused before its user is looked at.
    const std::string in_set = access::create_token(unknown, "access", 60);
    direct().command({"SADD", "oauth:revoked_jti", jti_of(in_set)});
    // This token is revoked through a database row alone, not through the Redis set, so both
    // places have to be consulted.
    const std::string blocked = access::create_token(user_id, "access", 60);
    store::insert_row(store::session(), "token_blocklist",
                      {{"jti", jti_of(blocked)},
                       {"token_type", "access"},
                       {"user_id", user_id},
                       {"expires_at", "2999-01-01 00:00:00"}});
    store::end_session();
    const std::string versioned_id = signed_in("versioned").first;
    // Two raises bring the user's version to 2, so a token claiming 1 is too old and one claiming
    // 2 is current.
    access::raise_token_version(versioned_id);
    access::raise_token_version(versioned_id);
    auto with_version = [&](long long v) {
        return access::create_token(versioned_id, "access", 60, {{"token_version", v}});
    };
    // A version entry that is no plain number is read as the cache reads it.
    const std::string quoted_id = signed_in("quoted").first;
    cache::cache().set(access::token_version_key(quoted_id), "5", 0);

    struct Case {
        std::string name;
        std::string token;
        std::string user_id;
        int status;
        std::string message;
    };
    // The accepted case must stay last: it creates the counter of versioned_id, and the earlier
    // cases with that user expect none to exist.
    const std::vector<Case> cases = {
        {"jti in the revoked set", in_set, unknown, 401, "invalid_authentication_token"},
        {"blocklisted jti", blocked, user_id, 401, "invalid_authentication_token"},
        {"version below the user's", with_version(1), versioned_id, 401,
         "invalid_authentication_token"},
        {"no version claim", access::create_token(versioned_id, "access", 60), versioned_id, 401,
         "invalid_authentication_token"},
        {"quoted version entry", access::create_token(quoted_id, "access", 60), quoted_id, 401,
         "invalid_authentication_token"},
        {"unknown user", access::create_token(stranger, "access", 60), stranger, 401,
         "user_does_not_exist"},
        {"inactive user", inactive_token, inactive_id, 401, "user_account_disabled"},
        {"current version", with_version(2), versioned_id, 200, ""},
    };
    for (const auto& c : cases) {
        // An address not used before, so a counter found under it can only come from this request.
        const std::string ip = fresh_ip();
        auto r = checked(c.token, ip);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.body_json()["message"], zh(c.message)) << c.name;
            EXPECT_EQ(r.body_json()["error"], "unauthorized") << c.name;
        }
        EXPECT_EQ(stored(ip_key(ip)).has_value(), c.status == 200) << c.name;
        EXPECT_EQ(stored(user_key(c.user_id)).has_value(), c.status == 200) << c.name;
    }

    // Without the process-wide client the revoked set is not read.
    const std::string app_token = access::create_token(user_id, "access", 60);
    direct().command({"SADD", "oauth:revoked_jti", jti_of(app_token)});
    // Held so that it can be put back below. The check in between is an EXPECT, which does not
    // leave the test, so the client is restored even when it fails.
    auto client = cache::redis_client();
    cache::set_redis_client(nullptr);
    EXPECT_EQ(checked(app_token, fresh_ip()).status, 200);
    cache::set_redis_client(client);
    // The same token passed a moment ago, so having been accepted once must not shield it from the
    // set.
    EXPECT_EQ(checked(app_token, fresh_ip()).status, 401);
    // Empties the set for the tests that follow.
    direct().command({"DEL", "oauth:revoked_jti"});
}

// A token verified before is kept in the process; every way of taking it back refuses the
// next request on the combined check at once.
TEST_F(RequestChecksTest, AKeptTokenIsRefusedOnceRevoked) {
    struct Case {
        std::string name;
        std::function<void(const std::string& user_id, const std::string& token)> revoke;
        std::string message;
    };
    // The first three take back the token itself and share one message. Suspension leaves the
    // token valid and refuses its user, hence the other message.
    const std::vector<Case> cases = {
        {"sign-out",
         [](const std::string&, const std::string& token) {
             EXPECT_EQ(call("POST", "/api/auth/logout", nullptr, {}, fresh_ip(), token).status,
                       200);
         },
         "invalid_authentication_token"},
        {"sign-out of all devices",
         [](const std::string&, const std::string& token) {
             EXPECT_EQ(call("POST", "/api/auth/logout-all", nullptr, {}, fresh_ip(), token).status,
                       200);
         },
         "invalid_authentication_token"},
        {"token version raised",
         [](const std::string& user_id, const std::string&) {
             access::raise_token_version(user_id);
         },
         "invalid_authentication_token"},
        {"suspended",
         [](const std::string& user_id, const std::string&) {
             store::update_row(store::session(), "users", user_id, {{"status", "SUSPENDED"}});
             store::end_session();
         },
         "user_account_disabled"},
    };
    for (const auto& c : cases) {
        // A new user per case, since signing out everywhere, raising the version or suspending
        // affects the whole account.
        auto [user_id, token] = signed_in("kept");
        // The first request verifies the token in full and the second can use the kept result, so
        // the revocation meets a token that is already kept.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(checked(token, fresh_ip()).status, 200) << c.name;
        c.revoke(user_id, token);
        auto r = checked(token, fresh_ip());
        EXPECT_EQ(r.status, 401) << c.name << ": " << r.body;
        EXPECT_EQ(r.body_json()["message"], zh(c.message)) << c.name;
    }
}

TEST_F(RequestChecksTest, UnreachableCacheServerFallsBackToTheSeparateChecks) {
    auto [user_id, token] = signed_in("unreachable");
    // Revoked in the database only, so the refusal can be found without the cache server.
    const std::string blocked = access::create_token(user_id, "access", 60);
    store::insert_row(store::session(), "token_blocklist",
                      {{"jti", access::decode_token(blocked, "access").token->jti},
                       {"token_type", "access"},
                       {"user_id", user_id},
                       {"expires_at", "2999-01-01 00:00:00"}});
    store::end_session();

    // Points the cache at a port chosen because it was free. The test's own connection still
    // reaches the real server and can show that nothing was counted there.
    cache::set_cache(
        cache::make_redis_cache("redis://127.0.0.1:" + std::to_string(free_port()) + "/0", 300));
    const std::string ip = fresh_ip();
    EXPECT_EQ(checked(token, ip).status, 200);
    EXPECT_EQ(checked(blocked, ip).status, 401);
    // Counted in this process meanwhile, not in Redis.
    EXPECT_FALSE(stored(user_key(user_id)).has_value());
    // Later tests share this process, so the working cache has to be put back.
    cache::set_cache(cache::make_redis_cache(redis_url(), 300));
}

}  // namespace
