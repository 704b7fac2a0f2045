/*
 * Turns committed table writes into events on the workflow event bus, at most one event for each
 * change passed in. The kind of the change picks the event name and its payload, while the table
 * and the actor are passed through. Standard exceptions from building or publishing an event are
 * logged and go no further, so they do not reach the code that made the write.
 */
#include "workflows/table_events.h"

#include "util/log.h"
#include "workflows/event_bus.h"

namespace quorvel::workflows {

using core::text_of;

void publish_record_change(const tables::RecordChange& c) {
    switch (c.kind) {
        case tables::ChangeKind::Created:
            try {
                workflow_event_bus().publish("record_created", c.table_id, c.record_id, nullptr,
                                             c.actor);
            } catch (const std::exception& e) {
                QV_ERROR(
                    std::string("[RecordService] workflow_event_bus publish (create) error: ") +
                    e.what());
            }
            break;
        case tables::ChangeKind::Updated:
            if (!c.changes.is_array() || c.changes.empty()) break;
            try {
                core::Value changes = core::Value::object();
                // The list becomes an object keyed by field: an entry with field_id f1, old_value
                // 1 and new_value 2 is stored as f1: {old_value: 1, new_value: 2}. Of two entries
                // for one field the later one stays.
                for (const auto& one : c.changes)
                    changes[text_of(one["field_id"])] = {{"old_value", one["old_value"]},
                                                         {"new_value", one["new_value"]}};
                workflow_event_bus().publish("record_updated", c.table_id, c.record_id, changes,
                                             c.actor);
            } catch (const std::exception& e) {
                QV_ERROR(
                    std::string("[RecordService] workflow_event_bus publish (update) error: ") +
                    e.what());
            }
            break;
        case tables::ChangeKind::Deleted:
            try {
                workflow_event_bus().publish("record_deleted", c.table_id, c.record_id, nullptr,
                                             c.actor, {{"snapshot", c.snapshot}});
            } catch (const std::exception& e) {
                QV_ERROR(
                    std::string("[RecordService] workflow_event_bus publish (delete) error: ") +
                    e.what());
            }
            break;
    }
}

void publish_field_change(const tables::FieldChange& c) {
    // Created and deleted fields raise no event.
    if (c.kind != tables::ChangeKind::Updated) return;
    try {
        // The record id is left empty because the change belongs to the table, not to one record.
        workflow_event_bus().publish("field_changed", c.table_id, std::nullopt, c.body, c.actor,
                                     {{"field_id", c.field_id}, {"field", c.field}});
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FieldService] workflow_event_bus publish (update) error: ") +
                 e.what());
    }
}

}  // namespace quorvel::workflows
