// Records: the one writer and reader every record change passes through (defaults, auto numbers,
// date normalisation, history, descendant deletion, workflow events and broadcasts), plus
// paging, trees and search.
//
//   Value r = tables::RecordService::create_record(table_id, {{field_id, "x"}}, user_id);
//   tables::RecordService::update_record(r, {{field_id, "y"}}, user_id, r_updated_at);  // may throw ConflictError
//   bool ok = tables::RecordService::delete_record(r, user_id);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::tables {

using core::Value;
using OrderedValues = nlohmann::ordered_json;

struct RecordPage {
    std::vector<Value> records;  // rows
    std::int64_t total = 0;
};

struct RecordService {
    static RecordPage get_table_records(const std::string& table_id, long long page = 1, long long per_page = 20);
    // Stores a record with defaults and auto numbers, its CREATE history entry; commits,
    // publishes "record_created" and broadcasts. Answers the stored row.
    // `table`, when the caller has read it, is the table's row (not read again to broadcast).
    // The values are taken over (a caller that keeps its own copies them).
    static Value create_record(const std::string& table_id, OrderedValues values,
                               const std::optional<std::string>& created_by = std::nullopt,
                               const Value& table = Value());
    // create_record's second half: stores values already prepared by prepare_new_values (so a
    // caller can prepare them before it takes its turn to write).
    static Value create_prepared_record(const std::string& table_id, OrderedValues values,
                                        const std::optional<std::string>& created_by,
                                        const Value& table = Value());
    static Value get_record_by_id(const std::string& record_id);  // the row, or null
    // Merges `values` (in the given order) into the record's current values, locking the record
    // for the write. Throws web::ConflictError when `expected_updated_at` differs from the stored
    // `updated_at` (ISO text). With `commit` false the write stays in the open transaction.
    // The values are taken over (a caller that keeps its own copies them).
    static Value update_record(const Value& record, OrderedValues values,
                               const std::optional<std::string>& updated_by = std::nullopt,
                               const std::optional<std::string>& expected_updated_at = std::nullopt,
                               bool commit = true);
    // Deletes the record's descendants, then the record; false after a rollback.
    static bool delete_record(const Value& record, const std::optional<std::string>& deleted_by = std::nullopt);
    static Value get_tree_records(const std::string& table_id, const std::string& parent_field_id);
    static Value get_filtered_tree_records(const std::string& table_id, const std::string& parent_field_id,
                                           const std::string& search);
    // All matching rows, unpaged, oldest first; without field ids every field of the table.
    // The statements of a search, whether it scans or reads the index, must end within
    // SEARCH_TIME_BUDGET_MS (default 5000): past it the search is refused with web::APIError
    // 422 "search_took_too_long_use_longer_term" (so is search_page).
    static std::vector<Value> search_records(const std::string& table_id, const std::string& query,
                                             const std::optional<std::vector<std::string>>& field_ids = std::nullopt);

    // Whether a search of all of the table's fields reads the search index (rewriting the table's
    // stale texts first); else it scans the records.
    static bool search_uses_index(const std::string& table_id, const std::string& query);
    // Whether a search is a heavy piece of work: one that must scan (or rewrite stale texts),
    // any search of a large table (is_large_table), and on PostgreSQL any.
    static bool search_is_heavy(const std::string& table_id, const std::string& query);

    // Whether the table holds SEARCH_SMALL_TABLE_RECORDS records (default 10,000) or more, when
    // this process has not learnt it within the last seconds (a listing's count or an earlier
    // look teach it): the record count the database keeps on PostgreSQL, else the records
    // counted up to that bound.
    static bool is_large_table(const std::string& table_id);
    // The same from what this process has learnt recently, without the database; nothing when
    // it knows nothing fresh.
    static std::optional<bool> known_large_table(const std::string& table_id);

    // One page of the matches, in the order search_records answers them, and the count of all
    // matches; the database counts and cuts the page.
    static RecordPage search_page(
        const std::string& table_id, const std::string& query, long long page, long long per_page,
        const std::optional<std::vector<std::string>>& field_ids = std::nullopt);

    // Date normalisation of a value of a `date` or `date_time` field.
    static Value format_date_value(const Value& value, const Value& field);
    static std::string escape_like_pattern(const std::string& text);
    static std::int64_t get_next_auto_number_sequence(const std::string& table_id, const std::string& field_id,
                                                      const Value& field);
    // Steps shared by single and batch creation: dates, defaults ("now" in UTC), auto numbers.
    static OrderedValues prepare_new_values(const std::string& table_id,
                                            const std::vector<Value>& fields, OrderedValues given);
    // The same steps for the entries of a batch (each an object; taken over and filled in
    // place), each auto-number field's numbers drawn once for the whole batch and handed out in
    // entry order.
    static std::vector<Value> prepare_new_values_batch(const std::string& table_id,
                                                       const std::vector<Value>& fields,
                                                       std::vector<Value> given);
    static std::vector<Value> get_self_referencing_link_fields(const std::string& table_id);
};

// The ISO text of the record's stored `updated_at`, as the representation shows it.
std::string record_updated_at_text(const Value& record);

}  // namespace quorvel::tables
