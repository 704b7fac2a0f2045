/*
 * Keeps a database row for this server process with an expiry time that is pushed forward on each
 * renewal, so that other processes can tell whether the instances naming it as runner are still
 * being run. A lease is taken first, then renewed at intervals, and at the end given up. The state
 * in memory, shared by all threads, holds the lease's id, the time until which it surely holds and
 * a term number; a run keeps the term it began under and stops counting on the lease once that
 * term changes or the time passes. Rows of other processes are judged by their expiry or, on the
 * same host and data directory, by process id and start time, and can then be removed.
 */
#include "workflows/process_leases.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/model.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::workflows {

using core::Value;

namespace {

constexpr const char* kTable = "server_processes";

// A text that is no whole number or lies below the least gives the fallback, but one above the
// most is cut down to it. With limits 2 and 3600, "1" and "30s" give the fallback and "9999" gives
// 3600.
int whole_setting(const char* name, int fallback, int least, int most) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (!end || *end != '\0' || n < least) return fallback;
    return static_cast<int>(std::min<long long>(n, most));
}

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

// Read once, since it cannot change while this process lives. It stays empty when the file cannot
// be read, and start marks are then empty too.
std::string boot_id() {
    static const std::string id = first_line("/proc/sys/kernel/random/boot_id");
    return id;
}

// The start time of a process (clock ticks after the boot, field 22 of /proc/<pid>/stat);
// "" when it cannot be read (the process is gone). `ended` tells whether the process has ended
// and waits to be reaped (a zombie).
std::string start_ticks(long long pid, bool* ended = nullptr) {
    const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
    // The command name (field 2) is in parentheses and may hold spaces and parentheses itself.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return "";
    // What follows the last parenthesis begins with field 3, the state, which is why the count
    // below starts at 3; after the round for 22 the variable holds the start time.
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int k = 3; k <= 22; ++k) {
        if (!(rest >> field)) return "";
        if (k == 3 && ended) *ended = field == "Z" || field == "X";
    }
    return field;
}

// Process ids are used again and ticks restart at each boot, so only boot id and ticks together
// tell one process from a later one with the same id: boot "b1" and ticks "5120" give "b1:5120".
// An empty mark means unknown, not ended.
std::string start_mark(long long pid, bool* ended = nullptr) {
    const std::string boot = boot_id(), ticks = start_ticks(pid, ended);
    if (boot.empty() || ticks.empty()) return "";
    return boot + ":" + ticks;
}

// The last byte is kept back as a terminator, because gethostname need not end a name that it cuts
// short.
std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// The mutex guards id, mark and ok_since. The two atomics are read without it, so that a run can
// ask lease_lost often without waiting for a lock.
struct Lease {
    std::mutex mutex;
    std::string id;
    ProcessMark mark;
    // Since when every renewal has succeeded (none while the last one failed).
    std::optional<std::chrono::steady_clock::time_point> ok_since;
    // Changes each time the lease is found lost.
    std::atomic<std::uint64_t> term{1};
    // Until when the lease surely holds (steady clock, in its ticks since its epoch): a lease
    // time after the last renewal that succeeded was sent; 0 while none is held.
    std::atomic<long long> valid_until{0};
};

// The term of the run on this thread, set by RunLeaseScope; empty on a thread that is running
// none.
thread_local std::optional<std::uint64_t> t_run_term;

long long steady_ticks(std::chrono::steady_clock::time_point at) {
    return static_cast<long long>(at.time_since_epoch().count());
}

// Notes that the lease holds for a lease time from `sent` (before the statement that stored
// or renewed it was sent, so that the process never counts on more than the database does).
void note_valid(Lease& l, std::chrono::steady_clock::time_point sent, int seconds) {
    // With a lease of 30 s sent at second 100 and answered at 104, the process counts on it until
    // 130, not 134.
    l.valid_until = steady_ticks(sent + std::chrono::seconds(seconds));
}
Lease& lease() {
    static Lease l;
    return l;
}

std::string db_time_in(int seconds) {
    return util::db_time(util::now_utc() + std::chrono::seconds(seconds));
}

