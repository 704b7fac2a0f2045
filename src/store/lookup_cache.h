// In-process copies of rows that nearly every request reads and that rarely change: the rows of
// tables, fields, bases, base members and users that select_rows reads, and verified sign-in
// tokens with their users.
//
// Every copy is tagged with the process's look-up generation when its read began, and served
// only while that generation holds. The generation moves on whenever a statement that may have
// changed one of the watched tables commits in this process (set_commit_observer), and
// whenever another process says so on the invalidation channel (cache/invalidation.h). Reads
// inside an open transaction neither use nor fill the copies, so uncommitted rows (and rows of
// a transaction that rolls back) never get in. Nothing is kept unless the channel is
// subscribed.
//
//   static store::LookupCache sign_ins;
//   auto entry = sign_ins.get(key, [&] { return verify(token); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::store {

class Database;
class Session;

// Told the tables whose rows committed statements may have changed (INSERT, UPDATE, DELETE):
// after a statement outside a transaction, else once its transaction commits (never after a
// rollback). Statements run on a connection past the sessions (schema work) are not told.
using CommitObserver = void (*)(const std::vector<std::string>& tables);
void set_commit_observer(CommitObserver observer);
// A number that no other Database object of this process has had.
std::uint64_t database_serial(const Database& db);

class LookupCache {
  public:
    explicit LookupCache(std::size_t capacity = 8192) : capacity_(capacity) {}
    LookupCache(const LookupCache&) = delete;
    LookupCache& operator=(const LookupCache&) = delete;

    // The copy kept under `key`, else what `load` answers (kept when nothing changed while it
    // ran). A failure of `load` is thrown and nothing is kept.
    std::shared_ptr<const nlohmann::json> get(const std::string& key,
                                              const std::function<nlohmann::json()>& load);
    // The copy kept under `key`, or null.
    std::shared_ptr<const nlohmann::json> find(const std::string& key);
    // Keeps `value` under `key` when the generation is still `generation` (read with
    // lookup_generation() before the value was read).
    void put(const std::string& key, std::uint64_t generation, nlohmann::json value);

  private:
    void keep(const std::string& key, std::uint64_t generation,
              std::shared_ptr<const nlohmann::json> value);
    struct Entry {
        std::uint64_t generation;
        std::shared_ptr<const nlohmann::json> value;
    };
    std::size_t capacity_;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// Whether copies may be used now: the channel is subscribed, and the calling thread's session
// (or `s`) has no transaction open.
bool lookups_usable();
bool lookups_usable(const Session& s);
// The current generation (read before reading what is to be kept).
std::uint64_t lookup_generation();
// Drops every copy of this process.
void drop_lookups();
// Whether rows of `table` are copied here (tables, fields, bases, base_members, users,
// token_blocklist).
bool watched_table(const std::string& table);

// The observer of committed statements: drops every copy when a watched table is among
// `tables`, and tells the other processes.
void tables_committed(const std::vector<std::string>& tables);
// Drops every copy here and in the other processes: for changes made outside the database
// (token versions and revoked sets in Redis).
void lookups_changed();

// Set by the invalidation channel: without a subscription nothing is kept (and what was kept
// is dropped), and `publisher` tells the other processes of a change made here.
// (cache/invalidation.h)
void set_lookups_enabled(bool enabled);
void set_lookup_publisher(std::function<void()> publisher);

}  // namespace quorvel::store
