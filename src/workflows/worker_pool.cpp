/*
 * Runs submitted tasks on at most a fixed number of threads, started on demand, and shares them
 * fairly between keys. Submitting files a task under its key and wakes or adds a worker; workers
 * take one task per key in rotation and run it unlocked. One mutex guards the queues, the turn
 * order and the counters. Shutdown joins the workers, then waits for outstanding holds, after
 * which the pool accepts tasks again.
 */
#include "workflows/worker_pool.h"

#include <chrono>
#include <exception>

#include "store/database.h"
#include "util/log.h"
#include "util/thread.h"

namespace quorvel::workflows {

WorkerPool::WorkerPool(std::size_t size, std::string prefix, bool background)
    : size_(size), prefix_(std::move(prefix)), background_(background) {}

WorkerPool::~WorkerPool() {
    shutdown();
}

bool WorkerPool::submit(std::function<void()> task, const std::string& key) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    auto& queue = queues_[key];
    // A key stands in the turn order exactly once while it has queued tasks, so it is added only
    // when its queue was empty.
    if (queue.empty()) turns_.push_back(key);
    queue.push_back(std::move(task));
    ++queued_;
    // Idle workers take one task each; a worker is added while more tasks wait than that.
    if (idle_ > 0) wake_.notify_one();
    // With one idle worker, a first task starts no thread, but a second one arriving before that
    // worker wakes makes queued 2 against idle 1 and adds one.
    if (queued_ > idle_ && threads_.size() < size_) {
        const std::string name = prefix_ + std::to_string(threads_.size());
        threads_.push_back(util::start_named_thread(name, [this] { work(); }));
    }
    return true;
}

void WorkerPool::work() {
    if (background_) util::lower_thread_priority(kBackgroundNiceness);
    std::unique_lock lock(mutex_);
    while (true) {
        if (queued_ == 0) {
            // Stopping is checked only once nothing is queued, so a shutdown that keeps the queue
            // still runs every task in it.
            if (stopping_) break;
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || queued_ > 0; });
            --idle_;
            continue;
        }
        // The next key in turn gives its oldest task and, with more queued, goes to the back.
        const std::string key = std::move(turns_.front());
        // With a1 and a2 under A and b1 under B, one worker runs a1, b1, a2.
        turns_.pop_front();
        auto it = queues_.find(key);
        auto task = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            queues_.erase(it);
        else
            turns_.push_back(key);
        --queued_;
        ++busy_;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[WorkflowExecutionEngine] Task failed: ") + e.what());
        } catch (...) {
            QV_ERROR("[WorkflowExecutionEngine] Task failed");
        }
        store::end_session();
        lock.lock();
        --busy_;
    }
}

std::size_t WorkerPool::shutdown(bool run_queued) {
    std::vector<std::thread> threads;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (!run_queued) {
            dropped = queued_;
            queues_.clear();
            turns_.clear();
            queued_ = 0;
        }
        wake_.notify_all();
        // Taken out under the lock but joined outside it, because workers need the mutex to
        // finish.
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else if (t.joinable())
            t.join();
    }
    std::unique_lock lock(mutex_);
    if (!drained_.wait_for(lock, std::chrono::seconds(60), [this] { return held_ == 0; }))
        QV_WARNING("[WorkflowExecutionEngine] Run ends still being stored at shutdown");
    stopping_ = false;
    idle_ = 0;
    return dropped;
}

void WorkerPool::hold() {
    std::lock_guard lock(mutex_);
    ++held_;
}

void WorkerPool::release() {
    std::lock_guard lock(mutex_);
    // A release without a matching hold is ignored, so the unsigned count cannot wrap.
    if (held_ > 0 && --held_ == 0) drained_.notify_all();
}

std::size_t WorkerPool::busy() const {
    std::lock_guard lock(mutex_);
    return busy_ + held_;
}
std::size_t WorkerPool::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}
std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace quorvel::workflows
