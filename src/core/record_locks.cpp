#include "core/record_locks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/model.h"
#include "store/database.h"
#include "store/lock_waits.h"
#include "store/schema.h"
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
// The turns the calling thread's session holds (until its transaction ends, or it passes them).
thread_local std::vector<std::string> t_turns;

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
    const auto deadline =
        std::chrono::steady_clock::now() + store::lock_wait_left(std::chrono::milliseconds(bound));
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
    t_turns = std::move(taken);
    s.at_end(pass_turns);
}

// The most records a write takes turns for; a write of more (a relation's every link) waits in
// the database alone rather than fill the table of turns.
constexpr std::size_t kMaxTurns = 1000;

// What is left of the write's bound as a setting: "0" (none) when it has no bound, else at least
// 1 ms, which a lock that is free still takes.
std::string timeout_left() {
    const long long bound = g_wait_ms.load();
    if (bound <= 0) return "0";
    const auto left = store::lock_wait_left(std::chrono::milliseconds(bound));
    return std::to_string(std::max<long long>(1, left.count())) + "ms";
}

// The bound of the transaction's lock waits, set to what was left of the write's bound at
// `set_at`. PostgreSQL's lock_timeout bounds each lock a statement waits for on its own, and a
// row lock held elsewhere can cost a statement two waits one after the other (first for the
// row's place in its queue, behind a writer of another process, then for the holder's end):
// lock_timeout alone would let one write wait twice its bound. So each statement that waits for
// locks also runs under a statement_timeout of what is left, and the one before it comes back
// once the lock statement has run (in the same round trip). A statement_timeout that ends a lock
// statement counts as the write's wait running out.
struct WaitBound {
    std::chrono::steady_clock::time_point set_at = std::chrono::steady_clock::now();
    // Whether statement_timeout holds the bound now (false: the one it had before).
    bool armed = false;
    // statement_timeout as it was before the bound was set; empty while no bound was set.
    std::string before;

    // Sets both settings again to what is left now when the statement bound is not in place, or
    // was set too long ago (after a wait for turns or locks): every lock statement then ends
    // within kSlack of the bound's end, and a write that did not wait pays no round trip for it.
    void renew(store::Session& s) {
        static constexpr auto kSlack = std::chrono::milliseconds(20);
        const auto now = std::chrono::steady_clock::now();
        if (g_wait_ms.load() <= 0 || (armed && now - set_at < kSlack)) return;
        const std::string left = timeout_left();
        if (before.empty()) {
            s.execute("SELECT set_config('lock_timeout', ?, true)", {left});
        } else {
            s.execute("SELECT set_config('lock_timeout', ?, true), "
                      "set_config('statement_timeout', ?, true)",
                      {left, left});
            armed = true;
        }
        set_at = now;
    }

    // The statement that gives statement_timeout back its earlier value, to run right after a
    // lock statement; nothing when no bound was set.
    std::optional<std::pair<std::string, store::Params>> disarm() {
        if (!armed) return std::nullopt;
        armed = false;
        return std::pair<std::string, store::Params>{
            "SELECT set_config('statement_timeout', ?, true)", {before}};
    }

    // Runs `statements` (a lock statement first) and, in the same round trip, disarm(); a
    // statement_timeout that stops them while armed fails the write as one whose wait ran out.
    std::vector<store::Result> run(store::Session& s,
                                   std::vector<std::pair<std::string, store::Params>> statements) {
        const bool bounded = armed;
        const std::size_t asked = statements.size();
        if (auto back = disarm()) statements.push_back(std::move(*back));
        try {
            std::vector<store::Result> out = statements.size() == 1
                                                 ? std::vector<store::Result>{s.execute(
                                                       statements[0].first, statements[0].second)}
                                                 : s.execute_batch(statements);
            out.resize(asked);
            return out;
        } catch (const store::DatabaseError& e) {
            if (!bounded || !e.timed_out()) throw;
            store::note_lock_wait_ran_out();
            throw store::DatabaseError(store::ErrorKind::Operational,
                                       std::string("lock timeout: ") + e.what(),
                                       "OperationalError");
        }
    }
};

// Bounds every lock wait of the rest of the transaction by what is left of the write's one
// bound (its first wait starts it), noting in `bound` how to end the statement bound again.
// Answers whether the transaction may wait for the turns of `ids`: they are not too many, it has
// neither written nor locked anything yet (so that nobody waits for it while it waits) and it
// holds no turns.
bool bound_waits(store::Session& s, const std::vector<std::string>& ids, WaitBound& bound) {
    const std::string left = timeout_left();
    store::Result r;
    if (left == "0") {
        r = s.execute("SELECT set_config('lock_timeout', ?, true), txid_current_if_assigned()",
                      {left});
    } else {
        // The earlier statement_timeout is read before the new one is set (a select list is
        // worked out from left to right).
        r = s.execute(
            "SELECT set_config('lock_timeout', ?, true), txid_current_if_assigned(), "
            "current_setting('statement_timeout'), set_config('statement_timeout', ?, true)",
            {left, left});
        if (!r.rows.empty() && r.rows.front().cells.size() > 2) {
            bound.before = text_of(r.rows.front()[2]);
            bound.armed = !bound.before.empty();
        }
    }
    return ids.size() <= kMaxTurns && t_turns.empty() && !r.rows.empty() &&
           r.rows.front().cells.size() > 1 && r.rows.front()[1].is_null();
}

