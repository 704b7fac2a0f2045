#include "util/run_groups.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "util/child_process.h"
#include "util/last_served.h"

namespace quorvel::util {

namespace fs = std::filesystem;

namespace {

long long setting_number(const char* name, long long fallback, long long low, long long high) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (!end || *end != '\0' || n < low) return fallback;
    return std::min(n, high);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Writes a control file; 0 or the error number.
int write_file(const std::string& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const ssize_t n = ::write(fd, value.data(), value.size());
    const int e = n < 0 ? errno : 0;
    ::close(fd);
    return n == static_cast<ssize_t>(value.size()) ? 0 : (e ? e : EIO);
}

std::string failure(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// The number after `key` in a "key value" control file (memory.events, memory.oom_control), or
// nothing when the file has no such line.
std::optional<long long> keyed_value(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string k; lines >> k;) {
        long long v = 0;
        if (!(lines >> v)) break;
        if (k == key) return v;
    }
    return std::nullopt;
}

// The number a one-value control file holds, or -1.
long long file_number(const std::string& path) {
    std::istringstream in(read_text(path));
    long long v = -1;
    return in >> v ? v : -1;
}

std::vector<pid_t> members(const std::string& dir) {
    std::vector<pid_t> out;
    std::istringstream in(read_text(dir + "/cgroup.procs"));
    for (long long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
}

// The hierarchies of this machine and the server's place in them, found once.
struct Layout {
    int version = 0;         // 2, 1, or 0 when none can be used
    std::string reason;      // why none can be used
    std::string own[2];      // the server's own group: v2 [0]; v1 memory [0] and pids [1]
    std::string base[2];     // the group of all runs of this process in each hierarchy
    long long total_set = -1;
};

std::mutex layout_mutex;
Layout layout;
bool layout_known = false;
std::atomic<long long> run_counter{0};

struct Mount {
    std::string point, root;
};

// cgroup2 mount, and v1 mounts of the memory and pids controllers, from /proc/self/mountinfo.
void find_mounts(Mount& v2, Mount& memory, Mount& pids) {
    std::istringstream in(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        f >> id >> parent >> dev >> root >> point;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        if (type == "cgroup2" && v2.point.empty()) v2 = {point, root};
        if (type != "cgroup") continue;
        std::istringstream opts(options);
        for (std::string o; std::getline(opts, o, ',');) {
            if (o == "memory" && memory.point.empty()) memory = {point, root};
            if (o == "pids" && pids.point.empty()) pids = {point, root};
        }
    }
}

// The folder of the server's group in a hierarchy: the mount point and the path of
// /proc/self/cgroup below the mount's root.
std::string own_folder(const Mount& m, const std::string& path) {
    std::string rel = path;
    if (m.root != "/" && rel.compare(0, m.root.size(), m.root) == 0) rel = rel.substr(m.root.size());
    return (fs::path(m.point) / fs::path(rel).relative_path()).lexically_normal().string();
}

bool process_alive(long long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Kills what is left in `dir` (each member, again until none is left, or the whole group at once
// where cgroup.kill exists) and removes it (with `remove`; else it returns once it is empty).
void end_group(const std::string& dir, bool v2, bool remove = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const bool bulk = v2 && write_file(dir + "/cgroup.kill", "1") == 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = members(dir);
        if (left.empty()) {
            if (!remove || ::rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
        } else if (!bulk) {
            for (pid_t pid : left) ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Removes groups of runs that server processes which no longer run left behind.
void remove_stale(const std::string& own, bool v2) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(own, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("quorvel-", 0) != 0 || !entry.is_directory(ec)) continue;
        const long long pid = std::atoll(name.c_str() + 8);
        if (pid <= 0 || pid == ::getpid() || process_alive(pid)) continue;
        for (const auto& run : fs::directory_iterator(entry.path(), ec))
            if (run.is_directory(ec)) end_group(run.path().string(), v2);
        ::rmdir(entry.path().c_str());
    }
}

// Whether the kernel killed a process of the memory group `dir` for memory: the kill counters
// of memory.events (v2) or memory.oom_control (v1). Kernels whose v1 groups count no kills
// (before 4.13) show it as a charge that failed at the limit: a failure count and a peak usage
// within a huge page of the limit, of memory or of memory and swap.
bool oom_recorded(const std::string& dir, int version) {
    if (version == 2) {
        const std::string events = read_text(dir + "/memory.events");
        return keyed_value(events, "oom_kill").value_or(0) > 0 ||
               keyed_value(events, "oom_group_kill").value_or(0) > 0;
    }
    if (auto kills = keyed_value(read_text(dir + "/memory.oom_control"), "oom_kill"))
        return *kills > 0;
    for (const char* kind : {"/memory.", "/memory.memsw."}) {
        const long long failures = file_number(dir + kind + "failcnt"),
                        peak = file_number(dir + kind + "max_usage_in_bytes"),
                        limit = file_number(dir + kind + "limit_in_bytes");
        if (failures > 0 && limit > 0 && peak >= limit - (2LL << 20)) return true;
    }
    return false;
}

bool has_word(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    for (std::string w; in >> w;)
        if (w == word) return true;
    return false;
}

// Sets up cgroup v2: the server's group must offer memory and pids; they are enabled for its
// children (the server moves itself into a leaf of its own group first when the group holds it,
// since a group with processes cannot hand controllers down).
std::string setup_v2(const std::string& own) {
    const std::string offered = read_text(own + "/cgroup.controllers");
    if (!has_word(offered, "memory") || !has_word(offered, "pids"))
        return "the server's control group " + own + " offers no memory and pids controllers";
    const std::string enabled = read_text(own + "/cgroup.subtree_control");
    if (!has_word(enabled, "memory") || !has_word(enabled, "pids")) {
        int e = write_file(own + "/cgroup.subtree_control", "+memory +pids");
        if (e == EBUSY) {
            const auto procs = members(own);
            if (procs.size() != 1 || procs[0] != ::getpid())
                return "the server's control group " + own +
                       " holds other processes, so it cannot hand down memory and pids";
            const std::string leaf = own + "/quorvel-server";
            if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST)
                return failure("cannot make " + leaf, errno);
            if ((e = write_file(leaf + "/cgroup.procs", std::to_string(::getpid()))) != 0)
                return failure("cannot move the server into " + leaf, e);
            e = write_file(own + "/cgroup.subtree_control", "+memory +pids");
        }
        if (e != 0) return failure("cannot enable memory and pids in " + own, e);
    }
    remove_stale(own, true);
    const std::string base = own + "/quorvel-" + std::to_string(::getpid());
    if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST)
        return failure("cannot make " + base, errno);
    if (int e = write_file(base + "/cgroup.subtree_control", "+memory +pids"); e != 0)
        return failure("cannot enable memory and pids in " + base, e);
    layout.own[0] = own;
    layout.base[0] = base;
    return "";
}

std::string setup_v1(const std::string& memory, const std::string& pids) {
    const std::string own[2] = {memory, pids};
    for (int i = 0; i < 2; ++i) {
        remove_stale(own[i], false);
        const std::string base = own[i] + "/quorvel-" + std::to_string(::getpid());
        if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST)
            return failure("cannot make " + base, errno);
        layout.own[i] = own[i];
        layout.base[i] = base;
    }
    // Limits of a group bind its children only in a hierarchical memory controller.
    const std::string hierarchy = read_text(layout.base[0] + "/memory.use_hierarchy");
    if (!hierarchy.empty() && hierarchy[0] == '0' &&
        write_file(layout.base[0] + "/memory.use_hierarchy", "1") != 0)
        return "the memory controller of " + own[0] + " is not hierarchical";
    return "";
}

void detect() {
    const OwnGroupFolders own = own_group_folders();
    std::string why_not_v2, why_not_v1;
    if (!own.v2.empty()) {
        why_not_v2 = setup_v2(own.v2);
        if (why_not_v2.empty()) {
            layout.version = 2;
            return;
        }
    } else {
        why_not_v2 = "no cgroup v2 hierarchy";
    }
    if (!own.memory.empty() && !own.pids.empty()) {
        why_not_v1 = setup_v1(own.memory, own.pids);
        if (why_not_v1.empty()) {
            layout.version = 1;
            return;
        }
    } else {
        why_not_v1 = "no cgroup v1 memory and pids hierarchies";
    }
    layout.reason = why_not_v2 + "; " + why_not_v1;
}

// The layout, set up at the first call; the total of all runs is (re)written when it changes.
Layout& current(const RunBounds& bounds) {
    if (!layout_known) {
        detect();
        layout_known = true;
    }
    if (layout.version != 0 && layout.total_set != bounds.total_memory) {
        const std::string total = std::to_string(bounds.total_memory);
        if (layout.version == 2) {
            write_file(layout.base[0] + "/memory.max", total);
            write_file(layout.base[0] + "/memory.swap.max", "0");
        } else {
            // The swap limit (memory and swap together) may not be below the memory limit.
            write_file(layout.base[0] + "/memory.memsw.limit_in_bytes", "-1");
            write_file(layout.base[0] + "/memory.limit_in_bytes", total);
            write_file(layout.base[0] + "/memory.memsw.limit_in_bytes", total);
        }
        layout.total_set = bounds.total_memory;
    }
    return layout;
}

// The memory of runs in flight and the runs waiting for theirs, in the order they came.
struct MemoryWaiter {
    std::string owner;
    long long bytes = 0;
    bool granted = false;
};
std::mutex memory_mutex;
std::condition_variable memory_wake;
long long memory_in_flight = 0;
std::map<std::string, int> memory_runs;  // runs in flight by owner
LastServed memory_served;
std::deque<std::shared_ptr<MemoryWaiter>> memory_waiters;

int memory_runs_of(const std::string& owner) {
    auto it = memory_runs.find(owner);
    return it == memory_runs.end() ? 0 : it->second;
}

// Hands free memory to waiting runs in their owners' turn (under memory_mutex): first the run
// whose owner has the fewest runs in flight and waiting ahead of it, then whose owner was served
// longest ago (see LastServed), then the earliest. The run whose turn it is waits when its
// memory does not fit yet; no later run passes it.
void grant_memory(long long total) {
    bool granted = false;
    while (!memory_waiters.empty()) {
        auto best = memory_waiters.end();
        std::pair<int, std::uint64_t> best_turn;
        std::map<std::string, int> ahead;
        for (auto it = memory_waiters.begin(); it != memory_waiters.end(); ++it) {
            const std::string& owner = (*it)->owner;
            const std::pair turn{memory_runs_of(owner) + ahead[owner]++, memory_served.at(owner)};
            if (best == memory_waiters.end() || turn < best_turn) {
                best = it;
                best_turn = turn;
            }
        }
        if (memory_in_flight + (*best)->bytes > total) break;
        memory_in_flight += (*best)->bytes;
        ++memory_runs[(*best)->owner];
        memory_served.serve((*best)->owner);
        (*best)->granted = true;
        memory_waiters.erase(best);
        granted = true;
    }
    memory_served.settle(!memory_waiters.empty(), memory_runs);
    if (granted) memory_wake.notify_all();
}

}  // namespace

OwnGroupFolders own_group_folders() {
    Mount v2, memory, pids;
    find_mounts(v2, memory, pids);
    OwnGroupFolders out;
    std::istringstream in(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(in, line);) {
        const auto a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (controllers.empty() && !v2.point.empty()) out.v2 = own_folder(v2, path);
        std::istringstream names(controllers);
        for (std::string n; std::getline(names, n, ',');) {
            if (n == "memory" && !memory.point.empty()) out.memory = own_folder(memory, path);
            if (n == "pids" && !pids.point.empty()) out.pids = own_folder(pids, path);
        }
    }
    return out;
}

bool take_run_memory(const std::string& owner, long long bytes, const RunBounds& bounds,
                     std::string& reason) {
    auto waiter = std::make_shared<MemoryWaiter>();
    waiter->owner = owner;
    waiter->bytes = bytes;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(bounds.memory_wait_seconds);
    std::unique_lock lock(memory_mutex);
    memory_waiters.push_back(waiter);
    grant_memory(bounds.total_memory);
    // The stop of the server is seen within a quarter of a second.
    while (!waiter->granted) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || detail::children_stopped()) {
            std::erase(memory_waiters, waiter);
            grant_memory(bounds.total_memory);
            reason = "the memory for all runs of users' code (" +
                     std::to_string(bounds.total_memory >> 20) + " MiB) is in use";
            return false;
        }
        memory_wake.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(250)));
    }
    return true;
}

