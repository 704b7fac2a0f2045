/*
 * Runs a program to its end within one call, feeding its input and collecting both outputs under a
 * deadline, and can kill the running children together when the server stops. The call starts the
 * child, enters it in a shared set of process groups, moves data with poll, waits for the exit,
 * kills what is left of the group and reaps the child last. That order matters: the unreaped child
 * keeps its group id from being reused while signals may still be sent to it. A mutex guards the
 * set and orders new entries against the stop.
 */
#include "util/child_process.h"

#include "util/child_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::util {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Index 0 is the reading end and 1 the writing end. The destructor closes what is still open, so
// the early returns of run_child leak no descriptors.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() { close_both(); }
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        // -1 marks a closed end; the loop in run_child tests for it, and closing twice does
        // nothing.
        fd[i] = -1;
    }
    void close_both() {
        close_end(0);
        close_end(1);
    }
};

// Reads what is ready on `fd` into `into`, keeping at most `cap` bytes; false at end of file.
bool drain(int fd, std::string& into, std::size_t cap, bool& truncated) {
    char buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    // Bytes beyond the cap are read and dropped, so the child does not block on a full pipe. With
    // a cap of 10, 8 bytes held and 5 read, 2 are kept, 3 dropped and `truncated` is set.
    std::size_t room = into.size() < cap ? cap - into.size() : 0;
    if (static_cast<std::size_t>(n) > room) truncated = true;
    into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    return true;
}

int remaining_ms(SteadyClock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Capped at a second so that the loop comes round to ask `stop_when` again: 2500 ms left gives
    // 1000, 300 gives 300, and a deadline gone by gives 0.
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000));
}

// True once the child has ended (left as a zombie, so its process group id stays reserved).
bool ended(pid_t pid) {
    // Zeroed because waitid also succeeds when the child is still running; `si_pid` is then 0 and
    // does not match.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

std::mutex children_mutex;
std::set<int> children;
std::atomic<bool> stopping{false};

}  // namespace

namespace detail {

bool track_child(int pid) {
    std::lock_guard lock(children_mutex);
    // Tested under the same lock that the stop takes. A child is either in the set before the stop
    // and killed by it, or refused here and killed by run_child.
    if (stopping) return false;
    children.insert(pid);
    return true;
}

void untrack_child(int pid) {
    std::lock_guard lock(children_mutex);
    children.erase(pid);
}

bool children_stopped() { return stopping; }

}  // namespace detail

void stop_all_children() {
    std::lock_guard lock(children_mutex);
    stopping = true;
    // A negative pid addresses the whole process group. `stopping` is not reset, so later calls of
    // run_child give ECANCELED.
    for (int pid : children) ::kill(-pid, SIGKILL);
}

ChildResult run_child(const ChildOptions& o) {
    ChildResult r;
    if (o.argv.empty()) {
        r.error = EINVAL;
        return r;
    }
    if (detail::children_stopped()) {
        r.error = ECANCELED;
        return r;
    }
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        r.error = errno;
        return r;
    }

    ChildStart start;
    start.argv = o.argv;
    start.env = o.env;
    start.cwd = o.cwd;
    start.stdin_fd = in.fd[0];
    start.stdout_fd = out.fd[1];
    start.stderr_fd = err.fd[1];
    start.join = o.join;
    start.cpu_seconds = o.cpu_seconds;
    start.address_space = o.address_space;
    start.file_size = o.file_size;
    pid_t pid = -1;
    if (const int rc = start_child(start, pid); rc != 0) {
        r.error = rc;
        return r;
    }
    r.started = true;
    // Its group is killed with the others when the server stops (the leader stays unreaped,
    // and so tracked, until the end of this call).
    if (!detail::track_child(pid)) ::kill(-pid, SIGKILL);
    // The parent gives up its copies of the child's ends; while it held the writing ends, the
    // outputs would never reach end of file.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    // Without input the pipe is closed at once, so a child reading its standard input sees the end
    // instead of waiting.
    if (o.input.empty()) in.close_end(1);

    // One deadline covers both the data loop and the wait for the exit after it.
    const auto deadline = SteadyClock::now() + o.timeout;
    std::size_t written = 0;
    auto stop_asked = [&] {
        if (!o.stop_when || !o.stop_when()) return false;
        r.stopped = true;
        return true;
    };
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        if (SteadyClock::now() >= deadline) {
            r.timed_out = true;
            break;
        }
        if (stop_asked()) break;
        pollfd fds[3];
        // An index of -1 means that pipe is closed and not polled this round. With standard output
        // closed, standard error takes slot 0 and the input slot 1.
        int n = 0, io = -1, ie = -1, ii = -1;
        if (out.fd[0] >= 0) fds[io = n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[ie = n++] = {err.fd[0], POLLIN, 0};
        if (in.fd[1] >= 0) fds[ii = n++] = {in.fd[1], POLLOUT, 0};
        int ready = ::poll(fds, n, remaining_ms(deadline));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // Any event leads to a read, not just POLLIN: a hang-up without data has to reach drain,
        // whose false closes the end and lets the loop finish.
        if (io >= 0 && fds[io].revents && !drain(out.fd[0], r.out, o.max_output, r.out_truncated))
            out.close_end(0);
        if (ie >= 0 && fds[ie].revents && !drain(err.fd[0], r.err, o.max_output, r.err_truncated))
            err.close_end(0);
        if (o.kill_on_overflow && (r.out_truncated || r.err_truncated)) {
            r.overflowed = true;
            break;
        }
        if (ii >= 0 && fds[ii].revents) {
            ssize_t w = (fds[ii].revents & POLLOUT)
                            ? ::write(in.fd[1], o.input.data() + written, o.input.size() - written)
                            : -1;
            // A write may take just part of the input. If 65536 of 100000 bytes go through, the
            // next one starts at byte 65536; after the last byte the pipe is closed to give the
            // child its end of file.
            if (w > 0) written += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= o.input.size())
                in.close_end(1);
        }
    }
    // Wait for the child itself within the same time limit.
    while (!r.timed_out && !r.overflowed && !r.stopped && !ended(pid)) {
        // A child can close its pipes and run on, so the deadline and the stop request are checked
        // here too.
        if (SteadyClock::now() >= deadline) {
            r.timed_out = true;
            break;
        }
        if (stop_asked()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The leader is unreaped here, so its group id cannot have been reused: kill whatever is
    // left of the group (everything on a time-out, stray grandchildren otherwise).
    ::kill(-pid, SIGKILL);
    // Taken out of the set before the reaping below frees the pid; otherwise a stop in between
    // could kill an unrelated group that got the same number.
    detail::untrack_child(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that had already ended keeps its own exit code, as the kill above does not change a
    // zombie's status.
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

}  // namespace quorvel::util
