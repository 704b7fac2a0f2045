/*
 * Computes when jobs are next due and runs them, then builds the time-driven workflow runs on top.
 * Trigger functions map the previous due time and the current time to the next due time. The
 * scheduler thread calls them under one mutex, queues each due run and sleeps until the earliest
 * next one, while workers started on demand call the job functions outside that mutex. At the
 * process level, a workflow's stored schedule is checked, turned into a trigger and registered
 * under an id derived from the workflow. When it falls due, the workflow is read again, the run is
 * claimed in Redis and an engine instance is started. start_scheduler must come before any
 * scheduling call, and it registers no jobs itself.
 */
#include "workflows/scheduler.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "cache/redis.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/thread.h"
#include "workflows/engine.h"
#include "workflows/services.h"

namespace quorvel::workflows {

using core::text_of;
using std::chrono::microseconds;
using std::chrono::seconds;

// ------------------------------------------------------------------ triggers

NextFireFn interval_trigger(std::chrono::seconds interval, TimePoint start) {
    return [interval, start](std::optional<TimePoint> previous,
                             TimePoint now) -> std::optional<TimePoint> {
        if (previous) return *previous + interval;
        TimePoint first = start + interval;
        if (first >= now) return first;
        // Rounds up to the first run not before now. With start 0 s, interval 60 s and now 150 s,
        // first is 60 s, 90 s have passed since, two steps are added and the result is 180 s.
        // Taking off one microsecond keeps a now that falls exactly on a run from being pushed to
        // the following one. The interval has to be above zero, as it is the divisor.
        const auto steps = (now - first + interval - microseconds(1)) / interval;
        return first + steps * interval;
    };
}

namespace {

TimePoint as_point(date::sys_seconds t) {
    return std::chrono::time_point_cast<microseconds>(t);
}

// Tells whether the rule has a run on this local day, by date alone; the caller adds the time of
// day. Monthly and yearly rules compare the day number exactly, so a start on the 31st has no run
// in a 30-day month, and one on 29 February runs only in leap years.
bool calendar_day(const std::string& repeat, const date::year_month_day& day,
                  const date::year_month_day& start) {
    const date::weekday wd{date::sys_days{day}};
    if (repeat == "daily") return true;
    if (repeat == "weekly") return wd == date::weekday{date::sys_days{start}};
    if (repeat == "weekdays") return wd != date::Saturday && wd != date::Sunday;
    if (repeat == "monthly") return day.day() == start.day();
    if (repeat == "yearly") return day.month() == start.month() && day.day() == start.day();
    return false;
}

}  // namespace

// The returned functions hold copies of all they need, since they outlive both arguments. Each
// branch picks its own way of stepping: a single time, a fixed length, or a search through
// calendar days.
NextFireFn schedule_trigger(const Value& schedule, const CheckedSchedule& checked) {
    const std::string repeat = schedule.value("repeat_type", "");
    const TimePoint start = as_point(checked.start_utc);
    std::optional<TimePoint> end;
    if (schedule.value("end_type", "") == "end_date" &&
        schedule.value("end_date", Value()).is_string()) {
        // The end date's last microsecond, in the start's zone (the date was checked).
        const std::string text = schedule["end_date"].get<std::string>();
        const date::year_month_day ymd{date::year{std::stoi(text.substr(0, 4))},
                                       date::month{unsigned(std::stoi(text.substr(5, 2)))},
                                       date::day{unsigned(std::stoi(text.substr(8, 2)))}};
        if (text.size() == 10 && ymd.ok())
            end = as_point(checked.zone.to_utc(date::local_days{ymd} + std::chrono::hours(23) +
                                               std::chrono::minutes(59) + seconds(59))) +
                  microseconds(999999);
    }
    // A run exactly at the end still counts. Returning nothing makes the scheduler thread drop the
    // job.
    auto within = [end](TimePoint t) -> std::optional<TimePoint> {
        if (end && t > *end) return std::nullopt;
        return t;
    };
    if (repeat == "no_repeat")
        return [start](std::optional<TimePoint> previous, TimePoint) -> std::optional<TimePoint> {
            // The start is handed out even when it is already past; the scheduler thread then
            // applies its lateness limit and drops the job, as no second run follows.
            if (previous) return std::nullopt;
            return start;
        };
    if (repeat == "custom") {
        const std::string unit = schedule.value("custom_unit", "day");
        // Units are fixed lengths, so "month" is 30 days and "year" 365, whatever the calendar
        // says; any other unit counts as one day. An interval of 2 with "week" gives a step of 14
        // days.
        const long long days = unit == "week" ? 7 : unit == "month" ? 30 : unit == "year" ? 365 : 1;
        const microseconds step = date::days(days * schedule.value("custom_interval", 1LL));
        return [start, step, within](std::optional<TimePoint> previous,
                                     TimePoint now) -> std::optional<TimePoint> {
            if (previous) return within(*previous + step);
            if (now <= start) return within(start);
            // Rounds up as interval_trigger does, but counts from the start itself, which is the
            // first run. With a 14-day step and now 19 days after the start, two steps give day
            // 28.
            const auto steps = (now - start + step - microseconds(1)) / step;
            return within(start + steps * step);
        };
    }
    static const std::set<std::string> calendar = {"daily", "weekly", "monthly", "yearly",
                                                   "weekdays"};
    // Thrown while the trigger is being built, so schedule_workflow can refuse the schedule before
    // any job is registered.
    if (!calendar.count(repeat))
        throw WorkflowValidationError(i18n::translate("repeat_type_unsupported", repeat));
    const ScheduleZone zone = checked.zone;
    const date::local_days start_day = date::floor<date::days>(checked.start_local);
    // Kept as local time and converted to UTC anew for each day, so the local hour stays the same
    // when the zone's offset changes.
    const auto time_of_day = checked.start_local - start_day;
    const date::year_month_day start_ymd{start_day};
    return [=](std::optional<TimePoint> previous, TimePoint now) -> std::optional<TimePoint> {
        // One microsecond past the previous run rules that run out, while a first call may return
        // now or the start itself.
        const TimePoint from = previous ? *previous + microseconds(1) : std::max(now, start);
        // Starts a day early so that an offset change near midnight cannot hide a run; times too
        // early are filtered out below. For "weekdays" started on a Friday at 09:00 and just run,
        // Friday is before `from`, Saturday and Sunday do not match, and Monday 09:00 is returned.
        // The day limit has to cover eight years, as between the leap days of 2096 and 2104.
        auto day =
            std::max(start_day, date::floor<date::days>(zone.to_local(date::floor<seconds>(from))) -
                                    date::days(1));
        // Nine years of days hold the next 29 February.
        for (int i = 0; i < 366 * 9; ++i, day += date::days(1)) {
            const date::year_month_day ymd{day};
            if (!calendar_day(repeat, ymd, start_ymd)) continue;
            const TimePoint t = as_point(zone.to_utc(day + time_of_day));
            if (t < from || t < start) continue;
            return within(t);
        }
        return std::nullopt;
    };
}

// ------------------------------------------------------------------ the scheduler

struct JobScheduler::Impl {
    // Held by shared pointer, so a queued or running task keeps its job after the id has been
    // removed or replaced. `next` and `running` change only under the mutex; `fn` is set before
    // the job is registered and is then called without the lock.
    struct Job {
        NextFireFn trigger;
        JobFn fn;
        std::optional<TimePoint> next;
        bool running = false;
    };
    // Guards every field below. wake_cv wakes the scheduler thread, work_cv the workers.
    mutable std::mutex mutex;
    std::condition_variable wake_cv, work_cv;
    std::map<std::string, std::shared_ptr<Job>> jobs;
    std::deque<std::function<void()>> queue;
    // `workers` counts the threads started, `idle` those waiting for a task.
    std::size_t workers = 0, idle = 0;
    bool stopping = false;
    std::thread thread;

