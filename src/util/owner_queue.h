// Waiting work taken in owner turns: each item waits under its owner (an account, or a client
// address), and an owner holds at most `share` turns at once. The next one served is the front
// item of the owner who holds the fewest turns now, then of the owner served longest ago (never
// served counts as longest), then the earliest arrival, of the owners holding fewer than `share`;
// the items of an owner at its share wait until one of its turns ends. An owner's mark of when it
// was last served is kept after its turns end, for as long as any item waits, so that an owner
// who asks again at once does not count as never served. The owners with items waiting are
// kept in ordered indexes (by turn, and by their front item's arrival), so that a push, a take or
// the end of a turn costs a few index steps however many owners there are.
//
//   OwnerQueue<Ticket*> q;
//   q.push(owner, ticket);
//   std::string who;
//   if (auto next = q.pop_next(&who)) ...serve *next as `who`...;  later q.release(who);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace quorvel::util {

template <class T>
class OwnerQueue {
  public:
    OwnerQueue() = default;
    // The indexes point into the owners' map: a queue stays where it was made.
    OwnerQueue(const OwnerQueue&) = delete;
    OwnerQueue& operator=(const OwnerQueue&) = delete;

    // Turns one owner may hold at once (at least 1).
    void set_share(std::size_t share) {
        for (auto& [name, o] : owners_) detach(o);
        share_ = share < 1 ? 1 : share;
        for (auto& [name, o] : owners_) attach(o);
    }
    std::size_t share() const { return share_; }

    bool empty() const { return waiting_ == 0; }
    std::size_t size() const { return waiting_; }

    void push(const std::string& owner, T item) {
        Owner& o = owner_named(owner);
        detach(o);
        o.waiting.push_back({++arrivals_, std::move(item)});
        attach(o);
        ++waiting_;
    }

    // The item that has waited longest, whoever owns it (nothing when none waits).
    const T* oldest() const { return front_of(fronts_); }
    // The item that has waited longest of the owners holding fewer than `share` turns: nothing
    // when no item may be served now.
    const T* oldest_servable() const { return front_of(servable_fronts_); }

    // Takes the item whose turn it is, counting a turn held by its owner (named in `owner`);
    // nothing when every owner with items waiting holds its share.
    std::optional<T> pop_next(std::string* owner) {
        if (turns_.empty()) return std::nullopt;
        return take(*turns_.begin()->owner, owner);
    }
    // Takes the item that has waited longest, whatever its owner holds, counting a turn held by
    // its owner.
    std::optional<T> pop_oldest(std::string* owner) {
        if (fronts_.empty()) return std::nullopt;
        return take(*fronts_.begin()->second, owner);
    }

    // Removes a waiting item that gives up its wait; false when it is not waiting (any more).
    template <class Same>
    bool remove(const std::string& owner, Same&& same) {
        auto it = owners_.find(owner);
        if (it == owners_.end()) return false;
        Owner& o = it->second;
        for (auto e = o.waiting.begin(); e != o.waiting.end(); ++e)
            if (same(e->item)) {
                detach(o);
                o.waiting.erase(e);
                attach(o);
                --waiting_;
                forget_idle();
                return true;
            }
        return false;
    }

    // Counts a turn for `owner` that was taken without waiting.
    void hold(const std::string& owner) {
        Owner& o = owner_named(owner);
        detach(o);
        ++o.held;
        o.served = ++serves_;
        attach(o);
    }
    // Ends a turn of `owner`.
    void release(const std::string& owner) {
        auto it = owners_.find(owner);
        if (it != owners_.end() && it->second.held > 0) {
            detach(it->second);
            --it->second.held;
            attach(it->second);
        }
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
        const std::string* name = nullptr;  // its key in the map
    };
    // An owner with items waiting in the order of turns: the fewest turns held, then served
    // longest ago, then the earliest front item.
    struct Turn {
        std::size_t held;
        std::uint64_t served, arrival;
        Owner* owner;
        bool operator<(const Turn& o) const {
            return std::tie(held, served, arrival) < std::tie(o.held, o.served, o.arrival);
        }
    };
    // Owners with items waiting by the arrival of their front item (arrivals are unique).
    using Fronts = std::map<std::uint64_t, Owner*>;

    Owner& owner_named(const std::string& owner) {
        auto [it, made] = owners_.try_emplace(owner);
        if (made) it->second.name = &it->first;
        return it->second;
    }

    // The indexes hold each owner by its state: it is taken out of them before its state
    // changes and put back after.
    void detach(Owner& o) {
        if (o.waiting.empty()) return;
        const std::uint64_t front = o.waiting.front().arrival;
        fronts_.erase(front);
        if (o.held < share_) {
            servable_fronts_.erase(front);
            turns_.erase(Turn{o.held, o.served, front, &o});
        }
    }
    void attach(Owner& o) {
        if (o.waiting.empty()) return;
        const std::uint64_t front = o.waiting.front().arrival;
        fronts_.emplace(front, &o);
        if (o.held < share_) {
            servable_fronts_.emplace(front, &o);
            turns_.insert(Turn{o.held, o.served, front, &o});
        }
    }

    static const T* front_of(const Fronts& fronts) {
        return fronts.empty() ? nullptr : &fronts.begin()->second->waiting.front().item;
    }

    std::optional<T> take(Owner& o, std::string* owner) {
        detach(o);
        T item = std::move(o.waiting.front().item);
        o.waiting.pop_front();
        --waiting_;
        ++o.held;
        o.served = ++serves_;
        attach(o);
        if (owner) *owner = *o.name;
        return item;
    }

    // Once no one waits, the marks of owners holding nothing tell no order any more (and none
    // of them is in an index, having nothing waiting).
    void forget_idle() {
        if (waiting_ != 0 || owners_.size() <= kKeptIdle) return;
        std::erase_if(owners_, [](const auto& entry) { return entry.second.held == 0; });
    }

    // Owners kept while no one waits, whatever they hold: below it nothing is swept.
    static constexpr std::size_t kKeptIdle = 64;

    std::unordered_map<std::string, Owner> owners_;
    Fronts fronts_, servable_fronts_;
    std::set<Turn> turns_;  // owners below their share with items waiting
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
inline const std::string& current_owner() {
    return current_owner_slot();
}
inline void set_current_owner(const std::string& owner) {
    current_owner_slot() = owner;
}

}  // namespace quorvel::util