// The statement that locks `ids` (ordered) in ascending order, waiting for each in turn, or
// (`wait` false) those of them no other transaction holds; it answers the rows locked, their
// ids only unless `all_columns`.
std::pair<std::string, store::Params> lock_statement(const std::vector<std::string>& ids,
                                                     bool wait, bool all_columns = false) {
    return {std::string(all_columns ? "SELECT * " : "SELECT id ") + "FROM records WHERE id IN (" +
                store::placeholders(ids.size()) + ") ORDER BY id FOR UPDATE" +
                (wait ? "" : " SKIP LOCKED"),
            store::Params(ids.begin(), ids.end())};
}

// The statement that counts those of `ids` that exist.
std::pair<std::string, store::Params> count_statement(const std::vector<std::string>& ids) {
    return {"SELECT COUNT(*) FROM records WHERE id IN (" + store::placeholders(ids.size()) + ")",
            store::Params(ids.begin(), ids.end())};
}

long long whole(const Value& n) {
    return n.is_number() ? n.get<long long>() : std::stoll(text_of(n));
}

// Locks `ids` (ordered, waiting or only those free) and reads the set of records needed again
// with them held: answers that set (ordered), or nothing when, not waiting, a record that
// exists was held elsewhere. Its statements run through `bound` (WaitBound::run).
using LockThenRead = std::function<std::optional<std::vector<std::string>>(
    const std::vector<std::string>& ids, bool wait, WaitBound& bound)>;

// Takes the locks of the set `want` (ordered, read before any lock) and of every record the
// set is found to name once they are held (see lock_records_settled).
void settle(store::Session& s, std::vector<std::string> want, const LockThenRead& lock_then_read) {
    WaitBound first;
    const bool may_wait = bound_waits(s, want, first);
    WaitBound bound = first;
    // Locks taken after the savepoint are let go by a rollback to it; nothing is written
    // in between. It is made before the turns, so that the work done while they are held is
    // as short as can be.
    s.execute("SAVEPOINT record_locks");
    if (may_wait) take_turns(s, want);
    for (;;) {
        bound.renew(s);
        std::optional<std::vector<std::string>> now = lock_then_read(want, true, bound);
        std::vector<std::string> held = want;
        while (now) {
            std::vector<std::string> extra;
            std::set_difference(now->begin(), now->end(), held.begin(), held.end(),
                                std::back_inserter(extra));
            if (extra.empty()) break;
            // Still ascending: waiting for them cannot close a circle of waits.
            const bool wait = extra.front() > held.back();
            if (wait) bound.renew(s);
            now = lock_then_read(extra, wait, bound);
            std::vector<std::string> both;
            std::set_union(held.begin(), held.end(), extra.begin(), extra.end(),
                           std::back_inserter(both));
            held = std::move(both);
        }
        if (now) break;
        // A record below one held is held elsewhere: all of them again, in order.
        s.execute("ROLLBACK TO SAVEPOINT record_locks");
        // The rollback undid the settings made after the savepoint.
        bound = first;
        want = std::move(held);
    }
    // The savepoint stays until the transaction ends: releasing it would cost a round trip
    // while others wait for the records.
}

}  // namespace

void pass_turns() {
    if (t_turns.empty()) return;
    give_back(t_turns);
    t_turns.clear();
}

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
    WaitBound bound;
    if (bound_waits(s, ids, bound)) take_turns(s, ids);
    bound.renew(s);
    bound.run(s, {lock_statement(ids, true)});
}

void lock_records_settled(const std::function<std::vector<std::string>()>& needed) {
    auto& s = store::session();
    if (s.dialect() != store::Dialect::PostgreSQL) {
        needed();  // the transaction already holds the write lock
        return;
    }
    std::vector<std::string> want = ordered(needed());
    if (want.empty()) return;
    settle(s, std::move(want), [&](const std::vector<std::string>& ids, bool wait,
                                   WaitBound& bound) -> std::optional<std::vector<std::string>> {
        const std::size_t got = bound.run(s, {lock_statement(ids, wait)}).front().rows.size();
        if (!wait && got < ids.size()) {
            auto [count, counted] = count_statement(ids);
            if (whole(s.execute(count, counted).rows.front()[0]) > static_cast<long long>(got))
                return std::nullopt;
        }
        return ordered(needed());
    });
}

std::vector<Value> lock_records_read(const RecordsReading& reading) {
    auto& s = store::session();
    auto read = [&](const store::Result& r) { return ordered(reading.ids(r)); };
    std::vector<std::string> want = read(s.execute(reading.sql, reading.params));
    if (want.empty()) return {};
    if (s.dialect() != store::Dialect::PostgreSQL) {
        // The transaction already holds the write lock.
        return store::select_rows(s, "records",
                                  "id IN (" + store::placeholders(want.size()) + ")",
                                  store::Params(want.begin(), want.end()));
    }
    std::map<std::string, Value> rows;
    settle(s, std::move(want), [&](const std::vector<std::string>& ids, bool wait,
                                   WaitBound& bound) -> std::optional<std::vector<std::string>> {
        // The lock, the count of what exists when not waiting, and the reading: one round trip.
        std::vector<std::pair<std::string, store::Params>> batch{lock_statement(ids, wait, true)};
        if (!wait) batch.push_back(count_statement(ids));
        batch.emplace_back(reading.sql, reading.params);
        const std::vector<store::Result> results = bound.run(s, std::move(batch));
        for (auto& row : store::decode_rows("records", results.front(), s.dialect())) {
            std::string id = text_of(row["id"]);
            rows.insert_or_assign(std::move(id), std::move(row));
        }
        if (!wait && whole(results[1].rows.front()[0]) >
                         static_cast<long long>(results.front().rows.size()))
            return std::nullopt;
        return read(results.back());
    });
    std::vector<Value> out;
    out.reserve(rows.size());
    for (auto& [id, row] : rows) out.push_back(std::move(row));
    return out;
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
