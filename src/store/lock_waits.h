// A wait for a row lock that ran out (PostgreSQL lock_timeout): the database layer notes it for
// the calling thread's current request, and the request layer answers that the server is busy
// (503 with Retry-After) instead of a generic failure.
#pragma once

namespace quorvel::store {

void note_lock_wait_ran_out();
// Whether a lock wait ran out on this thread since the last reset.
bool lock_wait_ran_out();
void reset_lock_wait_ran_out();

}  // namespace quorvel::store
