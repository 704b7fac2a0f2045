// The link layer's part in the table engine's record writes.
#pragma once

#include "tables/changes.h"

namespace quorvel::links {

// Inside a record deletion's transaction: removes the record's link rows (and their cached
// reads); fails the deletion when they cannot be removed.
void remove_links_of_deleted_record(const tables::RecordChange& change);

}  // namespace quorvel::links
