// The temporary files of the process: where they are made, and which left folders a start
// removes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/temp_files.h"

namespace quorvel::util {
namespace {

namespace fs = std::filesystem;

std::string start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string stat = ss.str();
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    return f.size() > 19 ? f[19] : "";
}

std::vector<std::string> split_dashes(const std::string& name) {
    std::vector<std::string> parts;
    std::istringstream in(name);
    for (std::string p; std::getline(in, p, '-');) parts.push_back(p);
    return parts;
}

// A folder of its own as TMPDIR for the test's life.
struct OwnTmpdir {
    std::string path;
    std::string old;
    OwnTmpdir() {
        char pattern[] = "/tmp/qv-temp-files-test-XXXXXX";
        path = ::mkdtemp(pattern);
        if (const char* t = std::getenv("TMPDIR")) old = t;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~OwnTmpdir() {
        remove_process_temp_folder();
        if (old.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", old.c_str(), 1);
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(TempFiles, NamedUnnamedAndFoldersGoIntoTheProcessFolderWhichAnOrderlyStopRemoves) {
    OwnTmpdir tmp;
    std::string named;
    const int fd = make_temp_file("qv-named-", named);
    ASSERT_GE(fd, 0);
    const int unnamed = make_unnamed_temp_file("qv-unnamed-");
    ASSERT_GE(unnamed, 0);
    const std::string folder = make_temp_folder("qv-folder-");
    ASSERT_FALSE(folder.empty());

    // One folder in TMPDIR: the process's, named for its host, pid and start time.
    std::vector<fs::path> top;
    for (const auto& e : fs::directory_iterator(tmp.path)) top.push_back(e.path());
    ASSERT_EQ(top.size(), 1u);
    const std::string own = top[0].string();
    EXPECT_EQ(own, process_temp_folder());
    const auto parts = split_dashes(top[0].filename().string());
    ASSERT_EQ(parts.size(), 5u) << own;
    EXPECT_EQ(parts[0], "quorvel");
    EXPECT_EQ(parts[2], std::to_string(::getpid()));
    EXPECT_EQ(parts[3], start_time_of(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The process holds the lock of the folder's owner file, by a descriptor that a program it
    // starts does not get; the file says so.
    const std::string owner = own + "/owner";
    const int probe = ::open(owner.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(probe);
    std::string owner_text;
    std::getline(std::ifstream(owner), owner_text);
    EXPECT_EQ(owner_text.substr(owner_text.rfind(' ') + 1), "locked") << owner_text;
    int holders = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string() != owner) continue;
        ++holders;
        std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
        std::string key, flags;
        while (info >> key >> flags && key != "flags:") {
        }
        EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << "flags " << flags;
    }
    EXPECT_EQ(holders, 1);

    EXPECT_EQ(fs::path(named).parent_path().string(), own);
    EXPECT_EQ(fs::path(folder).parent_path().string(), own);
    EXPECT_EQ(fs::path(named).filename().string().rfind("qv-named-", 0), 0u);
    for (const auto& e : fs::directory_iterator(own))
        EXPECT_EQ(e.path().filename().string().find("qv-unnamed-"), std::string::npos);
    // The unnamed file works as a file while it is open.
    ASSERT_EQ(::write(unnamed, "abc", 3), 3);
    char back[3];
    ASSERT_EQ(::pread(unnamed, back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    ::close(unnamed);
    ::close(fd);

    // A start's sweep keeps the folder of a running process.
    EXPECT_EQ(sweep_left_temp_folders(tmp.path), 0);
    EXPECT_TRUE(fs::exists(named));

    remove_process_temp_folder();
    EXPECT_TRUE(fs::is_empty(tmp.path));
    // Made again at the next use.
    std::string again;
    const int fd2 = make_temp_file("qv-named-", again);
    ASSERT_GE(fd2, 0);
    ::close(fd2);
    EXPECT_TRUE(fs::exists(again));
    EXPECT_NE(fs::path(again).parent_path().string(), own);
}

TEST(TempFiles, ASweepRemovesTheFoldersOfEndedProcessesOnly) {
    OwnTmpdir tmp;
    const auto own = split_dashes(fs::path(process_temp_folder()).filename().string());
    ASSERT_EQ(own.size(), 5u);
    const std::string host = own[1];
    std::string boot;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;

    // A running child; one that ended and was reaped; one that ended and was not (a zombie).
    const pid_t running = ::fork();
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    const pid_t reaped = ::fork();
    if (reaped == 0) ::_exit(0);
    ::waitpid(reaped, nullptr, 0);
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    // The zombie's start time, read while it may still run; its stat stays readable after.
    std::string zombie_start;
    for (int i = 0; i < 200 && zombie_start.empty(); ++i) zombie_start = start_time_of(zombie);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
    const std::string running_start = start_time_of(running);
    ASSERT_FALSE(running_start.empty());

    auto name = [](const std::string& h, pid_t pid, const std::string& start) {
        return "quorvel-" + h + "-" + std::to_string(pid) + "-" + start + "-a1B2c3";
    };
    // Whether the owner file says its process locks it, and whether a process holds that lock
    // (as a server does for its life, in whatever process-id space it runs).
    enum class Lock { None, Free, Held };
    const struct {
        std::string name;
        std::string owner_boot;  // written to the owner file; "" for none
        Lock lock;
        bool removed;
        const char* why;
    } cases[] = {
        {name(host, running, running_start), boot, Lock::None, false, "a running owner"},
        {name(host, running, running_start + "1"), "", Lock::None, true,
         "pid now used by another process"},
        {name(host, reaped, "12345"), boot, Lock::None, true, "owner ended"},
        {name(host, zombie, zombie_start), "", Lock::None, true, "owner ended, not yet reaped"},
        {name(host, running, running_start), "00000000-0000-0000-0000-000000000000", Lock::None,
         true, "made in another boot"},
        {name(host, reaped, "12345"), boot, Lock::Held, false,
         "lock held by a process this one cannot see"},
        {name(host, running, running_start), boot, Lock::Free, true,
         "lock free, whatever now runs under its pid"},
        {name(host + "x", reaped, "12345"), "", Lock::None, false, "another host's"},
        {"quorvel-upload-a1B2c3", "", Lock::None, false, "not a process folder"},
        {"quorvel-" + host + "-12x-1-a1B2c3", "", Lock::None, false, "not a process folder"},
    };
    std::vector<int> held;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Same-named cases get folders apart.
        const fs::path dir = fs::path(tmp.path) / std::to_string(i);
        const fs::path owner = dir / cases[i].name / "owner";
        fs::create_directories(dir / cases[i].name / "inner");
        std::ofstream(dir / cases[i].name / "inner" / "data") << "left";
        if (!cases[i].owner_boot.empty())
            std::ofstream(owner) << running << " " << running_start << " " << cases[i].owner_boot
                                 << (cases[i].lock == Lock::None ? "" : " locked") << "\n";
        if (cases[i].lock == Lock::Held) {
            // A descriptor of its own: the sweep's, opened apart, cannot take the lock either.
            held.push_back(::open(owner.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0);
        }
    }
    // What is not a folder of this user's is never removed: a link to a folder, and a file.
    const fs::path others = fs::path(tmp.path) / "others";
    fs::create_directories(others / "target");
    std::ofstream(others / "target" / "keep") << "keep";
    fs::create_directory_symlink(others / "target", others / name(host, reaped, "1"));
    std::ofstream(others / name(host, reaped, "2")) << "file";

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].why);
        EXPECT_EQ(sweep_left_temp_folders((fs::path(tmp.path) / std::to_string(i)).string()),
                  cases[i].removed ? 1 : 0);
        EXPECT_EQ(fs::exists(fs::path(tmp.path) / std::to_string(i) / cases[i].name),
                  !cases[i].removed);
    }
    EXPECT_EQ(sweep_left_temp_folders(others.string()), 0);
    EXPECT_TRUE(fs::exists(others / "target" / "keep"));
    EXPECT_TRUE(fs::is_symlink(others / name(host, reaped, "1")));
    EXPECT_TRUE(fs::is_regular_file(others / name(host, reaped, "2")));

    for (int fd : held) ::close(fd);
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace quorvel::util
