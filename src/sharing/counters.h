// Counters in the shared cache that hold across server processes: one atomic INCR with its
// EXPIRE on Redis (the process's memory cache stands in when no Redis is configured or
// reachable).
#pragma once

#include <string>

namespace quorvel::sharing {

// Counts one attempt under `key`. While the count stays within `ceiling` the entry is kept
// `window` seconds from this attempt; above it the attempt is refused (false) and the entry
// keeps its time-out, so it lapses `window` seconds after the last counted attempt.
bool count_within(const std::string& key, int window, long long ceiling);
// Adds one to `key`, kept `window` seconds from now; answers the new count.
long long count_up(const std::string& key, int window);

}  // namespace quorvel::sharing