void give_run_memory(const std::string& owner, long long bytes) {
    const long long total = run_bounds().total_memory;
    std::lock_guard lock(memory_mutex);
    memory_in_flight -= bytes;
    if (auto it = memory_runs.find(owner); it != memory_runs.end() && --it->second <= 0)
        memory_runs.erase(it);
    grant_memory(total);
}

std::size_t run_memory_waiting() {
    std::lock_guard lock(memory_mutex);
    return memory_waiters.size();
}

RunBounds run_bounds() {
    RunBounds b;
    b.memory = setting_number("SANDBOX_RUN_MEMORY_MB", 512, 16, 1 << 20) << 20;
    b.processes = static_cast<long>(setting_number("SANDBOX_RUN_PROCESSES", 32, 1, 4096));
    b.total_memory = setting_number("SANDBOX_TOTAL_MEMORY_MB", 2048, 16, 1 << 24) << 20;
    if (b.total_memory < b.memory) b.total_memory = b.memory;
    b.memory_wait_seconds =
        static_cast<long>(setting_number("SANDBOX_MEMORY_WAIT_SECONDS", 300, 0, 3600));
    const char* groups = std::getenv("SANDBOX_CONTROL_GROUPS");
    b.control_groups = !(groups && (std::strcmp(groups, "off") == 0 ||
                                    std::strcmp(groups, "0") == 0 ||
                                    std::strcmp(groups, "false") == 0));
    return b;
}

