// The field types, one entry each: what every rule that treats types differently asks of a
// type is answered here, so that a type is added (or changed) in this one table. The rules
// switch over the enumerations below without a default branch, so the compiler names each
// place a new family of types must be handled.
//
//   const core::FieldTypeSpec* t = core::field_type_spec("currency");
//   if (t && t->group == core::FieldGroup::Numeric) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

// The families that the conversion, default-value and import rules treat alike.
enum class FieldGroup {
    Text,     // single_line_text, long_text, rich_text
    Numeric,  // number, currency, percent, rating, duration
    Date,     // date, date_time
    Contact,  // email, phone, url: text with a shape of its own
    Other,
};

// A type's empty value: the default of a field without a configured default value.
enum class EmptyValue { Text, List, False, Null };

// What a configured default value must be.
enum class DefaultRule {
    Text,     // a text
    Number,   // a number (true and false count as numbers)
    Date,     // an ISO date text, or "now"
    Boolean,  // true or false
    Option,   // the id of one of the field's choices
    Options,  // a list of ids of the field's choices
    List,     // a list
    Object,   // an object
    Any,      // not checked
};

// What a stored value must be (core::validate_value), beyond the required check.
enum class ValueRule { Any, Number, Email, Url };

// How an imported cell (CSV, JSON, spreadsheet) becomes a value of the type.
enum class ImportRule {
    Number,       // a floating number; text that reads as one, else null
    WholeNumber,  // a whole number (fractions cut off); text that reads as one, else null
    Boolean,      // true unless the cell is false, 0, or a text meaning "no"
    Option,       // the cell's text, trimmed
    Options,      // a list: the cell's JSON list, or its text split at commas
    Date,         // "YYYY-MM-DD" from the usual date layouts; other text as it is
    DateTime,     // ISO 8601 UTC from the usual layouts; other text as it is
    Text,         // the cell's text
};

struct FieldTypeSpec {
    std::string_view name;
    FieldGroup group = FieldGroup::Other;
    EmptyValue empty = EmptyValue::Null;
    DefaultRule default_rule = DefaultRule::Any;
    ValueRule value_rule = ValueRule::Any;
    ImportRule import_rule = ImportRule::Text;
    // Values set by the server (creator, last editor, sequence); never converted to or from.
    bool system = false;
    // May change to another type, or be the target of a change, when its data allows.
    bool convertible = true;
    // Needs choices in its options to be created.
    bool options_required = false;
    // The type catalogue's entry: name shown, icon, description, configurable settings.
    std::string_view label;
    std::string_view icon;
    std::string_view description;
    std::vector<std::string> configurable;
};

// Every type, in the order of the FieldType enumeration (29; "link_to_record" and "link" both
// name the link type). Checked when first read: names are unique and every entry is complete.
const std::vector<FieldTypeSpec>& field_type_specs();
// The entry of a type name; null for a name that is no type.
const FieldTypeSpec* field_type_spec(std::string_view name);
// The names of the types of a group, in table order.
std::vector<std::string> field_types_of(FieldGroup group);
bool is_field_type_of(std::string_view name, FieldGroup group);

}  // namespace quorvel::core
