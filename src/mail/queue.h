// The background send queue: a bounded priority queue of mails in memory, a dispatcher thread
// and a batch thread that take tasks from it, and five workers that send each task in an SMTP
// session of its own and retry a failed one after pauses of 2, 4 and 8 seconds.
//
//   auto& q = email_queue();
//   q.start();
//   q.enqueue_quick("a@example.com", "Ann", "notification", {{"title", "Hi"}});
//   q.get_stats();   // queued, sent, failed, retried, pending, is_running
//   q.stop();        // tasks in hand finish; waiting ones are logged as dropped
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::mail {

// A lower value is served first.
enum class EmailPriority : int { HIGH = 1, NORMAL = 2, LOW = 3 };

using EmailCallback = std::function<void(bool success, const std::optional<std::string>& error)>;

struct EmailTask {
    std::string task_id;
    std::string to_email;
    std::string to_name;
    // Replaced by the rendered template when `template_key` is set.
    std::string subject;
    std::string html_content;
    std::string text_content;
    std::optional<std::string> template_key;
    std::optional<nlohmann::json> template_data;
    EmailPriority priority = EmailPriority::NORMAL;
    int retry_count = 0;
    int max_retries = 3;
    std::chrono::system_clock::time_point created_at = std::chrono::system_clock::now();
    EmailCallback callback;
};

// One attempt at a task: whether the server took it, the error text otherwise, and whether the
// failure came after the whole message was handed over (the server may have taken it).
struct QueueAttempt {
    bool ok = false;
    std::string error;
    bool after_data = false;
};

class EmailQueueService {
  public:
    static constexpr int MAX_WORKERS = 5;
    static constexpr std::size_t QUEUE_SIZE = 1000;
    static constexpr std::size_t BATCH_SIZE = 10;
    static constexpr std::chrono::milliseconds BATCH_INTERVAL{5000};

    using Sender = std::function<QueueAttempt(EmailTask&)>;
    using Sleep = std::function<void(std::chrono::seconds)>;
    struct Options {
        // One attempt at a task; the real one (`send_task`) when empty.
        Sender sender;
        // The pause before a retry; when empty, a wait that `stop` cuts short.
        Sleep sleep;
        std::chrono::milliseconds batch_interval = BATCH_INTERVAL;
    };

    EmailQueueService();
    explicit EmailQueueService(Options options);
    // Stops the threads it started.
    ~EmailQueueService();
    EmailQueueService(const EmailQueueService&) = delete;
    EmailQueueService& operator=(const EmailQueueService&) = delete;

    // Starts the workers, the dispatcher and the batch thread; a second start only warns.
    void start();
    // Ends every thread it started: tasks in hand finish, tasks still waiting are dropped (and
    // logged). The queue may be started again afterwards.
    void stop();

    // False (and logged) when QUEUE_SIZE tasks are waiting; counts `queued` otherwise.
    bool enqueue(EmailTask task);
    // Queues a templated mail; answers the new task's id. Throws std::runtime_error when the
    // queue is full.
    std::string enqueue_quick(const std::string& to_email, const std::string& to_name,
                              const std::string& template_key, const nlohmann::json& template_data,
                              EmailPriority priority = EmailPriority::NORMAL,
                              EmailCallback callback = nullptr);

    // queued, sent, failed, retried, pending (tasks waiting now) and is_running.
    nlohmann::json get_stats() const;
    // Zeroes the four counters.
    void clear_stats();

    // The real attempt: renders the template, writes its own log row and sends through one SMTP
    // session of its own, the row marked sent or failed. Uses the calling thread's database
    // session.
    static QueueAttempt send_task(EmailTask& task);

  private:
    struct Waiting {
        int priority;
        std::uint64_t sequence;
        std::shared_ptr<EmailTask> task;
        bool operator<(const Waiting& o) const {
            return priority != o.priority ? priority < o.priority : sequence < o.sequence;
        }
    };
    // Tasks handed to the batch thread, counted down by the workers.
    struct Batch {
        std::size_t remaining = 0;
    };
    struct Job {
        std::shared_ptr<EmailTask> task;
        std::shared_ptr<Batch> batch;
    };

    bool push_locked(std::shared_ptr<EmailTask> task);
    std::shared_ptr<EmailTask> pop_locked();
    void finish_job_locked(const Job& job);
    void dispatcher_loop();
    void batch_loop();
    void worker_loop();
    void process(EmailTask& task);
    void fail(EmailTask& task, const std::string& error, bool retry);
    void pause(std::chrono::seconds delay);

    Options options_;
    mutable std::mutex mutex_;
    // The dispatcher waits on `dispatch_` (a task and a free worker), the workers on `work_`
    // (a handed task); the batch thread and the pauses on `changed_` (a stop, a batch done).
    // A worker that finishes a task while others wait takes the first of them itself.
    std::condition_variable dispatch_, work_, changed_;
    std::set<Waiting> waiting_;
    std::uint64_t sequence_ = 0;
    std::deque<Job> handed_;
    int idle_workers_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    std::uint64_t queued_ = 0, sent_ = 0, failed_ = 0, retried_ = 0;
    std::thread dispatcher_, batcher_;
    std::vector<std::thread> workers_;
};

// The process's queue.
EmailQueueService& email_queue();
// Stops the process's queue.
void shutdown_email_queue();

}  // namespace quorvel::mail
