// Named background threads: every thread the server starts carries a name (visible to
// the operating system, cut to 15 bytes there) and is listed while it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::util {

// Starts a thread that runs `fn` under `name`.
std::thread start_named_thread(std::string name, std::function<void()> fn);
// Names the calling thread.
void set_thread_name(const std::string& name);
// Gives the calling thread, started by start_named_thread, another name, in the list too;
// answers the name it had there (empty for a thread not in the list).
std::string rename_listed_thread(const std::string& name);
// Sets the calling thread's CPU priority `steps` niceness steps below the process's (Linux:
// per thread), so that it takes the processor only where threads at the usual priority leave
// it free. Threads it starts inherit the lower priority. Answers whether the thread runs at
// that priority (or lower); a thread left at its priority works on as before.
bool lower_thread_priority(int steps);
// Names of the named threads now running.
std::vector<std::string> running_thread_names();

// A named thread that calls a task every interval (the first time one interval after it
// starts) until it is stopped. The task catches its own errors. Stopping wakes the thread
// and joins it, so a task never runs after stop() returns; destroying a running one stops it.
class PeriodicThread {
  public:
    PeriodicThread() = default;
    ~PeriodicThread() { stop(); }
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // Starts the thread unless it already runs.
    void start(std::string name, std::chrono::milliseconds interval, std::function<void()> task);
    void stop();

  private:
    struct Run {
        std::mutex mu;
        std::condition_variable cv;
        bool stop = false;
        std::thread thread;
    };
    std::mutex mu_;
    std::unique_ptr<Run> run_;
};

}  // namespace quorvel::util
