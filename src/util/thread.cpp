/*
 * Keeps one mutex-guarded list of the names of threads begun by start_named_thread, and runs
 * repeated tasks on such threads. A name enters the list before its thread starts and leaves it
 * through a guard on that thread's stack, so a rename must change the list entry and the thread's
 * own copy together. PeriodicThread keeps its state on the heap: start makes it, stop takes it
 * out, signals the thread and joins it.
 */
#include "util/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace quorvel::util {
namespace {
// Never destroyed: a thread may end while the process exits.
std::mutex& g_mutex = *new std::mutex;
std::vector<std::string>& g_names = *new std::vector<std::string>;
// The listed name of the calling thread (null for threads started otherwise).
thread_local std::string* t_listed = nullptr;
}  // namespace

bool lower_thread_priority(int steps) {
    // Counted from the process's own priority (its first thread's), not the calling thread's:
    // a thread started by a lowered one starts lowered already, and is not lowered twice.
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    const auto tid = static_cast<id_t>(::gettid());
    const int now = ::getpriority(PRIO_PROCESS, tid);
    // -1 is also a valid priority, so only errno, cleared beforehand, tells a failed call.
    if (errno != 0) return false;
    // Niceness ends at 19: base 0 with 5 steps gives 5, base 17 with 5 steps gives 19.
    const int target = std::min(19, base + steps);
    return now >= target || ::setpriority(PRIO_PROCESS, tid, target) == 0;
}

// Linux refuses a name longer than 15 bytes instead of cutting it.
void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

std::thread start_named_thread(std::string name, std::function<void()> fn) {
    {
        std::lock_guard lock(g_mutex);
        g_names.push_back(name);
    }
    return std::thread([name, fn = std::move(fn)]() mutable {
        set_thread_name(name);
        t_listed = &name;
        // Holds a reference, so after a rename it looks for the new name. Of several equal names
        // it erases one, leaving an entry for each other thread.
        struct Unlist {
            const std::string& n;
            ~Unlist() {
                t_listed = nullptr;
                std::lock_guard lock(g_mutex);
                auto it = std::find(g_names.begin(), g_names.end(), n);
                if (it != g_names.end()) g_names.erase(it);
            }
        } unlist{name};
        fn();
    });
}

std::string rename_listed_thread(const std::string& name) {
    set_thread_name(name);
    if (!t_listed) return {};
    std::lock_guard lock(g_mutex);
    auto it = std::find(g_names.begin(), g_names.end(), *t_listed);
    if (it != g_names.end()) *it = name;
    // Updates the string that the thread's Unlist guard refers to; with the old name there, the
    // guard would not find the renamed entry.
    return std::exchange(*t_listed, name);
}

std::vector<std::string> running_thread_names() {
    std::lock_guard lock(g_mutex);
    return g_names;
}

void PeriodicThread::start(std::string name, std::chrono::milliseconds interval,
                           std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (run_) return;
    run_ = std::make_unique<Run>();
    // The thread gets the plain pointer because stop() empties run_ while the thread still uses
    // the object.
    Run* run = run_.get();
    run->thread = start_named_thread(std::move(name), [run, interval, task = std::move(task)] {
        for (;;) {
            {
                std::unique_lock wait(run->mu);
                // True means stop was set; a timeout answers false and leads to the task, which
                // runs with the lock released.
                if (run->cv.wait_for(wait, interval, [run] { return run->stop; })) return;
            }
            task();
        }
    });
}

void PeriodicThread::stop() {
    std::unique_ptr<Run> run;
    {
        std::lock_guard lock(mu_);
        // Taken out under mu_, so a second stop() finds null and returns, and the join below does
        // not hold mu_.
        run = std::move(run_);
    }
    if (!run) return;
    {
        std::lock_guard lock(run->mu);
        run->stop = true;
    }
    run->cv.notify_all();
    if (run->thread.joinable()) run->thread.join();
}

}  // namespace quorvel::util
