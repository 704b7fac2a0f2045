// Heavy requests (searches, exports, imports, PDF renders) run with a bounded concurrency of
// their own, below the number of request workers, so that light requests always find a worker.
// Each caller (user, else client address) holds at most a share of the slots at once.
//
//   router.get(prefix + "/export", jwt_required(web::heavy_work(export_table)));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "web/http.h"

namespace quorvel::web {

struct HeavyWorkLimits {
    std::size_t concurrency = 4;  // heavy requests at once, for everyone
    std::size_t per_caller = 2;   // of which one caller may hold
    // How long a request over its caller's share waits for one of them to end before it is
    // answered 429, and how long a request waits for a free slot before it is answered 503.
    std::chrono::milliseconds caller_wait{2000};
    std::chrono::milliseconds slot_wait{5000};
    int retry_after_seconds = 5;  // the Retry-After of a 503
};

// The limits for a server of `workers` request workers on this machine: as many heavy
// requests as there are cores, at most a quarter of the workers, at least one.
HeavyWorkLimits heavy_work_limits_for(std::size_t workers);
void set_heavy_work_limits(const HeavyWorkLimits& limits);
HeavyWorkLimits heavy_work_limits();

// Heavy work takes its slots from one of two pools, each with the limits above and counts of
// its own: `Common` for most heavy work, `Small` for heavy work over little data (searches of
// small tables), which then never waits behind long work of the other pool.
enum class HeavyPool { Common, Small };

// Runs `handler` in a heavy-work slot. Over the caller's share: 429 "request_too_frequent"
// after the wait; no slot free in time: 503 "server_busy_try_again_later" with Retry-After.
// At most `concurrency` requests wait at once; further ones are refused without waiting. A
// request that waits first gives its database connection back to the pool.
Handler heavy_work(Handler handler, HeavyPool pool = HeavyPool::Common);
// The same, for a handler that is heavy only for some requests (a listing with a search):
// `pool_of` tells the pool of a heavy request, nothing for a light one.
Handler heavy_work_when(std::function<std::optional<HeavyPool>(Request&)> pool_of,
                        Handler handler);

// Heavy requests running now, in both pools (for tests and figures).
std::size_t heavy_work_running();

}  // namespace quorvel::web
