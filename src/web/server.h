// The HTTP/1.1 server. Connections that are idle, still sending their request head or still
// sending their body wait in an epoll set watched by a few event-loop threads, costing a
// descriptor and a buffer but no worker, so slow or idle clients cannot use up the workers.
// A request goes to the queue of the workers only once its head and body are complete; a
// worker runs the handler, writes the reply and parks the connection again. A request that
// waits in the queue longer than `queue_timeout` is answered 503 with Retry-After. Requests
// that may write take at most `max_writing` workers at once, so reads always find one, and so do
// the reads that `paced` picks (searches) with `max_paced` and the runs of users' code that `runs`
// picks with `max_running`; writes and runs are served in their owners' turns. A sweeper thread
// ends connections that pass their deadline. Bodies are gathered in the event loop, in memory
// within a budget and in a temporary file beyond it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http.h"

namespace quorvel::web {

struct ServerOptions {
    std::string host = "0.0.0.0";
    int port = 5000;       // 0: any free port
    // Request workers. Connections wait in the event loop, not on a worker, so this bounds
    // only the requests handled at once: enough for handlers that wait on another server,
    // few enough that busy workers do not crowd the cores (at 64, sixty-four clients cost a
    // third more CPU per page than at 32, each worker with its own cold SQLite page cache).
    int max_threads = 32;
    std::int64_t max_content_length = 52428800;
    // Bodies of routes whose payload is small by nature: a body over the bound that
    // `route_body_max` gives for the route that answers the request line's method and target
    // is refused (the handler answers 413 without reading it) as soon as its head declares it
    // or, chunked, as soon as its bytes pass the bound. Unset: every route takes bodies up to
    // `max_content_length`. Asked only for a chunked body or one declared over
    // `small_body_max`, the smallest bound any route has.
    std::int64_t small_body_max = 65536;
    std::function<std::int64_t(std::string_view method, std::string_view target)> route_body_max;
    // Open connections; lowered to fit the process's file limit. At the cap an idle kept-alive
    // connection is closed to make room, or else the newcomer is answered 503.
    int max_connections = 4096;
    std::size_t max_head_size = 32768;              // request line and headers, in bytes
    std::chrono::milliseconds head_timeout{10000};  // for the whole request line and headers
    // A body must come at `min_body_rate` bytes a second or faster, after a grace period of
    // `body_timeout` from the end of its head: at any moment at least
    // (elapsed - body_timeout) x min_body_rate of it must have come, which also sets a deadline
    // for the whole body (body_timeout + length / min_body_rate). Otherwise it is answered 408
    // and the connection closed.
    std::chrono::milliseconds body_timeout{10000};
    std::int64_t min_body_rate = 8192;
    // The minimum rate holds over windows of this length as well (the first one ends with the
    // grace period at the earliest; the next starts each time half a window's share of the rate
    // has come): a body that brings less than that in a window is answered 408 and dropped,
    // with its spill file, however much of it came before. 0: the rate over the whole body only.
    std::chrono::milliseconds body_rate_window{30000};
    // A complete request that waits longer than this for a worker is answered 503.
    std::chrono::milliseconds queue_timeout{5000};
    // Requests other than GET, HEAD and OPTIONS handled at once; 0: a quarter of the workers.
    // Writes queue for the database's write lock (one at a time on SQLite), so without a bound
    // a burst of them holds every worker while it waits, and reads (health, pages) find none;
    // writes past the bound wait in the queue, costing no worker.
    int max_writing = 0;
    // Reads that `paced` picks from their request line ("GET /path?query HTTP/1.1") handled at
    // once; 0: one fewer than the cores. Such reads (searches) cost more CPU than a page, so a
    // crowd of them would take every core from the other requests; past the bound they wait in
    // the queue, costing no worker.
    std::function<bool(std::string_view request_line)> paced;
    int max_paced = 0;
    // Requests other than reads that `runs` picks from their request line (calls that run
    // users' code, which may wait long for their turn to run and then run for long) handled at
    // once, in a lane of their own apart from the writes, so that waiting runs never take the
    // workers of others' writes; 0: a quarter of the workers.
    std::function<bool(std::string_view request_line)> runs;
    int max_running = 0;
    // Writes and runs are taken in their owners' turns: an owner holds at most `max_per_owner`
    // of the lane's workers at once, alone or not, its further requests waiting (and answered 503
    // once past `queue_timeout`), so that another owner's request finds a free worker at once;
    // of the requests waiting for a worker of the lane, the one whose owner holds the fewest of
    // its workers goes first, then the one of the owner served longest ago, then the earliest.
    // 0: half of the lane's workers. `owner_of` names a request's owner from the peer address
    // and the request's headers (unset: the peer address); the handler's thread carries it
    // (util::current_owner()), so that the database's turn to write is taken in the same turns.
    int max_per_owner = 0;
    std::function<std::string(const std::string& peer, const Headers& headers)> owner_of;
    // Runs that their own limits would refuse are answered at once rather than after a wait
    // for a turn in their lane, so that the lane's turns order only runs that may go ahead.
    // `enter` is asked, with the request's owner, as each request of the runs lane joins the
    // lane: true lets it wait for its turn there, and it is matched by one call of `leave` with
    // the same owner once its handler has returned (or it was answered 503, or dropped
    // unserved); false sends it at once to a worker outside the lane's bound and turns, with
    // Request::turn_refused set, so that its handler answers the refusal without running
    // anything. Unset: every request of the lane waits for its turn.
    struct LaneAdmission {
        std::function<bool(const std::string& owner)> enter;
        std::function<void(const std::string& owner)> leave;
    };
    LaneAdmission run_admission;
    int retry_after_seconds = 5;  // the Retry-After of that 503
    int io_threads = 2;           // event-loop threads (accepting, reading heads and bodies)
    // Threads that gather the bodies going to spill files (reading them and writing the files),
    // so that a file system slow to take the bytes never holds the event loop that accepts and
    // reads everyone else's requests.
    int spill_threads = 2;
    // Bytes of request bodies held in memory at once while they are gathered (the bytes
    // received, not those a head announces). A body whose bytes would pass it, or pass 1 MiB,
    // goes on in a temporary file of `spill_dir`, still gathered by the event loop, so a handler
    // always gets the whole body and a worker never waits on a client's bytes. The file has no
    // name on disk and goes with its request. A body that cannot be written there (the file
    // system is full) is answered 507 in the error envelope, and what the client still sends
    // of it is read and dropped (within bounds), so that the client reads the answer.
    std::int64_t max_gathered_bytes = 268435456;
    std::string spill_dir;  // empty: TMPDIR, or /tmp
    // Bodies over 1 MiB one client address may have being gathered or handled at once; past it
    // a further one is answered 429 with Retry-After and its connection closed. 0: no bound.
    int max_bodies_per_client = 8;
    // Bytes one client address may have in spill files at once; a body whose bytes would pass
    // it is refused in the error envelope (413 when it alone is larger, else 503 with
    // Retry-After) and what the client still sends of it is read and dropped. 0: no bound.
    std::int64_t max_spilled_per_client = std::int64_t{256} << 20;
    // The client address a body is counted under, from the peer address and the request's
    // headers (a trusted proxy's forwarding headers); unset: the peer address.
    std::function<std::string(const std::string& peer, const Headers& headers)> client_address;
    std::chrono::milliseconds send_timeout{10000};  // for each wait on the peer to take reply bytes
    std::chrono::milliseconds idle_timeout{15000};  // a kept-alive connection between requests
};

class Server {
  public:
    Server(std::function<Response(Request&)> handler, ServerOptions options);
    ~Server();
    void start();
    void stop();       // closes every connection and joins every thread; a second call does nothing
    int port() const;  // the bound port

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(int status);

}  // namespace quorvel::web
