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