    // Body of the scheduler thread. The lock is held except during the wait, so a job added
    // meanwhile cannot slip in between the scan and the sleep unnoticed. Triggers are therefore
    // called under the lock and must not call back into the scheduler.
    static void run(const std::shared_ptr<Impl>& self) {
        std::unique_lock lock(self->mutex);
        while (!self->stopping) {
            const TimePoint now = workflow_now();
            std::optional<TimePoint> earliest;
            std::vector<std::string> finished;
            for (auto& [id, job] : self->jobs) {
                if (job->next && *job->next <= now) {
                    // Runs missed meanwhile are coalesced into the latest of them.
                    TimePoint latest = *job->next;
                    auto next = job->trigger(latest, now);
                    // Ends only because a trigger returns a time later than the one it was given.
                    // With runs each minute, one due at 10:00:00 and now 10:02:00.4, latest
                    // becomes 10:02:00 and next 10:03:00; being 0.4 s late, the 10:02 run starts.
                    // At 10:02:05 it would be skipped too, and the job would wait for 10:03.
                    while (next && *next <= now) {
                        latest = *next;
                        next = job->trigger(latest, now);
                    }
                    job->next = next;
                    if (now - latest > kMisfireGrace)
                        QV_WARNING("[Scheduler] Run of job " + id + " missed by " +
                                   std::to_string((now - latest).count() / 1000) + " ms; skipped");
                    else if (job->running)
                        QV_WARNING("[Scheduler] Job " + id + " is still running; run skipped");
                    else
                        self->dispatch(self, job, id, latest);
                    // Collected even if this last run was skipped, and erased after the loop,
                    // because erasing here would invalidate the iterator in use.
                    if (!next) finished.push_back(id);
                }
                if (job->next && (!earliest || *job->next < *earliest)) earliest = job->next;
            }
            for (const auto& id : finished) self->jobs.erase(id);
            // The cap makes the thread read the clock again at least every 30 seconds, even when
            // nothing notifies it.
            auto wait = std::chrono::duration_cast<microseconds>(seconds(30));
            if (earliest) wait = std::min(wait, std::max(*earliest - now, microseconds(0)));
            // No condition is needed: an early or spurious wake-up only costs another scan.
            if (wait > microseconds(0)) self->wake_cv.wait_for(lock, wait);
        }
    }

