// The shared key-value cache: JSON values under text keys with per-key time-outs
// (default 300 seconds), kept in Redis, or in process memory for the testing configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::cache {

class RedisClient;

class Cache {
  public:
    virtual ~Cache() = default;
    virtual std::optional<nlohmann::json> get(const std::string& key) = 0;
    // timeout: seconds; 0 keeps the entry without expiry; -1 takes the default.
    virtual void set(const std::string& key, const nlohmann::json& value, int timeout = -1) = 0;
    // Sets only when the key is absent; answers whether it was set.
    virtual bool add(const std::string& key, const nlohmann::json& value, int timeout = -1) = 0;
    virtual bool remove(const std::string& key) = 0;
    // Atomically adds `delta` to a whole-number entry (created at 0), answering the new value.
    virtual long long increment(const std::string& key, long long delta = 1) = 0;
    // Adds one to a whole-number entry (created at 0) in one step and answers the new count.
    // The entry is kept `window` seconds (more than 0) from this count whenever the new count is
    // at most `renew_up_to` (0: always), so past that it lapses `window` seconds after the last
    // count within it.
    virtual long long count_in_window(const std::string& key, int window,
                                      long long renew_up_to) = 0;
    // Takes one of `limit` places counted under `key`, in one step: nothing when one was free
    // (the count grows by one), else the seconds until the count lapses. The count lasts
    // `window` seconds (more than 0) from the first place taken.
    virtual std::optional<long long> take_place(const std::string& key, long long limit,
                                                int window) = 0;
    // Gives back a place that take_place gave, unless its count has lapsed meanwhile.
    virtual void give_back_place(const std::string& key) = 0;
    virtual void clear() = 0;
    // Many keys at once (one round trip on Redis): the answers in the keys' order.
    virtual std::vector<std::optional<nlohmann::json>> get_many(
        const std::vector<std::string>& keys);
    // Many entries at once, each with the same time-out.
    virtual void set_many(const std::vector<std::pair<std::string, nlohmann::json>>& entries,
                          int timeout = -1);
    // The connection of a cache kept in Redis, for callers that combine cache entries with
    // other Redis work in one script; null for a cache in memory. cache_or_local() hands on the
    // process-wide cache's: its failures are then the caller's to handle.
    virtual RedisClient* redis_connection() { return nullptr; }
    // Many keys at once (one round trip on Redis), in order. An entry with a value is stored
    // under its key, with the time-out, when the key is absent, and an entry without one only
    // reads. Answers, in the entries' order, what the key held before: none when it was absent
    // (so an entry with a value now holds it), null for something that is not JSON. On Redis
    // the additions are sent after the reads without awaiting an answer.
    virtual std::vector<std::optional<nlohmann::json>> get_or_add_many(
        const std::vector<std::pair<std::string, std::optional<nlohmann::json>>>& entries,
        int timeout = -1);
};

std::unique_ptr<Cache> make_redis_cache(const std::string& redis_url, int default_timeout);
std::unique_ptr<Cache> make_memory_cache(int default_timeout);

// The process-wide cache, bound by the application factory.
Cache& cache();
void set_cache(std::shared_ptr<Cache> c);
// A number that changes whenever the process-wide cache is replaced or a cache is cleared, so
// that copies of entries kept elsewhere in the process know when to drop them.
std::uint64_t generation();

// The process-wide cache while it answers; while its server cannot be reached, a stand-in in
// this process's memory (a warning is logged at most once a minute). For short-lived entries
// that one process may keep alone for a while: request counters, sign-in lockouts, captchas.
// Its counts (count_in_window, take_place) are one step on the server, so every process over
// one Redis shares them.
// What was written to the stand-in stays there and is not copied to the server when it
// answers again.
Cache& cache_or_local();

}  // namespace quorvel::cache
