// A child program spoken to line by line over its standard input and output, for runners that
// answer calls while they run (plugin scripts). The child gets only the environment given, no
// descriptor of the server's but its three streams, its own process group and resource limits;
// its output lines are read by the caller's thread while it waits for the next one (no hand-over
// between threads on each exchange), its standard error drained concurrently by a thread of its
// own and capped; the whole process group is killed when the session ends, whatever happened.
//
//   util::ChildSession child(options);
//   if (!child.started()) ...;
//   child.write_line(init);
//   while (auto line = child.next_line(deadline)) ...;
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/child_start.h"

namespace quorvel::util {

struct ChildSessionOptions {
    std::vector<std::string> argv;  // argv[0]: an absolute path
    std::vector<std::string> env;   // the child's whole environment
    std::string cwd;
    std::size_t max_line = 1 << 20;       // longer output lines are dropped
    std::size_t max_stderr = 20000;       // bytes of standard error kept
    long cpu_seconds = 0;                 // RLIMIT_CPU, 0: unlimited
    long long address_space = 1LL << 30;  // RLIMIT_AS in bytes, 0: unlimited
    long long file_size = 64LL << 20;     // RLIMIT_FSIZE in bytes, 0: unlimited
    long open_files = 64;                 // RLIMIT_NOFILE, 0: unlimited
    ChildJoin join;                       // control groups it enters, descriptors it keeps
};

class ChildSession {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ChildSession(const ChildSessionOptions& options);
    ~ChildSession();  // kills the process group and reaps the child
    ChildSession(const ChildSession&) = delete;
    ChildSession& operator=(const ChildSession&) = delete;

    bool started() const { return pid_ > 0; }
    int start_error() const { return start_error_; }
    // Writes `line` and a line feed; false once the child's input is closed or broken.
    bool write_line(const std::string& line);
    // The next output line, waiting until `until`; nothing on time-out. `ended` tells whether
    // the output has ended (no line will come any more).
    std::optional<std::string> next_line(Clock::time_point until, bool& ended);
    // Whether the child has exited (it is reaped by the destructor or by kill_and_wait).
    bool exited();
    // Waits up to `grace` for the child to exit, then kills the whole group and reaps it.
    void finish(std::chrono::milliseconds grace);
    // Standard error read so far (all of it once finish has returned).
    std::string stderr_text();

  private:
    // Reads what standard output holds, waiting up to `wait_ms` for it, and splits it into lines.
    void read_stdout(int wait_ms);
    void read_stderr();
    pid_t pid_ = -1;
    int start_error_ = 0;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
    std::mutex mutex_;
    std::deque<std::string> lines_;
    bool out_ended_ = false;
    std::string partial_;     // the output line being read
    bool oversized_ = false;  // the line being read is past the cap and is dropped
    std::string stderr_;
    std::size_t max_line_, max_stderr_;
    std::thread err_reader_;
};

}  // namespace quorvel::util
