// Waiting work taken in owner turns: each item waits under its owner (an account, or a client
// address), and an owner holds at most `share` turns at once. The next one served is the front
// item of the owner who holds the fewest turns now, then of the owner served longest ago (never
// served counts as longest), then the earliest arrival, of the owners holding fewer than `share`;
// the items of an owner at its share wait until one of its turns ends. An owner's mark of when it
// was last served is kept after its turns end, for as long as any item waits, so that an owner
// who asks again at once does not count as never served.
//
//   OwnerQueue<Ticket*> q;
//   q.push(owner, ticket);
//   std::string who;
//   if (auto next = q.pop_next(&who)) ...serve *next as `who`...;  later q.release(who);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorvel::util {

template <class T>
class OwnerQueue {
  public:
    // Turns one owner may hold at once (at least 1).
    void set_share(std::size_t share) { share_ = share < 1 ? 1 : share; }
    std::size_t share() const { return share_; }

    bool empty() const { return waiting_ == 0; }
    std::size_t size() const { return waiting_; }

    void push(const std::string& owner, T item) {
        owners_[owner].waiting.push_back({++arrivals_, std::move(item)});
        ++waiting_;
    }

    // The item that has waited longest, whoever owns it (nothing when none waits).
    const T* oldest() const { return oldest_of(false); }
    // The item that has waited longest of the owners holding fewer than `share` turns: nothing
    // when no item may be served now.
    const T* oldest_servable() const { return oldest_of(true); }

    // Takes the item whose turn it is, counting a turn held by its owner (named in `owner`);
    // nothing when every owner with items waiting holds its share.
    std::optional<T> pop_next(std::string* owner) { return take(pick(), owner); }
    // Takes the item that has waited longest, whatever its owner holds, counting a turn held by
    // its owner.
    std::optional<T> pop_oldest(std::string* owner) {
        auto best = owners_.end();
        for (auto it = owners_.begin(); it != owners_.end(); ++it)
            if (!it->second.waiting.empty() &&
                (best == owners_.end() ||
                 it->second.waiting.front().arrival < best->second.waiting.front().arrival))
                best = it;
        return take(best, owner);
    }

    // Removes a waiting item that gives up its wait; false when it is not waiting (any more).
    template <class Same>
    bool remove(const std::string& owner, Same&& same) {
        auto it = owners_.find(owner);
        if (it == owners_.end()) return false;
        auto& w = it->second.waiting;
        for (auto e = w.begin(); e != w.end(); ++e)
            if (same(e->item)) {
                w.erase(e);
                --waiting_;
                forget_idle();
                return true;
            }
        return false;
    }

    // Counts a turn for `owner` that was taken without waiting.
    void hold(const std::string& owner) {
        Owner& o = owners_[owner];
        ++o.held;
        o.served = ++serves_;
    }
    // Ends a turn of `owner`.
    void release(const std::string& owner) {
        auto it = owners_.find(owner);
        if (it != owners_.end() && it->second.held > 0) --it->second.held;
        forget_idle();
    }

    std::size_t held(const std::string& owner) const {
        auto it = owners_.find(owner);
        return it == owners_.end() ? 0 : it->second.held;
    }

  private:
    struct Entry {
        std::uint64_t arrival;
        T item;
    };
    struct Owner {
        std::size_t held = 0;
        std::uint64_t served = 0;  // 0: never served
        std::deque<Entry> waiting;
    };
    using Owners = std::unordered_map<std::string, Owner>;

    // Whether owner `a`'s front item goes before owner `b`'s.
    static bool before(const Owner& a, const Owner& b) {
        if (a.held != b.held) return a.held < b.held;
        if (a.served != b.served) return a.served < b.served;
        return a.waiting.front().arrival < b.waiting.front().arrival;
    }

    bool servable(const Owner& o) const { return !o.waiting.empty() && o.held < share_; }

    typename Owners::iterator pick() {
        auto best = owners_.end();
        for (auto it = owners_.begin(); it != owners_.end(); ++it)
            if (servable(it->second) && (best == owners_.end() || before(it->second, best->second)))
                best = it;
        return best;
    }

    const T* oldest_of(bool servable_only) const {
        const Entry* best = nullptr;
        for (const auto& [name, o] : owners_)
            if (!o.waiting.empty() && (!servable_only || servable(o)) &&
                (!best || o.waiting.front().arrival < best->arrival))
                best = &o.waiting.front();
        return best ? &best->item : nullptr;
    }

    std::optional<T> take(typename Owners::iterator it, std::string* owner) {
        if (it == owners_.end()) return std::nullopt;
        Owner& o = it->second;
        T item = std::move(o.waiting.front().item);
        o.waiting.pop_front();
        --waiting_;
        ++o.held;
        o.served = ++serves_;
        if (owner) *owner = it->first;
        return item;
    }

    // Once no one waits, the marks of owners holding nothing tell no order any more.
    void forget_idle() {
        if (waiting_ != 0 || owners_.size() <= kKeptIdle) return;
        std::erase_if(owners_, [](const auto& entry) { return entry.second.held == 0; });
    }

    // Owners kept while no one waits, whatever they hold: below it nothing is swept.
    static constexpr std::size_t kKeptIdle = 64;

    Owners owners_;
    std::size_t waiting_ = 0;
    std::size_t share_ = 1;
    std::uint64_t arrivals_ = 0, serves_ = 0;
};

// The owner of the work the calling thread does now (the HTTP server names each request's
// owner before its handler runs); empty for work of no one in particular.
inline std::string& current_owner_slot() {
    thread_local std::string owner;
    return owner;
}
inline const std::string& current_owner() { return current_owner_slot(); }
inline void set_current_owner(const std::string& owner) { current_owner_slot() = owner; }

}  // namespace quorvel::util
