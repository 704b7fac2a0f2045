/*
 * Walks one table's records in keyset pages for both public functions, which differ only in
 * whether the values cell is decoded. SQLite reads whole rows in one query per page. The other
 * branch first reads a page of sort keys, then fetches the values by id, and can lock the rows.
 * Each page's last key is the next page's lower bound. The callback gets a vector that is cleared
 * and refilled for the next page, so it must not keep references into it.
 */
#include "tables/record_batches.h"

#include <limits>
#include <string>
#include <unordered_map>

namespace quorvel::tables {

const store::TableDef& records_def() {
    static const store::TableDef* def = store::registry().find("records");
    return *def;
}

namespace {

// PostgreSQL holds row locks until the transaction ends, so a caller passing `lock` needs one
// transaction open around the whole pass. The SQLite branch ignores `lock`.
void each_batch(const Value& table_id, bool lock, bool decode,
                const std::function<bool(std::vector<RecordRow>&)>& fn) {
    auto& s = store::session();
    const store::ColumnDef& values_col = *records_def().column("values");
    const Value table = store::check_uuid_value(table_id);
    std::vector<RecordRow> batch;
    batch.reserve(kRecordBatch);
    const std::string limit = std::to_string(kRecordBatch);
    if (s.dialect() == store::Dialect::SQLite) {
        // SQLite rowids can be negative, so a start at 0 would skip such records.
        std::int64_t after = std::numeric_limits<std::int64_t>::min();
        for (;;) {
            store::Result r = s.execute(
                "SELECT rowid, id, \"values\" FROM records WHERE table_id = ? AND "
                "rowid > ? ORDER BY rowid LIMIT " +
                    limit,
                {table, after});
            if (r.empty()) return;
            batch.clear();
            for (auto& row : r.rows) {
                batch.push_back({row[1],
                                 decode ? store::decode_cell(values_col, row[2], s.dialect())
                                        : std::move(row.cells[2]),
                                 row[0]});
            }
            // Taken from the result, not from `batch`, which the callback may change.
            after = r.rows.back()[0].get<std::int64_t>();
            // A short page is the last: 1200 records come as 500, 500 and 200, with no fourth
            // query. Exactly 1000 need a third, empty one.
            const bool more = r.size() == kRecordBatch;
            if (!fn(batch) || !more) return;
        }
    }
    // The table's records are locked at once in ascending id order, the one order every write
    // of records waits in; each batch below locks again only records created since.
    if (lock)
        s.execute("SELECT id FROM records WHERE table_id = ? ORDER BY id FOR UPDATE", {table});
    Value after_time, after_id;
    for (;;) {
        // The id breaks ties, so records sharing a created_at across a page boundary are neither
        // skipped nor repeated.
        store::Result keys =
            after_id.is_null()
                ? s.execute(
                      "SELECT id, created_at FROM records WHERE table_id = ? ORDER BY "
                      "created_at, id LIMIT " +
                          limit,
                      {table})
                : s.execute(
                      "SELECT id, created_at FROM records WHERE table_id = ? AND "
                      "(created_at, id) > (CAST(? AS TIMESTAMP WITH TIME ZONE), "
                      "CAST(? AS UUID)) ORDER BY created_at, id LIMIT " +
                          limit,
                      {table, after_time, after_id});
        if (keys.empty()) return;
        after_id = keys.rows.back()[0];
        after_time = keys.rows.back()[1];
        std::string marks;
        store::Params ids;
        for (const auto& row : keys.rows) {
            marks += marks.empty() ? "?" : ", ?";
            ids.push_back(row[0]);
        }
        store::Result r = s.execute("SELECT id, \"values\" FROM records WHERE id IN (" + marks +
                                        ") ORDER BY id" + (lock ? " FOR UPDATE" : ""),
                                    ids);
        // The rows arrive in id order, so they are looked up by id to restore the order of `keys`.
        std::unordered_map<std::string, Value> by_id;
        for (auto& row : r.rows)
            by_id.emplace(core::text_of(row[0]),
                          decode ? store::decode_cell(values_col, row[1], s.dialect())
                                 : std::move(row.cells[1]));
        batch.clear();
        for (const auto& row : keys.rows) {
            auto it = by_id.find(core::text_of(row[0]));
            if (it == by_id.end()) continue;  // deleted meanwhile
            batch.push_back({row[0], std::move(it->second), Value()});
        }
        // Counts keys, not fetched rows: 500 keys with 3 records deleted meanwhile give a batch of
        // 497, and the pass must go on. The batch can even be empty here.
        const bool more = keys.size() == kRecordBatch;
        if (!fn(batch) || !more) return;
    }
}

}  // namespace

void for_each_record_batch(const Value& table_id, bool lock,
                           const std::function<bool(std::vector<RecordRow>&)>& fn) {
    each_batch(table_id, lock, true, fn);
}

void for_each_stored_batch(const Value& table_id, bool lock,
                           const std::function<bool(std::vector<RecordRow>&)>& fn) {
    each_batch(table_id, lock, false, fn);
}

}  // namespace quorvel::tables
