// Lookup fields: values gathered from another table of the same base (filtered by up to five
// conditions, aggregated and formatted), computed whenever records are read, never stored.
//
//   // In a record read, after the formula results were computed from the stored values:
//   links::apply_lookups(table_id, items);   // items: record representations (with `id`, `values`)
//
// A listing reads each source table once per call of apply_lookups, whatever the number of
// records and lookup fields. The decoded records of a source table are kept between calls and
// used again only while a fresh read gives byte-equal stored cells, or (PostgreSQL) while the
// server's snapshot shows that nothing was committed since they were read, so values are never
// stale.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"

namespace quorvel::links {

using core::Value;

// What one read shares between computations: the source tables' non-deleted records and the
// fields of the tables involved, each loaded once.
class LookupContext {
  public:
    LookupContext();
    ~LookupContext();
    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

struct LookupService {
    // (valid, message key when not valid)
    static std::pair<bool, std::optional<std::string>> validate_config(
        const Value& config, const std::string& current_table_id);
    // The lookup value of one record (a row or representation holding `id` and `values`), or
    // null; never fails (failures are logged).
    static Value compute_lookup_value(const Value& record, const Value& lookup_field);
    static Value compute_lookup_value(const Value& record, const Value& lookup_field,
                                      LookupContext& context);
    // The value a lookup field of the record's table with `config` would have, or null.
    static Value preview_lookup_value(const std::string& record_id, const Value& config);
};

// Replaces, in each record's `values`, the value of every lookup field of the table by its
// computed value. `records` is a list of record representations (changed in place).
void apply_lookups(const std::string& table_id, Value& records);
void apply_lookups(const std::string& table_id, std::vector<Value>& records);
// The same, given all the fields of the table (rows as `FieldService::get_all_fields` reads them,
// in their order) when the caller has read them already: the table's fields are not read again.
void apply_lookups(const std::string& table_id, std::vector<Value>& records,
                   const std::vector<Value>& table_fields);

}  // namespace quorvel::links
