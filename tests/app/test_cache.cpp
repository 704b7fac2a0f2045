// The shared cache's many-key reads and writes, on the in-memory cache and on Redis when
// REDIS_URL names a server.
#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
