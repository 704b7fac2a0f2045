#include "util/child_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace quorvel::util {

namespace {

// Everything the child needs, laid out before it is made: between its creation and its program's
// start it shares the server's memory and may only make system calls (no allocation, no lock).
struct Plan {
    const ChildStart* start = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::vector<const char*> cgroups;
    int sources[3] = {ChildStart::kNull, ChildStart::kNull, ChildStart::kNull};
    std::vector<int> copies;  // where each source is parked while the targets are laid out
    int targets = 3;          // descriptors 0 .. targets-1 are the child's own
    int error = 0;            // set by the child when it fails; it shares this memory
};

[[noreturn]] void fail(Plan* plan, int error) {
    plan->error = error ? error : EINVAL;
    ::_exit(127);
}

void set_limit(Plan* plan, int resource, long long value) {
    if (value <= 0) return;
    rlimit l{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (::setrlimit(resource, &l) != 0) fail(plan, errno);
}

int child_main(void* arg) {
    Plan* plan = static_cast<Plan*>(arg);
    const ChildStart& s = *plan->start;
    // Default handling for every signal, then the empty mask (all were blocked by the parent
    // around the start, so none could run a handler of the server's here).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // The control groups first: nothing of the program runs outside them.
    for (const char* procs : plan->cgroups) {
        const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail(plan, errno);
        const ssize_t n = ::write(fd, "0", 1);
        const int e = errno;
        ::close(fd);
        if (n != 1) fail(plan, e);
    }
    if (s.own_process_group && ::setpgid(0, 0) != 0) fail(plan, errno);
    // Every descriptor the child keeps is parked above the targets, then laid out in place.
    std::size_t c = 0;
    for (int i = 0; i < 3; ++i)
        if (plan->sources[i] >= 0) {
            const int fd = ::fcntl(plan->sources[i], F_DUPFD_CLOEXEC, plan->targets);
            if (fd < 0) fail(plan, errno);
            plan->copies[c++] = fd;
        }
    for (int fd : s.join.fds) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, plan->targets);
        if (copy < 0) fail(plan, errno);
        plan->copies[c++] = copy;
    }
    c = 0;
    for (int i = 0; i < 3; ++i) {
        if (plan->sources[i] >= 0) {
            if (::dup2(plan->copies[c++], i) < 0) fail(plan, errno);
        } else if (plan->sources[i] == ChildStart::kNull) {
            const int fd = ::open("/dev/null", O_RDWR);
            if (fd < 0) fail(plan, errno);
            if (fd != i) {
                if (::dup2(fd, i) < 0) fail(plan, errno);
                ::close(fd);
            }
        }
    }
    for (int t = 3; t < plan->targets; ++t)
        if (::dup2(plan->copies[c++], t) < 0) fail(plan, errno);
    // Nothing else of the server's reaches the program.
    if (::syscall(SYS_close_range, static_cast<unsigned>(plan->targets), ~0U, 0) != 0) {
        rlimit l{};
        ::getrlimit(RLIMIT_NOFILE, &l);
        const long long top = l.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<long long>(l.rlim_cur);
        for (long long fd = plan->targets; fd < top; ++fd) ::close(static_cast<int>(fd));
    }
    if (!s.cwd.empty() && ::chdir(s.cwd.c_str()) != 0) fail(plan, errno);
    set_limit(plan, RLIMIT_CPU, s.cpu_seconds);
    set_limit(plan, RLIMIT_AS, s.address_space);
    set_limit(plan, RLIMIT_FSIZE, s.file_size);
    set_limit(plan, RLIMIT_NOFILE, s.open_files);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.argv[0].c_str(), plan->argv, plan->envp);
    fail(plan, errno);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

int start_child(const ChildStart& s, pid_t& pid) {
    pid = -1;
    if (s.argv.empty() || s.argv[0].empty()) return EINVAL;
    Plan plan;
    plan.start = &s;
    std::vector<char*> argv = pointers(s.argv), envp;
    plan.argv = argv.data();
    if (s.env) {
        envp = pointers(*s.env);
        plan.envp = envp.data();
    } else {
        plan.envp = environ;
    }
    for (const auto& g : s.join.cgroups) plan.cgroups.push_back(g.c_str());
    const int streams[3] = {s.stdin_fd, s.stdout_fd, s.stderr_fd};
    int parked = 0;
    for (int i = 0; i < 3; ++i) {
        plan.sources[i] = streams[i];
        if (streams[i] >= 0) ++parked;
    }
    plan.copies.assign(static_cast<std::size_t>(parked) + s.join.fds.size(), -1);
    plan.targets = 3 + static_cast<int>(s.join.fds.size());

    // The child shares the server's memory until its program starts (no copy of the server's
    // pages, whatever their size), on a stack of its own; the calling thread waits meanwhile.
    constexpr std::size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return errno;
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const int child = ::clone(child_main, static_cast<char*>(stack) + kStack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kStack);
    if (child < 0) return clone_error;
    if (plan.error != 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return plan.error;
    }
    pid = child;
    return 0;
}

}  // namespace quorvel::util
