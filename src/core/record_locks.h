// Row locks on records for the rest of the open transaction, taken by every write that
// rewrites records (the table engine's and the link layer's alike).
//
// On PostgreSQL every write waits for the records it needs in one order, ascending id, and
// never waits for a record whose id is below one it already holds: writers of the same records
// then queue in the database instead of deadlocking. A wait for a lock is bounded (see
// set_record_lock_wait); past it the statement fails with store::lock_wait_ran_out() set, and
// the request answers 503 with Retry-After. On SQLite the transaction is already the one
// writer (Session::begin_immediate) and nothing here runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::core {

// The longest wait of one lock statement of a write for rows another transaction holds
// (default 5 s; 0: no bound).
void set_record_lock_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds record_lock_wait();

// Locks the given records for the rest of the open transaction, in ascending id order, in one
// statement. Ids that are not UUID texts are skipped. For a write whose set of records does not
// depend on what it reads once they are locked.
void lock_records(std::vector<std::string> ids);

// Locks the records `needed` names and keeps asking it again once they are held (the set may
// depend on rows that only stay as they are once their records are locked, such as the link
// rows of a record) until every record it names is held. A record found missing from the set
// after the first locks is taken in order when its id is above every id held; else it is taken
// only if free at once, and when it is not, the locks taken here are let go and all of them are
// taken again in order. `needed` may be called several times and must only read; its last call
// is made with every record it names held (on SQLite: once, the transaction being the writer).
void lock_records_settled(const std::function<std::vector<std::string>()>& needed);

// The records `records` names and the other ends of all their links (for a write that removes
// the records' link rows), locked as lock_records_settled does.
void lock_records_with_links(const std::function<std::vector<std::string>()>& records);

}  // namespace quorvel::core
