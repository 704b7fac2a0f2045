/*
 * Stores JSON values under string keys, either on a Redis server or in a map of this process,
 * behind one interface. cache() hands out the process-wide cache, which is an in-process one until
 * set_cache replaces it. cache_or_local() wraps that cache and repeats an operation on its own
 * in-process cache when Redis fails. The counting operations must give the same answers in both
 * kinds, so a change to a Lua script needs the matching change in MemoryCache. A generation
 * number, shared by all caches, rises when one is cleared or the process-wide one is replaced.
 */
#include "cache/cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "cache/redis.h"
#include "util/log.h"

namespace quorvel::cache {
namespace {

// Only ever raised, so two equal readings mean that no clear or replacement was counted between
// them.
std::atomic<std::uint64_t> g_generation{0};

// KEYS[1] the count; ARGV[1] the window; ARGV[2] the count up to which the window is renewed
// (0: always). Answers the new count.
constexpr const char* kCountScript = R"lua(
local n = redis.call('INCR', KEYS[1])
local ceiling = tonumber(ARGV[2])
if ceiling == 0 or n <= ceiling then redis.call('EXPIRE', KEYS[1], ARGV[1]) end
return n
)lua";

// KEYS[1] the count of places; ARGV[1] the window; ARGV[2] the limit. Answers {1, count} when a
// place was taken, {0, seconds until the count lapses} when none is free. The window starts
// with the first place taken and the count lapses with it.
constexpr const char* kTakePlaceScript = R"lua(
local n = redis.call('INCR', KEYS[1])
if redis.call('TTL', KEYS[1]) < 0 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end
if n > tonumber(ARGV[2]) then
    redis.call('DECR', KEYS[1])
    return {0, redis.call('TTL', KEYS[1])}
end
return {1, n}
)lua";

// KEYS[1] the count of places: gives one back, unless the count has lapsed meanwhile.
constexpr const char* kGiveBackScript = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('DECR', KEYS[1]) end
return 0
)lua";

// Keeps each value as JSON text on the server. Operations that check and then write do so in one
// command or one script, so other clients of the same server cannot come between the two steps.
// Errors from the client are not caught here; CacheOrLocal relies on seeing them.
class RedisCache final : public Cache {
  public:
    RedisCache(const std::string& url, int default_timeout)
        : client_(url), default_timeout_(default_timeout) {}

