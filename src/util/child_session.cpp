/*
 * Starts one child program and exchanges lines with it over pipes. The constructor makes the
 * pipes, starts the child and hands its standard error to a reader thread. The caller's thread
 * writes lines and pulls output through next_line, which calls read_stdout until a line is queued.
 * The standard error text is guarded by mutex_, but the line state has no lock, so one thread at a
 * time may use it. finish ends the session, and the destructor calls it if that has not happened.
 */
#include "util/child_session.h"

#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::util {

// Each failure leaves pid_ at -1, puts an error number in start_error_ and closes the pipes made
// so far.
ChildSession::ChildSession(const ChildSessionOptions& o)
    : max_line_(o.max_line), max_stderr_(o.max_stderr) {
    if (o.argv.empty()) {
        start_error_ = EINVAL;
        return;
    }
    if (detail::children_stopped()) {
        start_error_ = ECANCELED;
        return;
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        start_error_ = errno;
        return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        start_error_ = errno;
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        start_error_ = errno;
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        return;
    }
    ChildStart start;
    start.argv = o.argv;
    start.env = o.env;
    start.cwd = o.cwd;
    start.stdin_fd = in[0];
    start.stdout_fd = out[1];
    start.stderr_fd = err[1];
    start.join = o.join;
    // Limits set before the program starts: the interpreter has not run the script yet.
    start.cpu_seconds = o.cpu_seconds;
    start.address_space = o.address_space;
    start.file_size = o.file_size;
    start.open_files = o.open_files;
    pid_t pid = -1;
    // The child's ends are closed here whatever the result: while this process held a write end,
    // reading out_ or err_ would never meet the end.
    const int rc = start_child(start, pid);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        start_error_ = rc;
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        return;
    }
    // A stop can fall between the check above and this point. The new group is then killed at
    // once, but the session still counts as started and finish reaps the child.
    pid_ = pid;
    // Killed with the others when the server stops.
    if (!detail::track_child(pid_)) ::kill(-pid_, SIGKILL);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    err_reader_ = std::thread([this] { read_stderr(); });
}

ChildSession::~ChildSession() {
    if (pid_ > 0) finish(std::chrono::milliseconds(0));
    if (in_ >= 0) ::close(in_);
}

bool ChildSession::write_line(const std::string& line) {
    if (in_ < 0) return false;
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(in_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildSession::read_stdout(int wait_ms) {
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready <= 0) return;  // nothing yet, or interrupted: the caller looks again
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        // A last line without a line feed still counts as a line.
        if (!oversized_ && !partial_.empty()) lines_.push_back(std::move(partial_));
        partial_.clear();
        out_ended_ = true;
        return;
    }
    // A read may hold several lines or a piece of one: "ab\ncd" queues "ab" and leaves "cd" in
    // partial_ for the next read.
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
            if (!oversized_) lines_.push_back(std::move(partial_));
            partial_.clear();
            oversized_ = false;
        } else if (!oversized_) {
            partial_ += buf[i];
            // A line past the cap is no frame: it is dropped, the pipe still drained.
            if (partial_.size() > max_line_) {
                oversized_ = true;
                partial_.clear();
            }
        }
    }
}

void ChildSession::read_stderr() {
    char buf[16384];
    while (true) {
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        // With a cap of 20000 and 19000 bytes kept, a read of 5000 adds 1000; the rest is dropped,
        // but reading goes on so the child does not block.
        std::size_t room = stderr_.size() < max_stderr_ ? max_stderr_ - stderr_.size() : 0;
        stderr_.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
}

std::optional<std::string> ChildSession::next_line(Clock::time_point until, bool& ended) {
    while (lines_.empty() && !out_ended_ && out_ >= 0) {
        const auto now = Clock::now();
        if (now >= until) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // Rounded up by 1 ms, so a remainder of 0.4 ms does not become a zero wait and a busy
        // loop; the cap of 1000 keeps the value within an int.
        read_stdout(static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
    // Lines still queued are handed out before the end is reported.
    ended = lines_.empty() && (out_ended_ || out_ < 0);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

bool ChildSession::exited() {
    if (pid_ <= 0 || reaped_) return true;
    siginfo_t info{};
    // WNOWAIT leaves the zombie for finish to reap. While the child runs, the call succeeds and
    // si_pid stays 0.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid_;
}

void ChildSession::finish(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    const auto until = Clock::now() + grace;
    // Output is still drained (and dropped) meanwhile, so a child writing on does not block.
    char sink[65536];
    while (!exited() && Clock::now() < until) {
        pollfd p{out_, POLLIN, 0};
        // Waits are 10 ms at most, so an exit is noticed soon; once the output has ended, the
        // sleep keeps the loop from spinning.
        if (out_ < 0 || out_ended_ || ::poll(&p, 1, 10) <= 0) {
            if (out_ < 0 || out_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const ssize_t n = ::read(out_, sink, sizeof sink);
        if (n == 0 || (n < 0 && errno != EINTR)) out_ended_ = true;
    }
    // The group is killed even when the child itself has exited, so no grandchild outlives it;
    // the child is still a zombie here, which keeps its group id reserved.
    ::kill(-pid_, SIGKILL);
    // Untracked before the reaping below, after which the system may give the same id to another
    // process.
    detail::untrack_child(pid_);
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    // Joined after the kill, which closes the group's write ends and so ends the read, and before
    // err_ is closed under the reader.
    if (err_reader_.joinable()) err_reader_.join();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
    pid_ = -1;
}

std::string ChildSession::stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
}

}  // namespace quorvel::util
