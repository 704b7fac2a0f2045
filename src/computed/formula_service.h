// Formula results for records: evaluation with a 300-second result cache keyed by the formula
// and the record's values, the JSON form of results (`computed_values`), syntax checks, the
// field names a formula uses and the function catalogue.
//
//   Value computed = computed::FormulaService::compute_record_formulas(table_id, record["values"]);
//   // {"Total": 42, "Ratio": 0.3333333333, "Bad": "#ERROR: 除数不能为零"}
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"
#include "formulas/formula.h"

namespace quorvel::computed {

using core::Value;

// A formula that does not parse or fails to evaluate; the message is the text users see.
class FormulaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FormulaService {
    static constexpr int CACHE_TTL = 300;

    // The raw result of one formula for a context keyed by field name.
    static formulas::Value evaluate_formula(const std::string& formula, const Value& context,
                                            bool use_cache = true);
    // evaluate_formula with the cache for one formula over many contexts, with one round trip
    // to the cache for all: each answer is what the cache held when it was usable, else the
    // fresh result (then stored), else none with the evaluation's error in `errors` (when given).
    static std::vector<std::optional<formulas::Value>> evaluate_formulas(
        const std::string& formula, const std::vector<Value>& contexts,
        std::vector<std::string>* errors = nullptr);
    // `computed_values` of one record. `formula_fields` and `all_fields` may be passed when the
    // caller has loaded them (rows); otherwise they are loaded here. Throws FormulaError
    // "表格不存在: {table_id}" when the table is missing and the fields must be loaded.
    static Value compute_record_formulas(const std::string& table_id, const Value& values,
                                         const std::optional<std::string>& user_id = std::nullopt,
                                         const std::vector<Value>* formula_fields = nullptr,
                                         const std::vector<Value>* all_fields = nullptr);
    // `computed_values` of many records of one table, in their order: the same results as
    // `compute_record_formulas` for each, with the field names resolved once and the cache read
    // and written in one round trip (none when this process knows every result still cached).
    static std::vector<Value> compute_records_formulas(const std::vector<const Value*>& values,
                                                       const std::vector<Value>& formula_fields,
                                                       const std::vector<Value>& all_fields);
    // {total_records, processed, errors, fields_updated}
    static Value batch_recalculate(
        const std::string& table_id,
        const std::optional<std::vector<std::string>>& field_ids = std::nullopt,
        int batch_size = 100);
    static void invalidate_table_cache(const std::string& table_id);
    static std::pair<bool, std::optional<std::string>> validate_formula_syntax(
        const std::string& formula);
    static std::vector<std::string> get_formula_dependencies(const std::string& formula);
    static Value get_function_list();

    // "formula:" and the MD5 hex digest of the canonical JSON text of {context, formula}.
    static std::string build_cache_key(const std::string& formula, const Value& context);
    // The JSON form of a result.
    static Value serialize_result(const formulas::Value& result);
};

}  // namespace quorvel::computed
