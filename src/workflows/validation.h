// Checks of workflow settings that the execution engine could not run: loop counts and nesting,
// script, update-record and notify node settings, schedules and record-time fields, and the
// checks made when a workflow is published. Each raises WorkflowValidationError at the first
// fault: a message key, or for messages with values the text translated in the request language.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "core/model.h"
#include "util/time.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

using core::Value;

constexpr int MAX_LOOP_NODES = 5;
constexpr int MAX_LOOP_DEPTH = 3;
constexpr std::size_t MAX_SCRIPT_CHARS = 50000;

// The zone a schedule is read in: a named zone, or (none named) a fixed UTC offset.
struct ScheduleZone {
    const date::time_zone* zone = nullptr;
    std::chrono::seconds offset{0};
    // The UTC moment of a wall time in this zone (a wall time in a gap or overlap takes the
    // earlier offset).
    date::sys_seconds to_utc(date::local_seconds local) const;
    date::local_seconds to_local(date::sys_seconds utc) const;
};

// A checked schedule: its start in its zone.
struct CheckedSchedule {
    ScheduleZone zone;
    date::local_seconds start_local;
    date::sys_seconds start_utc;
};

// Loop nodes of a list, those nested in loop bodies included.
int count_loop_nodes(const Value& nodes);
void validate_loop_node(const Value& node, int depth);
// `ids`: the client node ids of the same list, or nothing to skip the branch-target check.
void validate_script_node(const Value& node, const std::optional<std::set<std::string>>& ids);
void validate_update_record_node(const Value& node);
void validate_notify_node(const Value& node);
CheckedSchedule validate_schedule_config(const Value& schedule);
void validate_record_time_config(const Value& trigger, const Value& table_id);
// The publish checks of a workflow row: its linked table and its first trigger.
void validate_workflow_config(const Value& workflow);
// The checks of a node list before it is stored (loop count first, then each node).
void validate_node_list(const Value& nodes);

// The workflow clock: the system clock unless a test replaces it (nullptr restores it).
using WorkflowClock = std::function<util::TimePoint()>;
void set_workflow_clock(WorkflowClock clock);
util::TimePoint workflow_now();

}  // namespace quorvel::workflows