std::string run_groups_kind(std::string& reason) {
    std::lock_guard lock(layout_mutex);
    const Layout& l = current(run_bounds());
    reason = l.reason;
    if (l.version == 2) return "cgroup v2";
    if (l.version == 1) return "cgroup v1 memory and pids";
    return "";
}

std::optional<RunGroup> make_run_group(const RunBounds& bounds, std::string& reason) {
    std::lock_guard lock(layout_mutex);
    const Layout& l = current(bounds);
    if (l.version == 0) {
        reason = l.reason;
        return std::nullopt;
    }
    RunGroup g;
    g.version_ = l.version;
    g.finished_ = false;
    const std::string name = "/run-" + std::to_string(++run_counter);
    const std::string memory = std::to_string(bounds.memory);
    // The run's own first processes (the sandbox's two) count beside the run's.
    const std::string processes = std::to_string(bounds.processes + 2);
    auto made = [&](const std::string& dir) {
        if (::mkdir(dir.c_str(), 0755) != 0) return false;
        g.dirs_.push_back(dir);
        g.procs_.push_back(dir + "/cgroup.procs");
        return true;
    };
    int e = 0;
    auto set = [&](const std::string& file, const std::string& value, bool required) {
        if (e != 0) return;
        const int r = write_file(file, value);
        if (r != 0 && (required || r != ENOENT)) {
            e = r;
            reason = failure("cannot write " + file, r);
        }
    };
    if (l.version == 2) {
        const std::string dir = l.base[0] + name;
        if (!made(dir)) {
            reason = failure("cannot make " + dir, errno);
            return std::nullopt;
        }
        set(dir + "/memory.max", memory, true);
        set(dir + "/memory.swap.max", "0", false);
        set(dir + "/pids.max", processes, true);
        // An out-of-memory kill ends the whole run, not one process of it.
        set(dir + "/memory.oom.group", "1", false);
    } else {
        for (int i = 0; i < 2; ++i)
            if (!made(l.base[i] + name)) {
                reason = failure("cannot make " + l.base[i] + name, errno);
                return std::nullopt;  // g's destructor removes what was made
            }
        set(g.dirs_[0] + "/memory.limit_in_bytes", memory, true);
        set(g.dirs_[0] + "/memory.memsw.limit_in_bytes", memory, false);
        set(g.dirs_[1] + "/pids.max", processes, true);
    }
    if (e != 0) return std::nullopt;
    return g;
}

