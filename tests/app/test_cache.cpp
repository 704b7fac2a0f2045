// The shared cache's many-key reads and writes and its counts, on the in-memory cache and on
// Redis when REDIS_URL names a server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/redis.h"
#include "util/uuid.h"

using namespace quorvel;
using json = nlohmann::json;

namespace {

void check_many(cache::Cache& c) {
    const std::string p = "test:many:" + util::uuid4() + ":";
    c.set_many({{p + "a", json::array({"i", 1})}, {p + "b", "text"}, {p + "c", json{{"k", 2.5}}}}, 60);
    auto got = c.get_many({p + "b", p + "missing", p + "a", p + "c"});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], json("text"));
    EXPECT_FALSE(got[1].has_value());
    EXPECT_EQ(got[2], json::array({"i", 1}));
    EXPECT_EQ(got[3], (json{{"k", 2.5}}));
    EXPECT_TRUE(c.get_many({}).empty());
    c.set_many({}, 60);
}

// Only the operations every cache must have, so the others run as the interface defines them.
struct PlainCache final : cache::Cache {
    std::unique_ptr<cache::Cache> rest = cache::make_memory_cache(300);
    std::optional<json> get(const std::string& k) override { return rest->get(k); }
    void set(const std::string& k, const json& v, int t) override { rest->set(k, v, t); }
    bool add(const std::string& k, const json& v, int t) override { return rest->add(k, v, t); }
    bool remove(const std::string& k) override { return rest->remove(k); }
    long long increment(const std::string& k, long long d) override {
        return rest->increment(k, d);
    }
    long long count_in_window(const std::string& k, int w, long long r) override {
        return rest->count_in_window(k, w, r);
    }
    std::optional<long long> take_place(const std::string& k, long long l, int w) override {
        return rest->take_place(k, l, w);
    }
    void give_back_place(const std::string& k) override { rest->give_back_place(k); }
    void clear() override { rest->clear(); }
};

// Absent keys get their value, present ones are left as they are; each answer is what the key
// held before.
void check_get_or_add(cache::Cache& c) {
    const std::string p = "test:add:" + util::uuid4() + ":";
    c.set(p + "held", json::array({"i", 1}), 60);
    auto got = c.get_or_add_many({{p + "held", json("new")},
                                  {p + "fresh", json("new")},
                                  {p + "absent", std::nullopt},
                                  {p + "fresh", json("other")}},
                                 60);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], json::array({"i", 1}));
    EXPECT_FALSE(got[1].has_value());
    EXPECT_FALSE(got[2].has_value());
    EXPECT_EQ(got[3], json("new"));
    EXPECT_EQ(c.get(p + "held"), json::array({"i", 1}));
    EXPECT_EQ(c.get(p + "fresh"), json("new"));
    EXPECT_FALSE(c.get(p + "absent").has_value());
    EXPECT_TRUE(c.get_or_add_many({}, 60).empty());
}

TEST(Cache, GetOrAddMany) {
    auto memory = cache::make_memory_cache(300);
    PlainCache plain;
    check_get_or_add(*memory);
    check_get_or_add(plain);
    cache::set_cache(cache::make_memory_cache(300));
    check_get_or_add(cache::cache_or_local());

    const char* url = std::getenv("REDIS_URL");
    if (!url || !*url) GTEST_SKIP() << "REDIS_URL names no Redis server";
    auto redis = cache::make_redis_cache(url, 300);
    check_get_or_add(*redis);
    // The added entry carries the time-out; a value that is not JSON answers null.
    cache::RedisClient client(url);
    const std::string key = "test:add:" + util::uuid4();
    redis->get_or_add_many({{key, json(1)}}, 60);
    const long long ttl = client.command({"TTL", key}).get<long long>();
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 60);
    client.command({"SET", key, "{not json"});
    EXPECT_EQ(redis->get_or_add_many({{key, json(2)}}, 60).front(), json(nullptr));
    client.command({"DEL", key});
}

TEST(Cache, ManyKeysInMemory) {
    auto c = cache::make_memory_cache(300);
    check_many(*c);
}

