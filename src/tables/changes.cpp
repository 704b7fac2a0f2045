/*
 * Holds process-wide lists of named listeners for record, field and table changes, and passes a
 * change to them in the order they were connected. The connect functions copy a list, edit the
 * copy and swap it in under a lock; the notifying functions take the current list and call its
 * listeners without holding that lock. Record changes have two separate lists, one per phase: an
 * exception from an in-transaction listener reaches the writer, while the other notifications log
 * it and go on. A single formula evaluator is kept in the same way, with a stand-by that reports
 * failure until one is connected.
 */
#include "tables/changes.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "util/log.h"

namespace quorvel::tables {

namespace {

// A list of named listeners. Writers read a snapshot of it (a shared pointer taken under the
// lock), so connecting while writes run never changes a list that is being walked.
template <typename Listener>
class Listeners {
  public:
    using Entry = std::pair<std::string, Listener>;
    using List = std::vector<Entry>;

    // The copy, the edit and the swap happen under one lock, so two simultaneous connects cannot
    // lose each other's entry. Reconnecting A in the list A, B leaves A first, with its new
    // function.
    void connect(const std::string& name, Listener listener) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<List>(*list_);
        bool replaced = false;
        for (auto& [n, l] : *next)
            if (n == name) {
                l = listener;
                replaced = true;
            }
        // The listener is moved from here only if the loop above found no entry to overwrite,
        // which keeps names unique in the list.
        if (!replaced) next->emplace_back(name, std::move(listener));
        list_ = std::move(next);
    }

    // The lock covers just the copy of the pointer, so it is not held while listeners run.
    std::shared_ptr<const List> snapshot() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [n, l] : *snapshot()) out.push_back(n);
        return out;
    }

    // Every listener runs; one that throws is logged with its name.
    template <typename Change>
    void tell_each(const Change& change, const char* what) const {
        for (const auto& [name, listener] : *snapshot()) {
            try {
                listener(change);
            } catch (const std::exception& e) {
                QV_ERROR(std::string("[TableEngine] ") + name + " listener (" + what +
                         ") error: " + e.what());
            } catch (...) {
                // Catches thrown objects that do not derive from std::exception and so carry no
                // text to log.
                QV_ERROR(std::string("[TableEngine] ") + name + " listener (" + what + ") error");
            }
        }
    }

  private:
    mutable std::mutex mutex_;
    // Starts as an empty list instead of null, because the readers dereference it without a check.
    std::shared_ptr<const List> list_ = std::make_shared<List>();
};

// Function-local statics are built on the first call, so connecting does not depend on the order
// in which source files are initialised. The same name may be connected once in each phase.
Listeners<RecordListener>& record_listeners(RecordPhase phase) {
    static Listeners<RecordListener> in_transaction, after_commit;
    return phase == RecordPhase::InTransaction ? in_transaction : after_commit;
}
Listeners<FieldListener>& field_listeners() {
    static Listeners<FieldListener> listeners;
    return listeners;
}
Listeners<TableListener>& table_listeners() {
    static Listeners<TableListener> listeners;
    return listeners;
}

const char* kind_name(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Created:
            return "created";
        case ChangeKind::Updated:
            return "updated";
        case ChangeKind::Deleted:
            return "deleted";
    }
    return "";
}

std::mutex& evaluator_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference to the shared slot itself: hold evaluator_mutex() while reading or
// assigning it.
std::shared_ptr<const FormulaEvaluator>& evaluator_slot() {
    static std::shared_ptr<const FormulaEvaluator> slot;
    return slot;
}

}  // namespace

void connect_record_listener(RecordPhase phase, const std::string& name, RecordListener listener) {
    record_listeners(phase).connect(name, std::move(listener));
}
void connect_field_listener(const std::string& name, FieldListener listener) {
    field_listeners().connect(name, std::move(listener));
}
void connect_table_listener(const std::string& name, TableListener listener) {
    table_listeners().connect(name, std::move(listener));
}

std::vector<std::string> record_listener_names(RecordPhase phase) {
    return record_listeners(phase).names();
}
std::vector<std::string> field_listener_names() {
    return field_listeners().names();
}
std::vector<std::string> table_listener_names() {
    return table_listeners().names();
}

// Walks the list directly instead of using tell_each, because the first exception must leave this
// function: the remaining listeners are then not called.
void record_changing(const RecordChange& change) {
    for (const auto& [name, listener] : *record_listeners(RecordPhase::InTransaction).snapshot())
        listener(change);
}
void record_changed(const RecordChange& change) {
    record_listeners(RecordPhase::AfterCommit).tell_each(change, kind_name(change.kind));
}
void field_changed(const FieldChange& change) {
    field_listeners().tell_each(change, kind_name(change.kind));
}
void table_changed(const TableChange& change) {
    table_listeners().tell_each(change, kind_name(change.kind));
}

// The new evaluator is built before the lock is taken. A caller still holding the previous pointer
// keeps that evaluator alive until it lets go.
void connect_formula_evaluator(FormulaEvaluator evaluator) {
    auto next = std::make_shared<const FormulaEvaluator>(std::move(evaluator));
    std::lock_guard lock(evaluator_mutex());
    evaluator_slot() = std::move(next);
}

std::shared_ptr<const FormulaEvaluator> formula_evaluator() {
    // Without a connected evaluator every formula fails with a reason (the conversion then
    // leaves those values empty, as it does for any formula that fails).
    static const auto none = std::make_shared<const FormulaEvaluator>(FormulaEvaluator{
        [](const std::string&, const Value&) -> Value {
            throw std::runtime_error("no formula evaluator is connected");
        },
        [](const std::string&, const std::vector<Value>& contexts,
           std::vector<std::string>* errors) {
            // Result and error lists match the contexts in length, since callers index both by
            // record: three contexts give three empty results and three reasons.
            if (errors) errors->assign(contexts.size(), "no formula evaluator is connected");
            return std::vector<std::optional<Value>>(contexts.size());
        }});
    std::lock_guard lock(evaluator_mutex());
    return evaluator_slot() ? evaluator_slot() : none;
}

}  // namespace quorvel::tables
