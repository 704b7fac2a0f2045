#include "web/reply_files.h"

#include <unistd.h>

#include <vector>

namespace quorvel::web {

namespace {

// A handler and the writing of its reply run on the same worker thread.
thread_local std::vector<int> held;

}  // namespace

std::string hold_for_reply(int fd) {
    held.push_back(fd);
    // The file's name is gone; this link opens it anew while the descriptor is open.
    return "/proc/self/fd/" + std::to_string(fd);
}

void close_reply_files() {
    for (int fd : held) ::close(fd);
    held.clear();
}

}  // namespace quorvel::web
