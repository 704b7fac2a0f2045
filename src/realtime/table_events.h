// Real-time broadcasts of the table engine's writes to the base's room, once they are stored.
#pragma once

#include "tables/changes.h"

namespace quorvel::realtime {

// "data:record_created", "data:record_updated", "data:record_deleted".
void broadcast_record_change(const tables::RecordChange& change);
// "data:field_created", "data:field_updated", "data:field_deleted".
void broadcast_field_change(const tables::FieldChange& change);
// "data:table_created", "data:table_updated", "data:table_deleted".
void broadcast_table_change(const tables::TableChange& change);

}  // namespace quorvel::realtime