RunGroup::RunGroup(RunGroup&& o) noexcept
    : dirs_(std::move(o.dirs_)),
      procs_(std::move(o.procs_)),
      version_(o.version_),
      finished_(o.finished_),
      oom_(o.oom_),
      peak_(o.peak_) {
    o.finished_ = true;
    o.dirs_.clear();
}

RunGroup& RunGroup::operator=(RunGroup&& o) noexcept {
    if (this != &o) {
        finish();
        dirs_ = std::move(o.dirs_);
        procs_ = std::move(o.procs_);
        version_ = o.version_;
        finished_ = o.finished_;
        oom_ = o.oom_;
        peak_ = o.peak_;
        o.finished_ = true;
        o.dirs_.clear();
    }
    return *this;
}

RunGroup::~RunGroup() { finish(); }

void RunGroup::finish() {
    if (finished_) return;
    finished_ = true;
    if (dirs_.empty()) return;
    // Every process of the run is ended first (the pids group first in v1: it holds every
    // process of the run, also ones the memory group would let go of), so that the memory
    // counters, read before the groups go, hold every kill of the run.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) end_group(*it, version_ == 2, false);
    oom_ = oom_recorded(dirs_[0], version_);
    peak_ = version_ == 2 ? file_number(dirs_[0] + "/memory.peak")
                          : std::max(file_number(dirs_[0] + "/memory.max_usage_in_bytes"),
                                     file_number(dirs_[0] + "/memory.memsw.max_usage_in_bytes"));
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) end_group(*it, version_ == 2);
    dirs_.clear();
}

}  // namespace quorvel::util
