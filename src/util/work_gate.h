// Bounded concurrency for costly kinds of work: a gate lets at most `capacity` callers in at
// once; the others wait for a slot, for as long as the caller is willing to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorvel::util {

class WorkGate {
  public:
    explicit WorkGate(std::size_t capacity);
    WorkGate(const WorkGate&) = delete;
    WorkGate& operator=(const WorkGate&) = delete;

    // Takes a slot, waiting as long as it takes.
    void enter();
    // Takes a slot when one frees up within `wait`; false otherwise.
    bool try_enter(std::chrono::milliseconds wait);
    void leave();

    // Changes the number of slots; callers already inside stay inside.
    void set_capacity(std::size_t capacity);
    std::size_t capacity() const;
    std::size_t busy() const;
    // The most callers that were ever inside at once (since the last reset_peak).
    std::size_t peak() const;
    void reset_peak();

  private:
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t capacity_;
    std::size_t busy_ = 0;
    std::size_t peak_ = 0;
};

// Holds one slot of a gate for a scope; `held()` is false when the wait ran out.
class WorkSlot {
  public:
    explicit WorkSlot(WorkGate& gate) : gate_(&gate) { gate.enter(); }
    WorkSlot(WorkGate& gate, std::chrono::milliseconds wait)
        : gate_(gate.try_enter(wait) ? &gate : nullptr) {}
    WorkSlot(const WorkSlot&) = delete;
    WorkSlot& operator=(const WorkSlot&) = delete;
    ~WorkSlot() {
        if (gate_) gate_->leave();
    }
    bool held() const { return gate_ != nullptr; }

  private:
    WorkGate* gate_;
};

// The number of processor cores the process may use (at least 1).
std::size_t core_count();

// The gate of password hashing (bcrypt): never more hashes at once than there are cores.
WorkGate& hashing_gate();

}  // namespace quorvel::util