    std::optional<nlohmann::json> get(const std::string& key) override {
        auto v = client_.command({"GET", key});
        // A null reply means the key is absent.
        if (v.is_null()) return std::nullopt;
        // Parsing runs with exceptions off, so text under the key that is not JSON counts as a
        // miss.
        auto parsed = nlohmann::json::parse(v.get<std::string>(), nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    }
    void set(const std::string& key, const nlohmann::json& value, int timeout) override {
        // A negative time-out means the default and zero means no expiry. With a default of 300,
        // -1 stores for 300 seconds, 60 for 60 seconds, and 0 sends SET without EX.
        int t = timeout < 0 ? default_timeout_ : timeout;
        if (t > 0)
            client_.command({"SET", key, value.dump(), "EX", std::to_string(t)});
        else
            client_.command({"SET", key, value.dump()});
    }
    bool add(const std::string& key, const nlohmann::json& value, int timeout) override {
        int t = timeout < 0 ? default_timeout_ : timeout;
        nlohmann::json r =
            t > 0 ? client_.command({"SET", key, value.dump(), "NX", "EX", std::to_string(t)})
                  : client_.command({"SET", key, value.dump(), "NX"});
        // SET with NX replies null when the key already exists, which is how the caller learns
        // that nothing was written.
        return !r.is_null();
    }
    bool remove(const std::string& key) override {
        return client_.command({"DEL", key}).get<long long>() > 0;
    }
    // INCRBY counts a missing key as 0 and leaves an existing expiry alone, so a key it creates
    // has none.
    long long increment(const std::string& key, long long delta) override {
        return client_.command({"INCRBY", key, std::to_string(delta)}).get<long long>();
    }
    // With a window of 60 and renew_up_to of 3, the first three calls each set the expiry back to
    // 60 seconds. The fourth still raises the count but lets the remaining time run down.
    long long count_in_window(const std::string& key, int window, long long renew_up_to) override {
        return client_
            .eval(kCountScript, {key}, {std::to_string(window), std::to_string(renew_up_to)})
            .get<long long>();
    }
    // Nothing means success: a place was taken. A number means none was free and gives the seconds
    // to wait. With a limit of 2, the third call raises the count to 3, the script lowers it to 2
    // again, and the time left is returned.
    std::optional<long long> take_place(const std::string& key, long long limit,
                                        int window) override {
        const nlohmann::json reply =
            client_.eval(kTakePlaceScript, {key}, {std::to_string(window), std::to_string(limit)});
        // A reply of another shape is raised as RedisError, so CacheOrLocal treats it like an
        // unreachable server and takes the place locally.
        if (!reply.is_array() || reply.size() != 2 || !reply[0].is_number_integer() ||
            !reply[1].is_number_integer())
            throw RedisError("unexpected reply to taking a place: " + reply.dump());
        if (reply[0].get<long long>() == 1) return std::nullopt;
        return reply[1].get<long long>();
    }
    // The script tests for the key first because DECR on a missing key would create it at -1
    // without an expiry.
    void give_back_place(const std::string& key) override {
        client_.eval(kGiveBackScript, {key}, {});
    }
    void clear() override {
        // FLUSHDB empties the whole selected database, including keys that were not written
        // through this class.
        client_.command({"FLUSHDB"});
        // Raised after the flush, so a flush that throws leaves the number as it was.
        ++g_generation;
    }

    std::vector<std::optional<nlohmann::json>> get_many(
        const std::vector<std::string>& keys) override {
        std::vector<std::optional<nlohmann::json>> out(keys.size());
        // Redis refuses MGET without keys, so an empty request must return before the command is
        // built.
        if (keys.empty()) return out;
        std::vector<std::string> args{"MGET"};
        args.insert(args.end(), keys.begin(), keys.end());
        const nlohmann::json reply = client_.command(args);
        // The result keeps the length and order of the keys. A reply that is short or not an array
        // leaves the remaining places empty, as misses.
        for (std::size_t i = 0; i < keys.size() && reply.is_array() && i < reply.size(); ++i) {
            if (!reply[i].is_string()) continue;
            auto parsed = nlohmann::json::parse(reply[i].get<std::string>(), nullptr, false);
            if (!parsed.is_discarded()) out[i] = std::move(parsed);
        }
        return out;
    }
    void set_many(const std::vector<std::pair<std::string, nlohmann::json>>& entries,
                  int timeout) override {
        if (entries.empty()) return;
        const int t = timeout < 0 ? default_timeout_ : timeout;
        std::vector<std::vector<std::string>> commands;
        commands.reserve(entries.size());
        for (const auto& [key, value] : entries) {
            if (t > 0)
                commands.push_back({"SET", key, value.dump(), "EX", std::to_string(t)});
            else
                commands.push_back({"SET", key, value.dump()});
        }
        client_.pipeline(commands);
    }
    // The client belongs to this cache, so the pointer must not be used after the cache is
    // destroyed.
    RedisClient* redis_connection() override { return &client_; }
    // One command for all the entries, so that the server answers once however many there are
    // (a pipeline of as many commands is read, and answered, in several parts).
    // The keys are read with one MGET, the only round trip; the entries found absent are then
    // written with SET NX in one write that asks for no reply, so the caller does not wait for
    // them (a write the server drops only leaves the key to be filled again later). A key given
    // twice answers, the second time, what the first entry added.
    std::vector<std::optional<nlohmann::json>> get_or_add_many(
        const std::vector<std::pair<std::string, std::optional<nlohmann::json>>>& entries,
        int timeout) override {
        // An empty place in the result means that the server did not hold the key, whether or not
        // a value was then offered for it.
        std::vector<std::optional<nlohmann::json>> out(entries.size());
        if (entries.empty()) return out;
        const int t = timeout < 0 ? default_timeout_ : timeout;
        std::vector<std::string> args;
        args.reserve(entries.size() + 1);
        args.push_back("MGET");
        for (const auto& entry : entries) args.push_back(entry.first);
        const nlohmann::json replies = client_.command(args);
        // Holds views and pointers into `entries`, which stays unchanged for the whole call, so
        // nothing is copied.
        std::unordered_map<std::string_view, const nlohmann::json*> added;
        std::vector<std::vector<std::string>> writes;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [key, value] = entries[i];
            if (replies.is_array() && i < replies.size() && replies[i].is_string()) {
                auto parsed = nlohmann::json::parse(replies[i].get<std::string>(), nullptr, false);
                // The key exists, so NX would not overwrite it. Unreadable text is therefore
                // answered as JSON null, since an empty place would say that the key was absent.
                out[i] = parsed.is_discarded() ? nlohmann::json(nullptr) : std::move(parsed);
                continue;
            }
            // For the entries (a, 1) and (a, 2) with no "a" on the server, the first answers
            // nothing and queues 1, and the second answers 1 and queues nothing.
            if (auto it = added.find(key); it != added.end()) {
                out[i] = *it->second;
                continue;
            }
            // An entry without a value is a plain read, so a miss stays empty and writes nothing.
            if (!value) continue;
            added.emplace(key, &*value);
            if (t > 0)
                writes.push_back({"SET", key, value->dump(), "NX", "EX", std::to_string(t)});
            else
                writes.push_back({"SET", key, value->dump(), "NX"});
        }
        if (!writes.empty()) client_.send_unanswered(writes);
        return out;
    }

