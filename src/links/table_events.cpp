/*
 * Passes record deletions on to LinkService and turns its false result into an exception, which
 * carries the failure outward.
 */
#include "links/table_events.h"

#include <stdexcept>

#include "links/link_service.h"

namespace quorvel::links {

void remove_links_of_deleted_record(const tables::RecordChange& change) {
    if (change.kind != tables::ChangeKind::Deleted) return;
    if (!LinkService::delete_record_links(change.record_id))
        throw std::runtime_error("link rows not removed");
}

}  // namespace quorvel::links
