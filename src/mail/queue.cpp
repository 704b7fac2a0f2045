/*
 * Sends e-mail tasks in the background from a bounded priority queue. A task waits in `waiting_`,
 * is moved to `handed_` by the dispatcher, the batch thread or a worker that has just finished,
 * and is then taken by a worker, which renders, logs and sends it. A failed attempt is queued
 * again after a growing delay until its retries run out. One mutex guards both containers, the
 * counters and the run flags; methods ending in `_locked` expect it to be held, while sending,
 * callbacks and session clean-up run without it.
 */
#include "mail/queue.h"

#include "core/model.h"
#include "i18n/i18n.h"
#include "mail/email_config.h"
#include "mail/email_log.h"
#include "mail/sender.h"
#include "mail/templates.h"
#include "store/database.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/uuid.h"

namespace quorvel::mail {

namespace {

// Runs on the worker's thread after `mutex_` has been released, so a callback may itself queue a
// task. Whatever it throws ends here, because the outcome of the task is already settled and
// counted.
void call_back(const EmailTask& task, bool ok, const std::optional<std::string>& error) {
    if (!task.callback) return;
    try {
        task.callback(ok, error);
    } catch (const std::exception& e) {
        QV_ERROR("[EmailQueue] Callback of task " + task.task_id + " failed: " + e.what());
    } catch (...) {
        QV_ERROR("[EmailQueue] Callback of task " + task.task_id + " failed");
    }
}

// The workers' log writes on SQLite, one at a time: the file takes one writer, and a worker that
// meets another's open write would wait in SQLite's back-off sleeps instead of being woken.
std::mutex g_sqlite_log_writes;

// Runs `write` and passes its result through, taking the lock only for SQLite. Keep the sending of
// mail out of `write`, or the workers would send one after another.
template <typename F>
auto write_log(F&& write) {
    if (store::session().dialect() != store::Dialect::SQLite) return write();
    std::lock_guard lock(g_sqlite_log_writes);
    return write();
}

}  // namespace

EmailQueueService::EmailQueueService() : EmailQueueService(Options{}) {}

EmailQueueService::EmailQueueService(Options options) : options_(std::move(options)) {}

EmailQueueService::~EmailQueueService() {
    stop();
}

void EmailQueueService::start() {
    std::lock_guard lock(mutex_);
    if (running_) {
        QV_WARNING("[EmailQueue] Email queue already running");
        return;
    }
    // The new threads begin by locking `mutex_`, which is held until this method returns, so they
    // see the flags as set here. `idle_workers_` starts at 0 because each worker adds itself.
    running_ = true;
    stopping_ = false;
    idle_workers_ = 0;
    for (int i = 0; i < MAX_WORKERS; ++i)
        workers_.push_back(util::start_named_thread("email-worker-" + std::to_string(i + 1),
                                                    [this] { worker_loop(); }));
    dispatcher_ = util::start_named_thread("email-dispatcher", [this] { dispatcher_loop(); });
    batcher_ = util::start_named_thread("email-batch", [this] { batch_loop(); });
    QV_INFO("[EmailQueue] Email queue started with " + std::to_string(MAX_WORKERS) + " workers");
}

// Ends the threads first and then drops what is left. A worker in the middle of a send finishes it
// before the join returns, so stopping can take as long as that send. A second call finds
// `running_` false and returns at once.
void EmailQueueService::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        stopping_ = true;
        changed_.notify_all();
        dispatch_.notify_all();
        work_.notify_all();
        threads.push_back(std::move(dispatcher_));
        threads.push_back(std::move(batcher_));
        for (auto& t : workers_) threads.push_back(std::move(t));
        workers_.clear();
    }
    // The joins happen without the lock, since each thread needs `mutex_` to wake up and leave its
    // loop; joining while holding it would never end.
    for (auto& t : threads)
        if (t.joinable()) t.join();
    std::lock_guard lock(mutex_);
    std::size_t dropped = 0;
    // Tasks already handed over but not yet taken are dropped as well, because a worker that sees
    // `stopping_` leaves without looking at `handed_`.
    for (const auto& job : handed_) {
        QV_WARNING("[EmailQueue] Task " + job.task->task_id + " to " + job.task->to_email +
                   " dropped at shutdown");
        ++dropped;
    }
    handed_.clear();
    for (const auto& w : waiting_) {
        QV_WARNING("[EmailQueue] Task " + w.task->task_id + " to " + w.task->to_email +
                   " dropped at shutdown");
        ++dropped;
    }
    waiting_.clear();
    idle_workers_ = 0;
    QV_INFO("[EmailQueue] Email queue stopped; " + std::to_string(dropped) +
            " waiting tasks dropped");
}

