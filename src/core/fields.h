// Tables and fields, with the field rules every writer of record values shares.
//
//   Value t = store::insert_row(s, "tables", {{"base_id", base["id"]}, {"name", "Tasks"}});
//   Value f = store::insert_row(s, "fields", {{"table_id", t["id"]}, {"name", "Title"},
//                                             {"type", "single_line_text"}, {"is_primary", true}});
//   store::update_row(s, "tables", t["id"], {{"primary_field_id", f["id"]}});
//   core::get_default_value(f);  core::validate_value(f, v);  core::generate_auto_number(f, 7);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/field_types.h"
#include "core/model.h"

namespace quorvel::core {

// The 29 FieldType values in order ("link_to_record" and "link" both name the link type), as
// the type table (core/field_types.h) lists them.
const std::vector<std::string>& field_types();
bool is_field_type(const std::string& type);

Value table_to_dict(store::Session& s, const Value& table, bool include_stats = false);
Value field_to_dict(const Value& field);

// The default of a field: config.defaultValue when present (whatever it is, "now" and null
// included), else the type's empty value ("", [], false or null). Fails for an unknown type.
Value get_default_value(const Value& field);

struct ValueCheck {
    bool valid = true;
    std::optional<std::string> message;  // fixed text naming the field
};
ValueCheck validate_value(const Value& field, const Value& value);

// Auto-number settings (prefix, suffix, digitLength, includeDate, dateFormat, startNumber) from
// config, then options, then the defaults; an empty object for other field types.
Value get_auto_number_config(const Value& field);
// The text of an auto number; without a date the server's current local date is used.
std::string generate_auto_number(
    const Value& field, std::int64_t sequence,
    std::optional<std::chrono::year_month_day> record_date = std::nullopt);

}  // namespace quorvel::core
