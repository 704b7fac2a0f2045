// Runs a child program and collects what it writes, for runner programs of our own (PDF
// rendering, script runners): argv only (no shell), an environment given whole (nothing is
// inherited), its own process group, a time-out after which the whole group is killed, and
// captured output capped so that a chatty child cannot grow the server's memory.
//
//   util::ChildOptions o;
//   o.argv = {"/usr/bin/python3", "/path/runner.py", in, out};
//   o.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
//   o.timeout = std::chrono::seconds(60);
//   util::ChildResult r = util::run_child(o);
//   if (!r.started) ...; else if (r.timed_out) ...; else if (r.exit_code == 0) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "util/child_start.h"

namespace quorvel::util {

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0]: the program's absolute path (no PATH search)
    std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
    std::string cwd;                // empty: the server's working folder
    std::string input;              // written to the child's standard input, then closed
    std::chrono::milliseconds timeout{60000};
    std::size_t max_output = 1 << 20;  // bytes kept of each of stdout and stderr
    bool kill_on_overflow = false;     // more output than that kills the child's group at once
    long cpu_seconds = 0;              // RLIMIT_CPU, 0: unchanged
    long long address_space = 0;       // RLIMIT_AS in bytes, 0: unchanged
    long long file_size = 0;           // RLIMIT_FSIZE in bytes, 0: unchanged
    ChildJoin join;                    // control groups it enters, descriptors it keeps
    // Asked about once a second while the child runs, on the calling thread; true kills the
    // child's whole group at once (the result says `stopped`).
    std::function<bool()> stop_when;
};

struct ChildResult {
    bool started = false;  // false: the program could not be started (see error)
    int error = 0;         // errno of a failed start
    bool timed_out = false;
    int exit_code = -1;  // the exit status; -1 when a signal ended the child
    int signal = 0;      // the signal that ended it, 0 when it exited
    std::string out, err;
    bool out_truncated = false, err_truncated = false;
    bool overflowed = false;  // killed for too much output (kill_on_overflow)
    bool stopped = false;     // killed because stop_when answered true
};

// Runs the child to its end or its time-out and reaps it; never throws for the child's own
// failures. Safe to call from many threads at once.
ChildResult run_child(const ChildOptions& options);

// Kills every child that run_child or a ChildSession is running (each whole process group) and
// refuses new ones (they fail to start with ECANCELED): called once as the server stops, so that
// runs of users' code do not hold it up.
void stop_all_children();

namespace detail {
// Notes a running child so that stop_all_children reaches it; false (the child must be killed at
// once) after the stop.
bool track_child(int pid);
void untrack_child(int pid);
bool children_stopped();
}  // namespace detail

}  // namespace quorvel::util
