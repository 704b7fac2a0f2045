#include "util/work_gate.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quorvel::util {

WorkGate::WorkGate(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

void WorkGate::enter() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return busy_ < capacity_; });
    peak_ = std::max(peak_, ++busy_);
}

bool WorkGate::try_enter(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, wait, [&] { return busy_ < capacity_; })) return false;
    peak_ = std::max(peak_, ++busy_);
    return true;
}

void WorkGate::leave() {
    {
        std::lock_guard lock(mutex_);
        if (busy_ > 0) --busy_;
    }
    freed_.notify_one();
}

void WorkGate::set_capacity(std::size_t capacity) {
    {
        std::lock_guard lock(mutex_);
        capacity_ = std::max<std::size_t>(1, capacity);
    }
    freed_.notify_all();
}

std::size_t WorkGate::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::size_t WorkGate::busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

std::size_t WorkGate::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void WorkGate::reset_peak() {
    std::lock_guard lock(mutex_);
    peak_ = busy_;
}

std::size_t core_count() {
    // The affinity mask counts what a container or taskset leaves the process, which the
    // machine-wide figure does not.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

WorkGate& hashing_gate() {
    // Never destroyed: a hash may still run on a thread while the process exits.
    static WorkGate& gate = *new WorkGate(core_count());
    return gate;
}

}  // namespace quorvel::util
