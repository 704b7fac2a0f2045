#include "util/temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "util/log.h"

namespace fs = std::filesystem;

namespace quorvel::util {
namespace {

constexpr const char* kPrefix = "quorvel";
constexpr const char* kOwnerFile = "owner";
// The owner file's last word when its process holds the file's lock for its life.
constexpr const char* kLockedMark = "locked";

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The host name with every character but letters, digits and dots replaced by "_", so that the
// folder name splits at its dashes.
std::string host_part() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    std::string out;
    for (const char* p = name; *p; ++p) {
        const char c = *p;
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        out += plain ? c : '_';
    }
    return out;
}

std::string boot_id() {
    std::string id = read_whole_file("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

struct ProcessState {
    char state = '?';
    std::string start;  // clock ticks since boot
};

// The state and start time of a running process; nothing when /proc has no such process.
std::optional<ProcessState> process_state(long pid) {
    const std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 20) return std::nullopt;
    return ProcessState{f[0].empty() ? '?' : f[0][0], f[19]};
}

std::string own_start_time() {
    auto s = process_state(static_cast<long>(::getpid()));
    return s ? s->start : "0";
}

// Whether the process that made a folder named for `pid` and `start` (in the boot `boot`, when
// known) has ended. A process that cannot be seen but may exist counts as running.
bool owner_gone(long pid, const std::string& start, const std::string& boot) {
    if (!boot.empty() && boot != boot_id()) return true;
    if (auto s = process_state(pid)) return s->state == 'Z' || s->state == 'X' || s->start != start;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

struct FolderName {
    std::string host;
    long pid = 0;
    std::string start;
};

// "quorvel-<host>-<pid>-<start>-<random>", or nothing.
std::optional<FolderName> parse_folder_name(const std::string& name) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto dash = name.find('-', from);
        parts.push_back(name.substr(from, dash - from));
        if (dash == std::string::npos) break;
        from = dash + 1;
    }
    if (parts.size() != 5 || parts[0] != kPrefix || parts[1].empty() || !all_digits(parts[2]) ||
        parts[2].size() > 9 || !all_digits(parts[3]) || parts[4].size() != 6)
        return std::nullopt;
    return FolderName{parts[1], std::stol(parts[2]), parts[3]};
}

struct Folders {
    std::mutex mutex;
    std::string base;     // where `current` was made
    std::string current;  // "" until the first use
    std::vector<std::string> made;
    int lock = -1;    // holds the lock of `current`'s owner file
    pid_t owner = 0;  // the process that made them
    bool exit_hook = false;
};

Folders& folders() {
    static Folders* f = new Folders;  // outlives every static destructor that may still use it
    return *f;
}

void remove_made_folders() {
    auto& f = folders();
    std::lock_guard lock(f.mutex);
    // A forked copy of the process that ends through exit() leaves its parent's folders alone.
    if (f.owner != ::getpid()) return;
    for (const auto& path : f.made) {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    f.made.clear();
    f.current.clear();
    if (f.lock >= 0) ::close(f.lock);
    f.lock = -1;
}

// Opens a folder's owner file for `access` (O_RDONLY to lock and read it, O_RDWR to write it
// too), made empty when it is missing; -1 when it is not a plain file.
int open_owner_file(const std::string& path, int access) {
    const int fd =
        ::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether `fd` is still the file named `path`: a sweeper that held the lock before this process
// took it may have removed the folder meanwhile.
bool still_named(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

struct ProcessFolder {
    std::string path;
    int lock = -1;
};

// A new folder of this process's, its owner file locked by the returned descriptor. The lock is
// taken before the folder is used: a sweeper only ever removes a folder while it holds that lock
// itself, so once this process holds it and the folder still stands, the folder stays. A
// sweeper that took a folder in the making first (it cannot tell it from one whose process was
// killed before it wrote its owner file) may remove it; then another is made.
ProcessFolder make_process_folder(const std::string& base) {
    std::error_code ec;
    fs::create_directories(base, ec);
    const std::string pid = std::to_string(::getpid());
    const std::string start = own_start_time();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string pattern = (fs::path(base) / (std::string(kPrefix) + "-" + host_part() + "-" +
                                                 pid + "-" + start + "-XXXXXX"))
                                  .string();
        if (!::mkdtemp(pattern.data()))  // mode 0700
            break;
        const std::string owner = pattern + "/" + kOwnerFile;
        const int fd = open_owner_file(owner, O_RDWR);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // a sweeper removed it already
            const int error = errno;
            ::rmdir(pattern.c_str());
            errno = error;
            break;
        }
        // A sweeper holds it: it removes the folder or leaves it, and this process makes another
        // rather than wait. Where the file system keeps no locks, the folder is told by its
        // process id alone.
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if ((!locked && errno == EWOULDBLOCK) || !still_named(fd, owner)) {
            ::close(fd);
            continue;
        }
        const std::string text = pid + " " + start + " " + boot_id() +
                                 (locked ? std::string(" ") + kLockedMark : "") + "\n";
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            const int error = errno ? errno : EIO;
            ::close(fd);
            fs::remove_all(pattern, ec);
            errno = error;
            break;
        }
        if (!locked) {
            ::close(fd);
            return {pattern, -1};
        }
        return {pattern, fd};
    }
    throw std::runtime_error("cannot make a temporary folder in " + base + ": " +
                             std::strerror(errno ? errno : EIO));
}

// Runs `make` on "<this process's folder>/<prefix>XXXXXX" until it succeeds, once more when it
// failed because the folder went meanwhile (it is then made again). False, with errno set, when
// nothing could be made.
bool make_in_process_folder(const std::string& prefix,
                            const std::function<bool(std::string&)>& make) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string pattern;
        try {
            pattern = process_temp_folder() + "/" + prefix + "XXXXXX";
        } catch (const std::runtime_error&) {
            if (!errno) errno = EIO;
            return false;
        }
        if (make(pattern)) return true;
        if (errno != ENOENT) return false;
    }
    return false;
}

}  // namespace

