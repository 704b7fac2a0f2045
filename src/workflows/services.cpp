/*
 * Runs one background thread that retries pending webhooks about once a minute, and counts how
 * often the process's services were started. Starting, stopping and asking share one state guarded
 * by a mutex: the start clears the stop flag and launches the thread, the stop raises the flag,
 * wakes the thread and joins it. The thread reports its own end by clearing the running flag.
 */
#include "workflows/services.h"

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "store/database.h"
#include "util/log.h"
#include "util/thread.h"
#include "workflows/event_bus.h"

namespace quorvel::workflows {
namespace {
std::atomic<int> g_retry_starts{0}, g_scheduler_starts{0}, g_scanner_starts{0};
}  // namespace

void detail::note_scheduler_start() {
    ++g_scheduler_starts;
}
void detail::note_scanner_start() {
    ++g_scanner_starts;
}

ServiceStartCounts service_start_counts() {
    return {g_retry_starts.load(), g_scheduler_starts.load(), g_scanner_starts.load()};
}

// ---------------------------------------------------------------- webhook retries

namespace {
struct RetryState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool running = false;
    std::thread thread;
};
RetryState& retry_state() {
    static RetryState s;
    return s;
}
}  // namespace

void WebhookService::start_retry_scheduler(app::Application* application) {
    RetryState& s = retry_state();
    std::lock_guard lock(s.mutex);
    if (s.running) {
        QV_INFO("[WebhookService] Retry scheduler already running");
        return;
    }
    (void)application;
    s.stop = false;
    s.running = true;
    ++g_retry_starts;
    // The earlier thread clears running under the mutex as its last step, so a join made while
    // holding that mutex cannot deadlock.
    if (s.thread.joinable()) s.thread.join();
    start_webhook_timer_queue();
    s.thread = util::start_named_thread("webhook-retry-scheduler", [&s] {
        mark_retry_thread();
        std::unique_lock lk(s.mutex);
        while (!s.stop) {
            // The scan runs without the mutex, so that a stop or a status query need not wait for
            // it.
            lk.unlock();
            try {
                WebhookService::retry_pending();
            } catch (const std::exception& e) {
                QV_ERROR(std::string("[WebhookService] Retry scan failed: ") + e.what());
            }
            store::end_session();
            lk.lock();
            s.wake.wait_for(lk, std::chrono::seconds(60), [&] { return s.stop; });
        }
        s.running = false;
    });
}

void WebhookService::stop_retry_scheduler() {
    RetryState& s = retry_state();
    std::thread t;
    {
        std::lock_guard lock(s.mutex);
        s.stop = true;
        s.wake.notify_all();
        // Moved out so that the join below happens without the mutex, which the thread needs to
        // leave its loop.
        t = std::move(s.thread);
    }
    // A request in flight gives up at once, so the join waits for no time-out.
    set_retry_threads_stopping(true);
    if (t.joinable()) t.join();
    stop_webhook_timer_queue();
}

bool WebhookService::retry_scheduler_running() {
    RetryState& s = retry_state();
    std::lock_guard lock(s.mutex);
    return s.running;
}

}  // namespace quorvel::workflows
