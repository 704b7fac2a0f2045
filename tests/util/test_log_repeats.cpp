// Messages that repeat on every request while a dependency is down are written once per quiet
// period, with the number held back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/log_writer.h"

namespace quorvel::util {
namespace {

std::vector<std::string> flushed_lines_of(const std::string& path) {
    flush_log();
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void repeat_a(const std::string& text) {
    QV_WARNING_REPEATING(text);
}
void repeat_b(const std::string& text) {
    QV_WARNING_REPEATING(text);
}

TEST(LogRepeating, OncePerQuietPeriodPerMessageAndPlaceWithACount) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/quorvel.log";
    open_log_file({path}, LogLevel::Info);
    set_log_repeat_window(60000);
    for (int i = 0; i < 500; ++i) {
        repeat_a("redis down: connection refused");
        repeat_a("redis down: timed out");           // another message from the same place
        repeat_b("redis down: connection refused");  // the same message from another place
    }
    auto lines = flushed_lines_of(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("WARNING: redis down: connection refused [in "), std::string::npos);
    EXPECT_NE(lines[1].find("redis down: timed out"), std::string::npos);

    // After the quiet period the next one is written with the number held back.
    set_log_repeat_window(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    repeat_a("redis down: connection refused");
    lines = flushed_lines_of(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("redis down: connection refused (repeated 499 more times since last "
                            "logged) [in "),
              std::string::npos)
        << lines[3];
    set_log_repeat_window(60000);
    close_log_file();
}

}  // namespace
}  // namespace quorvel::util