  private:
    RedisClient client_;
    int default_timeout_;
};

// Keeps the entries in a map under one mutex. Each public operation locks it for its whole length,
// which makes the counting steps and the batches indivisible. The private helpers do not lock, so
// they must be called with the mutex held; locking again inside them would deadlock. An expired
// entry may stay in the map for a while, but live() hides it from reads.
class MemoryCache final : public Cache {
    using Clock = std::chrono::steady_clock;
    struct Entry {
        nlohmann::json value;
        // Empty means that the entry does not expire.
        std::optional<Clock::time_point> expires;
    };

  public:
    // The testing cache keeps entries without expiry unless a caller gives a time-out.
    explicit MemoryCache(int) {}

    std::optional<nlohmann::json> get(const std::string& key) override {
        std::lock_guard lock(mutex_);
        auto it = live(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second.value;
    }
    void set(const std::string& key, const nlohmann::json& value, int timeout) override {
        std::lock_guard lock(mutex_);
        sweep();
        // Replaces the expiry along with the value, so setting a key without a time-out removes an
        // earlier one.
        entries_[key] = make(value, timeout);
    }
    bool add(const std::string& key, const nlohmann::json& value, int timeout) override {
        std::lock_guard lock(mutex_);
        sweep();
        // live() erases an expired entry first, so adding over a lapsed key succeeds.
        if (live(key) != entries_.end()) return false;
        entries_[key] = make(value, timeout);
        return true;
    }
    bool remove(const std::string& key) override {
        std::lock_guard lock(mutex_);
        return entries_.erase(key) > 0;
    }
    long long increment(const std::string& key, long long delta) override {
        std::lock_guard lock(mutex_);
        auto it = live(key);
        // A new counter starts at 0 without expiry, while an existing one keeps the expiry it has.
        if (it == entries_.end()) it = entries_.emplace(key, Entry{0, std::nullopt}).first;
        // A value that is not a number counts as 0, so adding 5 to a stored text gives 5.
        long long n = it->second.value.is_number() ? it->second.value.get<long long>() : 0;
        it->second.value = n + delta;
        return n + delta;
    }
    long long count_in_window(const std::string& key, int window, long long renew_up_to) override {
        std::lock_guard lock(mutex_);
        sweep();
        Entry& e = counter(key);
        const long long n = e.value.get<long long>() + 1;
        e.value = n;
        // The same rule as the Lua script: zero renews on each call, otherwise only counts up to
        // the ceiling do.
        if (renew_up_to == 0 || n <= renew_up_to)
            e.expires = Clock::now() + std::chrono::seconds(window);
        return n;
    }
    std::optional<long long> take_place(const std::string& key, long long limit,
                                        int window) override {
        std::lock_guard lock(mutex_);
        sweep();
        const auto now = Clock::now();
        Entry& e = counter(key);
        // Only a count without an expiry gets one, so later places do not lengthen the window.
        if (!e.expires) e.expires = now + std::chrono::seconds(window);
        const long long n = e.value.get<long long>();
        // The limit is tested before counting, so nothing has to be undone as in the script. With
        // a limit of 2, counts 0 and 1 take a place and 2 does not.
        if (n < limit) {
            e.value = n + 1;
            return std::nullopt;
        }
        // Whole seconds, rounded up, as a wait that ends no earlier than the count.
        const auto left = std::chrono::ceil<std::chrono::seconds>(*e.expires - now);
        return std::max<long long>(0, left.count());
    }
    void give_back_place(const std::string& key) override {
        std::lock_guard lock(mutex_);
        auto it = live(key);
        // A lapsed count has no place to give back, and creating one here would leave an entry
        // without expiry.
        if (it == entries_.end()) return;
        const nlohmann::json& v = it->second.value;
        // The floor of 0 keeps surplus returns from allowing more places than the limit. The
        // expiry is left as it was.
        it->second.value = std::max(0LL, (v.is_number_integer() ? v.get<long long>() : 0) - 1);
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        entries_.clear();
        ++g_generation;
    }
    std::vector<std::optional<nlohmann::json>> get_many(
        const std::vector<std::string>& keys) override {
        std::vector<std::optional<nlohmann::json>> out(keys.size());
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (auto it = live(keys[i]); it != entries_.end()) out[i] = it->second.value;
        return out;
    }
    void set_many(const std::vector<std::pair<std::string, nlohmann::json>>& entries,
                  int timeout) override {
        std::lock_guard lock(mutex_);
        sweep();
        // One lock covers the batch, so no reader sees only part of it. Of two entries with the
        // same key, the later wins.
        for (const auto& [key, value] : entries) entries_[key] = make(value, timeout);
    }
    std::vector<std::optional<nlohmann::json>> get_or_add_many(
        const std::vector<std::pair<std::string, std::optional<nlohmann::json>>>& entries,
        int timeout) override {
        std::vector<std::optional<nlohmann::json>> out(entries.size());
        std::lock_guard lock(mutex_);
        sweep();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [key, value] = entries[i];
            // An entry added earlier in this loop is already in the map, so a key given twice
            // normally finds its first value here, as it does on Redis.
            if (auto it = live(key); it != entries_.end())
                out[i] = it->second.value;
            else if (value)
                entries_[key] = make(*value, timeout);
        }
        return out;
    }

