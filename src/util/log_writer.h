// The log file (util/log.h) is written by a writer thread of its own: a line is formatted by
// the thread that logs it and handed over under a short lock, and written in the order handed
// over; no caller waits on the disk. Closing the file and the end of the process (exit, or a
// return from main) write out what is queued first.
#pragma once

namespace quorvel::util {

// Waits until every line logged before the call is in the file.
void flush_log();

}  // namespace quorvel::util
