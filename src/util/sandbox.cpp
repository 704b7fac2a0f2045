#include "util/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "util/child_process.h"
#include "util/log.h"

namespace quorvel::util {

namespace fs = std::filesystem;

namespace {

// When the server runs as root, each run gets a user id of its own from this block (none of
// them is a login of the machine), so the per-user process limit counts that run's processes
// alone and no run can signal or read another. The process id spreads server processes of one
// machine over separate sub-blocks.
constexpr long long kUidBase = 3500000000LL;
constexpr int kUidSlots = 1024;
constexpr long long kNobody = 65534;

std::mutex uid_mutex;
std::bitset<kUidSlots> uid_used;

int take_uid_slot() {
    std::lock_guard lock(uid_mutex);
    for (int i = 0; i < kUidSlots; ++i)
        if (!uid_used[i]) {
            uid_used[i] = true;
            return i;
        }
    return -1;
}

void give_uid_slot(int slot) {
    if (slot < 0) return;
    std::lock_guard lock(uid_mutex);
    uid_used[slot] = false;
}

long long uid_of_slot(int slot) {
    return kUidBase + static_cast<long long>(::getpid() % 4096) * kUidSlots + slot;
}

// Logs each distinct text once: a machine without the sandbox would otherwise log every run.
enum class Level { Info, Warning, Error };
void log_once(const std::string& text, Level level) {
    static std::mutex m;
    static std::set<std::string> seen;
    std::lock_guard lock(m);
    if (!seen.insert(text).second) return;
    if (level == Level::Error)
        QV_ERROR(text);
    else if (level == Level::Warning)
        QV_WARNING(text);
    else
        QV_INFO(text);
}

void log_once(const std::string& reason) {
    log_once("[Sandbox] users' code is refused: " + reason, Level::Error);
}

// The seccomp filter of a run, as the raw program bubblewrap loads: the kernel's key system calls
// (a run could otherwise read or leave keys that a later run under the same id would find) and
// new user namespaces (in which a run could mount file systems of any size) are refused, and so
// is every system call of a foreign ABI, through which the same calls could be made by number.
// Calls that no script needs and that expose much of the kernel are refused too: io_uring,
// userfaultfd, ptrace (also on itself) and personality changes (its query stays allowed).
// Without a control group, files in memory, SysV shared memory and message queues (memory that
// no process limit counts) are refused as well. Empty where the architecture is not known.
std::string seccomp_program(bool fallback) {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return "";
#endif
    enum Label : int {
        kNext = -1,
        kAllow = -2,
        kDeny = -3,
        kNoSys = -4,
        kCheck = -5,
        kPersona = -6
    };
    struct Op {
        std::uint16_t code;
        std::uint32_t k;
        int jt, jf;
    };
    std::vector<Op> body;
    body.push_back({BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch), 0, 0});
    body.push_back({BPF_JMP | BPF_JEQ | BPF_K, arch, kNext, kDeny});
    body.push_back({BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr), 0, 0});
#if defined(__x86_64__)
    body.push_back({BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, kDeny, kNext});  // the x32 ABI
#endif
    std::vector<long> refused = {SYS_add_key,        SYS_keyctl,         SYS_request_key,
                                 SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register,
                                 SYS_userfaultfd,    SYS_ptrace};
    if (fallback) {
        refused.insert(refused.end(), {SYS_memfd_create, SYS_shmget, SYS_msgget});
#ifdef SYS_memfd_secret
        refused.push_back(SYS_memfd_secret);
#endif
    }
    for (long nr : refused)
        body.push_back({BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), kDeny, kNext});
    body.push_back(
        {BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_personality), kPersona, kNext});
    // clone3 passes its flags in memory, out of the filter's sight: the C library falls back
    // to clone, whose flags it can see.
    body.push_back({BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_clone3), kNoSys, kNext});
    body.push_back({BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_clone), kCheck, kNext});
    body.push_back({BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_unshare), kCheck, kAllow});
    // The flags are the first argument of both; its low word (little-endian) holds them. The
    // returns come last, as the kernel wants a program to end with one.
    const int check = static_cast<int>(body.size()), persona = check + 2, allow = check + 4,
              deny = check + 5, nosys = check + 6;
    body.push_back({BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args), 0, 0});
    body.push_back({BPF_JMP | BPF_JSET | BPF_K, static_cast<std::uint32_t>(CLONE_NEWUSER), kDeny, kAllow});
    // personality takes a 32-bit value (the low word); 0xffffffff only asks for the current one.
    body.push_back({BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args), 0, 0});
    body.push_back({BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, kAllow, kDeny});
    body.push_back({BPF_RET | BPF_K, SECCOMP_RET_ALLOW, 0, 0});
    body.push_back({BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM, 0, 0});
    body.push_back({BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS, 0, 0});
    auto target = [&](int label, int at) {
        const int to = label == kNext      ? at + 1
                       : label == kAllow   ? allow
                       : label == kDeny    ? deny
                       : label == kNoSys   ? nosys
                       : label == kCheck   ? check
                       : label == kPersona ? persona
                                           : at + 1;
        return static_cast<std::uint8_t>(to - at - 1);
    };
    std::string out;
    for (int i = 0; i < static_cast<int>(body.size()); ++i) {
        const Op& op = body[static_cast<std::size_t>(i)];
        const bool jump = BPF_CLASS(op.code) == BPF_JMP;
        sock_filter f{op.code, jump ? target(op.jt, i) : std::uint8_t{0},
                      jump ? target(op.jf, i) : std::uint8_t{0}, op.k};
        out.append(reinterpret_cast<const char*>(&f), sizeof f);
    }
    return out;
}