  private:
    // Entries that expire are otherwise dropped only when read again; once a minute a write
    // drops every expired one, so keys never read again do not pile up.
    void sweep() {
        const auto now = Clock::now();
        // Limits the full scan to one a minute, so other writes do not pay for walking the whole
        // map.
        if (now < next_sweep_) return;
        next_sweep_ = now + std::chrono::minutes(1);
        // erase() returns the next iterator, so the loop advances by hand only past entries it
        // keeps.
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.expires && now >= *it->second.expires)
                it = entries_.erase(it);
            else
                ++it;
        }
    }
    // The live entry under `key` as a whole number (created at 0 without expiry; a value of
    // another kind counts as 0, as INCR would refuse it on Redis instead).
    Entry& counter(const std::string& key) {
        auto it = live(key);
        if (it == entries_.end()) it = entries_.emplace(key, Entry{0, std::nullopt}).first;
        // Only the value is reset; the expiry stays. Callers can then read it as an integer
        // without a check.
        if (!it->second.value.is_number_integer()) it->second.value = 0;
        return it->second;
    }
    // Zero and negative time-outs both give no expiry here, whereas RedisCache replaces a negative
    // one with its default.
    Entry make(const nlohmann::json& value, int timeout) {
        Entry e{value, std::nullopt};
        if (timeout > 0) e.expires = Clock::now() + std::chrono::seconds(timeout);
        return e;
    }
    // Finds an entry that has not expired, or end(). An expired one is erased on the way, so
    // iterators to that entry must not be kept across a call. An entry counts as expired from the
    // exact moment of its expiry.
    std::unordered_map<std::string, Entry>::iterator live(const std::string& key) {
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.expires && Clock::now() >= *it->second.expires) {
            entries_.erase(it);
            return entries_.end();
        }
        return it;
    }
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    Clock::time_point next_sweep_ = Clock::now() + std::chrono::minutes(1);
};

