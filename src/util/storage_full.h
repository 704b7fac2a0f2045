// A full disk met while serving a request: the layer that meets it (the database, a file
// writer) notes which file it could not write, and the request layer answers a clear refusal
// instead of a generic failure.
#pragma once

#include <string>

namespace quorvel::util {

// True for the error numbers of a full file system or an exhausted quota.
bool is_storage_full_errno(int error_number);

// Notes, for the calling thread's current request, that `file` could not be written because
// its storage is full, and logs it (once a minute for the same file).
void note_storage_full(const std::string& file);
// The file noted since the last reset on this thread, or "".
std::string storage_full_file();
void reset_storage_full();

}  // namespace quorvel::util
