// The child-process runner: a clean environment, input and output, the output cap, the
// time-out that kills the child's whole process group, and a program that cannot start.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "support/harness.h"
#include "util/child_process.h"

namespace quorvel::util {
namespace {

ChildOptions sh(const std::string& script) {
    ChildOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.env = {"PATH=/usr/bin:/bin"};
    return o;
}

// True while the process exists and is not a zombie.
bool alive(int pid) {
    const std::string line = testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (line.empty()) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(ChildProcess, TheChildSeesOnlyTheGivenEnvironmentAndItsInput) {
    ::setenv("QUORVEL_SECRET_FOR_TEST", "leak", 1);
    ChildOptions o;
    o.argv = {"/usr/bin/env"};
    o.env = {"ONLY=this"};
    ChildResult env = run_child(o);
    ::unsetenv("QUORVEL_SECRET_FOR_TEST");
    ASSERT_TRUE(env.started);
    EXPECT_EQ(env.exit_code, 0);
    EXPECT_EQ(env.out, "ONLY=this\n");

    ChildOptions cat;
    cat.argv = {"/bin/cat"};
    cat.input = std::string(200000, 'q');  // more than a pipe holds at once
    ChildResult echoed = run_child(cat);
    EXPECT_EQ(echoed.out, cat.input);
    EXPECT_FALSE(echoed.out_truncated);

    ChildResult status = run_child(sh("echo oops >&2; exit 7"));
    EXPECT_EQ(status.exit_code, 7);
    EXPECT_EQ(status.err, "oops\n");
    EXPECT_FALSE(status.timed_out);
}

TEST(ChildProcess, OutputIsCappedAndTheChildStillRunsToItsEnd) {
    ChildOptions o = sh("head -c 300000 /dev/zero; echo done >&2");
    o.max_output = 1000;
    ChildResult r = run_child(o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.out_truncated);
    EXPECT_EQ(r.err, "done\n");
}

TEST(ChildProcess, ATimeOutKillsTheWholeProcessGroup) {
    // The shell starts a grandchild that would outlive it, reports its id, and waits.
    ChildOptions o = sh("sleep 30 & echo $!; wait");
    o.timeout = std::chrono::milliseconds(500);
    const auto started = std::chrono::steady_clock::now();
    ChildResult r = run_child(o);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    const int grandchild = std::stoi(r.out);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         alive(grandchild) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(grandchild));

    // A child that ends on time leaves no stray member of its group behind either.
    ChildResult quick = run_child(sh("sleep 30 >/dev/null 2>&1 & echo $!"));
    EXPECT_FALSE(quick.timed_out);
    const int stray = std::stoi(quick.out);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         alive(stray) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(stray));
}

TEST(ChildProcess, AProgramThatCannotStartIsReported) {
    ChildOptions o;
    o.argv = {"/nonexistent/program"};
    ChildResult r = run_child(o);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_FALSE(run_child(ChildOptions{}).started);
}

}  // namespace
}  // namespace quorvel::util