// Runs each operation on the process-wide cache, and on an in-process cache while that one
// fails.
class CacheOrLocal final : public Cache {
  public:
    std::optional<nlohmann::json> get(const std::string& key) override {
        return run([&](Cache& c) { return c.get(key); });
    }
    void set(const std::string& key, const nlohmann::json& value, int timeout) override {
        run([&](Cache& c) { c.set(key, value, timeout); });
    }
    bool add(const std::string& key, const nlohmann::json& value, int timeout) override {
        return run([&](Cache& c) { return c.add(key, value, timeout); });
    }
    bool remove(const std::string& key) override {
        return run([&](Cache& c) { return c.remove(key); });
    }
    long long increment(const std::string& key, long long delta) override {
        return run([&](Cache& c) { return c.increment(key, delta); });
    }
    long long count_in_window(const std::string& key, int window, long long renew_up_to) override {
        return run([&](Cache& c) { return c.count_in_window(key, window, renew_up_to); });
    }
    std::optional<long long> take_place(const std::string& key, long long limit,
                                        int window) override {
        return run([&](Cache& c) { return c.take_place(key, limit, window); });
    }
    // A place goes back where the cache answers now: one taken on the server before it failed
    // stays taken there until its count lapses, and one taken in this process before the server
    // answered again comes off the server's count.
    void give_back_place(const std::string& key) override {
        run([&](Cache& c) { c.give_back_place(key); });
    }
    // Goes straight to the process-wide cache with no fallback, since the in-process cache has no
    // connection to offer.
    RedisClient* redis_connection() override { return cache().redis_connection(); }
    void clear() override {
        run([&](Cache& c) { c.clear(); });
    }
    std::vector<std::optional<nlohmann::json>> get_many(
        const std::vector<std::string>& keys) override {
        return run([&](Cache& c) { return c.get_many(keys); });
    }
    void set_many(const std::vector<std::pair<std::string, nlohmann::json>>& entries,
                  int timeout) override {
        run([&](Cache& c) { c.set_many(entries, timeout); });
    }
    std::vector<std::optional<nlohmann::json>> get_or_add_many(
        const std::vector<std::pair<std::string, std::optional<nlohmann::json>>>& entries,
        int timeout) override {
        return run([&](Cache& c) { return c.get_or_add_many(entries, timeout); });
    }

  private:
    // Tries the process-wide cache first and the local one after a RedisError; other exceptions
    // reach the caller. `fn` may run twice, so it must not move from what it captures. If the
    // server did the work but its reply was lost, the operation is done again locally.
    template <typename Fn>
    auto run(Fn&& fn) -> std::invoke_result_t<Fn&, Cache&> {
        try {
            // A void result cannot be kept in a variable, so it needs its own branch. The call
            // inside decltype is not evaluated and touches nothing.
            if constexpr (std::is_void_v<decltype(fn(local_))>) {
                fn(cache());
                answered();
                return;
            } else {
                // The result is held so that the recovery is noted before returning.
                auto result = fn(cache());
                answered();
                return result;
            }
        } catch (const RedisError& e) {
            failed(e);
        }
        // Reached only after a RedisError, since both branches of the try return.
        return fn(local_);
    }

