// Field type conversion: the verdict on a change of a field's type (allowed, allowed after the
// user confirms a loss, forbidden), the settings a target type needs, the check of every stored
// value against the target and the rewrite of the stored values, with a formula field's current
// results frozen into stored values. The records are read in batches of 500 by keyset paging
// on the table's insertion order, never all at once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <regex>

#include "core/fields.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "tables/changes.h"
#include "tables/field_service.h"
#include "tables/lookup_config.h"
#include "tables/record_batches.h"
#include "util/float_text.h"
#include "util/json_limits.h"
#include "util/json_reader.h"
#include "util/lists.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "web/errors.h"
#include "web/route_kit.h"

namespace quorvel::tables {

namespace {

using core::string_or_empty;

// The type families and flags, from the field type table.
std::vector<std::string> types_where(bool (*pick)(const core::FieldTypeSpec&)) {
    // The predicate is a plain function pointer, so the lambdas passed in must not capture
    // anything.
    std::vector<std::string> out;
    for (const auto& t : core::field_type_specs())
        if (pick(t)) out.emplace_back(t.name);
    return out;
}
// These lists are filled during static initialisation, so field_type_specs() has to work before
// main() starts. conversion_table() copies from them on its first call, not at load time.
const std::vector<std::string> kSystemTypes =
    types_where([](const core::FieldTypeSpec& t) { return t.system; });
// A type whose row is not convertible is refused as source and as target once the field holds
// data, apart from the auto_number exception for primary fields.
const std::vector<std::string> kForbiddenTypes =
    types_where([](const core::FieldTypeSpec& t) { return !t.convertible; });
const std::vector<std::string> kContactTypes = core::field_types_of(core::FieldGroup::Contact);
const std::vector<std::string> kTextTypes = core::field_types_of(core::FieldGroup::Text);
const std::vector<std::string> kNumericTypes = core::field_types_of(core::FieldGroup::Numeric);
const std::vector<std::string> kDateTypes = core::field_types_of(core::FieldGroup::Date);

// The targets a field that holds data may take without confirmation (LOSSLESS_CONVERSIONS) and
// with it (LOSSY_CONVERSIONS); every other target is forbidden. Sources not listed take none.
struct ConversionRule {
    std::vector<std::string> lossless;
    // A target listed here gives the verdict "lossy", which change_field_type turns into a 409
    // until the caller confirms.
    std::vector<std::string> lossy;
};
// Built once, on first use. with_text takes its list by value and appends the text types to it, so
// an entry written as with_text({}) means text targets and nothing else.
const std::map<std::string, ConversionRule>& conversion_table() {
    static const std::map<std::string, ConversionRule> table = [] {
        const auto text = kTextTypes;
        auto with_text = [&](std::vector<std::string> v) {
            v.insert(v.end(), text.begin(), text.end());
            return v;
        };
        std::map<std::string, ConversionRule> t;
        // The three text types convert in one direction: long_text may become rich_text, but the
        // way back is not listed and is refused while there is data.
        t["single_line_text"] = {{"long_text", "rich_text", "geolocation"}, {}};
        t["long_text"] = {{"rich_text", "geolocation"}, {}};
        t["rich_text"] = {{"geolocation"}, {}};
        // Each numeric type may become any other numeric type or a text. A new type in the Numeric
        // group gets its row here without further work.
        for (const auto& n : kNumericTypes) {
            std::vector<std::string> others;
            for (const auto& m : kNumericTypes)
                if (m != n) others.push_back(m);
            t[n] = {with_text(others), {}};
        }
        // The pair is asymmetric: a date gains midnight without losing anything, whereas a
        // date_time drops its time of day and therefore sits in the lossy list.
        t["date"] = {with_text({"date_time"}), {}};
        t["date_time"] = {with_text({}), {"date"}};
        t["single_select"] = {with_text({"multi_select"}), {}};
        t["multi_select"] = {with_text({}), {}};
        t["collaborator"] = {with_text({}), {}};
        // A formula can yield any kind of result, so a listed target says nothing about the
        // values: for numeric and date targets _precheck_values still decides record by record.
        std::vector<std::string> formula_targets = with_text(kNumericTypes);
        formula_targets.insert(formula_targets.end(), kDateTypes.begin(), kDateTypes.end());
        t["formula"] = {formula_targets, {}};
        for (const char* s : {"barcode", "email", "phone", "url"})
            t[s] = {with_text({"geolocation"}), {}};
        t["geolocation"] = {with_text({}), {}};
        return t;
    }();
    return table;
}

bool is_text_type(const std::string& t) {
    return util::contains(kTextTypes, t);
}
bool is_numeric_type(const std::string& t) {
    return util::contains(kNumericTypes, t);
}
bool is_date_type(const std::string& t) {
    return util::contains(kDateTypes, t);
}

// Decides what counts as data in a cell. Null, "" and [] do not; 0, false and an empty object do,
// so a column of zeros still restricts the conversions.
bool empty_value(const Value& v) {
    return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
           (v.is_array() && v.empty());
}

// Set as the text rules understand it: neither null, "", 0 nor false (absent is handled by the
// caller).
bool is_set(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // Lists and objects count as set even when they are empty, unlike in empty_value.
    return true;
}

// The pointer refers into `obj`, so it must not outlive it or be used after the object has been
// modified.
const Value* member_of(const Value& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool member_set(const Value& obj, const char* key) {
    const Value* v = member_of(obj, key);
    return v && is_set(*v);
}

using util::trim;

// The plain text of a value: texts unchanged, whole numbers in decimal digits, fractions as
// util::float_text writes them, booleans "True"/"False", null "None", lists and objects as JSON text.
std::string plain_text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return util::float_text(v.get<double>());
    // Invalid UTF-8 is replaced during the dump; the default handler would throw and end the whole
    // conversion because of one value.
    return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// A finite decimal number: optional sign, digits with an optional fraction, optional exponent.
bool reads_as_number(const std::string& text, double& out) {
    // The whole text must match, because std::stod alone would accept a numeric prefix such as the
    // 12 in "12 kg", and also "inf" or "0x10". Blanks are not accepted either, so callers trim
    // first.
    static const std::regex re(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)");
    if (!std::regex_match(text, re)) return false;
    try {
        std::size_t used = 0;
        out = std::stod(text, &used);
    } catch (const std::out_of_range&) {
        return false;  // beyond a double: not finite
    }
    return std::isfinite(out);
}

// Compares the shape of the first ten characters after trimming, four digits, dash, two digits,
// dash, two digits, and ignores what follows. "2024-01-05T10:30" passes; "2024/01/05" and
// "2024-1-5" do not.
bool starts_with_date(const std::string& text) {
    const std::string t = trim(text);
    if (t.size() < 10) return false;
    for (int i = 0; i < 10; ++i) {
        const char c = t[i];
        if (i == 4 || i == 7) {
            if (c != '-') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------ record batches

// Writes each record's values with a new `updated_at` (updated_by stays); `rows` hold the
// record's id, or on SQLite its rowid (which finds the row without the id index), and its values
// as the column stores them.
void write_values(std::vector<std::pair<Value, Value>>& rows, bool by_rowid) {
    if (rows.empty()) return;
    auto& s = store::session();
    const store::ColumnDef& updated_col = *records_def().column("updated_at");
    // One timestamp is taken for the whole batch and encoded once, so the records rewritten
    // together share the same updated_at.
    const Value now = store::encode_cell(updated_col, Value(util::db_time(util::now_utc())));
    std::vector<store::Params> params;
    params.reserve(rows.size());
    for (auto& [id, stored] : rows) {
        // Built member by member: a braced list would copy each values text once more.
        store::Params& p = params.emplace_back();
        p.reserve(3);
        // The texts are moved out of `rows`; afterwards the caller can rely on the number of rows
        // but not on their contents.
        p.push_back(std::move(stored));
        p.push_back(now);
        p.push_back(id);
    }
    // One statement serves the whole batch, so its keys must all be of the same kind, either
    // rowids or ids.
    s.execute_many(by_rowid ? "UPDATE records SET \"values\" = ?, updated_at = ? WHERE rowid = ?"
                            : "UPDATE records SET \"values\" = ?, updated_at = ? WHERE id = ?",
                   params);
}

// The stored values text with the member `key` converted, when it can be done on that member
// alone: true with `out` set (null when the record stays as it is), false when the whole
// document has to be read. The rest of the text is kept byte for byte, as writing the whole
// document again would give it.
bool convert_member_in_place(const Value& cell, const std::string& key, const std::string& source,
                             const std::string& target, Value& out) {
    const store::ColumnDef& values_col = *records_def().column("values");
    // With a read or write hook on the column, the stored text is not necessarily the JSON itself,
    // so editing it directly could bypass the hook. The caller then decodes the whole cell.
    if (!cell.is_string() || values_col.on_read || values_col.on_write) return false;
    const std::string& text = cell.get_ref<const std::string&>();
    const auto at = util::find_member_text(text, key, util::kStoredJsonDepth);
    if (!at) return false;
    // Null is the signal for "nothing to write", and the early returns of true below depend on it
    // being set here.
    out = Value();
    if (!at->found) return true;  // a record without the field's key is untouched
    Value stored;
    if (!util::parse_stored_json(std::string_view(text).substr(at->begin, at->end - at->begin),
                                 stored))
        return false;
    Value converted = FieldService::_convert_value_for_type(stored, source, target);
    // An unchanged value leaves `out` null, so the record is not written and keeps its updated_at.
    if (converted == stored) return true;
    std::string written;
    const std::string member = store::json_text(converted);
    written.reserve(text.size() + member.size());
    // Splices the new member between the untouched head and tail. In {"f1":5,"f2":1} the value of
    // f1 has begin 6 and end 7; converted to text, the result is {"f1":"5","f2":1}.
    written.append(text, 0, at->begin).append(member).append(text, at->end);
    out = std::move(written);
    return true;
}

// Maps field ids to names. Stored values are keyed by id while a formula's context is keyed by
// name, so the formula paths translate through this map.
std::unordered_map<std::string, std::string> field_names(const Value& table_id) {
    std::unordered_map<std::string, std::string> names;
    for (const Value& f : FieldService::get_all_fields(string_or_empty(table_id)))
        names.emplace(core::text_of(f["id"]), core::text_of(f["name"]));
    return names;
}

}  // namespace

// ------------------------------------------------------------------ verdicts

ConversionVerdict FieldService::_is_valid_type_conversion(const std::string& source,
                                                          const std::string& target, bool has_data,
                                                          bool is_primary) {
    // The checks run from specific to general and the first match decides, so their order is part
    // of the rule. The reason and the notice are translation keys, not shown text; the callers
    // translate them.
    if (target == source) return {"allowed", "", ""};
    // Comes before the table lookup, because a listed pair such as single_select to multi_select
    // is still refused for a primary field that holds data.
    if (is_primary && has_data && !is_text_type(target))
        return {"forbidden", "field_type_conversion_primary_text_only", ""};

    // The key of a hint shown along with a permitted change. An empty key means there is nothing
    // to tell the user.
    auto notice_for = [&](const std::string& verdict) -> std::string {
        if (verdict == "lossy") return "field_type_conversion_lossy_datetime_to_date";
        if (source == "formula") return "field_type_conversion_notice_formula_freeze";
        if (source == "collaborator" && is_text_type(target))
            return "field_type_conversion_notice_keep_member_id";
        if ((source == "single_select" || source == "multi_select") && is_text_type(target))
            return "field_type_conversion_notice_keep_option_id";
        return "";
    };
    // Explains a refusal already decided, picking the most specific cause first: a type that is
    // both a system type and not convertible is reported as a system type.
    auto reason_for = [&]() -> std::string {
        if (util::contains(kSystemTypes, source) || util::contains(kSystemTypes, target))
            return "field_type_conversion_blocked_system_type";
        if (util::contains(kForbiddenTypes, source) || util::contains(kForbiddenTypes, target))
            return "field_type_conversion_blocked_reference_type";
        if (target == "formula") return "field_type_conversion_blocked_target_formula";
        if (is_text_type(source) && util::contains(kContactTypes, target))
            return "field_type_conversion_text_to_contact_blocked";
        return "field_type_conversion_blocked_lossy";
    };

    // Has to precede the test of kForbiddenTypes and the table lookup, since auto_number has no
    // entry of its own among the named sources and the exception must hold with data present.
    if (is_primary && source == "auto_number" && is_text_type(target))
        return {"allowed", "", notice_for("allowed")};
    // With no data there is nothing to lose, so all targets are open, including reference types
    // and formula. Their settings are still checked later by change_field_type.
    if (!has_data) return {"allowed", "", notice_for("allowed")};
    if (is_text_type(source) && util::contains(kContactTypes, target))
        return {"forbidden", reason_for(), ""};
    // A formula target is refused with data present, as its results would take the place of the
    // stored values.
    if (util::contains(kForbiddenTypes, source) || util::contains(kForbiddenTypes, target) ||
        target == "formula")
        return {"forbidden", reason_for(), ""};
    const auto& table = conversion_table();
    auto it = table.find(source);
    if (it != table.end()) {
        if (util::contains(it->second.lossless, target))
            return {"allowed", "", notice_for("allowed")};
        // The table lists just one lossy pair, date_time to date, which is why notice_for can
        // answer every lossy verdict with a single key.
        if (util::contains(it->second.lossy, target)) return {"lossy", "", notice_for("lossy")};
    }
    return {"forbidden", reason_for(), ""};
}

// Both the actual change and the list of offered types take their verdict through this function,
// so the two cannot disagree about the same field and data state.
ConversionVerdict FieldService::_evaluate_conversion(const Value& field, const std::string& target,
                                                     bool has_data) {
    return _is_valid_type_conversion(string_or_empty(field["type"]), target, has_data,
                                     field.value("is_primary", false) == true);
}

// The keys under which a record may hold this field's value. A formula field with id f1 and name
// Total is looked up as f1 and also as Total; other types only by id.
std::vector<std::string> FieldService::_field_value_keys(const Value& field) {
    std::vector<std::string> keys{core::text_of(field["id"])};
    if (field["type"] == "formula" && !string_or_empty(field["name"]).empty())
        keys.push_back(string_or_empty(field["name"]));
    return keys;
}

namespace {

// The formula field's value for each record of a batch, as _compute_formula_value gives it for
// one record, with the result cache read and written once for the whole batch.
std::vector<Value> batch_formula_values(const Value& field, const std::vector<RecordRow>& batch,
                                        const std::unordered_map<std::string, std::string>& names) {
    // Starts with a null for each record. Without a formula text the nulls are returned as they
    // are, and callers treat null as having no value.
    std::vector<Value> out(batch.size());
    const Value config = field["config"];
    const std::string formula =
        config.is_object() ? string_or_empty(config.value("formula", Value())) : "";
    if (formula.empty()) return out;
    std::vector<Value> contexts;
    contexts.reserve(batch.size());
    // A record whose values are not an object still gets an empty context, so that position i
    // means the same record in `batch`, `contexts` and `results`.
    for (const RecordRow& r : batch) {
        Value context = Value::object();
        if (r.values.is_object())
            for (const auto& [key, v] : r.values.items()) {
                // Stored keys that belong to no current field of the table are left out of the
                // context.
                auto it = names.find(key);
                if (it != names.end()) context[it->second] = v;
            }
        contexts.push_back(std::move(context));
    }
    std::vector<std::string> errors;
    // The evaluator must return one result per context and, for an empty result, a reason at the
    // same index: the loop below reads both lists without checking their lengths.
    auto results = formula_evaluator()->many(formula, contexts, &errors);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (results[i]) {
            out[i] = std::move(*results[i]);
        } else {
            QV_WARNING("[FieldService] 公式求值失败，跳过该记录: field=" + core::text_of(field["id"]) +
                       ", error=" + errors[i]);
        }
    }
    return out;
}

}  // namespace

// Answers whether a single non-empty value exists. The answer steers the verdict, since a field
// without data may take any target, so it is obtained by reading records and not from a stored
// flag.
bool FieldService::_field_has_data(const Value& field) {
    const std::vector<std::string> keys = _field_value_keys(field);
    const bool formula = field["type"] == "formula";
    std::unordered_map<std::string, std::string> names;
    if (formula) names = field_names(field["table_id"]);
    bool found = false;
    // A formula field also holds data when a record's current result is non-empty: its
    // results are computed on read, so its stored keys alone would always look empty.
    for_each_record_batch(field["table_id"], false, [&](std::vector<RecordRow>& batch) {
        // The stored keys of the batch are examined before any formula is evaluated, so a hit here
        // spares the evaluation.
        for (const RecordRow& r : batch) {
            if (!r.values.is_object()) continue;
            for (const auto& k : keys) {
                const Value* v = member_of(r.values, k.c_str());
                if (v && !empty_value(*v)) {
                    found = true;
                    // One value settles the question; returning false from the callback asks for
                    // no further batches.
                    return false;
                }
            }
        }
        if (formula)
            for (const Value& computed : batch_formula_values(field, batch, names))
                if (!empty_value(computed)) {
                    found = true;
                    return false;
                }
        return true;
    });
    return found;
}

// Returns the translation key of the first missing setting, or nothing when the target can be
// configured. Targets not named here need no settings from this check; the choices of select
// fields are checked in change_field_type.
std::optional<std::string> FieldService::_validate_conversion_target_config(
    const Value& field, const std::string& target, const Value& body) {
    // Settings are read from the request body alone. What the field's present config contains does
    // not satisfy the check.
    const Value config = body.is_object() ? body.value("config", Value()) : Value();
    if (target == "link_to_record" || target == "link" || target == "rollup") {
        Value linked = config.is_object() ? config.value("linkedTableId", Value()) : Value();
        // The camel-case name wins; the snake-case one is consulted only when the first is absent
        // or empty.
        if (core::is_empty_value(linked) && config.is_object())
            linked = config.value("linked_table_id", Value());
        if (core::is_empty_value(linked)) return "field_configuration_missing_linked_table_id";
    } else if (target == "formula") {
        Value formula = config.is_object() ? config.value("formula", Value()) : Value();
        if (!formula.is_string() || trim(formula.get<std::string>()).empty()) {
            // A formula may also arrive under `options`. Text made up of blanks counts as missing
            // in both places.
            const Value options = body.is_object() ? body.value("options", Value()) : Value();
            formula = options.is_object() ? options.value("formula", Value()) : Value();
        }
        if (!formula.is_string() || trim(formula.get<std::string>()).empty())
            return "field_configuration_missing_formula";
    } else if (target == "lookup") {
        return lookup_config_refusal(config.is_null() ? Value::object() : config,
                                     string_or_empty(field["table_id"]));
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ values

std::string FieldService::_format_geo_text(const Value& value) {
    if (value.is_null()) return "";
    if (!value.is_object()) return plain_text(value);
    // The forms are tried in a fixed order: coordinates, then region and country, then the
    // administrative parts, then the free address. Coordinates of 121 and 31 give "121, 31" even
    // if a province is present too.
    if (member_set(value, "lng") || member_set(value, "lat")) {
        auto part = [&](const char* k) {
            return member_set(value, k) ? plain_text(value[k]) : std::string();
        };
        return part("lng") + ", " + part("lat");
    }
    // Unset parts are skipped together with their separator: province "A" and district "C" without
    // a city give "A / C".
    auto joined = [&](std::initializer_list<const char*> keys) {
        std::string out;
        for (const char* k : keys)
            if (member_set(value, k)) out += (out.empty() ? "" : " / ") + plain_text(value[k]);
        return out;
    };
    if (member_set(value, "country") || member_set(value, "region"))
        return joined({"region", "country"});
    std::string place = joined({"province", "city", "district", "detail"});
    if (!place.empty()) return place;
    if (member_set(value, "address")) return plain_text(value["address"]);
    return "";
}

// Lists are flattened by recursion, so [["a","b"],3] becomes "a, b, 3" and an empty list becomes
// "". The result is a text for any input, which is why change_field_type can skip the value check
// for text targets.
std::string FieldService::_to_text(const Value& value) {
    if (value.is_array()) {
        std::string out;
        bool first = true;
        for (const Value& v : value) {
            if (!first) out += ", ";
            first = false;
            out += _to_text(v);
        }
        return out;
    }
    if (value.is_object()) {
        // The mere presence of one of these keys, even with a null value, marks the object as a
        // place, so this test comes before the look at id and name.
        for (const char* k :
             {"province", "city", "district", "country", "region", "lng", "lat", "address"})
            if (value.contains(k)) return _format_geo_text(value);
        // The id is preferred to the name, in line with the notice that member ids are kept:
        // {"id":"u1","name":"Ann"} gives "u1".
        if (member_set(value, "id")) return plain_text(value["id"]);
        if (member_set(value, "name")) return plain_text(value["name"]);
        return "";
    }
    return plain_text(value);
}

// Text that does not read as a number is returned unchanged instead of becoming null.
// _value_fits_type then rejects it, and the precheck can count it and show it as a sample.
Value FieldService::_to_number(const Value& value) {
    if (!value.is_string()) return value;  // booleans, numbers, lists and objects unchanged
    const std::string text = trim(value.get<std::string>());
    double d = 0;
    if (!reads_as_number(text, d)) return value;
    // Whole numbers written without a point become integers, so "42" gives 42 and "1e3" gives
    // 1000, while "42.0" stays a floating value. The bound keeps the cast inside the range of a
    // 64-bit integer, where overflow would be undefined.
    if (std::floor(d) == d && text.find('.') == std::string::npos && std::fabs(d) < 9.2e18)
        return static_cast<std::int64_t>(d);
    return d;
}

// Judges a value after conversion, not before it. Targets without a rule of their own fall through
// to true and are therefore never a cause for refusal here.
bool FieldService::_value_fits_type(const Value& value, const std::string& target) {
    if (value.is_null()) return true;
    if (is_text_type(target)) return value.is_string() || value.is_number() || value.is_boolean();
    if (is_numeric_type(target)) {
        // Booleans are not numbers in this JSON library, so a formula result of true is passed on
        // unchanged by _to_number and is rejected here.
        if (value.is_number()) return true;
        double d = 0;
        return value.is_string() && reads_as_number(trim(value.get<std::string>()), d);
    }
    if (is_date_type(target))
        return value.is_string() && starts_with_date(value.get<std::string>());
    if (target == "email") {
        if (!value.is_string()) return false;
        const std::string t = value.get<std::string>();
        // A blank email fits; otherwise the presence of an @ is all that is asked.
        return trim(t).empty() || t.find('@') != std::string::npos;
    }
    if (target == "url" || target == "phone" || target == "barcode") return value.is_string();
    if (target == "geolocation") return value.is_object();
    return true;
}

// Both the precheck and the rewrite convert through this function, so what was judged is what gets
// stored. A value that cannot be converted is generally returned as it is, leaving the refusal to
// _value_fits_type.
Value FieldService::_convert_value_for_type(const Value& value, const std::string& source,
                                            const std::string& target) {
    // Must come first: _to_text would otherwise write a null as the text "None".
    if (value.is_null()) return value;
    if (target == source) return value;
    if (source == "formula") {
        if (is_text_type(target)) return _to_text(value);
        if (is_numeric_type(target)) return _to_number(value);
        // A result that is not text becomes text and then has to pass the date check: 45000 turns
        // into "45000", which is too short for a date and is counted as incompatible.
        if (is_date_type(target)) return value.is_string() ? value : Value(_to_text(value));
        return value;
    }
    if (is_text_type(target)) return _to_text(value);
    if (source == "single_select" && target == "multi_select") return Value::array({value});
    if (is_numeric_type(source) && is_numeric_type(target)) return value;
    if (source == "date" && target == "date_time") {
        // "2024-01-05" becomes "2024-01-05T00:00:00Z". A value that already contains a T is taken
        // to have a time and is kept.
        if (value.is_string() && value.get<std::string>().find('T') == std::string::npos)
            return trim(value.get<std::string>()) + "T00:00:00Z";
        return value;
    }
    if (source == "date_time" && target == "date") {
        // Keeps the first ten characters: "2024-01-05T10:30:00Z" becomes "2024-01-05", with no
        // shift of time zone.
        if (value.is_string() && starts_with_date(value.get<std::string>()))
            return trim(value.get<std::string>()).substr(0, 10);
        return value;
    }
    if (is_numeric_type(target)) return _to_number(value);
    if (is_date_type(target) && value.is_string()) return value;
    if (target == "geolocation") {
        if (value.is_object()) return value;
        // Plain text is kept whole as the address, with no attempt to split it into parts.
        // _format_geo_text can turn such an object back into the same text.
        if (value.is_string()) return Value{{"address", value}};
        return Value{{"address", _to_text(value)}};
    }
    return value;
}

// Single-record counterpart of batch_formula_values. No formula and a failed evaluation both give
// null, with a warning logged for the failure, so one bad record does not raise an error.
Value FieldService::_compute_formula_value(
    const Value& field, const Value& values,
    const std::unordered_map<std::string, std::string>& names) {
    const Value config = field["config"];
    const std::string formula =
        config.is_object() ? string_or_empty(config.value("formula", Value())) : "";
    if (formula.empty()) return nullptr;
    Value context = Value::object();
    if (values.is_object())
        for (const auto& [key, v] : values.items()) {
            auto it = names.find(key);
            if (it != names.end()) context[it->second] = v;
        }
    try {
        return formula_evaluator()->one(formula, context);
    } catch (const std::exception& e) {
        QV_WARNING("[FieldService] 公式求值失败，跳过该记录: field=" + core::text_of(field["id"]) +
                   ", error=" + e.what());
        return nullptr;
    }
}

// ------------------------------------------------------------------ passes

FieldService::Precheck FieldService::_precheck_values(const Value& field, const std::string& source,
                                                      const std::string& target) {
    Precheck out;
    const std::string fid = core::text_of(field["id"]);
    const bool formula = source == "formula";
    std::unordered_map<std::string, std::string> names;
    if (formula) names = field_names(field["table_id"]);
    // The checked records stay locked (PostgreSQL) until the update ends, so that the values
    // the rewrite converts are the ones checked here.
    for_each_record_batch(field["table_id"], true, [&](std::vector<RecordRow>& batch) {
        // For a formula the results computed now are checked, not what may be stored under its
        // keys, because those results are what the rewrite will freeze.
        const std::vector<Value> computed =
            formula ? batch_formula_values(field, batch, names) : std::vector<Value>();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const RecordRow& r = batch[i];
            Value value;
            if (formula) {
                value = computed[i];
            } else if (r.values.is_object()) {
                const Value* v = member_of(r.values, fid.c_str());
                if (v) value = *v;
            }
            if (empty_value(value)) continue;
            // Converts first and tests the outcome. For a numeric target, formula results "12",
            // "abc" and 7 give 12, "abc" and 7, so the count is 1 and the sample is "abc".
            const Value converted = _convert_value_for_type(value, source, target);
            if (_value_fits_type(converted, target)) continue;
            ++out.count;
            // The count covers all misfits, while the samples stop at five, cut to length, which
            // keeps the error reply small for a large table.
            if (out.samples.size() < 5) {
                const std::string text =
                    converted.is_structured()
                        ? converted.dump(-1, ' ', false, Value::error_handler_t::replace)
                        : _to_text(converted);
                out.samples.push_back(web::route_kit::cut_text(text, 100));
            }
        }
        return true;
    });
    out.ok = out.count == 0;
    return out;
}

// Returns how many records were written, not how many were read. Reading, converting and writing
// happen batch by batch, so memory use stays bounded by the batch and not by the table.
std::int64_t FieldService::_convert_record_values(const Value& field, const std::string& source,
                                                  const std::string& target) {
    std::int64_t rewritten = 0;
    const std::string fid = core::text_of(field["id"]);
    const bool formula = source == "formula";
    std::unordered_map<std::string, std::string> names;
    if (formula) names = field_names(field["table_id"]);
    const store::ColumnDef& values_col = *records_def().column("values");
    const store::Dialect dialect = store::session().dialect();
    std::vector<std::pair<Value, Value>> writes;
    auto pass = [&](std::vector<RecordRow>& batch) {
        writes.clear();
        const std::vector<Value> results =
            formula ? batch_formula_values(field, batch, names) : std::vector<Value>();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            RecordRow& r = batch[i];
            const Value& key = r.rowid.is_null() ? r.id : r.rowid;
            if (formula) {
                const Value& computed = results[i];
                // No result means nothing to freeze: the record is left as it is, and whatever it
                // may hold under the field's id stays.
                if (computed.is_null()) continue;
                Value converted = _convert_value_for_type(computed, source, target);
                if (!r.values.is_object()) r.values = Value::object();
                // The result is stored under the field's id, also where an older value sits under
                // the field's name, since a stored field is read by id.
                r.values[fid] = std::move(converted);
                writes.emplace_back(key, store::encode_cell(values_col, r.values));
                continue;
            }
            // Only the converted member changes: where the stored text allows, that member
            // alone is read and replaced.
            Value in_place;
            if (convert_member_in_place(r.values, fid, source, target, in_place)) {
                // True with a null result means the record was dealt with and needs no write;
                // skipping the fallback below avoids decoding it for nothing.
                if (!in_place.is_null()) writes.emplace_back(key, std::move(in_place));
                continue;
            }
            // Fallback for cells whose text could not be edited in place: decode everything,
            // replace the one member, encode everything again.
            Value values = store::decode_cell(values_col, r.values, dialect);
            if (!values.is_object()) continue;
            auto it = values.find(fid);
            if (it == values.end()) continue;
            Value converted = _convert_value_for_type(*it, source, target);
            if (converted == *it) continue;
            *it = std::move(converted);
            writes.emplace_back(key, store::encode_cell(values_col, values));
        }
        // The first record tells which kind of key the whole batch carries, matching the choice
        // made for `key` above.
        write_values(writes, !batch.empty() && !batch.front().rowid.is_null());
        rewritten += static_cast<std::int64_t>(writes.size());
        return true;
    };
    // A formula's results are computed from every value of the record; any other source reads
    // the stored text of its one member.
    if (formula)
        for_each_record_batch(field["table_id"], true, pass);
    else
        for_each_stored_batch(field["table_id"], true, pass);
    return rewritten;
}

// ------------------------------------------------------------------ the type change

void FieldService::change_field_type(Value& field, const std::string& target, const Value& body) {
    // All refusals come before the first write, so a refused change leaves the records and `field`
    // as they were. The type is changed in `field` alone; this method does not write the field's
    // own row.
    const std::string source = string_or_empty(field["type"]);
    const bool has_data = _field_has_data(field);
    const ConversionVerdict v = _evaluate_conversion(field, target, has_data);
    if (v.verdict == "forbidden")
        throw web::Refusal(i18n::translate(v.reason, Value::array({source, target})), 400,
                           v.reason);
    const bool lossy = v.verdict == "lossy";
    // The confirmation must be the JSON value true; a text "true" does not count. The separate
    // status and code let a client ask the user and send the request again.
    if (lossy && !(body.is_object() && body.value("confirmLossy", Value()) == true))
        throw web::Refusal(i18n::translate("field_type_conversion_requires_confirmation",
                                           Value::array({source, target})),
                           409, "lossy_conversion_requires_confirmation");
    if (target == "single_select" || target == "multi_select") {
        // Options in the body replace the field's present ones for this check, and an explicit
        // null counts as an empty object, which is refused. Without the key the field's own
        // choices are used.
        Value options = field["options"];
        if (body.is_object() && body.contains("options"))
            options = body["options"].is_null() ? Value::object() : body["options"];
        const Value* choices = options.is_object() ? member_of(options, "choices") : nullptr;
        if (!choices || !choices->is_array() || choices->empty())
            throw web::Refusal(
                i18n::translate("options_required_for_field_type", Value::array({target})));
    }
    if (auto key = _validate_conversion_target_config(field, target, body))
        throw web::Refusal(i18n::translate(*key), 400, *key);

    // Without data every value is empty, and empty values are never checked; a text target
    // takes every converted value (each is a text), so its check cannot fail.
    if (has_data && !is_text_type(target)) {
        Precheck pre = _precheck_values(field, source, target);
        if (!pre.ok)
            throw web::Refusal(
                i18n::translate("field_type_conversion_incompatible_values",
                                Value::array({pre.count})),
                400, "field_type_conversion_incompatible_values",
                Value::array({{{"incompatibleCount", pre.count}, {"samples", pre.samples}}}));
    }
    // Runs even when has_data is false, because empty values that are not null can still need a
    // new form: a stored [] becomes "" for a text target.
    const std::int64_t rewritten = _convert_record_values(field, source, target);
    field["type"] = target;
    // Has to follow the rewrite, which still reads the formula text from this config. Afterwards
    // the values are stored ones and the formula and its last result no longer apply.
    if (source == "formula" && field["config"].is_object() && !field["config"].empty()) {
        field["config"].erase("formula");
        field["config"].erase("_last_computed");
    }
    QV_INFO("[FieldService] 字段类型转换: field=" + core::text_of(field["id"]) + ", " + source +
            " -> " + target + ", has_data=" + (has_data ? "True" : "False") + ", lossy=" +
            (lossy ? "True" : "False") + ", converted_records=" + std::to_string(rewritten));
}

// The data scan runs once and its answer serves all the types. Neither settings nor individual
// values are examined here, so a type reported as allowed can still be refused by
// change_field_type.
Value FieldService::get_convertible_types(const Value& field) {
    const bool has_data = _field_has_data(field);
    Value allowed = Value::array();
    Value blocked = Value::array();
    for (const std::string& t : core::field_types()) {
        if (t == "link") continue;
        const ConversionVerdict v = _evaluate_conversion(field, t, has_data);
        if (v.verdict == "forbidden") {
            blocked.push_back({{"type", t}, {"reason", i18n::translate(v.reason)}});
        } else {
            allowed.push_back({{"type", t},
                               {"lossy", v.verdict == "lossy"},
                               {"notice", v.notice.empty() ? "" : i18n::translate(v.notice)}});
        }
    }
    return {{"hasData", has_data}, {"allowed", allowed}, {"blocked", blocked}};
}

}  // namespace quorvel::tables
