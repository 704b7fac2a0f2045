// The log file is written by a thread of its own: lines keep their order and format, rotation
// works as before, and what is queued when the process ends is still written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "util/log.h"
#include "util/log_writer.h"

namespace quorvel::util {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The number after "n" in a line "... t<thread> n<number> ...".
std::pair<int, int> thread_and_number(const std::string& line) {
    std::smatch m;
    static const std::regex re(R"( t(\d+) n(\d+) )");
    if (!std::regex_search(line, m, re)) return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
}

TEST(LogWriter, LinesFromManyThreadsKeepTheirOrderAndFormat) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/logs/quorvel.log";
    close_log_file();
    open_log_file({path}, LogLevel::Info);
    constexpr int kThreads = 4, kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                QV_INFO("t" + std::to_string(t) + " n" + std::to_string(i) + " 中文");
        });
    for (auto& t : threads) t.join();
    QV_DEBUG("below the level");
    flush_log();
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex format(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO: t\d+ n\d+ 中文 \[in .*test_log_writer\.cpp:\d+\])");
    std::map<int, int> next;
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, format)) << line;
        auto [t, n] = thread_and_number(line);
        ASSERT_EQ(n, next[t]) << line;
        next[t] = n + 1;
    }
    close_log_file();
}

TEST(LogWriter, RotationLosesNoLine) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/quorvel.log";
    close_log_file();
    open_log_file({path, 4000, 10, true}, LogLevel::Info);
    for (int i = 0; i < 300; ++i) QV_INFO("t0 n" + std::to_string(i) + " rotating");
    close_log_file();
    // Oldest backup first, the current file last: every line once, in order, no file at or
    // over the limit.
    std::vector<std::string> all;
    for (int i = 10; i >= 0; --i) {
        const std::string file = i == 0 ? path : path + "." + std::to_string(i);
        if (!fs::exists(file)) continue;
        EXPECT_LT(fs::file_size(file), 4000u) << file;
        for (auto& l : lines_of(file)) all.push_back(l);
    }
    EXPECT_TRUE(fs::exists(path + ".5"));
    ASSERT_EQ(all.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(thread_and_number(all[i]).second, i) << all[i];
}

TEST(LogWriter, QueuedLinesAreWrittenWhenTheProcessExits) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/quorvel.log";
    close_log_file();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child logs and leaves at once, without closing the file.
        open_log_file({path}, LogLevel::Info);
        for (int i = 0; i < 20000; ++i) QV_INFO("t0 n" + std::to_string(i) + " before exit");
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 20000u);
    EXPECT_EQ(thread_and_number(lines.back()).second, 19999);
}

}  // namespace
}  // namespace quorvel::util
