/*
 * Tests a lookup configuration step by step and answers with the message key of the first rule it
 * breaks, or nothing when it passes. The source table is resolved first, because the target field
 * and each filter field must belong to it, while a filter's comparison field must belong to the
 * current table. The aggregation is checked before the format, whose permitted types depend on it.
 * The database is only read.
 */
#include "tables/lookup_config.h"

#include <algorithm>
#include <vector>

#include "store/database.h"
#include "tables/permissions.h"
#include "util/uuid.h"

namespace quorvel::tables {

namespace {

using core::Value;

// False, 0 and empty texts, arrays or objects count as missing, so they get the message for an
// empty setting, not the one for an invalid setting. The text "0" is not blank.
bool blank(const Value& v) {
    return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
           (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
           (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

std::string text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// The row of a table or field named by a configuration value, or null (texts that are no
// identifier name nothing).
Value find_by_text(const char* table, const Value& id) {
    if (!id.is_string() || !util::is_uuid(id.get<std::string>())) return nullptr;
    return store::find_row(store::session(), table, id);
}

// A malformed identifier and a field without a row give false, just like a field of another table.
bool field_of(const Value& field_id, const Value& table) {
    Value f = find_by_text("fields", field_id);
    return !f.is_null() && same_id(f["table_id"], table["id"]);
}

bool among(const Value& v, const std::vector<std::string>& allowed) {
    return v.is_string() &&
           std::find(allowed.begin(), allowed.end(), v.get<std::string>()) != allowed.end();
}

}  // namespace

std::optional<std::string> lookup_config_refusal(const Value& config,
                                                 const std::string& current_table_id) {
    auto fail = [](const char* key) { return std::optional<std::string>(key); };
    if (!config.is_object() || config.empty()) return fail("configuration_empty");
    const Value source_id = config.value("sourceTableId", Value());
    if (blank(source_id)) return fail("source_data_table_empty");
    if (text(source_id) == current_table_id)
        return fail("reference_current_data_table_choose_another_table");
    Value source = find_by_text("tables", source_id);
    Value current = find_by_text("tables", Value(current_table_id));
    // A malformed identifier, a table without a row and a table of another base share this
    // refusal. The null tests come first so that base_id is read only from rows that were found.
    if (source.is_null() || current.is_null() || !same_id(source["base_id"], current["base_id"]))
        return fail("source_data_table_same_base_current_table");

    const Value target_id = config.value("targetFieldId", Value());
    if (blank(target_id)) return fail("referenced_field_empty");
    if (!field_of(target_id, source)) return fail("referenced_field_belong_source_data_table");

    Value conditions = config.value("filterConditions", Value());
    // Filters are optional: an absent list becomes an empty one, and the loop below does not run.
    if (conditions.is_null()) conditions = Value::array();
    if (!conditions.is_array()) return fail("invalid_filter_condition_format");
    if (conditions.size() > 5) return fail("most_lookup_conditions_supported");
    static const std::vector<std::string> operators{
        "equal", "not_equal", "contains", "is_empty", "is_not_empty", "before", "after"};
    for (const Value& c : conditions) {
        if (!c.is_object()) return fail("invalid_filter_condition_format");
        const Value field_id = c.value("fieldId", Value());
        if (blank(field_id) || !field_of(field_id, source))
            return fail("filter_field_belong_source_data_table");
        const Value op = c.value("operator", Value());
        if (blank(op)) return fail("filter_operator_empty");
        if (!among(op, operators)) return fail("invalid_filter_operator");
        // These two operators compare with nothing, so the value settings are left unchecked.
        if (op == "is_empty" || op == "is_not_empty") continue;
        const Value value_type = c.value("valueType", Value());
        if (!among(value_type, {"field", "custom", "current_record"}))
            return fail("value_type_field_custom");
        if (value_type == "field") {
            if (!field_of(c.value("valueFieldId", Value()), current))
                return fail("filter_value_field_belong_current_table");
        } else if (value_type == "custom") {
            const Value custom = c.value("valueCustom", Value());
            // Narrower than blank(), because 0 and false are real values to compare with.
            if (custom.is_null() || custom == "") return fail("custom_value_empty");
        }
    }

    const Value aggregation = config.value("aggregationType", Value());
    if (blank(aggregation)) return fail("computation_type_empty");
    if (!among(aggregation,
               {"original", "distinct", "distinct_count", "sum", "count", "avg", "max", "min"}))
        return fail("invalid_computation_type");

    const Value format = config.value("fieldFormat", Value());
    // The format may be an object with a type or the bare type itself; a blank one skips the
    // compatibility check.
    const Value format_type = format.is_object() ? format.value("type", Value()) : format;
    if (!blank(format_type)) {
        const std::string agg = aggregation.get<std::string>();
        const bool numeric = format_type == "number" || format_type == "currency";
        // These results are numbers whatever the target field holds. The aggregations original and
        // distinct match neither branch and take any format.
        if (agg == "distinct_count" || agg == "sum" || agg == "count" || agg == "avg") {
            if (!numeric) return fail("field_format_incompatible_computation_type");
        } else if (agg == "max" || agg == "min") {
            // The highest or lowest date is itself a date: max over a date_time target accepts the
            // format date, while max over a number target refuses it.
            Value target = find_by_text("fields", target_id);
            const bool date_target = target["type"] == "date" || target["type"] == "date_time";
            if (!numeric && !(format_type == "date" && date_target))
                return fail("field_format_incompatible_computation_type");
        }
    }

    const Value conjunction = config.value("filterConjunction", Value("and"));
    if (conjunction != "and" && conjunction != "or") return fail("condition_connector");
    return std::nullopt;
}

}  // namespace quorvel::tables