// A pipe holding `program`, its reading end returned (the writing end closed), or -1.
int program_pipe(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const ssize_t n = ::write(fds[1], program.data(), program.size());
    ::close(fds[1]);
    if (n != static_cast<ssize_t>(program.size())) {
        ::close(fds[0]);
        return -1;
    }
    return fds[0];
}

std::string find_tool(const std::string& name, bool system_only) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    if (system_only) return "";
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty() || dir[0] != '/') continue;
        const fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return "";
}

bool under(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// Where an interpreter really lives: its executable and its installation folder.
struct InterpreterLayout {
    std::string executable;
    std::string prefix;
};

struct LayoutAnswer {
    bool ok = false;
    bool missing = false;  // the interpreter could not be started at all
    std::string message;
    InterpreterLayout layout;
};

LayoutAnswer ask_interpreter(const std::string& interpreter) {
    LayoutAnswer a;
    ChildOptions o;
    o.argv = {interpreter, "-I", "-c",
              "import os, sys\n"
              "print(os.path.realpath(sys.executable))\n"
              "print(os.path.realpath(sys.base_prefix))\n"};
    const char* path = std::getenv("PATH");
    o.env = {std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
             "LANG=C.UTF-8"};
    if (const char* home = std::getenv("HOME")) o.env.push_back(std::string("HOME=") + home);
    // A loaded machine may take seconds to start an interpreter the first time.
    o.timeout = std::chrono::seconds(60);
    o.max_output = 1 << 16;
    const ChildResult r = run_child(o);
    if (!r.started) {
        a.missing = true;
        a.message = "the interpreter " + interpreter + " cannot be started: " + std::strerror(r.error);
        return a;
    }
    std::istringstream lines(r.out);
    std::getline(lines, a.layout.executable);
    std::getline(lines, a.layout.prefix);
    if (r.exit_code != 0 || a.layout.executable.empty() || a.layout.executable[0] != '/' ||
        a.layout.prefix.empty() || a.layout.prefix[0] != '/') {
        a.missing = r.exit_code == 126 || r.exit_code == 127;
        a.message = "the interpreter " + interpreter + " did not say where it is installed" +
                    (r.err.empty() ? std::string() : ": " + r.err.substr(0, 300));
        return a;
    }
    a.ok = true;
    return a;
}

LayoutAnswer interpreter_layout(const std::string& interpreter) {
    static std::mutex m;
    static std::map<std::string, InterpreterLayout> known;
    {
        std::lock_guard lock(m);
        auto it = known.find(interpreter);
        if (it != known.end()) return {true, false, "", it->second};
    }
    LayoutAnswer a = ask_interpreter(interpreter);
    if (a.ok) {
        std::lock_guard lock(m);
        known.emplace(interpreter, a.layout);
    }
    return a;
}

// Arguments that make `path`'s parent folders inside the sandbox readable by the run (the tool
// would otherwise create them closed to everyone but root).
void open_parents(std::vector<std::string>& args, std::set<std::string>& made,
                  const fs::path& path) {
    std::vector<std::string> parents;
    for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        parents.push_back(p.string());
    for (auto it = parents.rbegin(); it != parents.rend(); ++it)
        if (made.insert(*it).second) args.insert(args.end(), {"--perms", "0755", "--dir", *it});
}

}  // namespace

