// Formula results for records read from their stored text without building their values
// (util::StoredObject), for pages written straight into the reply.
//
//   std::vector<computed::StreamedRecord> records = ...;  // members with compact forms
//   std::vector<Value> results = computed::compute_streamed_formulas(records, formulas, fields);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model.h"

namespace quorvel::computed {

using core::Value;

// A record read from its stored text: its members as (field id, compact form of the value),
// sorted by field id and unique, and its values (as the document reader gives them) for when a
// formula has to be worked out.
struct StreamedRecord {
    std::vector<std::pair<std::string_view, std::string_view>> members;
    std::function<Value()> values;
};

// FormulaService::compute_records_formulas for streamed records: the same results; a record's
// values are built only when one of its results is not known in this process.
std::vector<Value> compute_streamed_formulas(const std::vector<StreamedRecord>& records,
                                             const std::vector<Value>& formula_fields,
                                             const std::vector<Value>& all_fields);

// The compact form of a value, as util::StoredObject gives its members'.
std::string compact_form(const Value& value);

}  // namespace quorvel::computed
