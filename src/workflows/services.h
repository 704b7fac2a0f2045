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
#include "workflows/record_time_scan.h"
#include "workflows/scheduler.h"
#include "workflows/templates.h"
#include "workflows/webhooks.h"

namespace quorvel::app {
class Application;
}

namespace quorvel::workflows {

// How many times each first-request service has been started in this process.
struct ServiceStartCounts {
    int retry_scheduler = 0;
    int scheduler = 0;
    int scanner = 0;
};
ServiceStartCounts service_start_counts();
namespace detail {
void note_scheduler_start();
void note_scanner_start();
}  // namespace detail

}  // namespace quorvel::workflows
