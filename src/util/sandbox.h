// The operating-system sandbox that users' code runs in (workflow script nodes, plugin scripts).
// A run is started through bubblewrap with its own process-id, network (loopback only, nothing
// listening), IPC, host-name and mount spaces. It sees the system's /usr read-only, the
// interpreter's own installation read-only, its runner program as a single read-only file, a
// read-only /dev (no writable /dev/shm) and a private, empty, size-limited temporary folder;
// nothing of the server's program, data, upload, configuration or log folders, and no process but
// its own. It runs without capabilities, with no_new_privs, as an unprivileged user id of its own
// (when the server runs as root: an id reserved for this run; otherwise the server's id, mapped to
// "nobody" inside a user namespace), under a seccomp filter that refuses the kernel's key system
// calls, new user namespaces, io_uring, userfaultfd, ptrace and personality changes, with limits on
// address space, CPU time, processes, open files and file size. Its memory and processes are
// bounded as a whole by a control group of its own (see util/run_groups.h); where none can be made,
// by fallback bounds that need none (the filter also refuses memfd files, SysV shared memory and
// message queues; fewer processes of a smaller address space). When the run's first process ends,
// or the server kills the sandbox, the kernel ends every process inside it, daemons included.
//
//   util::SandboxSpec spec;
//   spec.interpreter = "/usr/bin/python3";
//   spec.program = "/srv/quorvel/resources/script_runner/python_runner";
//   spec.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
//   util::SandboxedCommand command = util::prepare_sandbox(spec);
//   if (!command.ok()) ...command.failure(), command.message();
//   options.argv = command.argv();   // run with util::run_child or util::ChildSession
//   options.join = command.join();
//   ...run...; command.finish(); command.memory_exceeded();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/child_start.h"
#include "util/run_groups.h"

namespace quorvel::util {

struct SandboxSpec {
    std::string interpreter;      // host path of the chosen interpreter (a wrapper script is fine)
    std::string program;          // host path of the runner program the interpreter runs
    std::vector<std::string> env; // "NAME=value": the run's whole environment
    // The run's working folder: the runner's own (read-only) folder, else the private temporary
    // folder.
    bool work_in_program_folder = false;
    long cpu_seconds = 0;                   // RLIMIT_CPU per process, 0: none
    long long address_space = 1LL << 30;    // RLIMIT_AS per process (in a control group)
    long long file_size = 64LL << 20;       // RLIMIT_FSIZE
    long open_files = 64;                   // RLIMIT_NOFILE
    long long temp_bytes = 64LL << 20;      // size of the private temporary folder
    // The memory and processes of the run as a whole come from util::run_bounds().
    // Whose run it is: a run waits for its memory in its owner's turn (see take_run_memory).
    std::string owner;
};

enum class SandboxFailure {
    None,
    InterpreterMissing,  // the interpreter does not exist or cannot be started
    Unavailable,         // the machine cannot give the sandbox (a tool is missing)
    MemoryInUse,         // the memory for all runs stayed in use for as long as a run waits
};

// The command line of one sandboxed run. It holds the run's user id until it is destroyed, so it
// must live as long as the run.
class SandboxedCommand {
  public:
    SandboxedCommand() = default;
    SandboxedCommand(SandboxedCommand&& other) noexcept;
    SandboxedCommand& operator=(SandboxedCommand&& other) noexcept;
    SandboxedCommand(const SandboxedCommand&) = delete;
    SandboxedCommand& operator=(const SandboxedCommand&) = delete;
    ~SandboxedCommand();

    bool ok() const { return failure_ == SandboxFailure::None; }
    SandboxFailure failure() const { return failure_; }
    // What is missing or failed, in a sentence naming it.
    const std::string& message() const { return message_; }
    // The argument list: argv[0] is the sandbox tool's absolute path.
    const std::vector<std::string>& argv() const { return argv_; }
    // What the sandbox tool's process takes along: the run's control groups, the filter.
    const ChildJoin& join() const { return join_; }
    // Ends the run's control group (every process left in it is killed); call it once the
    // run's first process has been reaped. The destructor calls it too.
    void finish();
    // Whether the kernel killed any process of the run for memory, its first one or any other
    // (known after finish()).
    bool memory_exceeded() const;
    // The run's memory limit in MiB.
    long long memory_limit_mib() const { return memory_mib_; }

  private:
    friend SandboxedCommand prepare_sandbox(const SandboxSpec& spec);
    void release();
    SandboxFailure failure_ = SandboxFailure::Unavailable;
    std::string message_;
    std::vector<std::string> argv_;
    int uid_slot_ = -1;
    ChildJoin join_;
    int filter_fd_ = -1;
    std::unique_ptr<RunGroup> group_;
    long long reserved_ = 0;  // bytes of the total for all runs held by this run
    std::string owner_;
    long long memory_mib_ = 0;
    bool reported_ = false;
};

// What the control group of a finished run counted, handed to the watcher set with
// watch_finished_runs (tests read a run's own memory figures from it).
struct FinishedRun {
    std::string owner;
    long long memory_peak = -1;  // bytes, see RunGroup::memory_peak
    bool memory_exceeded = false;
};
// Calls `watcher` once for each run in a control group that finish() ends from now on, on the
// thread that ends it; an empty function stops watching.
void watch_finished_runs(std::function<void(const FinishedRun&)> watcher);

// Prepares a run; never throws. It waits, in its owner's turn, until the run's memory fits in
// the total for all runs (MemoryInUse when it does not in time). The first preparation of an
// interpreter asks it once where its installation lives (cached). A failure names what is missing
// and is logged once per reason.
SandboxedCommand prepare_sandbox(const SandboxSpec& spec);

// The text the sandbox tool writes before its own set-up failures ("bwrap: ..."): output that
// starts with it means the sandbox could not be made, not that the user's code failed.
bool is_sandbox_setup_failure(const std::string& stderr_text);

// Logs why users' code was refused, once per distinct cause for the life of the process.
void log_sandbox_refusal(const std::string& cause);

}  // namespace quorvel::util
