// Waits for locks: how long the calling thread's write may still wait, and whether a wait ran
// out (a turn not given in time, PostgreSQL's lock_timeout or a lock statement's
// statement_timeout, SQLite's write lock not had in time).
// The database layer notes a wait that ran out for the calling thread's current request, and the
// request layer answers that the server is busy (503 with Retry-After) instead of a generic
// failure.
#pragma once

#include <chrono>

namespace quorvel::store {

void note_lock_wait_ran_out();
// Whether a lock wait ran out on this thread since the last reset.
bool lock_wait_ran_out();
void reset_lock_wait_ran_out();

// What is left of `bound` for the calling thread's current unit of work (run_retrying's unit, or
// else its open transaction) to wait for locks, counted from its first wait: the first call of
// a unit starts the clock, and every wait of the unit after it (turns in the process and locks
// in the database alike, over every attempt of the unit) takes from the same bound. Never below
// zero; a bound of zero or less is answered as it is (no bound).
std::chrono::milliseconds lock_wait_left(std::chrono::milliseconds bound);
// Whether the calling thread's current write has begun waiting (lock_wait_left was called).
bool lock_wait_started();

// SQLite files: the longest a write of a session waits to write, its turn in the process and
// SQLite's write lock (held by another process) together, from its first wait
// (Database::kWriteTurnWait unless set; 0: no bound). Past it the write fails as one whose wait
// ran out.
void set_write_wait(std::chrono::milliseconds wait);
std::chrono::milliseconds write_wait();

}  // namespace quorvel::store
