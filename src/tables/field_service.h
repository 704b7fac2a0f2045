// The typed fields of a table: listing, creation, changes, order, copies and deletion, default
// values and their checks, the field-type catalogue, auto-number sequences and the
// field -> base role check. Every writing operation commits its own transaction.
//
// A refusal is a thrown web::Refusal (a message key or already translated text, 400 unless
// said otherwise).
//
//   Value field = tables::FieldService::create_field(table_id, body, user_id);
//   auto n = tables::FieldService::next_auto_number_sequence(table_id, field_id, field);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model.h"

namespace quorvel::tables {

using core::Value;

// A type change of update_field (from the stored type to `target`, already known to be one of
// the 29 types). It rewrites the stored values inside the open transaction and sets the
// field row's `type` (and the config keys it drops) in `field`; it refuses by throwing
// web::Refusal. By default it is FieldService::change_field_type.
using TypeChangeHook =
    std::function<void(Value& field, const std::string& target, const Value& body)>;

// The verdict on one type change: "allowed", "lossy" (allowed after the user confirms a loss)
// or "forbidden", with the reason key of a forbidden change and the notice key of the others.
struct ConversionVerdict {
    std::string verdict;
    std::string reason;
    std::string notice;
};

struct FieldService {
    static const std::vector<std::string>& SYSTEM_FIELD_TYPES();
    static const std::vector<std::string>& OPTIONS_REQUIRED_TYPES();
    static const std::vector<std::string>& VALID_FIELD_TYPES();
    static const std::vector<std::string>& TEXT_TYPES();
    static const std::vector<std::string>& NUMERIC_TYPES();
    static const std::vector<std::string>& DATE_TYPES();

    static std::vector<Value> get_all_fields(const std::string& table_id);  // ascending order
    static std::vector<Value> get_fields_by_type(const std::string& table_id,
                                                 const std::string& type);
    static Value get_field(const std::string& field_id);  // the row, or null

    // The new field's representation.
    static Value create_field(const std::string& table_id, const Value& body,
                              const std::optional<std::string>& user_id);
    // The changed field's representation. A refused type change answers 409 with
    // "lossy_conversion_requires_confirmation", or 400 with its reason as the error word (and
    // the incompatible values as details).
    static Value update_field(const std::string& field_id, const Value& body,
                              const std::optional<std::string>& user_id);
    static void delete_field(const std::string& field_id,
                             const std::optional<std::string>& user_id);
    static bool reorder_fields(const std::string& table_id, const Value& orders);
    // The copy's representation; refuses a field deleted meanwhile as the route's 404 "field"
    // and a failed copy with 500.
    static Value duplicate_field(const std::string& field_id, const Value& new_name);

    static void validate_field_value(const std::string& field_id, const Value& value);
    // Refuses (400, translated) a default value that the type does not take.
    static void check_default_value(const std::string& type, const Value& options,
                                    const Value& value);
    static Value get_field_type_info(const std::string& type);
    static Value get_all_field_types();

    static bool check_permission(const std::string& field_id, const std::string& user_id,
                                 const std::string& least_role = "viewer");

    // The next number of an auto-number field: the Redis counter "auto_number:seq:{table}:{field}"
    // (seeded from the highest stored number when absent), else the highest stored number + 1;
    // never below the field's start number. With `count` above 1 the counter moves on by
    // `count` in one step and the answer is the first of that many consecutive numbers.
    static std::int64_t next_auto_number_sequence(const std::string& table_id,
                                                  const std::string& field_id, const Value& field,
                                                  std::int64_t count = 1);
    // The highest trailing number stored under the field in the table's records (suffix removed).
    static std::int64_t max_sequence_from_db(const std::string& table_id,
                                             const std::string& field_id, const Value& field);

    // Replaces the type change of update_field (tests use it to inject failures); null
    // restores the conversion below.
    static void set_type_change_hook(TypeChangeHook hook);

    // ---- type conversion (field_conversion.cpp)
    // {hasData, allowed: [{type, lossy, notice}], blocked: [{type, reason}]} over the 28 types
    // other than `link`.
    static Value get_convertible_types(const Value& field);
    // The whole type change of update_field: verdict, confirmation, target settings, precheck
    // and rewrite of the stored values inside the open transaction; sets `field["type"]`.
    static void change_field_type(Value& field, const std::string& target, const Value& body);

    static bool _field_has_data(const Value& field);
    static ConversionVerdict _evaluate_conversion(const Value& field, const std::string& target,
                                                  bool has_data);
    static ConversionVerdict _is_valid_type_conversion(const std::string& source,
                                                       const std::string& target, bool has_data,
                                                       bool is_primary);
    // The message key of the setting the target type lacks, or nothing when it has them all.
    static std::optional<std::string> _validate_conversion_target_config(const Value& field,
                                                                         const std::string& target,
                                                                         const Value& body);
    struct Precheck {
        bool ok = true;
        std::int64_t count = 0;
        Value samples = Value::array();
    };
    static Precheck _precheck_values(const Value& field, const std::string& source,
                                     const std::string& target);
    static std::int64_t _convert_record_values(const Value& field, const std::string& source,
                                               const std::string& target);
    static Value _convert_value_for_type(const Value& value, const std::string& source,
                                         const std::string& target);
    static bool _value_fits_type(const Value& value, const std::string& target);
    static std::string _to_text(const Value& value);
    static std::string _format_geo_text(const Value& value);
    static Value _to_number(const Value& value);
    static std::vector<std::string> _field_value_keys(const Value& field);
    // The field's formula result for one record's values, JSON-ready; null when the formula is
    // empty or fails. `names` maps the table's field ids to their names.
    static Value _compute_formula_value(const Value& field, const Value& values,
                                        const std::unordered_map<std::string, std::string>& names);
};

// Normalises a date or date-time default ("now" and null stay).
Value format_date_default_value(const std::string& type, const Value& value);

}  // namespace quorvel::tables
