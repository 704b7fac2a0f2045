// Pages of a table's records in the listing's order (newest first) and pages of a search,
// optionally with each row's stored values left as the stored text for readers that decode it
// themselves.
//
//   tables::RecordPage p = tables::read_table_page(table_id, 3, 100, true);
//   // p.records[i]["values"]: the stored cell (JSON text, or null); store::decode_cell reads it
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tables/records_service.h"

namespace quorvel::tables {

// RecordService::get_table_records; with `raw_values` the rows' `values` are not decoded.
RecordPage read_table_page(const std::string& table_id, long long page, long long per_page,
                           bool raw_values);

// RecordService::search_page; with `raw_values` the rows' `values` are not decoded.
RecordPage read_search_page(
    const std::string& table_id, const std::string& query, long long page, long long per_page,
    bool raw_values, const std::optional<std::vector<std::string>>& field_ids = std::nullopt);

}  // namespace quorvel::tables