TEST(Cache, ManyKeysOnRedis) {
    const char* url = std::getenv("REDIS_URL");
    if (!url || !*url) GTEST_SKIP() << "REDIS_URL names no Redis server";
    auto c = cache::make_redis_cache(url, 300);
    check_many(*c);

    // Entries written together carry the time-out; a value that is not JSON reads as absent.
    cache::RedisClient client(url);
    const std::string key = "test:many:" + util::uuid4();
    c->set_many({{key, 1}}, 60);
    const long long ttl = client.command({"TTL", key}).get<long long>();
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 60);
    client.command({"SET", key, "{not json"});
    EXPECT_FALSE(c->get_many({key}).front().has_value());
    client.command({"DEL", key});

    // An error reply inside a pipeline is reported after every reply was read, and the
    // connection stays usable.
    EXPECT_THROW(client.pipeline({{"SET", key, "1"}, {"INCRBY", key, "x"}, {"GET", key}}), cache::RedisError);
    EXPECT_EQ(client.command({"GET", key}), json("1"));
    client.command({"DEL", key});
}

// Counts in a window (renewed up to a ceiling) and places taken and given back; both lapse
// with their window.
void check_counts(cache::Cache& c) {
    const std::string p = "test:count:" + util::uuid4() + ":";
    for (long long n = 1; n <= 3; ++n) EXPECT_EQ(c.count_in_window(p + "n", 60, 2), n);
    EXPECT_EQ(c.get(p + "n"), json(3));

    EXPECT_FALSE(c.take_place(p + "place", 2, 60).has_value());
    EXPECT_FALSE(c.take_place(p + "place", 2, 60).has_value());
    const auto wait = c.take_place(p + "place", 2, 60);
    ASSERT_TRUE(wait.has_value());
    EXPECT_GT(*wait, 0);
    EXPECT_LE(*wait, 60);
    c.give_back_place(p + "place");
    EXPECT_FALSE(c.take_place(p + "place", 2, 60).has_value());
    EXPECT_TRUE(c.take_place(p + "place", 2, 60).has_value());
    EXPECT_EQ(c.get(p + "place"), json(2));
    // Nothing to give back to: nothing is made.
    c.give_back_place(p + "none");
    EXPECT_FALSE(c.get(p + "none").has_value());

    // A count past its ceiling keeps the time-out of the last count within it; a full set of
    // places frees itself when its window ends.
    c.count_in_window(p + "brief", 1, 1);
    c.count_in_window(p + "brief", 3600, 1);
    EXPECT_FALSE(c.take_place(p + "brief-place", 1, 1).has_value());
    EXPECT_TRUE(c.take_place(p + "brief-place", 1, 1).has_value());
    bool lapsed = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !lapsed && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        lapsed = !c.get(p + "brief") && !c.take_place(p + "brief-place", 1, 1);
    EXPECT_TRUE(lapsed);
}

}  // namespace

TEST(Cache, CountsInMemory) {
    auto memory = cache::make_memory_cache(300);
    check_counts(*memory);
    cache::set_cache(cache::make_memory_cache(300));
    check_counts(cache::cache_or_local());
}

// The counts of cache_or_local are kept on the server, each in one step, so that a cache of
// another process over the same server shares them.
TEST(Cache, CountsOnRedisAreSharedBetweenProcesses) {
    const char* url = std::getenv("REDIS_URL");
    if (!url || !*url) GTEST_SKIP() << "REDIS_URL names no Redis server";
    auto redis = cache::make_redis_cache(url, 300);
    check_counts(*redis);
    cache::set_cache(cache::make_redis_cache(url, 300));
    cache::Cache& shared = cache::cache_or_local();
    check_counts(shared);
    EXPECT_EQ(shared.redis_connection(), cache::cache().redis_connection());
    ASSERT_NE(shared.redis_connection(), nullptr);

    const std::string p = "test:shared:" + util::uuid4() + ":";
    auto other = cache::make_redis_cache(url, 300);  // another process's
    EXPECT_FALSE(shared.take_place(p + "place", 2, 60).has_value());
    EXPECT_FALSE(other->take_place(p + "place", 2, 60).has_value());
    EXPECT_TRUE(shared.take_place(p + "place", 2, 60).has_value());
    other->give_back_place(p + "place");
    EXPECT_FALSE(shared.take_place(p + "place", 2, 60).has_value());

    // Counted together from both at once, none is lost.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            cache::Cache& c = t % 2 ? shared : *other;
            for (int i = 0; i < 50; ++i) c.count_in_window(p + "n", 60, 0);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(other->get(p + "n"), json(400));
    cache::RedisClient client(url);
    const long long ttl = client.command({"TTL", p + "n"}).get<long long>();
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 60);
    client.command({"DEL", p + "n", p + "place"});
    cache::set_cache(cache::make_memory_cache(300));
}