    // Queues a run on the job workers (under the lock).
    void dispatch(const std::shared_ptr<Impl>& self, const std::shared_ptr<Job>& job,
                  const std::string& id, TimePoint due) {
        // Set when the run is queued, not when it starts, so a job still waiting for a worker
        // already counts as busy.
        job->running = true;
        queue.push_back([self, job, id, due] {
            try {
                job->fn(due);
            } catch (const std::exception& e) {
                // The failure ends here, so the worker lives on and the job is marked as free
                // again below.
                QV_ERROR("[Scheduler] Job " + id + " failed: " + e.what());
            }
            std::lock_guard lock(self->mutex);
            job->running = false;
        });
        // A new worker starts only when none is idle and fewer than kWorkers exist. It needs no
        // notification, as it checks the queue before it sleeps. With all of them busy, the task
        // stays queued until one finishes and looks again.
        if (idle == 0 && workers < kWorkers) {
            const std::size_t n = ++workers;
            std::thread t = util::start_named_thread(
                "workflow-scheduler-worker-" + std::to_string(n), [self] { work(self); });
            t.detach();
        } else {
            work_cv.notify_one();
        }
    }

    static void work(const std::shared_ptr<Impl>& self) {
        std::unique_lock lock(self->mutex);
        while (true) {
            ++self->idle;
            self->work_cv.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
            --self->idle;
            // Checked before the queue, so no further task starts once shutdown has begun.
            if (self->stopping) return;
            auto task = std::move(self->queue.front());
            self->queue.pop_front();
            // Tasks run unlocked; they take the mutex themselves at their end, and other jobs must
            // be able to go on meanwhile.
            lock.unlock();
            task();
            lock.lock();
        }
    }
};

// Each thread holds its own reference to the shared state, so detached workers can finish after
// this object is gone.
JobScheduler::JobScheduler() : impl_(std::make_shared<Impl>()) {
    auto self = impl_;
    impl_->thread = util::start_named_thread("workflow-scheduler", [self] { Impl::run(self); });
}

JobScheduler::~JobScheduler() {
    shutdown();
}

void JobScheduler::add_job(const std::string& id, NextFireFn trigger, JobFn fn) {
    auto job = std::make_shared<Impl::Job>();
    // Asked before the trigger is moved into the job and before the lock is taken.
    job->next = trigger(std::nullopt, workflow_now());
    job->trigger = std::move(trigger);
    job->fn = std::move(fn);
    std::lock_guard lock(impl_->mutex);
    // A job registered earlier under this id goes too, so no outdated schedule stays behind.
    if (!job->next) {
        impl_->jobs.erase(id);
        return;
    }
    impl_->jobs[id] = std::move(job);
    // The thread may be sleeping towards a later time than the new job's first run.
    impl_->wake_cv.notify_all();
}

void JobScheduler::add_interval_job(const std::string& id, std::chrono::seconds interval,
                                    std::function<void()> fn) {
    add_job(id, interval_trigger(interval, workflow_now()),
            [fn = std::move(fn)](TimePoint) { fn(); });
}

// Only stops future runs: one already queued or running goes on. False means the id was unknown.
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

std::optional<TimePoint> JobScheduler::next_run_time(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->jobs.find(id);
    if (it == impl_->jobs.end()) return std::nullopt;
    return it->second->next;
}

// Also true while the run is queued and waiting for a worker.
bool JobScheduler::job_running(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->jobs.find(id);
    return it != impl_->jobs.end() && it->second->running;
}

bool JobScheduler::running() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->stopping;
}

