#include "sharing/counters.h"

#include "cache/cache.h"
#include "cache/redis.h"

namespace quorvel::sharing {

namespace {

// KEYS[1] the counter; ARGV[1] the window; ARGV[2] the ceiling (0: always renew).
constexpr const char* kCountScript = R"lua(
local n = redis.call('INCR', KEYS[1])
local ceiling = tonumber(ARGV[2])
if ceiling == 0 or n <= ceiling then
    redis.call('EXPIRE', KEYS[1], ARGV[1])
end
return n
)lua";

long long count(const std::string& key, int window, long long ceiling) {
    cache::Cache& c = cache::cache_or_local();
    if (cache::RedisClient* redis = c.redis_connection()) {
        try {
            const auto reply =
                redis->eval(kCountScript, {key}, {std::to_string(window), std::to_string(ceiling)});
            return reply.get<long long>();
        } catch (const std::exception&) {
            // The server failed: the stand-in in this process's memory counts instead.
            cache::Cache& local = cache::cache_or_local();
            if (&local == &c) throw;
            const long long n = local.increment(key, 1);
            if (ceiling == 0 || n <= ceiling) local.set(key, n, window);
            return n;
        }
    }
    const long long n = c.increment(key, 1);
    if (ceiling == 0 || n <= ceiling) c.set(key, n, window);
    return n;
}

}  // namespace

bool count_within(const std::string& key, int window, long long ceiling) {
    return count(key, window, ceiling) <= ceiling;
}

long long count_up(const std::string& key, int window) {
    return count(key, window, 0);
}

}  // namespace quorvel::sharing
