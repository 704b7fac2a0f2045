/*
 * Keeps one process-wide count of bytes: take_parse_memory adds a request's bytes once they fit
 * and returns a token whose destructor subtracts them and wakes the waiters. One mutex guards the
 * count, the limit and the wait settings.
 */
#include <condition_variable>
#include <mutex>

#include "store/database.h"
#include "web/http.h"

namespace quorvel::web {

namespace {

struct Budget {
    std::mutex mutex;
    std::condition_variable freed;
    std::int64_t limit = std::int64_t{256} << 20;
    std::chrono::milliseconds wait{5000};
    int retry_after_seconds = 5;
    std::int64_t used = 0;
};

Budget& budget() {
    static Budget& b = *new Budget;  // never destroyed: requests may end at exit
    return b;
}

// The calling thread's session gives its connection back to the pool unless it holds work of a
// transaction; the handler leases one again when it next needs it.
void release_connection() {
    if (!store::has_database()) return;
    store::Session& session = store::session();
    if (!session.in_transaction()) session.close();
}

}  // namespace

class ParseMemory {
  public:
    explicit ParseMemory(std::int64_t bytes) : bytes_(bytes) {}
    ParseMemory(const ParseMemory&) = delete;
    ParseMemory& operator=(const ParseMemory&) = delete;
    ~ParseMemory() {
        Budget& b = budget();
        {
            std::lock_guard lock(b.mutex);
            b.used -= bytes_;
        }
        b.freed.notify_all();
    }

  private:
    std::int64_t bytes_;
};

void set_parse_memory_budget(std::int64_t bytes, std::chrono::milliseconds wait,
                             int retry_after_seconds) {
    Budget& b = budget();
    {
        std::lock_guard lock(b.mutex);
        b.limit = bytes;
        b.wait = wait;
        b.retry_after_seconds = retry_after_seconds;
    }
    // A raised limit may let waiters in, so they test again.
    b.freed.notify_all();
}

std::int64_t parse_memory_budget() {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.limit;
}

std::int64_t parse_memory_in_use() {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.used;
}

std::shared_ptr<ParseMemory> take_parse_memory(std::int64_t bytes) {
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    // With nothing counted any size is admitted, so a body above the limit runs alone instead of
    // timing out. With a limit of 100 and 60 used, 40 more fit and 41 wait.
    const auto fits = [&] { return b.used == 0 || b.used + bytes <= b.limit; };
    if (!fits()) {
        // The mutex is let go while the session closes, so other requests can take or return bytes
        // meanwhile; wait_for tests for room again before it sleeps.
        lock.unlock();
        release_connection();
        lock.lock();
        if (!b.freed.wait_for(lock, b.wait, fits)) throw ParseBudgetBusy(b.retry_after_seconds);
    }
    b.used += bytes;
    return std::make_shared<ParseMemory>(bytes);
}

}  // namespace quorvel::web