// The limit covers only `waiting_`; tasks handed over or being sent do not count. A refused task
// changes nothing, not even the counters.
bool EmailQueueService::push_locked(std::shared_ptr<EmailTask> task) {
    if (waiting_.size() >= QUEUE_SIZE) return false;
    const int priority = static_cast<int>(task->priority);
    waiting_.insert(Waiting{priority, sequence_++, std::move(task)});
    // Counts entries into the queue, not different tasks: one that is sent on its second retry
    // adds 3 to `queued_`, 2 to `retried_` and 1 to `sent_`.
    ++queued_;
    dispatch_.notify_one();
    return true;
}

// The caller must hold the lock and know that `waiting_` is not empty, since the first entry is
// read unchecked. The pointer is copied out before the erase destroys its entry.
std::shared_ptr<EmailTask> EmailQueueService::pop_locked() {
    auto first = waiting_.begin();
    std::shared_ptr<EmailTask> task = first->task;
    waiting_.erase(first);
    return task;
}

// Returns false when the queue is full, and the callback is not called in that case. `running_` is
// not looked at, so tasks queued before `start` wait until the threads run.
bool EmailQueueService::enqueue(EmailTask task) {
    auto shared = std::make_shared<EmailTask>(std::move(task));
    std::lock_guard lock(mutex_);
    if (!push_locked(shared)) {
        QV_ERROR("[EmailQueue] Queue full (" + std::to_string(QUEUE_SIZE) + " waiting); task " +
                 shared->task_id + " to " + shared->to_email + " not queued");
        return false;
    }
    QV_DEBUG("[EmailQueue] Task " + shared->task_id + " queued");
    return true;
}

std::string EmailQueueService::enqueue_quick(const std::string& to_email,
                                             const std::string& to_name,
                                             const std::string& template_key,
                                             const nlohmann::json& template_data,
                                             EmailPriority priority, EmailCallback callback) {
    EmailTask task;
    task.task_id = util::uuid4();
    task.to_email = to_email;
    task.to_name = to_name;
    task.template_key = template_key;
    task.template_data = template_data;
    task.priority = priority;
    task.callback = std::move(callback);
    // The id is copied before the task is moved away, because the moved-from task can no longer
    // supply it.
    const std::string id = task.task_id;
    // Unlike `enqueue`, this form reports a full queue with an exception, so a returned id always
    // belongs to a queued task.
    if (!enqueue(std::move(task))) throw std::runtime_error("无法将邮件任务加入队列");
    return id;
}

nlohmann::json EmailQueueService::get_stats() const {
    std::lock_guard lock(mutex_);
    // `pending` is the present length of `waiting_` and leaves out tasks already with the workers.
    // The other numbers are totals since the last `clear_stats`.
    return {{"queued", queued_},          {"sent", sent_},
            {"failed", failed_},          {"retried", retried_},
            {"pending", waiting_.size()}, {"is_running", running_}};
}

void EmailQueueService::clear_stats() {
    std::lock_guard lock(mutex_);
    queued_ = sent_ = failed_ = retried_ = 0;
}

void EmailQueueService::dispatcher_loop() {
    std::unique_lock lock(mutex_);
    while (running_) {
        // A task leaves the queue only when a worker is free to take it, so the waiting tasks
        // keep their order of priority until the last moment.
        const bool ready = dispatch_.wait_for(lock, std::chrono::seconds(1), [this] {
            return !running_ ||
                   (!waiting_.empty() && idle_workers_ > static_cast<int>(handed_.size()));
        });
        if (!running_) break;
        if (!ready) continue;
        // Every free worker gets a task in one pass.
        while (!waiting_.empty() && idle_workers_ > static_cast<int>(handed_.size())) {
            handed_.push_back(Job{pop_locked(), nullptr});
            work_.notify_one();
        }
    }
}

void EmailQueueService::batch_loop() {
    std::unique_lock lock(mutex_);
    while (running_) {
        // The predicate is true only when the queue stops, so a normal pass waits for the full
        // interval and other signals on `changed_` do not start a batch early.
        changed_.wait_for(lock, options_.batch_interval, [this] { return !running_; });
        if (!running_) break;
        auto batch = std::make_shared<Batch>();
        while (batch->remaining < BATCH_SIZE && !waiting_.empty()) {
            // A batch is handed over without regard to free workers, so `handed_` can grow longer
            // than `idle_workers_`. The dispatcher then holds back until the workers have caught
            // up.
            handed_.push_back(Job{pop_locked(), batch});
            ++batch->remaining;
        }
        if (batch->remaining == 0) continue;
        QV_INFO("[EmailQueue] Processing a batch of " + std::to_string(batch->remaining) +
                " tasks");
        work_.notify_all();
        // No new batch starts until each job of this one has been worked on. The wait releases the
        // lock, so the workers can count `remaining` down; `stopping_` ends it when jobs are left
        // untaken.
        changed_.wait(lock, [&] { return batch->remaining == 0 || stopping_; });
    }
}

