// Child processes started by util/child_start.h and waited for with waitpid: a program started
// with an argument list and a working folder, its standard output discarded and its standard
// error kept in a pipe, and waits with time-outs. The descriptors of the parent stay out of the
// child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::util {

struct SpawnOptions {
    std::string working_folder;  // empty: the parent's
    bool discard_stdout = true;
    bool pipe_stderr = true;  // else the parent's standard error
};

class ChildProcess {
  public:
    // Starts `argv[0]` with `argv`; throws std::system_error with the spawn's error number
    // (ENOENT for a missing program, EACCES for one that may not be run).
    static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipe; a child still running is left to run.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The exit code once the child has ended (reaped here), or nothing while it runs. A child
    // ended by a signal gives the signal's number negated.
    std::optional<int> poll();
    // Waits up to `timeout` for the child to end; its exit code, or nothing when it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Sends a signal; 0, or the error number (ESRCH when no such process exists).
    int send_signal(int signal);
    // Everything the child wrote to its standard error, read until the pipe's end; meant for a
    // child that has ended.
    std::string read_stderr();

  private:
    ChildProcess() = default;
    void close_pipe();
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace quorvel::util
