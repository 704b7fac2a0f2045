// The record-time scan: a job on the workflow scheduler that, every minute, starts the active
// "record_time_reached" workflows for the records whose date or date-time field has come due,
// once per workflow, record and field (a committed tracking row guards each start, also across
// processes sharing the database).
#pragma once

#include <date/date.h>

#include <optional>
#include <string>

#include "core/model.h"
#include "util/time.h"

namespace quorvel::app {
class Application;
}

namespace quorvel::workflows {

using core::Value;

constexpr int SCAN_INTERVAL_SECONDS = 60;
inline constexpr const char* SCAN_JOB_ID = "workflow-record-time-scanner";

void start_scanner(app::Application* application);
void stop_scanner();
// The last scan's statistics: last_scan_at, last_scan_utc, scanned_workflows,
// triggered_instances, errors, last_error.
Value get_scan_stats();
// Scans every active record-time trigger; answers the number of instances started.
int scan_all();
// Scans one trigger row; answers the number of instances started.
int scan_workflow(const Value& trigger);

// A field value read as a date (the date written in it, no zone conversion), or nothing.
std::optional<date::sys_days> read_due_date(const Value& v);
// A field value read as a moment (without offset taken as UTC), or nothing.
std::optional<util::TimePoint> read_due_time(const Value& v);

}  // namespace quorvel::workflows
