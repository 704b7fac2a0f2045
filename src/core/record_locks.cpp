#include "core/record_locks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/model.h"
#include "store/database.h"
#include "store/lock_waits.h"
#include "util/uuid.h"

namespace quorvel::core {

namespace {

std::atomic<long long> g_wait_ms{5000};

// UUID texts only, canonical (lower-case, hyphenated: their text order is the database's order
// of the values), sorted, without repeats.
std::vector<std::string> ordered(std::vector<std::string> ids) {
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [](const std::string& id) { return !util::is_uuid(id); }),
              ids.end());
    for (auto& id : ids) id = util::canonical_uuid(id).value_or(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Turns of this process's writers on records. Writers that need the same records take turns
// here before their transaction locks anything in the database: one at a time per record, in
// the order they came. The database's row locks stay the rule (between processes too); the
// turns keep this process's writers of one record out of the database's queue for it, where
// every waiting statement holds back the cleanup of the row versions the writes leave, so that
// each write costs more the longer the queue.
struct Waiter {
    std::condition_variable granted_cv;
    bool granted = false;
};
std::mutex g_turn_mutex;
// Per record, the holder of its turn first, then its waiters in order.
std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> g_turns;
// Whether the calling thread's session holds turns (it holds them until its transaction ends).
thread_local bool t_holds_turns = false;

void give_back(const std::vector<std::string>& ids) {
    std::lock_guard lock(g_turn_mutex);
    for (const auto& id : ids) {
        auto it = g_turns.find(id);
        if (it == g_turns.end()) continue;
        auto& queue = it->second;
        queue.pop_front();
        if (queue.empty()) {
            g_turns.erase(it);
        } else {
            queue.front()->granted = true;
            queue.front()->granted_cv.notify_one();
        }
    }
}

// Takes the turns of `ids` (ordered) for the rest of the session's transaction, in order. A wait
// is bounded as a database lock wait is; past it the turns taken are given back and the write
// fails as one whose lock wait ran out.
void take_turns(store::Session& s, const std::vector<std::string>& ids) {
    const long long bound = g_wait_ms.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    std::vector<std::string> taken;
    std::unique_lock lock(g_turn_mutex);
    for (const auto& id : ids) {
        auto& queue = g_turns[id];
        auto me = std::make_shared<Waiter>();
        me->granted = queue.empty();
        queue.push_back(me);
        while (!me->granted) {
            if (bound <= 0) {
                me->granted_cv.wait(lock);
            } else if (me->granted_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                       !me->granted) {
                queue.erase(std::find(queue.begin(), queue.end(), me));
                lock.unlock();
                give_back(taken);
                store::note_lock_wait_ran_out();
                throw store::DatabaseError(store::ErrorKind::Operational,
                                           "lock timeout: the records' writers did not finish "
                                           "within the wait",
                                           "OperationalError");
            }
        }
        taken.push_back(id);
    }
    lock.unlock();
    t_holds_turns = true;
    s.at_end([taken = std::move(taken)] {
        give_back(taken);
        t_holds_turns = false;
    });
}

// Bounds every lock wait of the rest of the transaction. Answers whether the transaction may
// wait for turns: it has neither written nor locked anything yet (so that nobody waits for it
// while it waits) and holds no turns.
bool bound_waits(store::Session& s) {
    auto r = s.execute("SELECT set_config('lock_timeout', ?, true), txid_current_if_assigned()",
                       {std::to_string(g_wait_ms.load()) + "ms"});
    return !t_holds_turns && !r.rows.empty() && r.rows.front().cells.size() > 1 &&
           r.rows.front()[1].is_null();
}

// Locks `ids` (ordered) in ascending order, waiting for each in turn.
void lock_in_order(store::Session& s, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    store::Params params(ids.begin(), ids.end());
    s.execute("SELECT id FROM records WHERE id IN (" + store::placeholders(ids.size()) +
                  ") ORDER BY id FOR UPDATE",
              params);
}

// Locks those of `ids` that no other transaction holds; answers whether every one of them that
// exists is now held.
bool lock_if_free(store::Session& s, const std::vector<std::string>& ids) {
    store::Params params(ids.begin(), ids.end());
    const std::string marks = store::placeholders(ids.size());
    auto got = s.execute(
        "SELECT id FROM records WHERE id IN (" + marks + ") FOR UPDATE SKIP LOCKED", params);
    if (got.rows.size() == ids.size()) return true;
    auto exist = s.execute("SELECT COUNT(*) FROM records WHERE id IN (" + marks + ")", params);
    const Value& n = exist.rows.front()[0];
    const long long existing = n.is_number() ? n.get<long long>() : std::stoll(text_of(n));
    return existing == static_cast<long long>(got.rows.size());
}

}  // namespace

void set_record_lock_wait(std::chrono::milliseconds wait) {
    g_wait_ms = std::max<long long>(0, wait.count());
}

std::chrono::milliseconds record_lock_wait() {
    return std::chrono::milliseconds(g_wait_ms.load());
}

void lock_records(std::vector<std::string> ids) {
    auto& s = store::session();
    if (s.dialect() != store::Dialect::PostgreSQL) return;
    ids = ordered(std::move(ids));
    if (ids.empty()) return;
    if (bound_waits(s)) take_turns(s, ids);
    lock_in_order(s, ids);
}

void lock_records_settled(const std::function<std::vector<std::string>()>& needed) {
    auto& s = store::session();
    if (s.dialect() != store::Dialect::PostgreSQL) {
        needed();  // the transaction already holds the write lock
        return;
    }
    std::vector<std::string> want = ordered(needed());
    if (want.empty()) return;
    const bool may_wait = bound_waits(s);
    // Locks taken after the savepoint are let go by a rollback to it; nothing is written
    // in between. It is made before the turns, so that the work done while they are held is
    // as short as can be.
    s.execute("SAVEPOINT record_locks");
    if (may_wait) take_turns(s, want);
    for (;;) {
        lock_in_order(s, want);
        std::vector<std::string> held = want;
        bool settled = false, start_over = false;
        while (!settled && !start_over) {
            const std::vector<std::string> now = ordered(needed());
            std::vector<std::string> extra;
            std::set_difference(now.begin(), now.end(), held.begin(), held.end(),
                                std::back_inserter(extra));
            if (extra.empty()) {
                settled = true;
                break;
            }
            // Still ascending: waiting for them cannot close a circle of waits.
            if (extra.front() > held.back())
                lock_in_order(s, extra);
            else if (!lock_if_free(s, extra))
                start_over = true;
            std::vector<std::string> both;
            std::set_union(held.begin(), held.end(), extra.begin(), extra.end(),
                           std::back_inserter(both));
            held = std::move(both);
        }
        if (settled) break;
        // A record below one held is held elsewhere: all of them again, in order.
        s.execute("ROLLBACK TO SAVEPOINT record_locks");
        want = std::move(held);
    }
    // The savepoint stays until the transaction ends: releasing it would cost a round trip
    // while others wait for the records.
}

void lock_records_with_links(const std::function<std::vector<std::string>()>& records) {
    auto& s = store::session();
    if (s.dialect() != store::Dialect::PostgreSQL) return;
    lock_records_settled([&] {
        std::vector<std::string> ids = ordered(records());
        if (ids.empty()) return ids;
        const std::string marks = store::placeholders(ids.size());
        store::Params params(ids.begin(), ids.end());
        params.insert(params.end(), ids.begin(), ids.end());
        auto ends = s.execute(
            "SELECT source_record_id, target_record_id FROM link_values WHERE source_record_id "
            "IN (" +
                marks + ") OR target_record_id IN (" + marks + ")",
            params);
        for (const auto& row : ends.rows) {
            ids.push_back(text_of(row[0]));
            ids.push_back(text_of(row[1]));
        }
        return ids;
    });
}

}  // namespace quorvel::core
