// What the database keeps in step with every write of records by itself, through triggers, so
// that no writer (record service, batch creation, field conversion, base copy, imports, plugin
// scripts) can forget it:
// - `record_attachments`: the attachment ids that records hold in their attachment fields (the
//   text as the value holds it: an item's `id`, or the item itself when it is a text), so that a
//   base's attachments are found without reading its records. A field that becomes (or stops
//   being) an attachment field is indexed afresh; a deleted field's rows go with it.
#pragma once

#include <string>
#include <vector>

#include "store/database.h"

namespace quorvel::store {

// Statements that create the triggers (replacing those of the same names).
std::vector<std::string> record_upkeep_sql(Dialect d);
// Statements that fill `record_attachments` afresh from every stored record.
std::vector<std::string> record_attachments_fill_sql(Dialect d);
// What create_all runs once it has created `table` and every other missing table: for
// `record_attachments`, its triggers and its first rows.
std::vector<std::string> after_create_sql(const std::string& table, Dialect d);

}  // namespace quorvel::store