std::string temp_base_folder() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

std::string process_temp_folder() {
    auto& f = folders();
    const std::string base = temp_base_folder();
    std::lock_guard lock(f.mutex);
    struct stat st {};
    if (!f.current.empty() && f.base == base && ::lstat(f.current.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
        return f.current;
    ProcessFolder made = make_process_folder(base);
    // The lock of a folder that went with it; a forked copy's is its parent's, which the parent
    // still holds through its own descriptor.
    if (f.lock >= 0) ::close(f.lock);
    f.lock = made.lock;
    f.current = made.path;
    f.base = base;
    if (f.owner != ::getpid()) f.made.clear();  // a forked copy's list is its parent's
    f.owner = ::getpid();
    f.made.push_back(f.current);
    if (!f.exit_hook) {
        f.exit_hook = true;
        std::atexit(remove_made_folders);
    }
    return f.current;
}

int make_temp_file(const std::string& prefix, std::string& path) {
    int fd = -1;
    const bool made = make_in_process_folder(prefix, [&](std::string& pattern) {
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
        if (fd >= 0) path = pattern;
        return fd >= 0;
    });
    return made ? fd : -1;
}

int make_unnamed_temp_file(const std::string& prefix) {
    std::string path;
    const int fd = make_temp_file(prefix, path);
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

std::string make_temp_folder(const std::string& prefix) {
    std::string path;
    make_in_process_folder(prefix, [&](std::string& pattern) {
        if (!::mkdtemp(pattern.data())) return false;  // mode 0700
        path = pattern;
        return true;
    });
    return path;
}

void remove_process_temp_folder() {
    remove_made_folders();
}

int sweep_left_temp_folders(const std::string& base_folder) {
    const std::string base = base_folder.empty() ? temp_base_folder() : base_folder;
    const std::string host = host_part();
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    if (ec) return 0;
    int removed = 0;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        auto owner = parse_folder_name(name);
        if (!owner || owner->host != host) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // The folder goes only while this process holds its owner file's lock, so that its
        // owner, were it still making it, finds it gone and makes another.
        const int lock = open_owner_file((entry.path() / kOwnerFile).string(), O_RDONLY);
        if (lock < 0) continue;
        const bool locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno == EWOULDBLOCK) {  // a live process holds it, in whatever pid space
            ::close(lock);
            continue;
        }
        // The owner file says whether its process locks it, and names the boot the folder was
        // made in (pids start again after one).
        char text[256] = {};
        const ssize_t got = ::pread(lock, text, sizeof text - 1, 0);
        std::istringstream marker(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0));
        std::string marker_pid, marker_start, marker_boot, marker_lock;
        marker >> marker_pid >> marker_start >> marker_boot >> marker_lock;
        if (!(locked && marker_lock == kLockedMark) &&
            !owner_gone(owner->pid, owner->start, marker_boot)) {
            ::close(lock);
            continue;
        }
        std::error_code rm;
        fs::remove_all(entry.path(), rm);
        ::close(lock);
        if (rm)
            QV_WARNING("[Temp] cannot remove " + entry.path().string() + ": " + rm.message());
        else
            ++removed;
    }
    if (removed > 0)
        QV_INFO("[Temp] removed " + std::to_string(removed) +
                " temporary folder(s) of stopped server processes in " + base);
    return removed;
}

}  // namespace quorvel::util