void EmailQueueService::finish_job_locked(const Job& job) {
    // The worker is free again: while tasks wait, it takes the first one itself, as the
    // dispatcher would hand it, instead of waking the dispatcher to have it handed over.
    if (!stopping_ && !waiting_.empty() && idle_workers_ > static_cast<int>(handed_.size()))
        handed_.push_back(Job{pop_locked(), nullptr});
    if (!job.batch) return;
    // An attempt counts as done for the batch whatever its result. A task queued for a retry comes
    // back without a batch, so it cannot hold this one up.
    if (job.batch->remaining > 0) --job.batch->remaining;
    changed_.notify_all();
}

void EmailQueueService::worker_loop() {
    // The dispatcher may be waiting for a free worker, so each worker counts itself as idle and
    // signals before its first wait.
    std::unique_lock lock(mutex_);
    ++idle_workers_;
    dispatch_.notify_one();
    bool has_session = false;
    while (true) {
        if (has_session && !stopping_ && handed_.empty()) {
            // No connection is held while the worker waits for work; between tasks taken one
            // after another it keeps its session.
            lock.unlock();
            store::end_session();
            has_session = false;
            lock.lock();
        }
        // The predicate looks at `handed_` afresh, which matters because the lock may just have
        // been released to end the session, and a task handed over meanwhile would have sent its
        // signal unheard.
        work_.wait(lock, [this] { return stopping_ || !handed_.empty(); });
        if (stopping_) break;
        Job job = std::move(handed_.front());
        handed_.pop_front();
        // Taking the job and leaving the idle count happen under one lock, so the surplus stays
        // right: 4 idle with 2 handed over becomes 3 with 1, still two to spare.
        --idle_workers_;
        lock.unlock();
        try {
            process(*job.task);
        } catch (const std::exception& e) {
            QV_ERROR("[EmailQueue] Task " + job.task->task_id + " failed: " + e.what());
        }
        has_session = store::has_database();
        // Nothing a task left open reaches the next one.
        if (has_session && store::session().in_transaction()) {
            store::end_session();
            has_session = false;
        }
        lock.lock();
        // The worker must count itself as idle before `finish_job_locked`, which compares that
        // count with `handed_` to decide whether there is room for the next task.
        ++idle_workers_;
        finish_job_locked(job);
    }
    lock.unlock();
    store::end_session();
    lock.lock();
    --idle_workers_;
}

// Makes one attempt, through the sender in the options if there is one, and settles it. An
// exception counts as a failure before the message was handed over, so the task may be tried
// again.
void EmailQueueService::process(EmailTask& task) {
    QueueAttempt attempt;
    try {
        attempt = options_.sender ? options_.sender(task) : send_task(task);
    } catch (const std::exception& e) {
        attempt = {false, e.what(), false};
    }
    if (!attempt.ok) {
        // A message the server may already have taken is never sent a second time.
        fail(task, attempt.error, !attempt.after_data);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++sent_;
    }
    QV_INFO("[EmailQueue] Task " + task.task_id + " sent to " + task.to_email);
    call_back(task, true, std::nullopt);
}