Value lease_row(const std::string& id, const ProcessMark& mark, int lease_seconds) {
    const std::string now = util::db_now();
    return {{"id", id},
            {"host", mark.host},
            {"data_dir", mark.data_dir},
            {"pid", mark.pid},
            {"process_start", mark.start.empty() ? Value(nullptr) : Value(mark.start)},
            {"started_at", now},
            {"renewed_at", now},
            {"expires_at", db_time_in(lease_seconds)}};
}

}  // namespace

LeaseSettings lease_settings() {
    LeaseSettings s;
    s.lease_seconds = whole_setting("WORKFLOW_PROCESS_LEASE_SECONDS", s.lease_seconds, 2, 3600);
    s.sweep_seconds = whole_setting("WORKFLOW_PROCESS_SWEEP_SECONDS", s.sweep_seconds, 1, 3600);
    return s;
}

ProcessMark process_mark(long long pid, const std::string& data_dir) {
    ProcessMark m;
    m.host = host_name();
    m.data_dir = data_dir;
    m.pid = pid;
    m.start = start_mark(pid);
    return m;
}

ProcessMark this_process(const std::string& data_dir) {
    return process_mark(::getpid(), data_dir);
}

// Answers true only on evidence, since callers may delete the row of a process held to be gone;
// what cannot be read counts as still running. A mark without a start time but with this process's
// own id is taken for an earlier holder of that id, as gone_process_leases leaves out its own row.
bool process_gone(const ProcessMark& mark) {
    // To kill, zero and negative ids mean process groups, so they must not reach the call below.
    if (mark.pid <= 0) return false;
    if (!mark.start.empty() && !boot_id().empty() &&
        mark.start.compare(0, boot_id().size() + 1, boot_id() + ":") != 0)
        return true;  // of an earlier boot
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as a refused
    // permission, means that it does.
    if (::kill(static_cast<pid_t>(mark.pid), 0) != 0 && errno == ESRCH) return true;
    // The id runs a process; it is the marked one only when it started at the marked time.
    if (mark.start.empty()) return mark.pid == ::getpid();
    bool ended = false;
    const std::string now = start_mark(mark.pid, &ended);
    // A zombie still has its id and start time, so equal marks alone would make it look alive;
    // hence the ended flag.
    return !now.empty() && (now != mark.start || ended);
}

std::string take_process_lease(const std::string& data_dir) {
    Lease& l = lease();
    const int seconds = lease_settings().lease_seconds;
    // Taken by the start-up sequence or the lease thread, never both at once; the lock is not
    // held while the row is written, so that instances being stored meanwhile do not wait.
    if (std::string held = process_lease_id(); !held.empty()) return held;
    const ProcessMark mark = this_process(data_dir);
    const std::string id = util::uuid4();
    const auto sent = std::chrono::steady_clock::now();
    try {
        store::write_unit([&](store::Session& s) {
            return store::insert_row(s, kTable, lease_row(id, mark, seconds));
        });
    } catch (const std::exception& e) {
        QV_ERROR_REPEATING("[WorkflowExecutionEngine] Process lease not stored: " +
                           std::string(e.what()));
        store::rollback_quietly();
        return "";
    }
    // The id is published only once its row is stored. An instance naming it earlier would fail
    // kRunnerLeaseHolds and look abandoned.
    std::lock_guard lock(l.mutex);
    l.id = id;
    l.mark = mark;
    l.ok_since = std::chrono::steady_clock::now();
    note_valid(l, sent, seconds);
    QV_INFO("[WorkflowExecutionEngine] Process lease " + id + " taken (" + mark.host + ", pid " +
            std::to_string(mark.pid) + ", " + std::to_string(seconds) + " s)");
    return id;
}

