/*
 * Stores which process is still writing a base and removes half-written bases in short
 * transactions. A writer takes its mark once, stores it in `unfinished_by`, checks it in each step
 * and clears it in the last. The two sweeps differ just in the condition they build; both hand it
 * to one helper, which lists the matching bases and removes them one by one, records first and the
 * base row last. The mark source is shared by the threads of the process and guarded by a mutex.
 */
#include "tables/unfinished_bases.h"

#include <unistd.h>

#include <mutex>

#include "core/bases.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/table_service.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/uuid.h"

namespace quorvel::tables {

namespace {

std::mutex g_mark_mutex;
std::function<std::string()> g_mark_source;

// A mark for a process without a lease: unique to this run of the process.
const std::string& own_mark() {
    // Built once, on the first call, so later calls give the same string. The uuid tells this run
    // from a later process that happens to get the same pid.
    static const std::string mark = "process:" + std::to_string(::getpid()) + ":" + util::uuid4();
    return mark;
}

std::string list_of(std::size_t n) {
    return store::placeholders(n);
}

}  // namespace

bool write_in_steps() {
    return store::session().dialect() == store::Dialect::SQLite;
}

void set_process_mark_source(std::function<std::string()> source) {
    std::lock_guard lock(g_mark_mutex);
    g_mark_source = std::move(source);
}

std::string unfinished_mark() {
    // The source is copied under the lock and called outside it, so a slow source holds nobody up
    // and one that sets a new source does not deadlock.
    std::function<std::string()> source;
    {
        std::lock_guard lock(g_mark_mutex);
        source = g_mark_source;
    }
    std::string mark = source ? source() : std::string();
    // An empty answer from the source falls back to this process's own mark. The result can
    // therefore change between calls, and a writer must keep the one string it began with for all
    // its steps.
    return mark.empty() ? own_mark() : mark;
}

void check_unfinished(const Value& base_id, const std::string& mark) {
    auto rows = store::session().execute("SELECT 1 FROM bases WHERE id = ? AND unfinished_by = ?",
                                         {store::check_uuid_value(base_id), mark});
    if (rows.empty())
        throw std::runtime_error("the unfinished base " + core::text_of(base_id) +
                                 " was removed meanwhile");
}

void finish_unfinished(const Value& base_id, const std::string& mark) {
    // The condition on the mark makes the check and the clearing one statement. A second call with
    // the same mark throws too, because the column is NULL by then and no row matches.
    const store::Result r = store::session().execute(
        "UPDATE bases SET unfinished_by = NULL WHERE id = ? AND unfinished_by = ?",
        {store::check_uuid_value(base_id), mark});
    if (r.affected != 1)
        throw std::runtime_error("the unfinished base " + core::text_of(base_id) +
                                 " was removed meanwhile");
}

bool remove_base_in_steps(const Value& base_id, std::size_t max_steps) {
    auto& s = store::session();
    const Value id = store::check_uuid_value(base_id);
    std::vector<std::string> table_ids;
    // The ids are read once, before the record steps, and serve again for the link deletion in the
    // last transaction.
    for (const auto& row : s.execute("SELECT id FROM tables WHERE base_id = ?", {id}).rows)
        table_ids.push_back(core::text_of(row[0]));
    std::size_t steps = 0;
    for (const std::string& table : table_ids) {
        for (;;) {
            // The count runs on across the tables, and a pass over an empty table uses up a step
            // as well. With max_steps 2 and one table of 5000 records, two steps remove 4000 and
            // the third pass returns false with 1000 left.
            if (max_steps > 0 && steps++ >= max_steps) return false;
            // Each step takes the next records of the table with what hangs on them.
            const std::size_t n = store::write_unit([&]() -> std::size_t {
                // No offset is needed: each step deletes what it selected, so the same query finds
                // the next records.
                auto rows = s.execute("SELECT id FROM records WHERE table_id = ? LIMIT " +
                                          std::to_string(kStepRecords),
                                      {Value(table)});
                if (rows.empty()) return 0;
                store::Params ids;
                for (const auto& row : rows.rows) ids.push_back(row[0]);
                const std::string list = list_of(ids.size());
                // The id list stands twice in the link statement, so its parameters are bound
                // twice: 2000 records give 4000 parameters.
                store::Params twice = ids;
                twice.insert(twice.end(), ids.begin(), ids.end());
                s.execute("DELETE FROM link_values WHERE source_record_id IN (" + list +
                              ") OR target_record_id IN (" + list + ")",
                          twice);
                s.execute("DELETE FROM record_comments WHERE record_id IN (" + list + ")", ids);
                s.execute("DELETE FROM records WHERE id IN (" + list + ")", ids);
                return ids.size();
            });
            // A short batch means the table is empty. 4500 records go as 2000, 2000 and 500;
            // exactly 4000 need a third step that finds none.
            if (n < kStepRecords) break;
        }
    }
    // What is left is small: the links of its tables, its fields, views, forms, members and
    // the base itself.
    store::write_unit([&] {
        delete_links_of_tables(table_ids);
        store::delete_with_cascades(s, "bases", id);
    });
    return true;
}

namespace {

// `where` becomes part of the SQL text, so it must hold fixed text and placeholders, with the
// values in `params` in the same order.
int remove_where(const std::string& where, const store::Params& params, std::size_t max_steps) {
    auto& s = store::session();
    int removed = 0;
    std::vector<Value> ids;
    try {
        for (const auto& row :
             s.execute("SELECT id FROM bases WHERE unfinished_by IS NOT NULL AND " + where, params)
                 .rows)
            ids.push_back(row[0]);
    } catch (const std::exception& e) {
        QV_ERROR_REPEATING("[BaseService] Unfinished bases not read: " + std::string(e.what()));
        store::rollback_quietly();
        return 0;
    }
    for (const Value& id : ids) {
        // The try block is inside the loop so that a base that fails is logged and rolled back,
        // and the next one still gets its turn.
        try {
            // A base not gone within the bound ends this call's work.
            if (remove_base_in_steps(id, max_steps))
                ++removed;
            else
                break;
        } catch (const std::exception& e) {
            QV_ERROR("[BaseService] Unfinished base " + core::text_of(id) +
                     " not removed: " + e.what());
            store::rollback_quietly();
        }
    }
    if (removed > 0)
        QV_WARNING("[BaseService] " + std::to_string(removed) +
                   " unfinished bases of server processes no longer running were removed");
    else if (!ids.empty())
        QV_INFO(
            "[BaseService] Unfinished bases of server processes no longer running are being "
            "removed");
    return removed;
}

}  // namespace

int remove_unfinished_bases(const std::vector<std::string>& marks, std::size_t max_steps) {
    int removed = 0;
    // Marks go in groups of at most 100 to keep the parameter list short: 250 marks make queries
    // of 100, 100 and 50. Without marks no query runs.
    for (std::size_t at = 0; at < marks.size(); at += 100) {
        const std::size_t to = std::min(marks.size(), at + 100);
        store::Params params(marks.begin() + at, marks.begin() + to);
        removed +=
            remove_where("unfinished_by IN (" + list_of(params.size()) + ")", params, max_steps);
    }
    return removed;
}

int remove_orphan_unfinished_bases(const std::vector<std::string>& stored_marks,
                                   util::TimePoint before, std::size_t max_steps) {
    // The time is the first parameter because its placeholder comes first in the condition; the
    // marks follow.
    store::Params params{Value(util::db_time(before))};
    std::string where = "created_at < ?";
    // This process's own marks are live whatever the list says.
    std::vector<std::string> live = stored_marks;
    // This also keeps the NOT IN list from being empty. Just the fallback mark is added here, so a
    // lease mark this process writes under has to be in `stored_marks`.
    live.push_back(own_mark());
    where += " AND unfinished_by NOT IN (" + list_of(live.size()) + ")";
    for (const auto& m : live) params.push_back(m);
    return remove_where(where, params, max_steps);
}

}  // namespace quorvel::tables