SandboxedCommand::SandboxedCommand(SandboxedCommand&& other) noexcept
    : failure_(other.failure_),
      message_(std::move(other.message_)),
      argv_(std::move(other.argv_)),
      uid_slot_(other.uid_slot_),
      join_(std::move(other.join_)),
      filter_fd_(other.filter_fd_),
      group_(std::move(other.group_)),
      reserved_(other.reserved_),
      owner_(std::move(other.owner_)),
      memory_mib_(other.memory_mib_),
      reported_(other.reported_) {
    other.uid_slot_ = -1;
    other.filter_fd_ = -1;
    other.reserved_ = 0;
}

SandboxedCommand& SandboxedCommand::operator=(SandboxedCommand&& other) noexcept {
    if (this != &other) {
        release();
        failure_ = other.failure_;
        message_ = std::move(other.message_);
        argv_ = std::move(other.argv_);
        uid_slot_ = other.uid_slot_;
        join_ = std::move(other.join_);
        filter_fd_ = other.filter_fd_;
        group_ = std::move(other.group_);
        reserved_ = other.reserved_;
        owner_ = std::move(other.owner_);
        memory_mib_ = other.memory_mib_;
        reported_ = other.reported_;
        other.uid_slot_ = -1;
        other.filter_fd_ = -1;
        other.reserved_ = 0;
    }
    return *this;
}

SandboxedCommand::~SandboxedCommand() { release(); }

namespace {
std::mutex run_watcher_mutex;
std::function<void(const FinishedRun&)> run_watcher;
}  // namespace

void watch_finished_runs(std::function<void(const FinishedRun&)> watcher) {
    std::lock_guard lock(run_watcher_mutex);
    run_watcher = std::move(watcher);
}

void SandboxedCommand::finish() {
    if (!group_ || reported_) return;
    group_->finish();
    reported_ = true;
    std::lock_guard lock(run_watcher_mutex);
    if (run_watcher) run_watcher({owner_, group_->memory_peak(), group_->memory_exceeded()});
}

bool SandboxedCommand::memory_exceeded() const { return group_ && group_->memory_exceeded(); }

void SandboxedCommand::release() {
    // The group first: the run's id is given back only once nothing of the run is left.
    finish();
    group_.reset();
    give_uid_slot(uid_slot_);
    uid_slot_ = -1;
    if (filter_fd_ >= 0) ::close(filter_fd_);
    filter_fd_ = -1;
    if (reserved_ > 0) give_run_memory(owner_, reserved_);
    reserved_ = 0;
}

void log_sandbox_refusal(const std::string& cause) { log_once(cause); }

bool is_sandbox_setup_failure(const std::string& stderr_text) {
    return stderr_text.rfind("bwrap: ", 0) == 0;
}