void JobScheduler::wake() {
    std::lock_guard lock(impl_->mutex);
    impl_->wake_cv.notify_all();
}

// May be called repeatedly: the thread handle is moved out under the lock, so a single caller gets
// to join it and the others return.
void JobScheduler::shutdown() {
    std::thread t;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        // Drops runs that have not started. Queued tasks also hold references to the state that
        // owns the queue, which would keep it alive in a circle.
        impl_->queue.clear();
        impl_->wake_cv.notify_all();
        impl_->work_cv.notify_all();
        t = std::move(impl_->thread);
    }
    if (!t.joinable()) return;
    // A thread cannot join itself. The join is done outside the lock because the scheduler thread
    // needs the mutex to see `stopping` and leave.
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

// ------------------------------------------------------------------ scheduled workflows

namespace {
// Guards both pointers below. It is not held during a shutdown, as jobs take it through
// scheduler_application().
std::mutex g_mutex;
std::shared_ptr<JobScheduler> g_scheduler;
app::Application* g_app = nullptr;
}  // namespace

std::string schedule_job_id(const std::string& workflow_id) {
    return "workflow-schedule-" + workflow_id;
}

void start_scheduler(app::Application* application) {
    // Ends the previous scheduler along with its jobs, so the new one starts empty; reschedule_all
    // fills it from the database.
    stop_scheduler();
    {
        std::lock_guard lock(g_mutex);
        g_app = application;
        g_scheduler = std::make_shared<JobScheduler>();
    }
    detail::note_scheduler_start();
    QV_INFO("[Scheduler] Workflow scheduler started");
}

void stop_scheduler() {
    std::shared_ptr<JobScheduler> s;
    {
        std::lock_guard lock(g_mutex);
        // Taken out under the lock, so of two concurrent callers only one shuts it down. Clearing
        // g_app makes a run that begins afterwards give up in trigger_workflow.
        s = std::move(g_scheduler);
        g_scheduler.reset();
        g_app = nullptr;
    }
    if (!s || !s->running()) return;
    try {
        s->shutdown();
        QV_INFO("[Scheduler] Workflow scheduler stopped");
    } catch (const std::exception& e) {
        QV_WARNING(std::string("[Scheduler] Failed to stop the scheduler: ") + e.what());
    }
}

// The caller's copy keeps the scheduler alive even if it is stopped meanwhile; it is null before
// the start and after the stop.
std::shared_ptr<JobScheduler> job_scheduler() {
    std::lock_guard lock(g_mutex);
    return g_scheduler;
}

app::Application* scheduler_application() {
    std::lock_guard lock(g_mutex);
    return g_app;
}

bool schedule_workflow(const std::string& workflow_id) {
    auto s = job_scheduler();
    if (!s) {
        QV_WARNING("[Scheduler] Scheduler is not running; workflow " + workflow_id +
                   " not scheduled");
        return false;
    }
    const Value w = WorkflowService::find_workflow(workflow_id);
    if (w.is_null() || w["status"] != "active") return false;
    const std::string id = text_of(w["id"]);
    const auto triggers = WorkflowService::get_triggers(id);
    // Only the first trigger decides; further ones are not looked at.
    if (triggers.empty() || triggers.front()["trigger_type"] != "specified_time") return false;
    const Value filter = triggers.front()["filter_config"];
    if (!filter.is_object() || !filter.contains("schedule")) return false;
    NextFireFn trigger;
    try {
        const CheckedSchedule checked = validate_schedule_config(filter["schedule"]);
        trigger = schedule_trigger(filter["schedule"], checked);
    } catch (const WorkflowValidationError& e) {
        QV_WARNING("[Scheduler] Schedule of workflow " + id +
                   " refused: " + i18n::translate(e.what()));
        return false;
    }
    const std::string job = schedule_job_id(id);
    // Reached only with a valid schedule: each refusal above returns earlier and leaves a job
    // registered before as it was.
    s->remove_job(job);
    s->add_job(job, std::move(trigger), [id](TimePoint due) { trigger_workflow(id, due); });
    QV_INFO("[Scheduler] Workflow " + id + " scheduled");
    return true;
}

