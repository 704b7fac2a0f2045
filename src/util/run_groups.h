// Control groups that bound runs of users' code as a whole: each run gets a group of its own with
// a memory limit (memory and swap together; anonymous, tmpfs, shared-memory and memfd pages all
// count), a process limit and kill-on-end, inside one group per server process that bounds the
// memory of all runs together. Both cgroup v2 (memory.max, memory.swap.max, pids.max,
// cgroup.kill) and the v1 memory and pids hierarchies are used; the groups are made under the
// server's own group (where it may write, e.g. as root or where systemd delegates the group).
//
//   util::RunBounds bounds = util::run_bounds();
//   std::string why;
//   if (auto group = util::make_run_group(bounds, why)) options.join.cgroups = group->procs();
//   ...run...
//   group->finish(); group->memory_exceeded();
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::util {

// The bounds of runs of users' code, from the settings (read at each call):
// SANDBOX_RUN_MEMORY_MB (512), SANDBOX_RUN_PROCESSES (32), SANDBOX_TOTAL_MEMORY_MB (2048),
// SANDBOX_MEMORY_WAIT_SECONDS (300) and SANDBOX_CONTROL_GROUPS ("on"; "off" runs every run on
// the fallback bounds).
struct RunBounds {
    long long memory = 512LL << 20;        // bytes per run
    long processes = 32;                   // processes per run
    long long total_memory = 2048LL << 20; // bytes for all runs of this process together
    long memory_wait_seconds = 300;        // longest wait of a run for its memory
    bool control_groups = true;
};
RunBounds run_bounds();

// The folders of the calling process's own control group in the cgroup v2 hierarchy and in the
// v1 memory and pids hierarchies, each empty where the machine mounts no such hierarchy.
struct OwnGroupFolders {
    std::string v2, memory, pids;
};
OwnGroupFolders own_group_folders();

// The memory of runs in flight. A run starts only while the memory limits of the runs in flight,
// its own included, fit in the total for all runs, so that the total is never reached and no run
// is killed for memory that other runs hold. A run beyond it waits its owner's turn: memory that
// comes free goes to the waiting run whose owner has the fewest runs in flight and waiting ahead
// of it, the earliest among equals (no later run passes it).
//
//   if (!util::take_run_memory(owner, bounds.memory, bounds, why)) ...refused: `why`
//   ...run...
//   util::give_run_memory(owner, bounds.memory);
//
// False, with the reason, when none came free within `bounds.memory_wait_seconds`, or when the
// server stops.
bool take_run_memory(const std::string& owner, long long bytes, const RunBounds& bounds,
                     std::string& reason);
void give_run_memory(const std::string& owner, long long bytes);
// Runs waiting for their memory now (for tests and figures).
std::size_t run_memory_waiting();

class RunGroup {
  public:
    RunGroup(RunGroup&&) noexcept;
    RunGroup& operator=(RunGroup&&) noexcept;
    RunGroup(const RunGroup&) = delete;
    RunGroup& operator=(const RunGroup&) = delete;
    ~RunGroup();  // finish()

    // The cgroup.procs files a run's first process enters before its program starts.
    const std::vector<std::string>& procs() const { return procs_; }
    // Kills every process left in the group, waits until it is empty and removes it; once.
    void finish();
    // Whether the kernel killed a process of the run, any one of them, because the run reached
    // its memory limit (known once finish() has run).
    bool memory_exceeded() const { return oom_; }
    // The most memory the run used at once, in bytes, as its group counted it (all its
    // processes, tmpfs, shared-memory and memfd pages together): cgroup v2 memory.peak, v1
    // max_usage_in_bytes (of memory and swap where kept). Read by finish() before the group
    // goes; -1 where the kernel keeps no peak (cgroup v2 before Linux 5.19).
    long long memory_peak() const { return peak_; }

  private:
    friend std::optional<RunGroup> make_run_group(const RunBounds& bounds, std::string& reason);
    RunGroup() = default;
    std::vector<std::string> dirs_;  // the run's group in each hierarchy
    std::vector<std::string> procs_;
    int version_ = 0;
    bool finished_ = true;
    bool oom_ = false;
    long long peak_ = -1;
};

// A run's group, or nothing with the reason (no control group can be made on this machine, or
// this one failed). The first call sets up the server's group of all runs.
std::optional<RunGroup> make_run_group(const RunBounds& bounds, std::string& reason);

// The hierarchy in use, for the log: "cgroup v2", "cgroup v1 memory and pids", or empty when
// none can be used (then `reason` says why).
std::string run_groups_kind(std::string& reason);

}  // namespace quorvel::util
