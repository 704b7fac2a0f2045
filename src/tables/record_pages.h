// Pages of a table's records in the listing's order (newest first), optionally with each row's
// stored values left as the stored text for readers that decode it themselves.
//
//   tables::RecordPage p = tables::read_table_page(table_id, 3, 100, true);
//   // p.records[i]["values"]: the stored cell (JSON text, or null); store::decode_cell reads it
#pragma once

#include <string>

#include "tables/records_service.h"

namespace quorvel::tables {

// RecordService::get_table_records; with `raw_values` the rows' `values` are not decoded.
RecordPage read_table_page(const std::string& table_id, long long page, long long per_page,
                           bool raw_values);

}  // namespace quorvel::tables