// Ends in one of three ways: the lease is extended in time, it is held again under a new term
// after running out, or the database failed and the answer is false. Holding no lease counts as
// success, as there is nothing to renew.
bool renew_process_lease() {
    Lease& l = lease();
    const int seconds = lease_settings().lease_seconds;
    std::string id;
    ProcessMark mark;
    {
        std::lock_guard lock(l.mutex);
        if (l.id.empty()) return true;
        id = l.id;
        mark = l.mark;
    }
    const auto sent = std::chrono::steady_clock::now();
    try {
        // Renewed only while it has not run out: a lease that ran out may have been taken for
        // gone, and the instances it named ended, by another process.
        const bool renewed = store::write_unit([&](store::Session& s) {
            const std::string now = util::db_now();
            return s.execute(
                        "UPDATE server_processes SET renewed_at = ?, expires_at = ? WHERE "
                        "id = ? AND expires_at >= ?",
                        {now, db_time_in(seconds), id, now})
                       .affected > 0;
        });
        if (!renewed) {
            // The runs begun under it stop before they commit more (they see the new term);
            // only then is the lease held again.
            ++l.term;
            QV_WARNING("[WorkflowExecutionEngine] Process lease " + id +
                       " ran out before it was renewed (this process was held up, or the database "
                       "out of reach); the runs it held are stopped, and instances they ran may "
                       "have been ended by another process. The lease is held again");
            // If this write fails, the term has already moved on. The next call finds the row
            // still run out and raises it again, which also stops runs begun in between.
            store::write_unit([&](store::Session& s) {
                const std::string now = util::db_now();
                const store::Result r = s.execute(
                    "UPDATE server_processes SET renewed_at = ?, expires_at = ? WHERE id = ?",
                    {now, db_time_in(seconds), id});
                // Another process may have removed the row after it ran out. It is stored again
                // under the same id, so that this process's id in memory still has a row.
                if (r.affected == 0) store::insert_row(s, kTable, lease_row(id, mark, seconds));
                return 0;
            });
        }
    } catch (const std::exception& e) {
        QV_WARNING_REPEATING("[WorkflowExecutionEngine] Process lease not renewed: " +
                             std::string(e.what()));
        store::rollback_quietly();
        std::lock_guard lock(l.mutex);
        // Only the unbroken stretch ends here. valid_until stays, so runs carry on until the last
        // confirmed lease time is over.
        l.ok_since.reset();
        return false;
    }
    std::lock_guard lock(l.mutex);
    note_valid(l, sent, seconds);
    // An earlier start is kept while renewals go on succeeding, because lease_trusted measures
    // from it.
    if (!l.ok_since) l.ok_since = std::chrono::steady_clock::now();
    return true;
}

void give_up_process_lease() {
    Lease& l = lease();
    std::string id;
    {
        std::lock_guard lock(l.mutex);
        // Taken out of the shared state before the database is touched, so that process_lease_id
        // stops offering it to new instances at once.
        id = std::move(l.id);
        l.id.clear();
        l.ok_since.reset();
        l.valid_until = 0;
    }
    if (id.empty()) return;
    try {
        store::write_unit([&](store::Session& s) {
            const store::Result gone = s.execute(
                "DELETE FROM server_processes WHERE id = ? AND NOT EXISTS (SELECT 1 FROM "
                "workflow_instances i WHERE i.runner_id = ? AND i.status = ?)",
                {id, id, "running"});
            // The row was kept because a running instance still names it. Ending its time now lets
            // other processes find it as expired without waiting out the lease.
            if (gone.affected == 0)
                s.execute("UPDATE server_processes SET expires_at = ? WHERE id = ?",
                          {util::db_now(), id});
            return 0;
        });
    } catch (const std::exception& e) {
        QV_WARNING("[WorkflowExecutionEngine] Process lease not given up: " +
                   std::string(e.what()));
        store::rollback_quietly();
    }
}

std::uint64_t lease_term() {
    return lease().term.load();
}

// Needs neither lock nor database. It catches a renewal that came too late through the changed
// term, and a renewal that has not come at all through the clock: after a last renewal sent at
// second 100 with 30 s, the lease counts as lost past 130. With none held, the time is 0 and the
// term alone decides.
bool lease_lost(std::uint64_t term) {
    const Lease& l = lease();
    if (term != l.term.load()) return true;
    const long long until = l.valid_until.load();
    return until != 0 && steady_ticks(std::chrono::steady_clock::now()) > until;
}

RunLeaseScope::RunLeaseScope(std::uint64_t term) : previous_(t_run_term) {
    t_run_term = term;
}

// Puts the earlier term back, so that a scope inside another does not end the outer one's watch.
RunLeaseScope::~RunLeaseScope() {
    t_run_term = previous_;
}

bool run_lease_lost() {
    return t_run_term && lease_lost(*t_run_term);
}

// A condition for statements on workflow_instances; its one placeholder takes the current time. An
// instance without a runner passes, while one whose runner's row is missing or expired does not.
const char* const kRunnerLeaseHolds =
    "(runner_id IS NULL OR EXISTS (SELECT 1 FROM server_processes p WHERE p.id = "
    "workflow_instances.runner_id AND p.expires_at >= ?))";

