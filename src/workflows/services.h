// The workflow subsystem's process-wide services that the application starts: the
// execution engine bound to the serving application, the job scheduler with the
// record-time scan, the webhook retry thread and the built-in templates.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "workflows/engine.h"
#include "workflows/webhooks.h"

namespace quorvel::app {
class Application;
}

namespace quorvel::workflows {

// Seeds the built-in workflow templates; never raises.
bool init_default_templates();

// A background job scheduler with interval jobs.
class JobScheduler {
  public:
    JobScheduler();
    ~JobScheduler();
    void add_interval_job(const std::string& id, std::chrono::seconds interval,
                          std::function<void()> fn);
    bool remove_job(const std::string& id);
    bool has_job(const std::string& id) const;
    std::size_t job_count() const;
    void shutdown();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

void start_scheduler(app::Application* application);
void stop_scheduler();
std::shared_ptr<JobScheduler> job_scheduler();
void reschedule_all(app::Application* application);
void start_scanner(app::Application* application);
void stop_scanner();

// How many times each first-request service has been started in this process.
struct ServiceStartCounts {
    int retry_scheduler = 0;
    int scheduler = 0;
    int scanner = 0;
};
ServiceStartCounts service_start_counts();

}  // namespace quorvel::workflows
