// Workflow events raised by the table engine's writes, once they are committed.
#pragma once

#include "tables/changes.h"

namespace quorvel::workflows {

// "record_created", "record_updated" (only when some field changed) and "record_deleted".
void publish_record_change(const tables::RecordChange& change);
// "field_changed" for an updated field.
void publish_field_change(const tables::FieldChange& change);

}  // namespace quorvel::workflows
