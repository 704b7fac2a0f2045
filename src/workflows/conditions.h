// Filter conditions shared by trigger filters, condition nodes, record nodes and the record-time
// scan: the operators, the reading of dates and numbers, the date ranges, and the cleaning of
// trigger filters and condition-node settings before they are stored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/model.h"
#include "util/time.h"

namespace quorvel::workflows {

using core::Value;

// The text form in which values are written into texts: texts unchanged, whole numbers in
// decimal, fractions in shortest round-trip form (".0" kept; exponent form from 1e16 and below
// 1e-4), True/False/None, lists "[a, b]" and objects "{'k': v}" with quoted texts.
std::string text_form(const Value& v);

// A value as a date-time: numbers as Unix seconds, texts in ISO 8601 or a few common forms,
// without zone read as UTC; nothing when it does not read.
std::optional<util::TimePoint> parse_datetime(const Value& v);

// The clock the date ranges are computed from (the system clock unless replaced; tests set one).
using NowFn = std::function<util::TimePoint()>;
void set_condition_clock(NowFn now);
// Start (included) and end (excluded) of a named range ("today", "thisWeek", ...), UTC.
std::optional<std::pair<util::TimePoint, util::TimePoint>> resolve_date_range(
    const std::string& key);

// True when `op` holds between the actual and the expected value; unknown operators never hold.
bool eval_operator(const Value& actual, const std::string& op, const Value& expected);

// A trigger filter tree against a record's values and an event's changes.
bool evaluate_filter_condition(const Value& tree, const Value& record_values, const Value& changes);

// The filter object to store for a trigger.
Value clean_filter_config(const Value& filter);
// A condition node's settings in branches form.
Value normalize_condition_config(const Value& config);

}  // namespace quorvel::workflows
