// Reading a table's records in batches by keyset paging on the table's insertion order
// (SQLite rowid; PostgreSQL created_at, id), so that a pass over a large table never holds
// all of its records at once.
//
//   tables::for_each_record_batch(table_id, false, [&](std::vector<tables::RecordRow>& batch) {
//       for (auto& r : batch) use(r.values);
//       return true;  // false stops
//   });
#pragma once

#include <functional>
#include <vector>

#include "core/model.h"
#include "store/schema.h"

namespace quorvel::tables {

using core::Value;

struct RecordRow {
    Value id;      // as the database gave it (bound back unchanged)
    Value values;  // decoded (as stored with for_each_stored_batch)
    Value rowid;   // SQLite: the row's rowid, which finds it without the id index; else null
};

inline constexpr std::size_t kRecordBatch = 500;

// Calls `fn` with each batch of at most 500 records of the table, in insertion order, until it
// answers false. With `lock` the records of each batch are locked for update on PostgreSQL, in
// id order, and read after the lock was granted.
void for_each_record_batch(const Value& table_id, bool lock,
                           const std::function<bool(std::vector<RecordRow>&)>& fn);

// The same batches with each record's `values` as the database gave the cell, not decoded: a
// pass that reads or replaces one member need not read and write the whole document.
void for_each_stored_batch(const Value& table_id, bool lock,
                           const std::function<bool(std::vector<RecordRow>&)>& fn);

// The declaration of the records table.
const store::TableDef& records_def();

}  // namespace quorvel::tables
