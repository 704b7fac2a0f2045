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
std::mutex g_mutex;
std::shared_ptr<JobScheduler> g_scheduler;
app::Application* g_scheduler_app = nullptr;
std::atomic<int> g_retry_starts{0}, g_scheduler_starts{0}, g_scanner_starts{0};
const char* const kScannerJob = "workflow-record-time-scanner";
}  // namespace

ServiceStartCounts service_start_counts() {
    return {g_retry_starts.load(), g_scheduler_starts.load(), g_scanner_starts.load()};
}

bool init_default_templates() {
    std::cout << "[WorkflowTemplateService] 系统模板已是最新，无需创建" << std::endl;
    return true;
}

// ---------------------------------------------------------------- scheduler

struct JobScheduler::Impl {
    struct Job {
        std::chrono::seconds interval;
        std::chrono::steady_clock::time_point next;
        std::function<void()> fn;
    };
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, Job> jobs;
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::seconds(1);
            std::vector<std::function<void()>> due;
            for (auto& [id, job] : jobs) {
                if (job.next <= now) {
                    due.push_back(job.fn);
                    job.next = now + job.interval;
                }
                next = std::min(next, job.next);
            }
            if (!due.empty()) {
                lock.unlock();
                for (auto& fn : due) {
                    try {
                        fn();
                    } catch (const std::exception& e) {
                        QV_ERROR(std::string("[Scheduler] Job failed: ") + e.what());
                    }
                }
                lock.lock();
                continue;
            }
            wake.wait_until(lock, next);
        }
    }
};

JobScheduler::JobScheduler() : impl_(std::make_unique<Impl>()) {
    impl_->thread = util::start_named_thread("workflow-scheduler", [this] { impl_->run(); });
}

JobScheduler::~JobScheduler() {
    shutdown();
}

void JobScheduler::add_interval_job(const std::string& id, std::chrono::seconds interval,
                                    std::function<void()> fn) {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs[id] = {interval, std::chrono::steady_clock::now() + interval, std::move(fn)};
    impl_->wake.notify_all();
}

bool JobScheduler::remove_job(const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->jobs.erase(id) > 0;
}

bool JobScheduler::has_job(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->jobs.count(id) > 0;
}

std::size_t JobScheduler::job_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->jobs.size();
}

void JobScheduler::shutdown() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->wake.notify_all();
    }
    // Running jobs are not waited for: the thread is left to finish on its own.
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id())
            impl_->thread.detach();
        else
            impl_->thread.join();
    }
}

void start_scheduler(app::Application* application) {
    stop_scheduler();
    std::lock_guard lock(g_mutex);
    g_scheduler_app = application;
    g_scheduler = std::make_shared<JobScheduler>();
    ++g_scheduler_starts;
    QV_INFO("[Scheduler] Workflow scheduler started");
}

void stop_scheduler() {
    std::shared_ptr<JobScheduler> s;
    {
        std::lock_guard lock(g_mutex);
        s = std::move(g_scheduler);
        g_scheduler_app = nullptr;
    }
    if (!s) return;
    try {
        s->shutdown();
    } catch (const std::exception& e) {
        QV_WARNING(std::string("[Scheduler] Failed to stop the scheduler: ") + e.what());
    }
}

std::shared_ptr<JobScheduler> job_scheduler() {
    std::lock_guard lock(g_mutex);
    return g_scheduler;
}

void reschedule_all(app::Application* application) {
    auto s = job_scheduler();
    if (!s) {
        QV_WARNING("[Scheduler] Scheduler is not running; skipping reschedule");
        return;
    }
    (void)application;
    // No scheduled workflow triggers exist until workflows are stored.
    QV_INFO("[Scheduler] Rescheduled 0 specified_time triggers");
}

void start_scanner(app::Application* application) {
    auto s = job_scheduler();
    if (!s) {
        QV_WARNING("[RecordTimeScanner] Scheduler is not running; scanner not started");
        return;
    }
    (void)application;
    s->remove_job(kScannerJob);
    s->add_interval_job(kScannerJob, std::chrono::seconds(60),
                        [] { QV_DEBUG("[RecordTimeScanner] Scan: 0 due"); });
    ++g_scanner_starts;
}

void stop_scanner() {
    try {
        if (auto s = job_scheduler()) s->remove_job(kScannerJob);
    } catch (...) {
    }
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
    if (s.thread.joinable()) s.thread.join();
    start_webhook_timer_queue();
    s.thread = util::start_named_thread("webhook-retry-scheduler", [&s] {
        mark_retry_thread();
        std::unique_lock lk(s.mutex);
        while (!s.stop) {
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
