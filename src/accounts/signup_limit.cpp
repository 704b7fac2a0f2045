#include "accounts/signup_limit.h"

#include <algorithm>
#include <mutex>

#include "cache/cache.h"
#include "cache/redis.h"
#include "core/server_config.h"
#include "util/log.h"
#include "util/time.h"
#include "web/guards.h"

namespace quorvel::accounts {

namespace {

constexpr int kWindow = 3600;

// KEYS[1] the address's counter; ARGV[1] the window; ARGV[2] the limit. Answers {1, count} when
// a place was taken, {0, seconds until the window ends} when none is free. The window starts
// with the first place taken and the counter ends with it.
constexpr const char* kTakeScript = R"lua(
local n = redis.call('INCR', KEYS[1])
if redis.call('TTL', KEYS[1]) < 0 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end
if n > tonumber(ARGV[2]) then
    redis.call('DECR', KEYS[1])
    return {0, redis.call('TTL', KEYS[1])}
end
return {1, n}
)lua";

// KEYS[1] the counter: gives a place back, unless the window has ended meanwhile.
constexpr const char* kGiveBackScript = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('DECR', KEYS[1]) end
return 0
)lua";

// A cache in this process's memory (the testing configuration, or the stand-in while Redis is
// down) is one process's alone: a lock makes its reads and writes one step. Its entry is
// {count, until}, until being the window's end in seconds since the epoch.
std::mutex g_local_lock;

int configured_limit() {
    auto config = core::server_config();
    return config ? config->signup_limit_per_address : 5;
}

}  // namespace

std::optional<web::Response> SignupPlace::take(const std::string& client_ip) {
    const int limit = configured_limit();
    if (limit <= 0) return std::nullopt;
    const std::string key = "signup_limit:ip:" + client_ip;
    long long wait = -1;  // stays -1 when a place is taken
    bool counted = false;
    if (cache::RedisClient* redis = cache::cache().redis_connection()) {
        try {
            const auto reply =
                redis->eval(kTakeScript, {key}, {std::to_string(kWindow), std::to_string(limit)});
            if (reply.is_array() && reply.size() == 2 && reply[0].get<long long>() == 0)
                wait = reply[1].get<long long>();
            counted = true;
        } catch (const std::exception&) {
            // The server failed: the stand-in in this process's memory (which cache_or_local
            // answers from while Redis is down) counts instead.
        }
    }
    if (!counted) {
        cache::Cache& local = cache::cache_or_local();
        std::lock_guard lock(g_local_lock);
        const long long now = util::now_seconds();
        auto entry = local.get(key);
        long long count = 0, until = now + kWindow;
        if (entry && entry->is_object() && entry->value("until", 0LL) > now) {
            count = entry->value("count", 0LL);
            until = entry->value("until", 0LL);
        }
        if (count >= limit) {
            wait = until - now;
        } else {
            local.set(key, {{"count", count + 1}, {"until", until}},
                      static_cast<int>(std::max(1LL, until - now)));
        }
    }
    if (wait >= 0) {
        QV_WARNING("[Auth] Sign-up refused: " + client_ip + " has created " +
                   std::to_string(limit) + " accounts within the hour");
        return web::rate_limit_refusal(std::clamp<long long>(wait, 0, kWindow));
    }
    key_ = key;
    return std::nullopt;
}

SignupPlace::~SignupPlace() {
    if (key_.empty()) return;
    try {
        if (cache::RedisClient* redis = cache::cache().redis_connection()) {
            try {
                redis->eval(kGiveBackScript, {key_}, {});
                return;
            } catch (const std::exception&) {
                // Given back to the stand-in below, which holds the place if Redis failed first.
            }
        }
        cache::Cache& local = cache::cache_or_local();
        std::lock_guard lock(g_local_lock);
        const long long now = util::now_seconds();
        auto entry = local.get(key_);
        if (!entry || !entry->is_object() || entry->value("until", 0LL) <= now) return;
        const long long until = entry->value("until", 0LL);
        local.set(key_,
                  {{"count", std::max(0LL, entry->value("count", 0LL) - 1)}, {"until", until}},
                  static_cast<int>(std::max(1LL, until - now)));
    } catch (const std::exception& e) {
        // The place stays taken until the window ends; the sign-up's own reply stands.
        QV_WARNING(std::string("[Auth] A sign-up's place could not be given back: ") + e.what());
    }
}

}  // namespace quorvel::accounts
