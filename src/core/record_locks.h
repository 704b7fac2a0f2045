// Row locks on records for the rest of the open transaction, taken by every write that
// rewrites records (the table engine's and the link layer's alike).
#pragma once

#include <string>
#include <vector>

namespace quorvel::core {

// Locks the records about to be rewritten for the rest of the open transaction: on PostgreSQL
// SELECT ... FOR UPDATE in ascending id order; on SQLite the transaction is already a writer
// (Session::begin_immediate). Ids that are not UUID texts are skipped. Every write that
// rewrites records takes all the locks it needs here, in one call, before its first change
// (both ends of a link included), so that two writes never wait for each other in a circle.
// A write that finds, once it holds its locks, that it needs more takes them without waiting
// (`wait` false): a record locked elsewhere fails it as a conflict (store::run_retrying).
void lock_records(std::vector<std::string> ids, bool wait = true);
// lock_records of the records and of the other ends of all their links, in one statement (for a
// write that removes the records' link rows).
void lock_records_with_links(std::vector<std::string> ids, bool wait = true);

}  // namespace quorvel::core
