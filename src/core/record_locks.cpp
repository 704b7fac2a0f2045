#include "core/record_locks.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "core/model.h"
#include "store/database.h"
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

// Bounds every lock wait of the rest of the transaction.
void bound_waits(store::Session& s) {
    s.execute("SELECT set_config('lock_timeout', ?, true)",
              {std::to_string(g_wait_ms.load()) + "ms"});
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
    bound_waits(s);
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
    bound_waits(s);
    // Locks taken after the savepoint are let go by a rollback to it; nothing is written
    // in between.
    s.execute("SAVEPOINT record_locks");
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
    s.execute("RELEASE SAVEPOINT record_locks");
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
