// Records, record comments and record history.
//
//   Value r = store::insert_row(s, "records", {{"table_id", t["id"]}, {"values", {{fid, "x"}}}});
//   core::record_to_dict(r, table_row);  // with primary_value
#pragma once

#include <string>

#include "core/model.h"

namespace quorvel::core {

inline constexpr const char* kUnnamedRecord = "未命名记录";
inline constexpr const char* kUnknownUser = "未知用户";

// The text of the value under the table's primary field, or "未命名记录" when the table is
// missing (null), has no primary field, or the value is empty; never fails.
std::string get_primary_value(const Value& record, const Value& table);
Value record_to_dict(const Value& record, const Value& table, bool include_values = true,
                     bool include_meta = true);
// Looks the record's table up for the primary value.
Value record_to_dict(store::Session& s, const Value& record, bool include_values = true,
                     bool include_meta = true);

// HistoryAction values.
inline constexpr const char* kHistoryCreate = "CREATE";
inline constexpr const char* kHistoryUpdate = "UPDATE";
inline constexpr const char* kHistoryDelete = "DELETE";
// The column values of a history entry (not stored; insert it with store::insert_row).
Value create_history(const Value& record_id, const Value& table_id, const std::string& action,
                     const Value& changed_by, const Value& changes, const Value& snapshot);
// `changer` is the acting user's row, or null when there is none or it no longer exists.
Value history_to_dict(const Value& entry, const Value& changer, bool include_changer = true);
Value history_to_dict(store::Session& s, const Value& entry, bool include_changer = true);

}  // namespace quorvel::core
