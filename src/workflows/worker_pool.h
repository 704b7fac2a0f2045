// A pool of named worker threads over an unbounded first-in first-out queue, as used by the
// workflow engine's runs and the event bus's dispatches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::workflows {

// A fixed number of named worker threads over an unbounded first-in first-out queue. Workers
// are started as work arrives; shutdown runs everything queued, then joins them.
class WorkerPool {
  public:
    // Niceness steps background workers run below request threads: runs and event dispatches
    // use the processor that requests leave free, and a burst of them does not slow the
    // requests that cause it.
    static constexpr int kBackgroundNiceness = 10;
    // `background`: the workers run at a lower CPU priority than request threads.
    WorkerPool(std::size_t size, std::string name_prefix, bool background = false);
    ~WorkerPool();
    // False when the pool is shutting down (the task is not run).
    bool submit(std::function<void()> task);
    // Runs what is queued and running to its end, joins the workers; the pool takes work again
    // afterwards.
    void shutdown();
    std::size_t size() const { return size_; }
    // Work that goes on after its task ended (a run's end being stored) counts as busy from
    // hold() to release(); shutdown waits for it.
    void hold();
    void release();
    std::size_t busy() const;
    std::size_t queued() const;
    std::size_t threads() const;

  private:
    void work();
    const std::size_t size_;
    const std::string prefix_;
    const bool background_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, drained_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0, busy_ = 0, held_ = 0;
    bool stopping_ = false;
};

}  // namespace quorvel::workflows
