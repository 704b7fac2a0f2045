#include "core/record_locks.h"

#include <algorithm>

#include "core/model.h"
#include "store/database.h"
#include "util/uuid.h"

namespace quorvel::core {

void lock_records(std::vector<std::string> ids, bool wait) {
    auto& s = store::session();
    if (s.dialect() != store::Dialect::PostgreSQL) return;
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [](const std::string& id) { return !util::is_uuid(id); }),
              ids.end());
    for (auto& id : ids) id = util::canonical_uuid(id).value_or(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return;
    store::Params params(ids.begin(), ids.end());
    // Locks taken after others are already held wait only briefly: a busy row then fails the
    // attempt (lock not available), which the caller's retry runs again whole, instead of
    // waiting into a deadlock.
    if (!wait) s.execute("SET LOCAL lock_timeout = '200ms'");
    s.execute("SELECT id FROM records WHERE id IN (" + store::placeholders(ids.size()) +
                  ") ORDER BY id FOR UPDATE",
              params);
    if (!wait) s.execute("SET LOCAL lock_timeout = DEFAULT");
}

void lock_records_with_links(std::vector<std::string> ids, bool wait) {
    auto& s = store::session();
    if (s.dialect() != store::Dialect::PostgreSQL) return;
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [](const std::string& id) { return !util::is_uuid(id); }),
              ids.end());
    if (ids.empty()) return;
    const std::string marks = store::placeholders(ids.size());
    store::Params params(ids.begin(), ids.end());
    params.insert(params.end(), ids.begin(), ids.end());
    auto ends = s.execute(
        "SELECT source_record_id, target_record_id FROM link_values WHERE source_record_id IN (" +
            marks + ") OR target_record_id IN (" + marks + ")",
        params);
    for (const auto& row : ends.rows) {
        ids.push_back(text_of(row[0]));
        ids.push_back(text_of(row[1]));
    }
    lock_records(std::move(ids), wait);
}

}  // namespace quorvel::core
