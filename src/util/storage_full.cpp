/*
 * Keeps the last noted file name per thread until a reset, whichever request the thread serves.
 */
#include "util/storage_full.h"

#include <cerrno>

#include "util/log.h"
#include "util/log_repeating.h"

namespace quorvel::util {

namespace {
thread_local std::string t_file;
}

bool is_storage_full_errno(int error_number) {
    return error_number == ENOSPC || error_number == EDQUOT;
}

void note_storage_full(const std::string& file) {
    // An empty name means nothing was noted, so a nameless file gets a placeholder.
    t_file = file.empty() ? std::string("(unnamed file)") : file;
    QV_ERROR_REPEATING("[Storage] No space left to write " + t_file);
}

std::string storage_full_file() {
    return t_file;
}

void reset_storage_full() {
    t_file.clear();
}

}  // namespace quorvel::util
