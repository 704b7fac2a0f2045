// A pool of named worker threads over a queue taken in turn by key, as used by the workflow
// engine's runs (keyed by the workflow's owner) and the event bus's dispatches (one key).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvel::workflows {

// A fixed number of named worker threads over an unbounded queue. Tasks are queued by key and
// the keys take turns: a worker takes the oldest task of the next key in the rotation, so one key
// with thousands of tasks queued delays another key's task by at most one task each. Tasks of
// one key run in the order they came. Workers are started as work arrives; shutdown runs
// everything queued (or drops it), then joins them.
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
    bool submit(std::function<void()> task, const std::string& key = std::string());
    // Runs what is running (and, with `run_queued`, what is queued) to its end, joins the
    // workers; the pool takes work again afterwards. Answers how many queued tasks were dropped.
    std::size_t shutdown(bool run_queued = true);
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
    std::unordered_map<std::string, std::deque<std::function<void()>>> queues_;
    std::deque<std::string> turns_;  // keys with queued tasks, in the order they take them
    std::size_t queued_ = 0;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0, busy_ = 0, held_ = 0;
    bool stopping_ = false;
};

}  // namespace quorvel::workflows
