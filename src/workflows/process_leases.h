// Which server process runs each workflow instance, and whether that process still runs.
//
// Every server process holds a lease: a row of `server_processes` in the database that it
// renews while it runs (the database, not Redis, so that processes that share a database always
// see each other's leases, with or without Redis). Each instance it stores `running` names the
// lease in its `runner_id`. A process is taken for gone when its lease has run out, or at once
// when its row names this host and data folder and a process id that no longer runs that process
// (an earlier run of the same install that was killed); the engine then ends its instances.
//
//   workflows::take_process_lease(data_dir);      // at start-up, before instances are stored
//   ... renew_process_lease() every renewal period, gone_process_leases() on each sweep ...
//   workflows::give_up_process_lease();           // at an orderly stop
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::workflows {

struct LeaseSettings {
    // Seconds a lease lasts from its last renewal (WORKFLOW_PROCESS_LEASE_SECONDS, 2 to 3600).
    int lease_seconds = 30;
    // Seconds between two sweeps for instances of gone processes
    // (WORKFLOW_PROCESS_SWEEP_SECONDS, 1 to 3600).
    int sweep_seconds = 10;
    // Seconds between two renewals: a third of the lease, at least 1.
    int renew_seconds() const { return lease_seconds / 3 > 0 ? lease_seconds / 3 : 1; }
};
LeaseSettings lease_settings();

// What tells a server process from every other one of the same host, also across restarts
// (process ids are used again) and reboots.
struct ProcessMark {
    std::string host;
    std::string data_dir;
    long long pid = 0;
    std::string start;  // the boot's id and the process's start time; "" where unknown
};
// The mark of a running process of this host (start "" when it does not run), and this one's.
ProcessMark process_mark(long long pid, const std::string& data_dir);
ProcessMark this_process(const std::string& data_dir);
// Whether the process that `mark` (a mark of this host) names no longer runs: its id is free,
// or now belongs to another process, or the machine was started again since.
bool process_gone(const ProcessMark& mark);

// Takes this process's lease, storing its row (again, after give_up_process_lease); answers its
// id, or "" when it could not be stored (instances then name no runner).
std::string take_process_lease(const std::string& data_dir);
// Renews the lease; false when the database did not answer. A lease found run out (not renewed
// in time, or removed by another process that took this one for gone) is lost: the runs begun
// under it stop (lease_lost) and the lease is held again, its row stored anew.
bool renew_process_lease();
// Gives the lease up: its row goes, or, while running instances still name it, runs out now so
// that the next sweep of any process ends them.
void give_up_process_lease();
// The id of this process's lease; "" while it holds none.
std::string process_lease_id();
// The term of this process's lease: it changes each time the process finds its lease lost.
// A run notes the term it begins in.
std::uint64_t lease_term();
// Whether a run begun in `term` must stop before it commits more: the lease was lost since, or
// this process has not renewed it for a whole lease time (it has run out, whether or not
// another process has seen so yet). Costs no database round trip.
bool lease_lost(std::uint64_t term);

// For as long as it lives, the run on the calling thread is one begun in `term`
// (run_lease_lost reads it; a script the run starts is stopped when it turns true).
class RunLeaseScope {
  public:
    explicit RunLeaseScope(std::uint64_t term);
    ~RunLeaseScope();
    RunLeaseScope(const RunLeaseScope&) = delete;
    RunLeaseScope& operator=(const RunLeaseScope&) = delete;

  private:
    std::optional<std::uint64_t> previous_;
};
// lease_lost for the run on the calling thread; false outside a run.
bool run_lease_lost();

// The SQL condition, on a row of workflow_instances, that the lease its runner_id names (if any)
// has not run out at the one parameter it takes (util::db_now()).
extern const char* const kRunnerLeaseHolds;

// Whether other processes' leases that ran out may be taken for gone processes: only once this
// process has renewed its own without a failure for a whole lease time (after the database
// was out of reach, a live process needs up to a renewal period to renew its lease).
bool lease_trusted();

struct GoneLease {
    std::string id;
    std::string host;
    long long pid = 0;
    bool process_gone = false;  // seen gone on this host (else: its lease ran out)
};
// The leases of other processes that are gone: those that ran out (with `expired_too`), and
// those of this host and data folder whose process no longer runs.
std::vector<GoneLease> gone_process_leases(bool expired_too);
// Removes those leases' rows (one renewed meanwhile stays, unless its process was seen gone).
void remove_process_leases(const std::vector<GoneLease>& leases);
// How many other processes hold a lease that has not run out.
int other_live_processes();
// The ids of every lease stored now, this process's included.
std::vector<std::string> stored_process_leases();

// Told by each sweep, before the leases of gone processes go, what else such processes left
// behind may be removed: `gone` holds their lease ids; `stored` (once this process's lease is
// trusted, else null) the ids of every lease stored, so that what names none of them goes too;
// `at_start` is true for the sweep at start-up, before any request is served.
using GoneProcessSweeper = std::function<void(
    const std::vector<std::string>& gone, const std::vector<std::string>* stored, bool at_start)>;
void set_gone_process_sweeper(GoneProcessSweeper sweeper);
GoneProcessSweeper gone_process_sweeper();

}  // namespace quorvel::workflows