std::string process_lease_id() {
    Lease& l = lease();
    std::lock_guard lock(l.mutex);
    return l.id;
}

// True only after renewals have succeeded without a break for a full lease time. With 30 s, a
// failed renewal followed by a good one at second 110 makes it true again from 140.
bool lease_trusted() {
    Lease& l = lease();
    const auto lease_time = std::chrono::seconds(lease_settings().lease_seconds);
    std::lock_guard lock(l.mutex);
    return !l.id.empty() && l.ok_since &&
           std::chrono::steady_clock::now() - *l.ok_since >= lease_time;
}

std::vector<GoneLease> gone_process_leases(bool expired_too) {
    std::string own;
    ProcessMark mark;
    {
        Lease& l = lease();
        std::lock_guard lock(l.mutex);
        own = l.id;
        mark = l.mark;
    }
    std::vector<GoneLease> out;
    // Without a lease of its own the process has no id to leave out of the query and no mark to
    // compare hosts with, so it judges nobody.
    if (own.empty()) return out;
    const store::Result r = store::session().execute(
        "SELECT id, host, data_dir, pid, process_start, CASE WHEN expires_at < ? THEN 1 ELSE 0 "
        "END FROM server_processes WHERE id <> ?",
        {util::db_now(), own});
    for (const auto& row : r.rows) {
        GoneLease g;
        g.id = core::text_of(row[0]);
        g.host = core::text_of(row[1]);
        g.pid = row[3].is_number() ? row[3].get<long long>() : 0;
        const bool expired = row[5].is_number() && row[5].get<long long>() == 1;
        // A process id can be looked up only on its own host. For rows of another host or data
        // directory the expiry is the only sign.
        if (g.host == mark.host && core::text_of(row[2]) == mark.data_dir) {
            ProcessMark theirs{g.host, mark.data_dir, g.pid,
                               row[4].is_string() ? row[4].get<std::string>() : ""};
            g.process_gone = process_gone(theirs);
        }
        // A process known to be gone is listed even while its lease still runs; one that merely
        // let it expire is listed only on request.
        if (g.process_gone || (expired_too && expired)) out.push_back(std::move(g));
    }
    return out;
}

void remove_process_leases(const std::vector<GoneLease>& leases) {
    if (leases.empty()) return;
    store::write_unit([&](store::Session& s) {
        const std::string now = util::db_now();
        for (const auto& g : leases) {
            // A process that is gone cannot renew any more. One that only expired may have renewed
            // since the list was read, so its expiry is tested again within the delete.
            if (g.process_gone)
                s.execute("DELETE FROM server_processes WHERE id = ?", {g.id});
            else
                s.execute("DELETE FROM server_processes WHERE id = ? AND expires_at < ?",
                          {g.id, now});
        }
        return 0;
    });
}

// Counts unexpired rows, not processes: one that crashed is still counted until its lease runs out
// or its row is removed.
int other_live_processes() {
    const std::string own = process_lease_id();
    const store::Result r =
        own.empty()
            ? store::session().execute(
                  "SELECT COUNT(*) FROM server_processes WHERE expires_at >= ?", {util::db_now()})
            : store::session().execute(
                  "SELECT COUNT(*) FROM server_processes WHERE id <> ? AND expires_at >= ?",
                  {own, util::db_now()});
    return r.empty() || !r.front()[0].is_number() ? 0 : r.front()[0].get<int>();
}

std::vector<std::string> stored_process_leases() {
    std::vector<std::string> out;
    for (const auto& row : store::session().execute("SELECT id FROM server_processes").rows)
        out.push_back(core::text_of(row[0]));
    return out;
}

namespace {
std::mutex g_sweeper_mutex;
GoneProcessSweeper g_sweeper;
}  // namespace

void set_gone_process_sweeper(GoneProcessSweeper sweeper) {
    std::lock_guard lock(g_sweeper_mutex);
    g_sweeper = std::move(sweeper);
}

// Hands out a copy, so that the caller can run the sweeper without holding the lock.
GoneProcessSweeper gone_process_sweeper() {
    std::lock_guard lock(g_sweeper_mutex);
    return g_sweeper;
}

}  // namespace quorvel::workflows
