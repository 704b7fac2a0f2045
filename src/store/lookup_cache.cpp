#include "store/lookup_cache.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "store/database.h"

namespace quorvel::store {

namespace {

std::atomic<std::uint64_t> g_generation{1};
// Off until an invalidation channel is subscribed: without one, changes committed by other
// processes would go unheard.
std::atomic<bool> g_enabled{false};
std::mutex g_publisher_mutex;
std::function<void()> g_publisher;

// Every committed change of this process is seen, whoever committed it.
[[maybe_unused]] const bool g_observing = (set_commit_observer(&tables_committed), true);

void publish() {
    std::function<void()> publisher;
    {
        std::lock_guard lock(g_publisher_mutex);
        publisher = g_publisher;
    }
    if (publisher) publisher();
}

}  // namespace

bool lookups_usable() {
    if (!g_enabled.load(std::memory_order_acquire)) return false;
    return !has_database() || !session().in_transaction();
}

bool lookups_usable(const Session& s) {
    return g_enabled.load(std::memory_order_acquire) && !s.in_transaction();
}

std::uint64_t lookup_generation() {
    return g_generation.load(std::memory_order_acquire);
}

void drop_lookups() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool watched_table(const std::string& table) {
    static const char* const names[] = {"tables",       "fields", "bases",
                                        "base_members", "users",  "token_blocklist"};
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* name) { return table == name; });
}

void tables_committed(const std::vector<std::string>& tables) {
    if (std::none_of(tables.begin(), tables.end(), watched_table)) return;
    drop_lookups();
    publish();
}

void lookups_changed() {
    drop_lookups();
    publish();
}

void set_lookups_enabled(bool enabled) {
    // Off: nothing kept from now on, and nothing read before is served later. On: copies read
    // before the subscription (whose changes may have gone unheard) are never kept.
    if (!enabled) g_enabled.store(false, std::memory_order_release);
    drop_lookups();
    if (enabled) g_enabled.store(true, std::memory_order_release);
}

void set_lookup_publisher(std::function<void()> publisher) {
    std::lock_guard lock(g_publisher_mutex);
    g_publisher = std::move(publisher);
}

std::shared_ptr<const nlohmann::json> LookupCache::find(const std::string& key) {
    if (!lookups_usable()) return nullptr;
    const std::uint64_t generation = lookup_generation();
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return nullptr;
    return it->second.value;
}

void LookupCache::put(const std::string& key, std::uint64_t generation, nlohmann::json value) {
    keep(key, generation, std::make_shared<const nlohmann::json>(std::move(value)));
}

void LookupCache::keep(const std::string& key, std::uint64_t generation,
                       std::shared_ptr<const nlohmann::json> value) {
    std::unique_lock lock(mutex_);
    // Checked under the lock: a change that moved the generation on since the read began
    // leaves this copy out (one that moves it on later makes the copy unusable).
    if (!g_enabled.load(std::memory_order_acquire) || generation != lookup_generation()) return;
    if (entries_.size() >= capacity_) {
        std::erase_if(entries_, [&](const auto& e) { return e.second.generation != generation; });
        if (entries_.size() >= capacity_) entries_.clear();
    }
    entries_.insert_or_assign(key, Entry{generation, std::move(value)});
}

std::shared_ptr<const nlohmann::json> LookupCache::get(
    const std::string& key, const std::function<nlohmann::json()>& load) {
    if (!lookups_usable()) return std::make_shared<const nlohmann::json>(load());
    const std::uint64_t generation = lookup_generation();
    {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.generation == generation) return it->second.value;
    }
    auto value = std::make_shared<const nlohmann::json>(load());
    keep(key, generation, value);
    return value;
}

}  // namespace quorvel::store