SandboxedCommand prepare_sandbox(const SandboxSpec& spec) {
    SandboxedCommand c;
    auto unavailable = [&](const std::string& reason) {
        c.failure_ = SandboxFailure::Unavailable;
        c.message_ = reason;
        log_once(reason);
        return std::move(c);
    };
    const std::string bwrap = find_tool("bwrap", false);
    if (bwrap.empty()) return unavailable("bubblewrap (the bwrap program) is not installed");
    // Both run inside the sandbox, so they must come from the system's /usr.
    const std::string prlimit = find_tool("prlimit", true);
    if (!under(prlimit, "/usr") && !under(prlimit, "/bin"))
        return unavailable("the prlimit program (util-linux) is not installed");
    const bool root = ::geteuid() == 0;
    const std::string setpriv = root ? find_tool("setpriv", true) : std::string();
    if (root && setpriv.empty()) return unavailable("the setpriv program (util-linux) is not installed");
    std::error_code ec;
    if (!fs::is_regular_file(spec.program, ec))
        return unavailable("the runner program " + spec.program + " is missing");

    LayoutAnswer layout = interpreter_layout(spec.interpreter);
    if (!layout.ok) {
        c.failure_ = layout.missing ? SandboxFailure::InterpreterMissing : SandboxFailure::Unavailable;
        c.message_ = layout.message;
        if (!layout.missing) log_once(layout.message);
        return c;
    }

    // The run's bounds: a control group of its own, or the fallback bounds without one.
    const RunBounds bounds = run_bounds();
    c.memory_mib_ = bounds.memory >> 20;
    long processes = bounds.processes;
    long long address_space = spec.address_space, temp_bytes = spec.temp_bytes;
    std::string why;
    // The run starts only once its memory fits beside that of the runs in flight.
    if (!take_run_memory(spec.owner, bounds.memory, bounds, why)) {
        c.failure_ = SandboxFailure::MemoryInUse;
        c.message_ = why;
        return c;
    }
    c.reserved_ = bounds.memory;
    c.owner_ = spec.owner;
    why.clear();
    if (!bounds.control_groups) why = "control groups are turned off by SANDBOX_CONTROL_GROUPS";
    if (bounds.control_groups)
        if (auto group = make_run_group(bounds, why)) {
            c.group_ = std::make_unique<RunGroup>(std::move(*group));
            c.join_.cgroups = c.group_->procs();
            std::string unused;
            log_once("[Sandbox] users' code is bounded by control groups (" +
                         run_groups_kind(unused) + "): " + std::to_string(bounds.memory >> 20) +
                         " MiB of memory and " + std::to_string(bounds.processes) +
                         " processes per run, " + std::to_string(bounds.total_memory >> 20) +
                         " MiB for all runs",
                     Level::Info);
        }
    const bool fallback = !c.group_;
    if (fallback) {
        // Every way to hold memory is refused or counted per process: the run's processes
        // (their address space) and its temporary folder together stay within its memory.
        temp_bytes = std::min(spec.temp_bytes, bounds.memory / 4);
        processes = std::min(processes, 4L);
        address_space = (bounds.memory - temp_bytes) / processes;
        log_once("[Sandbox] no control group bounds users' code (" + why +
                     "); each run is bounded without one: " + std::to_string(processes) +
                     " processes of " + std::to_string(address_space >> 20) +
                     " MiB address space, " + std::to_string(temp_bytes >> 20) +
                     " MiB of /tmp, no memfd files, SysV shared memory or message queues; at most " +
                     std::to_string(bounds.total_memory / bounds.memory) + " runs at once (" +
                     std::to_string(bounds.total_memory >> 20) + " MiB for all runs)",
                 Level::Warning);
    }
    const std::string filter = seccomp_program(fallback);
    if (filter.empty()) return unavailable("no seccomp filter is known for this architecture");
    c.filter_fd_ = program_pipe(filter);
    if (c.filter_fd_ < 0) return unavailable(std::string("a pipe cannot be made: ") + std::strerror(errno));
    c.join_.fds = {c.filter_fd_};

    std::vector<std::string> a = {bwrap,
                                  "--seccomp",
                                  "3",
                                  "--unshare-pid",
                                  "--unshare-net",
                                  "--unshare-ipc",
                                  "--unshare-uts",
                                  "--unshare-cgroup-try",
                                  "--die-with-parent",
                                  "--new-session",
                                  "--hostname",
                                  "sandbox",
                                  "--ro-bind",
                                  "/usr",
                                  "/usr"};
    // The merged-/usr links (or the real folders on a system without them).
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        if (fs::is_symlink(top, ec)) {
            const fs::path target = fs::read_symlink(top, ec);
            if (!ec) a.insert(a.end(), {"--symlink", target.string(), top});
        } else if (fs::is_directory(top, ec)) {
            a.insert(a.end(), {"--ro-bind", top, top});
        }
    }
    std::set<std::string> made;
    a.insert(a.end(), {"--perms", "0755", "--dir", "/etc"});
    made.insert("/etc");
    for (const char* file : {"/etc/ld.so.cache", "/etc/localtime"})
        a.insert(a.end(), {"--ro-bind-try", file, file});
    // The interpreter's own installation, when it lives outside /usr (a version manager's).
    for (const std::string& folder :
         {layout.layout.prefix, fs::path(layout.layout.executable).parent_path().string()}) {
        if (under(folder, "/usr") || folder == "/" || made.count(folder)) continue;
        bool covered = false;
        for (const auto& m : made)
            if (m != "/etc" && under(folder, m)) covered = true;
        if (covered) continue;
        open_parents(a, made, folder);
        a.insert(a.end(), {"--ro-bind", folder, folder});
        made.insert(folder);
    }
    const std::string program_folder = "/opt/quorvel";
    const std::string program = program_folder + "/" + fs::path(spec.program).filename().string();
    open_parents(a, made, program);
    a.insert(a.end(), {"--perms", "0755", "--dir", program_folder, "--ro-bind", spec.program, program});
    // /dev read-only (its devices stay usable): no /dev/shm to fill.
    a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--remount-ro", "/dev", "--perms", "1777",
                       "--size", std::to_string(temp_bytes), "--tmpfs", "/tmp", "--chdir",
                       spec.work_in_program_folder ? program_folder : std::string("/tmp"),
                       "--clearenv"});
    for (const auto& e : spec.env) {
        const auto eq = e.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        a.insert(a.end(), {"--setenv", e.substr(0, eq), e.substr(eq + 1)});
    }
    if (root) {
        c.uid_slot_ = take_uid_slot();
        if (c.uid_slot_ < 0) return unavailable("every sandbox user id is in use");
        const std::string uid = std::to_string(uid_of_slot(c.uid_slot_));
        // The capabilities to change its ids are kept only until setpriv has dropped them all.
        a.insert(a.end(), {"--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID", "--", setpriv,
                           "--reuid", uid, "--regid", uid, "--clear-groups", "--inh-caps=-all",
                           "--bounding-set=-all", "--no-new-privs", "--"});
    } else {
        a.insert(a.end(), {"--unshare-user", "--disable-userns", "--uid", std::to_string(kNobody), "--gid",
                           std::to_string(kNobody), "--"});
    }
    a.push_back(prlimit);
    if (spec.cpu_seconds > 0) a.push_back("--cpu=" + std::to_string(spec.cpu_seconds));
    if (address_space > 0) a.push_back("--as=" + std::to_string(address_space));
    if (spec.file_size > 0) a.push_back("--fsize=" + std::to_string(spec.file_size));
    if (spec.open_files > 0) a.push_back("--nofile=" + std::to_string(spec.open_files));
    a.push_back("--nproc=" + std::to_string(processes));
    a.push_back("--core=0");
    a.insert(a.end(), {"--", layout.layout.executable, program});
    c.argv_ = std::move(a);
    c.failure_ = SandboxFailure::None;
    return c;
}

}  // namespace quorvel::util