void unschedule_workflow(const std::string& workflow_id) {
    auto s = job_scheduler();
    if (!s) return;
    s->remove_job(schedule_job_id(workflow_id));
    QV_INFO("[Scheduler] Workflow " + workflow_id + " unscheduled");
}

void reschedule_all(app::Application* application) {
    {
        std::lock_guard lock(g_mutex);
        g_app = application;
    }
    if (!job_scheduler()) {
        QV_WARNING("[Scheduler] Scheduler is not running; skipping reschedule");
        return;
    }
    // Selects only candidates; schedule_workflow checks each one again, so the count logged below
    // is of rows found, not of jobs registered.
    auto& s = store::session();
    auto rows = s.execute(
        "SELECT w.id FROM workflow_triggers t JOIN workflows w ON w.id = t.workflow_id "
        "WHERE t.trigger_type = ? AND w.status = ? AND w.is_deleted = ? ORDER BY t.id",
        {"specified_time", "active",
         store::encode_cell(*store::table_def("workflows").column("is_deleted"), false)});
    for (const auto& row : rows.rows) schedule_workflow(text_of(row[0]));
    QV_INFO("[Scheduler] Rescheduled " + std::to_string(rows.rows.size()) +
            " specified_time triggers");
}

void trigger_workflow(const std::string& workflow_id, TimePoint due) {
    if (!scheduler_application()) {
        QV_ERROR("[Scheduler] No application to run workflow " + workflow_id + " in");
        return;
    }
    // Ends the worker's database session on every way out, early returns and exceptions included.
    struct EndSession {
        ~EndSession() { store::end_session(); }
    } end_session;
    try {
        // Read again because the workflow may have been changed, deactivated or deleted since its
        // job was registered.
        const Value w = WorkflowService::find_workflow(workflow_id);
        if (w.is_null() || w["status"] != "active") return;
        const auto triggers = WorkflowService::get_triggers(text_of(w["id"]));
        if (triggers.empty() || triggers.front()["trigger_type"] != "specified_time") return;
        // Processes sharing the database start each due run once: the first to claim it.
        if (auto redis = cache::redis_client()) {
            // Built from the due time, not the clock, so processes that run the same schedule
            // arrive at the same key.
            const std::string key =
                "workflow_schedule_claim:" + workflow_id + ":" + util::iso_utc(due) + "+00:00";
            try {
                // SET with NX answers null when the key exists, which means another process was
                // first. The claim expires after 86400 seconds, one day, and is not given back if
                // the run fails later.
                if (redis->command({"SET", key, "1", "NX", "EX", "86400"}).is_null()) {
                    QV_INFO("[Scheduler] Run of workflow " + workflow_id +
                            " already claimed by another process");
                    return;
                }
            } catch (const std::exception& e) {
                // When Redis fails the run goes ahead, at the price that several processes may
                // each start it.
                QV_WARNING("[Scheduler] Run claim of workflow " + workflow_id +
                           " not taken, running here: " + e.what());
            }
        } else {
            QV_WARNING("[Scheduler] No Redis: run of workflow " + workflow_id +
                       " is not claimed across processes");
        }
        const WorkflowEvent event =
            WorkflowEvent::make("specified_time", text_of(w["table_id"]), std::nullopt, nullptr,
                                std::nullopt, {{"workflow_id", workflow_id}});
        auto engine = workflow_execution_engine();
        // A null instance means there is nothing to run; otherwise only its id is passed on to the
        // engine.
        const Value instance = engine->start_instance(w, event);
        if (instance.is_null()) return;
        engine->submit(text_of(instance["id"]));
        QV_INFO("[Scheduler] Instance " + text_of(instance["id"]) + " started for workflow " +
                workflow_id);
    } catch (const std::exception& e) {
        QV_ERROR("[Scheduler] Scheduled run of workflow " + workflow_id + " failed: " + e.what());
    }
}

}  // namespace quorvel::workflows
