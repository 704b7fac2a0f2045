#include "util/temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
}

std::string make_process_folder(const std::string& base) {
    std::error_code ec;
    fs::create_directories(base, ec);
    std::string pattern =
        (fs::path(base) / (std::string(kPrefix) + "-" + host_part() + "-" +
                           std::to_string(::getpid()) + "-" + own_start_time() + "-XXXXXX"))
            .string();
    if (!::mkdtemp(pattern.data()))  // mode 0700
        throw std::runtime_error("cannot make a temporary folder in " + base + ": " +
                                 std::strerror(errno));
    {
        std::ofstream owner(pattern + "/" + kOwnerFile, std::ios::trunc);
        owner << ::getpid() << " " << own_start_time() << " " << boot_id() << "\n";
    }
    return pattern;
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
    f.current = make_process_folder(base);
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
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string pattern;
        try {
            pattern = process_temp_folder() + "/" + prefix + "XXXXXX";
        } catch (const std::runtime_error&) {
            if (!errno) errno = EIO;
            return -1;
        }
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
        if (fd >= 0) {
            path = pattern;
            return fd;
        }
        if (errno != ENOENT) return -1;  // else the folder went meanwhile: made again
    }
    return -1;
}

int make_unnamed_temp_file(const std::string& prefix) {
    std::string path;
    const int fd = make_temp_file(prefix, path);
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
}

std::string make_temp_folder(const std::string& prefix) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string pattern;
        try {
            pattern = process_temp_folder() + "/" + prefix + "XXXXXX";
        } catch (const std::runtime_error&) {
            if (!errno) errno = EIO;
            return "";
        }
        if (::mkdtemp(pattern.data())) return pattern;  // mode 0700
        if (errno != ENOENT) return "";
    }
    return "";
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
        // The owner file names the boot the folder was made in (pids start again after one).
        std::istringstream marker(read_whole_file((entry.path() / kOwnerFile).string()));
        std::string marker_pid, marker_start, marker_boot;
        marker >> marker_pid >> marker_start >> marker_boot;
        if (!owner_gone(owner->pid, owner->start, marker_boot)) continue;
        std::error_code rm;
        fs::remove_all(entry.path(), rm);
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
