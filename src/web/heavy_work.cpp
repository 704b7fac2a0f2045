#include "web/heavy_work.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "i18n/i18n.h"
#include "store/database.h"
#include "util/work_gate.h"
#include "web/envelope.h"
#include "web/guards.h"
#include "web/route_guards.h"

namespace quorvel::web {

namespace {

struct PoolState {
    std::size_t running = 0;
    std::size_t waiting = 0;  // requests waiting for a slot, each holding a worker
    std::unordered_map<std::string, std::size_t> by_caller;
};

struct HeavyState {
    std::mutex mutex;
    std::condition_variable changed;
    HeavyWorkLimits limits = heavy_work_limits_for(32);
    PoolState pools[2];  // by HeavyPool
};

HeavyState& state() {
    static HeavyState& s = *new HeavyState;  // never destroyed: requests may end at exit
    return s;
}

std::string caller_of(Request& request) {
    ApiRateLimitOptions who;
    who.by_user = true;
    who.by_ip = false;
    auto ids = rate_limit_identifiers(request, who);
    return ids.empty() ? std::string("ip:unknown") : ids.front();
}

Response busy(int retry_after) {
    Response r =
        error_response(i18n::translate("server_busy_try_again_later", json::array({retry_after})),
                       503, std::string("service_unavailable"));
    r.set_header("Retry-After", std::to_string(retry_after));
    return r;
}

// Holds one slot for `caller` while a heavy request runs.
class Slot {
  public:
    Slot(std::string caller, HeavyPool pool)
        : caller_(std::move(caller)), pool_(static_cast<std::size_t>(pool)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        if (!held_) return;
        auto& s = state();
        {
            std::lock_guard lock(s.mutex);
            PoolState& p = s.pools[pool_];
            --p.running;
            if (--p.by_caller[caller_] == 0) p.by_caller.erase(caller_);
        }
        s.changed.notify_all();
    }

    // Empty when the slot is held, else the refusal to answer.
    std::optional<Response> take() {
        auto& s = state();
        std::unique_lock lock(s.mutex);
        const HeavyWorkLimits l = s.limits;
        PoolState& p = s.pools[pool_];
        auto mine = [&] {
            auto it = p.by_caller.find(caller_);
            return it == p.by_caller.end() ? std::size_t{0} : it->second;
        };
        const auto over_share = [&] {
            return rate_limit_refusal(std::max<long long>(1, l.caller_wait.count() / 1000));
        };
        const bool free_now = p.running < l.concurrency && mine() < l.per_caller;
        if (!free_now) {
            // Waiting holds a worker: no more requests wait than can run at once, so that
            // heavy requests never take more than twice their share of the workers.
            if (p.waiting >= l.concurrency)
                return mine() >= l.per_caller ? over_share() : busy(l.retry_after_seconds);
            ++p.waiting;
            struct Waiting {
                std::size_t& n;
                ~Waiting() { --n; }
            } counted{p.waiting};
            // Nor does it hold a database connection, which the running ones may need.
            lock.unlock();
            release_connection();
            lock.lock();
            if (!s.changed.wait_for(lock, l.caller_wait, [&] { return mine() < l.per_caller; }))
                return over_share();
            if (!s.changed.wait_for(lock, l.slot_wait, [&] {
                    return p.running < l.concurrency && mine() < l.per_caller;
                }))
                return busy(l.retry_after_seconds);
        }
        ++p.running;
        ++p.by_caller[caller_];
        held_ = true;
        return std::nullopt;
    }

  private:
    // The request's session gives its connection back to the pool, unless it holds work of a
    // transaction; the handler leases one again when it runs.
    static void release_connection() {
        if (!store::has_database()) return;
        store::Session& session = store::session();
        if (!session.in_transaction()) session.close();
    }

    std::string caller_;
    std::size_t pool_;
    bool held_ = false;
};

}  // namespace

HeavyWorkLimits heavy_work_limits_for(std::size_t workers) {
    HeavyWorkLimits l;
    l.concurrency = std::max<std::size_t>(1, std::min(util::core_count(), workers / 4));
    l.per_caller = std::max<std::size_t>(1, std::min<std::size_t>(2, l.concurrency / 2));
    return l;
}

void set_heavy_work_limits(const HeavyWorkLimits& limits) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.limits = limits;
        s.limits.concurrency = std::max<std::size_t>(1, s.limits.concurrency);
        s.limits.per_caller = std::max<std::size_t>(1, s.limits.per_caller);
    }
    s.changed.notify_all();
}

HeavyWorkLimits heavy_work_limits() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.limits;
}

std::size_t heavy_work_running() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.pools[0].running + s.pools[1].running;
}

Handler heavy_work(Handler handler, HeavyPool pool) {
    note_guard_refusal(429);
    return [handler = std::move(handler), pool](Request& request) -> Response {
        Slot slot(caller_of(request), pool);
        if (auto refused = slot.take()) return std::move(*refused);
        return handler(request);
    };
}

Handler heavy_work_when(std::function<std::optional<HeavyPool>(Request&)> pool_of,
                        Handler handler) {
    note_guard_refusal(429);
    return [pool_of = std::move(pool_of), handler = std::move(handler)](Request& request) {
        const std::optional<HeavyPool> pool = pool_of(request);
        if (!pool) return handler(request);
        Slot slot(caller_of(request), *pool);
        if (auto refused = slot.take()) return std::move(*refused);
        return handler(request);
    };
}

}  // namespace quorvel::web
