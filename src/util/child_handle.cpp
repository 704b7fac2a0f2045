/*
 * Owns a started child and the reading end of its standard error pipe. Starting it hands the
 * pipe's writing end to the child; polling reaps the child and stores its exit code, on which
 * waiting and signalling then rely. No lock guards these fields, so one object must not be used
 * from several threads at once.
 */
#include "util/child_handle.h"

#include "util/child_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

namespace quorvel::util {

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const SpawnOptions& options) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
    int err_pipe[2] = {-1, -1};
    // O_CLOEXEC is set as the pipe is made, so a child that another thread starts at that moment
    // does not keep these ends open across its exec.
    if (options.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");

    ChildStart start;
    start.argv = argv;
    start.cwd = options.working_folder;
    start.stdout_fd = options.discard_stdout ? ChildStart::kNull : ChildStart::kInherit;
    start.stderr_fd = options.pipe_stderr ? err_pipe[1] : ChildStart::kInherit;
    // The server's environment; the child stays in the server's process group.
    start.own_process_group = false;
    pid_t pid = -1;
    const int rc = start_child(start, pid);
    // The parent's copy of the writing end has to go, or read_stderr would never see the end of
    // the pipe.
    if (options.pipe_stderr) ::close(err_pipe[1]);
    if (rc != 0) {
        if (options.pipe_stderr) ::close(err_pipe[0]);
        throw std::system_error(rc, std::generic_category(), argv[0]);
    }
    ChildProcess child;
    child.pid_ = pid;
    child.stderr_fd_ = options.pipe_stderr ? err_pipe[0] : -1;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stderr_fd_(other.stderr_fd_), exit_code_(other.exit_code_) {
    // With both set to -1 the moved-from object closes nothing and signals nobody.
    other.pid_ = -1;
    other.stderr_fd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The old pipe is closed before its descriptor is overwritten, which would leak it; the
        // old child is neither waited for nor signalled.
        close_pipe();
        pid_ = other.pid_;
        stderr_fd_ = other.stderr_fd_;
        exit_code_ = other.exit_code_;
        other.pid_ = -1;
        other.stderr_fd_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    close_pipe();
}

void ChildProcess::close_pipe() {
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    stderr_fd_ = -1;
}

std::optional<int> ChildProcess::poll() {
    // Once a code is stored, waitpid is not called again, since the pid may by then belong to
    // another process.
    if (exit_code_ || pid_ <= 0) return exit_code_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR) r = ::waitpid(pid_, &status, WNOHANG);
    // A result of 0 means the child still runs and leaves the code empty. An exit with 3 gives 3,
    // an end by SIGKILL gives -9.
    if (r == pid_) {
        if (WIFEXITED(status))
            exit_code_ = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            exit_code_ = -WTERMSIG(status);
    } else if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere: it has ended, with an unknown code.
        exit_code_ = -1;
    }
    return exit_code_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Polled before the deadline is looked at, so a time-out of 0 still checks the child once.
        if (auto code = poll()) return code;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ChildProcess::send_signal(int signal) {
    // A reaped child's pid can be reused, so no signal goes out after that. Until then the number
    // stays reserved, even if the child has ended.
    if (pid_ <= 0 || exit_code_) return ESRCH;
    return ::kill(pid_, signal) == 0 ? 0 : errno;
}

std::string ChildProcess::read_stderr() {
    std::string out;
    if (stderr_fd_ < 0) return out;
    char buf[4096];
    for (;;) {
        pollfd p{stderr_fd_, POLLIN, 0};
        // The child has ended, so the pipe's end comes at once; a grandchild holding it open
        // does not keep the caller waiting.
        if (::poll(&p, 1, 200) <= 0) break;
        ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Tested after appending, so the text may pass 1 MiB by up to one buffer of 4096 bytes.
        if (out.size() > (1u << 20)) break;
    }
    return out;
}

}  // namespace quorvel::util