    void answered() {
        // The cheap load keeps the usual path free of a write to shared state. When several
        // threads see the flag set, the exchange lets just one of them log the recovery.
        if (degraded_.load(std::memory_order_relaxed) && degraded_.exchange(false))
            QV_INFO("[Cache] Redis answers again; counters and captchas are kept there once more");
    }

    void failed(const std::exception& e) {
        degraded_.store(true);
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // Zero stands for no warning yet. If the first failure is logged at second 100, one at 130
        // is silent and one at 160 or later logs again.
        auto last = last_warning_.load();
        const auto minute =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1))
                .count();
        // The compare-and-exchange succeeds for one thread only, so failures that arrive together
        // give one warning.
        if ((last == 0 || now - last >= minute) && last_warning_.compare_exchange_strong(last, now))
            QV_WARNING(
                std::string(
                    "[Cache] Redis unreachable, counters and captchas are kept in this process: ") +
                e.what());
    }

    // Lives as long as the wrapper, so counts kept here during one outage are still present in the
    // next unless they have expired.
    MemoryCache local_{0};
    std::atomic<bool> degraded_{false};
    std::atomic<std::chrono::steady_clock::rep> last_warning_{0};
};

// Guards g_cache, both its creation on first use and its replacement.
std::mutex g_mutex;
std::shared_ptr<Cache> g_cache;

}  // namespace

// The fallback for a cache without a batch read: one get() for each key in order, so other writers
// can act between two keys.
std::vector<std::optional<nlohmann::json>> Cache::get_many(const std::vector<std::string>& keys) {
    std::vector<std::optional<nlohmann::json>> out;
    out.reserve(keys.size());
    for (const auto& key : keys) out.push_back(get(key));
    return out;
}

void Cache::set_many(const std::vector<std::pair<std::string, nlohmann::json>>& entries,
                     int timeout) {
    for (const auto& [key, value] : entries) set(key, value, timeout);
}

// Built from get() and add(), with the same answers as the batch versions: empty when the key was
// absent, otherwise the value held.
std::vector<std::optional<nlohmann::json>> Cache::get_or_add_many(
    const std::vector<std::pair<std::string, std::optional<nlohmann::json>>>& entries,
    int timeout) {
    std::vector<std::optional<nlohmann::json>> out;
    out.reserve(entries.size());
    for (const auto& [key, value] : entries) {
        if (!value) {
            out.push_back(get(key));
        } else if (add(key, *value, timeout)) {
            // The empty place tells the caller that its own value was the one added.
            out.emplace_back();
        } else {
            // Present when added; gone again by now only when it expired in between.
            auto held = get(key);
            out.push_back(held ? std::move(held) : nlohmann::json(nullptr));
        }
    }
    return out;
}

std::unique_ptr<Cache> make_redis_cache(const std::string& url, int default_timeout) {
    return std::make_unique<RedisCache>(url, default_timeout);
}
// The time-out is accepted to match make_redis_cache, but MemoryCache does not use it.
std::unique_ptr<Cache> make_memory_cache(int default_timeout) {
    return std::make_unique<MemoryCache>(default_timeout);
}

// Creates an in-process cache if none was set. The reference does not share ownership: it is valid
// only while g_cache or another shared pointer holds that cache.
Cache& cache() {
    std::lock_guard lock(g_mutex);
    if (!g_cache) g_cache = make_memory_cache(300);
    return *g_cache;
}

// Setting a null pointer makes the next cache() call create a new in-process cache. The generation
// rises after the swap, so whoever sees the new number also finds the new cache.
void set_cache(std::shared_ptr<Cache> c) {
    std::lock_guard lock(g_mutex);
    g_cache = std::move(c);
    ++g_generation;
}

// The acquire load pairs with the increments, so work done before an increment is visible to a
// thread that reads its number.
std::uint64_t generation() {
    return g_generation.load(std::memory_order_acquire);
}

// One shared instance, so counts kept during an outage are common to all callers in the process.
// It looks up cache() on each operation and therefore follows a later set_cache.
Cache& cache_or_local() {
    static CacheOrLocal instance;
    return instance;
}

}  // namespace quorvel::cache