// The caller must not hold `mutex_`. The worker stays busy for the whole delay and takes no other
// task. The wait is on `changed_`, so `stop` cuts it short, but a sleep function from the options
// runs to its own end.
void EmailQueueService::pause(std::chrono::seconds delay) {
    if (options_.sleep) {
        options_.sleep(delay);
        return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void EmailQueueService::fail(EmailTask& task, const std::string& error, bool retry) {
    std::string final_error = error;
    if (retry && task.retry_count < task.max_retries) {
        ++task.retry_count;
        task.priority = EmailPriority::HIGH;
        // The count was raised just before, so the delay doubles from 2 seconds: retry 1 waits 1
        // << 1 = 2 s, retry 2 waits 4 s and retry 3 waits 8 s.
        const std::chrono::seconds delay(1 << task.retry_count);
        QV_WARNING("[EmailQueue] Task " + task.task_id + " failed (" + error + "); retry " +
                   std::to_string(task.retry_count) + " in " + std::to_string(delay.count()) +
                   " s");
        pause(delay);
        // The flag has to be read again after the delay, since the queue may have stopped
        // meanwhile. This lock ends with the branch, before the one for `failed_` is taken below.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            QV_WARNING("[EmailQueue] Task " + task.task_id + " to " + task.to_email +
                       " dropped at shutdown");
            return;
        }
        // A copy is queued, with its raised retry count and HIGH priority, because the worker
        // still holds the present task until its job is finished. If the queue is full, the task
        // falls through to the final failure.
        if (push_locked(std::make_shared<EmailTask>(task))) {
            ++retried_;
            QV_INFO("[EmailQueue] Task " + task.task_id + " queued again");
            return;
        }
        QV_ERROR("[EmailQueue] Queue full; task " + task.task_id + " cannot be queued again");
        final_error = "无法将邮件任务加入队列";
    } else if (!retry) {
        QV_ERROR("[EmailQueue] Task " + task.task_id +
                 " failed after the message was handed over; not sent again");
    }
    {
        std::lock_guard lock(mutex_);
        ++failed_;
    }
    QV_ERROR("[EmailQueue] Task " + task.task_id + " to " + task.to_email +
             " failed for good: " + final_error);
    call_back(task, false, final_error);
}

QueueAttempt EmailQueueService::send_task(EmailTask& task) {
    if (!EmailConfigService::is_email_enabled()) {
        QV_WARNING("[EmailQueue] Email is not enabled; task " + task.task_id + " not sent");
        return {false, "邮件服务未启用", false};
    }
    // Without a template key the subject and bodies already in the task are sent as they are. With
    // one they are rendered anew on each attempt, so a retry picks up a template that has changed
    // in between.
    const bool templated = task.template_key && !task.template_key->empty();
    if (templated) {
        nlohmann::json found = EmailTemplateService::get_template(*task.template_key);
        if (!found.value("success", false))
            return {false, i18n::translate("template_not_found", {*task.template_key}), false};
        const nlohmann::json& t = found["template"];
        const nlohmann::json data = task.template_data && task.template_data->is_object()
                                        ? *task.template_data
                                        : nlohmann::json::object();
        task.subject =
            EmailTemplateService::render_template(core::string_or_empty(t["subject"]), data);
        task.html_content = EmailTemplateService::render_template(
            core::string_or_empty(t["content_html"]), data, true);
        task.text_content =
            EmailTemplateService::render_template(core::string_or_empty(t["content_text"]), data);
    }
    const std::optional<std::string> name =
        task.to_name.empty() ? std::nullopt : std::optional<std::string>(task.to_name);
    // Each attempt that gets this far asks for its own log entry, so a task sent at the third try
    // can leave two failed entries and one sent.
    nlohmann::json logged = write_log([&] {
        return EmailLogService::log_email(task.to_email, name,
                                          templated ? *task.template_key : "custom", task.subject);
    });
    // A log entry that could not be written does not stop the mail; there is then just no entry to
    // mark afterwards.
    const std::optional<std::string> log_id = logged.value("success", false)
                                                  ? std::optional<std::string>(logged["log_id"])
                                                  : std::nullopt;
    QueueAttempt attempt;
    try {
        EmailSenderService sender;
        SendResult r = sender.send_email(task.to_email, name, task.subject, task.html_content,
                                         task.text_content, false, task.template_key);
        // `after_data` decides about retries: a failed attempt with the flag set makes `process`
        // call `fail` with `retry` false, and the task ends there.
        attempt = {r.first, r.second.value_or(""), sender.last_outcome().after_data};
        sender.close();
    } catch (const std::exception& e) {
        attempt = {false, e.what(), false};
    }
    if (log_id) {
        // The result is logged in a second write, so the SQLite lock is free while the message is
        // being sent and other workers can log in the meantime.
        write_log([&] {
            return attempt.ok ? EmailLogService::mark_as_sent(*log_id)
                              : EmailLogService::mark_as_failed(*log_id, attempt.error);
        });
    }
    return attempt;
}

// The queue is created on the first call, and its threads start only with `start`.
EmailQueueService& email_queue() {
    // Never destroyed: its threads are ended by `shutdown_email_queue` at exit.
    static EmailQueueService* queue = new EmailQueueService();
    return *queue;
}

// May be called more than once, or when the queue was never started, as `stop` then returns at
// once.
void shutdown_email_queue() {
    email_queue().stop();
}

}  // namespace quorvel::mail
