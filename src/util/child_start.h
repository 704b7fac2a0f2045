// The one way the server starts a child program (runner programs, sandboxes of users' code, PDF
// renders, the packaged Redis). The child gets its standard streams as given, the descriptors it
// is handed as 3, 4, ... and nothing else of the server's open files, whatever their close-on-exec
// flag; it starts with default signal handling and an empty signal mask, optionally in a process
// group of its own, with resource limits and inside control groups that it enters before its
// program starts.
//
//   util::ChildStart s;
//   s.argv = {"/usr/bin/python3", "runner.py"};
//   s.env = {"PATH=/usr/bin:/bin"};
//   s.stdin_fd = in_pipe[0];
//   pid_t pid = -1;
//   if (int error = util::start_child(s, pid)) ...std::strerror(error)
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::util {

// What a child takes along besides its standard streams.
struct ChildJoin {
    // cgroup.procs files of the control groups it enters before its program starts; a child
    // that cannot enter one is not started (EACCES or the failure's error number).
    std::vector<std::string> cgroups;
    // Descriptors it keeps, as 3, 4, ... in this order.
    std::vector<int> fds;
};

struct ChildStart {
    static constexpr int kNull = -1;     // the stream reads or writes /dev/null
    static constexpr int kInherit = -2;  // the stream is the server's own
    std::vector<std::string> argv;       // argv[0]: the program's absolute path
    std::optional<std::vector<std::string>> env;  // the whole environment; none: the server's
    std::string cwd;                              // empty: the server's working folder
    int stdin_fd = kNull, stdout_fd = kNull, stderr_fd = kNull;
    ChildJoin join;
    bool own_process_group = true;
    long cpu_seconds = 0;          // RLIMIT_CPU, 0: unchanged
    long long address_space = 0;   // RLIMIT_AS in bytes, 0: unchanged
    long long file_size = 0;       // RLIMIT_FSIZE in bytes, 0: unchanged
    long open_files = 0;           // RLIMIT_NOFILE, 0: unchanged
};

// Starts the child and returns 0 once its program runs (pid set), or the error number of what
// failed (ENOENT for a missing program); a child that failed has been reaped. Safe to call from
// many threads at once.
int start_child(const ChildStart& start, pid_t& pid);

}  // namespace quorvel::util
