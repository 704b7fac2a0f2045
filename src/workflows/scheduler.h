// The in-process job scheduler and the scheduled workflows it runs.
//
// One thread ("workflow-scheduler") waits for the earliest due time; due jobs run on 10 job
// worker threads, each job at most once at a time. Missed runs are coalesced into the latest,
// and a run that cannot start within 1 second of its due time is skipped. Times come from
// workflow_now(), which tests can set; after moving it they call wake().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/model.h"
#include "util/time.h"
#include "workflows/validation.h"

namespace quorvel::app {
class Application;
}

namespace quorvel::workflows {

using core::Value;
using util::TimePoint;

// When a job runs next: with no previous run the first time at or after `now`, else the first
// time after `previous`; nothing when it runs no more.
using NextFireFn =
    std::function<std::optional<TimePoint>(std::optional<TimePoint> previous, TimePoint now)>;

// Every `interval` from `start` (the first run one interval after it).
NextFireFn interval_trigger(std::chrono::seconds interval, TimePoint start);
// The runs of a checked schedule (once, every n units, or a calendar rule at the start's time of
// day in the start's zone), up to its end date. Raises WorkflowValidationError with the text of
// "repeat_type_unsupported" for a repeat type it does not know.
NextFireFn schedule_trigger(const Value& schedule, const CheckedSchedule& checked);

class JobScheduler {
  public:
    static constexpr std::size_t kWorkers = 10;
    static constexpr std::chrono::seconds kMisfireGrace{1};
    using JobFn = std::function<void(TimePoint due)>;

    JobScheduler();
    ~JobScheduler();
    JobScheduler(const JobScheduler&) = delete;
    JobScheduler& operator=(const JobScheduler&) = delete;

    // Adds a job, replacing one of the same id. A trigger with no first run adds nothing.
    void add_job(const std::string& id, NextFireFn trigger, JobFn fn);
    void add_interval_job(const std::string& id, std::chrono::seconds interval,
                          std::function<void()> fn);
    bool remove_job(const std::string& id);
    bool has_job(const std::string& id) const;
    std::size_t job_count() const;
    std::optional<TimePoint> next_run_time(const std::string& id) const;
    // Whether a run of the job is under way (a run due meanwhile is skipped).
    bool job_running(const std::string& id) const;
    bool running() const;
    // Reads the clock again (tests call it after moving the clock).
    void wake();
    // Stops the scheduler thread; running jobs are not waited for and keep what they use.
    void shutdown();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The process-wide scheduler of workflows (looked up at the moment of use).
void start_scheduler(app::Application* application);
void stop_scheduler();
std::shared_ptr<JobScheduler> job_scheduler();
app::Application* scheduler_application();
// Registers the job of an active workflow with a valid schedule; false when none was registered.
bool schedule_workflow(const std::string& workflow_id);
void unschedule_workflow(const std::string& workflow_id);
void reschedule_all(app::Application* application);
// The job's action: starts an instance of the workflow for the run due at `due`, once across
// processes that share Redis.
void trigger_workflow(const std::string& workflow_id, TimePoint due);
std::string schedule_job_id(const std::string& workflow_id);

}  // namespace quorvel::workflows
