// Row locks on records for the rest of the open transaction, taken by every write that
// rewrites records (the table engine's and the link layer's alike).
//
// On PostgreSQL every write waits for the records it needs in one order, ascending id, and
// never waits for a record whose id is below one it already holds: writers of the same records
// then queue instead of deadlocking. Writers of this process first take turns on the records
// in the process (while their transaction has neither written nor locked anything), so that
// the database's queue for a record holds one of them at a time. A write's waits for turns and
// locks together, over every attempt of its unit of work, are bounded by one wait counted from
// its first (see set_record_lock_wait), also behind writers of other processes; past it the write
// fails with store::lock_wait_ran_out() set, and the request answers 503 with Retry-After. On
// SQLite the transaction is already the one writer (Session::begin_immediate) and nothing here
// runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "store/database.h"

namespace quorvel::core {

// The longest a write waits for the records other writes hold, its turns in the process and
// its locks in the database together, from its first wait (default 5 s; 0: no bound).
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

// Lets this process's writers waiting for the records the open transaction holds go on to wait
// for its database locks: for a write whose only work left is its commit. (The turns otherwise
// pass when the transaction ends.) The next writer then waits in the database for the commit
// itself, which wakes it without a round trip to this process.
void pass_turns();

// A statement that reads which records a write needs, and what its result names (`ids` may note
// more of what it read for the caller: its last call is made with every record it names held).
struct RecordsReading {
    std::string sql;
    store::Params params;
    std::function<std::vector<std::string>(const store::Result&)> ids;
};

// lock_records_settled for a set that one statement reads: on PostgreSQL the reading goes out
// with each lock, in one round trip. Answers the stored rows of the records it names that exist,
// as they are with every one of them held (on SQLite: read once, the transaction being the
// writer).
std::vector<store::Value> lock_records_read(const RecordsReading& reading);

// The records `records` names and the other ends of all their links (for a write that removes
// the records' link rows), locked as lock_records_settled does.
void lock_records_with_links(const std::function<std::vector<std::string>()>& records);

}  // namespace quorvel::core
