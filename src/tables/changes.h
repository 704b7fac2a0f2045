// What the table engine tells the layers above it about its writes. Every record, field and
// table change is described as a typed value and handed to the listeners that the application
// connects at start-up, in the order they were connected:
//  - record changes inside the write's transaction (what must roll back with the write, such as
//    removing a deleted record's link rows: a listener that throws fails the write), and again
//    once the transaction has committed (workflow events, real-time broadcasts);
//  - field and table changes once they are stored.
// After the commit each listener runs on its own: one that throws is logged and the others
// still run. Without listeners the engine writes alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::tables {

using core::Value;

enum class ChangeKind { Created, Updated, Deleted };

struct RecordChange {
    ChangeKind kind = ChangeKind::Created;
    std::string table_id;
    std::string record_id;
    // The base of the table when the writer knew it (deletions read it before the delete);
    // empty otherwise.
    std::string base_id;
    // Created: the stored row, and the table row when the writer already had it (else null).
    Value record;
    Value table;
    // Updated: the changed fields, [{"field_id", "old_value", "new_value"}, ...] (may be empty).
    Value changes;
    // Deleted: the values the record held.
    Value snapshot;
    std::optional<std::string> actor;
};

struct FieldChange {
    ChangeKind kind = ChangeKind::Created;
    std::string table_id;
    // The field's base (null when its table is gone), the field as replies show it (created,
    // updated) or its id (deleted), and the update's body as the caller gave it.
    Value base_id;
    Value field_id;
    Value field;
    Value body;
    std::optional<std::string> actor;
};

struct TableChange {
    ChangeKind kind = ChangeKind::Created;
    std::string table_id;
    Value base_id;
    // Created: the table as replies show it; updated: the changes as the caller gave them.
    Value table;
    Value changes;
};

enum class RecordPhase { InTransaction, AfterCommit };

using RecordListener = std::function<void(const RecordChange&)>;
using FieldListener = std::function<void(const FieldChange&)>;
using TableListener = std::function<void(const TableChange&)>;

// Connects a listener under a name; connecting a name again replaces its listener in place.
void connect_record_listener(RecordPhase phase, const std::string& name, RecordListener listener);
void connect_field_listener(const std::string& name, FieldListener listener);
void connect_table_listener(const std::string& name, TableListener listener);
// The names connected, in the order the listeners run.
std::vector<std::string> record_listener_names(RecordPhase phase);
std::vector<std::string> field_listener_names();
std::vector<std::string> table_listener_names();

// Inside the write's transaction: a listener's failure propagates to the writer.
void record_changing(const RecordChange& change);
// After the commit (or, for fields and tables, once stored): failures are logged, never thrown.
void record_changed(const RecordChange& change);
void field_changed(const FieldChange& change);
void table_changed(const TableChange& change);

// Formula values that the engine needs while converting a field into a formula field, from the
// formula service above it. `many` gives each context's serialised result, or nothing with the
// reason in `errors`; `one` gives one serialised result or throws with the reason.
struct FormulaEvaluator {
    std::function<Value(const std::string& formula, const Value& context)> one;
    std::function<std::vector<std::optional<Value>>(const std::string& formula,
                                                    const std::vector<Value>& contexts,
                                                    std::vector<std::string>* errors)>
        many;
};
void connect_formula_evaluator(FormulaEvaluator evaluator);
std::shared_ptr<const FormulaEvaluator> formula_evaluator();

}  // namespace quorvel::tables
