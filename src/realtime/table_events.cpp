/*
 * Turns changes made by the table engine into real-time events addressed to the base that owns the
 * table. Each public function switches on the kind of change, builds a JSON payload around
 * table_id and hands it to CollaborationService with an event name. Record events find their base
 * in the table row or in the change and log a failure. Field and table events share one helper,
 * which adds the common keys and drops failures silently.
 */
#include "realtime/table_events.h"

#include "core/records.h"
#include "realtime/collaboration.h"
#include "store/database.h"
#include "util/log.h"
#include "util/time.h"

namespace quorvel::realtime {

namespace {

using core::text_of;
using core::Value;

// The UTC offset is appended here, so iso_now_utc must return its time without one; otherwise the
// stamp would carry two.
std::string now_stamp() {
    return util::iso_now_utc() + "+00:00";
}

// A change without an actor yields a null value, so "changed_by" is still present in the payload
// instead of being left out.
Value actor_value(const std::optional<std::string>& actor) {
    return actor ? Value(*actor) : Value();
}

// Returns an empty string when the table has no row; the update broadcast takes that as the signal
// to send nothing.
std::string base_of_table(const std::string& table_id) {
    Value table = store::find_row(store::session(), "tables", Value(table_id));
    return table.is_null() ? std::string() : text_of(table["base_id"]);
}

// Field and table broadcasts never undo a change and their failures are not logged.
void broadcast_quietly(const char* event, const Value& base_id, Value payload,
                       const Value& changed_by) {
    try {
        // The payload is this function's own copy, so the shared keys can be added without
        // touching the caller's data. Adding them inside the try means that a failure to build the
        // stamp is dropped like a failed broadcast.
        payload["changed_by"] = changed_by;
        payload["timestamp"] = now_stamp();
        CollaborationService::broadcast_if_enabled(event, core::string_or_empty(base_id), payload);
    } catch (...) {
    }
}

}  // namespace

void broadcast_record_change(const tables::RecordChange& c) {
    switch (c.kind) {
        case tables::ChangeKind::Created:
            try {
                // The row carried by the change saves a query; the lookup runs only when it is
                // null. The row is needed twice, for the base's id and for converting the record
                // to its dictionary form. If the lookup finds nothing either, no event goes out
                // and nothing is logged.
                Value table = c.table.is_null()
                                  ? store::find_row(store::session(), "tables", Value(c.table_id))
                                  : c.table;
                if (!table.is_null())
                    CollaborationService::broadcast_if_enabled(
                        "data:record_created", text_of(table["base_id"]),
                        {{"table_id", c.table_id},
                         {"record", core::record_to_dict(c.record, table)},
                         {"changed_by", actor_value(c.actor)},
                         {"timestamp", now_stamp()}});
            } catch (const std::exception& e) {
                // The error ends here, so the code that made the change carries on as if the event
                // had been sent.
                QV_ERROR(std::string("[RecordService] broadcast_if_enabled (create) error: ") +
                         e.what());
            }
            break;
        case tables::ChangeKind::Updated:
            try {
                // An update is always resolved by a query from table_id to base, unlike a
                // creation, which may bring its table row along.
                const std::string base_id = base_of_table(c.table_id);
                if (!base_id.empty())
                    CollaborationService::broadcast_if_enabled(
                        "data:record_updated", base_id,
                        {{"table_id", c.table_id},
                         {"record_id", c.record_id},
                         {"changes", c.changes},
                         {"changed_by", actor_value(c.actor)},
                         {"timestamp", now_stamp()}});
            } catch (const std::exception& e) {
                QV_ERROR(std::string("[RecordService] broadcast_if_enabled error: ") + e.what());
            }
            break;
        case tables::ChangeKind::Deleted:
            try {
                // A deletion takes the base from the change itself, without a table query, and
                // sends the snapshot so that clients get the contents of the record that was
                // removed.
                CollaborationService::broadcast_if_enabled("data:record_deleted", c.base_id,
                                                           {{"table_id", c.table_id},
                                                            {"record_id", c.record_id},
                                                            {"snapshot", c.snapshot},
                                                            {"changed_by", actor_value(c.actor)},
                                                            {"timestamp", now_stamp()}});
            } catch (const std::exception& e) {
                QV_ERROR(std::string("[RecordService] broadcast_if_enabled (delete) error: ") +
                         e.what());
            }
            break;
    }
}

void broadcast_field_change(const tables::FieldChange& c) {
    switch (c.kind) {
        case tables::ChangeKind::Created:
            broadcast_quietly("data:field_created", c.base_id,
                              {{"table_id", c.table_id}, {"field", c.field}}, actor_value(c.actor));
            break;
        case tables::ChangeKind::Updated:
            // An update sends both the id and the field's data, while a deletion sends the id
            // alone.
            broadcast_quietly(
                "data:field_updated", c.base_id,
                {{"table_id", c.table_id}, {"field_id", c.field_id}, {"field", c.field}},
                actor_value(c.actor));
            break;
        case tables::ChangeKind::Deleted:
            broadcast_quietly("data:field_deleted", c.base_id,
                              {{"table_id", c.table_id}, {"field_id", c.field_id}},
                              actor_value(c.actor));
            break;
    }
}

void broadcast_table_change(const tables::TableChange& c) {
    switch (c.kind) {
        case tables::ChangeKind::Created:
            // Table changes pass no actor, so "changed_by" is null in these three events.
            broadcast_quietly("data:table_created", c.base_id,
                              {{"table_id", c.table_id}, {"table", c.table}}, nullptr);
            break;
        case tables::ChangeKind::Updated:
            broadcast_quietly("data:table_updated", c.base_id,
                              {{"table_id", c.table_id}, {"changes", c.changes}}, nullptr);
            break;
        case tables::ChangeKind::Deleted:
            broadcast_quietly("data:table_deleted", c.base_id, {{"table_id", c.table_id}}, nullptr);
            break;
    }
}

}  // namespace quorvel::realtime
