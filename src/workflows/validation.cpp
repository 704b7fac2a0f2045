/*
 * Checks workflow settings: nodes by type, the first trigger, and timer schedules with their time
 * zones. validate_node_list hands each node to the check its type's spec names, while
 * validate_workflow_config picks the schedule or the time field check by trigger type. The checks
 * stop at the first problem by throwing WorkflowValidationError, and defaults they assume are used
 * for checking only, not written back to the settings. The current time comes from workflow_now,
 * whose replaceable clock is the one piece of changeable state, guarded by a mutex.
 */
#include "workflows/validation.h"

#include <limits>
#include <mutex>
#include <regex>

#include "i18n/i18n.h"
#include "store/database.h"
#include "util/uuid.h"
#include "web/route_kit.h"
#include "workflows/conditions.h"
#include "workflows/node_types.h"

namespace quorvel::workflows {

using core::text_of;

namespace {

// Throws with the bare key as the error's text; the overload with arguments translates first,
// because the arguments have to be filled in at that point.
[[noreturn]] void fail(const std::string& key) {
    throw WorkflowValidationError(key);
}
[[noreturn]] void fail(const std::string& key, const Value& args) {
    throw WorkflowValidationError(i18n::translate(key, args));
}

// A whole number is a JSON integer only: no fraction form, no truth value, no text.
bool whole_number(const Value& v) {
    return v.is_number_integer() || v.is_number_unsigned();
}
// The range includes both ends, and `high` must not be negative, since it is cast to unsigned
// below.
bool whole_in(const Value& v, long long low, long long high) {
    if (!whole_number(v)) return false;
    // Large unsigned numbers are compared as unsigned: 18446744073709551615 read as a signed
    // 64-bit number would turn into -1. With low at 0 or less, the lower bound holds for any
    // unsigned number.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        return n <= static_cast<std::uint64_t>(high) &&
               (low <= 0 || n >= static_cast<std::uint64_t>(low));
    }
    const auto n = v.get<std::int64_t>();
    return n >= low && n <= high;
}

// Null, false, zero, empty text, list or object.
bool falsy(const Value& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

std::string as_text(const Value& v) {
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

// The settings object of a node; null when the node's config is there but no object.
const Value* node_config(const Value& node) {
    // Shared by all calls, so a node without settings still yields a valid pointer. Otherwise the
    // result points into `node` and must not outlive it.
    static const Value empty = Value::object();
    if (!node.contains("config") || node["config"].is_null()) return &empty;
    return node["config"].is_object() ? &node["config"] : nullptr;
}

bool blank_only(const std::string& s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// "YYYY-MM-DD" with a real calendar day.
std::optional<date::year_month_day> read_date(const std::string& s) {
    static const std::regex form("^([0-9]{4})-([0-9]{2})-([0-9]{2})$");
    std::smatch m;
    if (!std::regex_match(s, m, form)) return std::nullopt;
    date::year_month_day ymd{date::year{std::stoi(m[1])}, date::month{unsigned(std::stoi(m[2]))},
                             date::day{unsigned(std::stoi(m[3]))}};
    // The pattern only proves digits; this refuses days that do not exist, so 2024-02-29 passes
    // and 2023-02-29 does not.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// "YYYY-MM-DD HH:MM", 24-hour, no seconds.
std::optional<date::local_seconds> read_start(const std::string& s) {
    // The exact length keeps the fixed positions below within the text. It also refuses "9:30" for
    // "09:30" and a time with seconds.
    if (s.size() != 16 || s[10] != ' ' || s[13] != ':') return std::nullopt;
    auto day = read_date(s.substr(0, 10));
    if (!day) return std::nullopt;
    // Checked before std::stoi, which would throw its own exception on letters and accept a sign
    // or a leading blank.
    for (std::size_t i : {11u, 12u, 14u, 15u})
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int h = std::stoi(s.substr(11, 2)), m = std::stoi(s.substr(14, 2));
    if (h > 23 || m > 59) return std::nullopt;
    return date::local_days{*day} + std::chrono::hours(h) + std::chrono::minutes(m);
}

// Guards g_clock; while g_clock is empty, workflow_now falls back to the system's UTC time.
std::mutex g_clock_mutex;
WorkflowClock g_clock;

}  // namespace

void set_workflow_clock(WorkflowClock clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

// The clock is copied under the lock and called after its release, so a clock that itself calls
// set_workflow_clock does not deadlock on the mutex.
util::TimePoint workflow_now() {
    WorkflowClock clock;
    {
        std::lock_guard lock(g_clock_mutex);
        clock = g_clock;
    }
    return clock ? clock() : util::now_utc();
}

// Without a named zone the fixed offset is subtracted: at +2 hours, 09:00 local is 07:00 UTC. With
// one, `earliest` settles local times that a clock change repeats or skips, where to_sys would
// otherwise throw: a repeated time gives its first instant, a skipped one the moment of the
// change.
date::sys_seconds ScheduleZone::to_utc(date::local_seconds local) const {
    if (!zone) return date::sys_seconds{local.time_since_epoch() - offset};
    return zone->to_sys(local, date::choose::earliest);
}

// Not an exact inverse of to_utc in a repeated hour: both instants give the same local time, and
// to_utc returns the first.
date::local_seconds ScheduleZone::to_local(date::sys_seconds utc) const {
    if (!zone) return date::local_seconds{utc.time_since_epoch() + offset};
    return zone->to_local(utc);
}

// Counts loops at all depths, so a loop whose body holds two loops gives 3. A loop whose config is
// no object still counts itself, but has no body to descend into.
int count_loop_nodes(const Value& nodes) {
    if (!nodes.is_array()) return 0;
    int n = 0;
    for (const auto& node : nodes) {
        if (!node.is_object() || node.value("node_type", Value()) != "loop") continue;
        ++n;
        const Value* config = node_config(node);
        if (config && config->contains("loop_body_nodes"))
            n += count_loop_nodes((*config)["loop_body_nodes"]);
    }
    return n;
}

void validate_loop_node(const Value& node, int depth) {
    if (!node.is_object()) fail("loop_node_configuration_object");
    if (depth > MAX_LOOP_DEPTH) fail("loop_nesting_depth_exceed_levels");
    const Value* config = node_config(node);
    static const Value empty = Value::object();
    // Settings of the wrong kind are treated as empty, so they are reported as a missing loop
    // body.
    if (!config) config = &empty;
    const Value body = config->value("loop_body_nodes", Value());
    if (!body.is_array() || body.empty()) fail("loop_nodes_contain_non_empty_loop_body_nodes");
    // Looks at direct members only; conditions deeper down are caught when the inner loops are
    // checked in turn.
    for (const auto& b : body)
        if (b.is_object() && b.value("node_type", Value()) == "condition")
            fail("conditional_branch_nodes_not_supported_loop_bodies");
    // The default stands in for a missing key only: an explicit null is read as null and refused.
    // The same goes for the two settings below.
    if (!whole_in(config->value("max_iterations", Value(100)), 1, 1000))
        fail("max_iterations_positive_integer_between");
    const Value handling = config->value("error_handling", Value("skip"));
    if (handling != "skip" && handling != "terminate") fail("error_handling_skip_terminate");
    const Value empty_action = config->value("empty_result_action", Value("skip"));
    if (empty_action != "skip" && empty_action != "error") fail("empty_result_action_skip_error");
    // Inner loops come last, so the outer loop's own errors are reported first. The depth check at
    // the top of each call bounds the recursion.
    for (const auto& b : body)
        if (b.is_object() && b.value("node_type", Value()) == "loop")
            validate_loop_node(b, depth + 1);
}

// `ids` holds the node ids a branch may target; without it, targets must be present but are not
// looked up.
void validate_script_node(const Value& node, const std::optional<std::set<std::string>>& ids) {
    const Value* config = node.is_object() ? node_config(node) : nullptr;
    if (!config) fail("script_node_configuration_object");
    if (config->value("language", Value()) != "python") fail("script_language_python");
    const Value source = config->value("script_source", Value(""));
    if (!source.is_string() || blank_only(source.get<std::string>())) fail("script_content_empty");
    if (web::route_kit::char_count(source.get<std::string>()) > MAX_SCRIPT_CHARS)
        fail("script_content_exceed_characters");
    if (!whole_in(config->value("timeout", Value(30)), 1, 300))
        fail("timeout_positive_integer_between");
    Value variable = config->value("result_variable", Value());
    if (variable.is_null() || variable == "") variable = "script_result";
    // One letter or underscore and up to 63 more characters, so a name has at most 64. The default
    // "script_result" goes through the same check.
    static const std::regex name("^[a-zA-Z_][a-zA-Z0-9_]{0,63}$");
    if (!variable.is_string() || !std::regex_match(variable.get<std::string>(), name))
        fail("result_variable_name_alphanumeric_underscore_start_letter_unders");
    Value branches = config->value("branches", Value());
    // Null, empty text and an empty object mean no branches, while false and 0 stay as they are
    // and fail the array check.
    if (falsy(branches) && !branches.is_boolean() && !branches.is_number())
        branches = Value::array();
    if (!branches.is_array()) fail("branch_routing_configuration_array");
    std::set<std::string> labels;
    for (const auto& branch : branches) {
        if (!branch.is_object()) fail("branch_configuration_items_objects");
        const Value label = branch.value("label", Value());
        if (!label.is_string() || label.get<std::string>().empty()) fail("branch_label_empty");
        const std::string text = label.get<std::string>();
        // insert reports whether the label was new, so the second of two identical labels fails;
        // labels differing in case are distinct.
        if (!labels.insert(text).second) fail("branch_label_duplicate", text);
        const Value target = branch.value("target_node_id", Value());
        if (target.is_null() || target == "") fail("branch_missing_target_node_id", text);
        // Both sides go through as_text, as the ids did when validate_node_list collected them, so
        // an id that is a number in both places still matches.
        if (ids && !ids->count(as_text(target)))
            fail("branch_target_node_not_found", Value::array({text, as_text(target)}));
    }
}

void validate_update_record_node(const Value& node) {
    const Value* config = node.is_object() ? node_config(node) : nullptr;
    if (!config) fail("update_record_node_configuration_object");
    Value updates = config->value("updates", Value());
    // Unlike the branches of a script node, false and 0 also count as no updates here; the same
    // holds for related_updates.
    if (falsy(updates)) updates = Value::array();
    if (!updates.is_array()) fail("update_record_updates_array");
    for (const auto& u : updates) {
        if (!u.is_object()) fail("update_record_updates_item_object");
        // The key may be missing, but once present it must be a text, so null is refused.
        if (u.contains("field_id") && !u["field_id"].is_string())
            fail("update_record_updates_field_id_string");
    }
    Value related = config->value("related_updates", Value());
    if (falsy(related)) related = Value::array();
    if (!related.is_array()) fail("related_updates_array");
    // Null is as good as missing for these texts, whereas optional_list refuses a null: a list key
    // is either absent or an array.
    auto optional_text = [](const Value& item, const char* key) {
        return !item.contains(key) || item[key].is_null() || item[key].is_string();
    };
    auto optional_list = [](const Value& item, const char* key) {
        return !item.contains(key) || item[key].is_array();
    };
    for (const auto& item : related) {
        if (!item.is_object()) fail("related_updates_item_object");
        if (!optional_text(item, "target_table_id")) fail("related_updates_target_table_id_string");
        if (!optional_text(item, "link_field_id")) fail("related_updates_link_field_id_string");
        if (!optional_list(item, "field_mappings")) fail("related_updates_field_mappings_array");
        if (!optional_list(item, "conditions")) fail("related_updates_conditions_array");
        if (!optional_list(item, "trigger_condition"))
            fail("related_updates_trigger_condition_array");
        const Value trigger = item.value("trigger", Value("always"));
        if (trigger != "always" && trigger != "condition") fail("related_updates_trigger_invalid");
        // A missing conjunction passes; a present one must be exactly "and" or "or", so null
        // fails.
        for (const char* key : {"conditions_conjunction", "trigger_condition_conjunction"})
            if (item.contains(key) && item[key] != "and" && item[key] != "or")
                fail("related_updates_conjunction_invalid");
    }
}

void validate_notify_node(const Value& node) {
    const Value* config = node.is_object() ? node_config(node) : nullptr;
    if (!config) fail("notify_node_configuration_object");
    Value sources = config->value("recipient_sources", Value());
    // A single text is taken as a list of one, so "field" becomes ["field"].
    if (sources.is_string() && !sources.get<std::string>().empty())
        sources = Value::array({sources});
    // recipient_type is consulted only when recipient_sources gives no non-empty list; a usable
    // list wins even if both are set.
    if (!sources.is_array() || sources.empty()) {
        const Value legacy = config->value("recipient_type", Value());
        sources = falsy(legacy) ? Value::array() : Value::array({legacy});
    }
    if (sources.empty()) fail("notify_recipient_source_required");
    static const std::vector<std::string> known = {"fixed", "field", "trigger_user",
                                                   "record_creator", "base_members"};
    for (const auto& source : sources)
        if (!source.is_string() ||
            std::find(known.begin(), known.end(), source.get<std::string>()) == known.end())
            fail("notify_recipient_source_invalid", as_text(source));
    // Used to tie sources to their lists: "fixed" needs recipient_user_ids and "field" needs
    // recipient_field_ids, while the other three sources need no further setting.
    auto has = [&](const char* name) {
        for (const auto& s : sources)
            if (s == name) return true;
        return false;
    };
    auto non_empty_list = [&](const char* key) {
        const Value v = config->value(key, Value());
        return v.is_array() && !v.empty();
    };
    if (has("fixed") && !non_empty_list("recipient_user_ids"))
        fail("notify_fixed_recipients_required");
    if (has("field") && !non_empty_list("recipient_field_ids"))
        fail("notify_field_recipients_required");
    // Runs before the title check, so a subject of the wrong type gets the error about content and
    // not the one about a missing title.
    for (const char* key : {"subject", "body"})
        if (config->contains(key) && !(*config)[key].is_null() && !(*config)[key].is_string())
            fail("notify_content_string", std::string(key));
    const Value subject = config->value("subject", Value());
    if (!subject.is_string() || web::route_kit::trim_text(subject.get<std::string>()).empty())
        fail("notify_title_required");
}

CheckedSchedule validate_schedule_config(const Value& schedule) {
    if (!schedule.is_object()) fail("timer_configuration_object");
    // Must come first: the code below reads these keys with operator[] on a const object, which
    // requires them to exist.
    for (const char* key : {"start_date", "start_time", "repeat_type", "end_type"}) {
        const Value v = schedule.value(key, Value());
        if (v.is_null() || v == "") fail("timer_config_missing_required", std::string(key));
    }
    static const std::set<std::string> repeats = {"daily",    "weekly", "monthly",  "yearly",
                                                  "weekdays", "custom", "no_repeat"};
    const Value repeat = schedule["repeat_type"];
    if (!repeat.is_string() || !repeats.count(repeat.get<std::string>()))
        fail("repeat_type_invalid", as_text(repeat));
    if (repeat == "custom") {
        const Value interval = schedule.value("custom_interval", Value());
        // The upper bound refuses unsigned numbers beyond the signed 64-bit range, so an accepted
        // interval fits a signed 64-bit integer.
        if (!whole_in(interval, 1, std::numeric_limits<std::int64_t>::max()))
            fail("custom_interval_positive_integer");
        const Value unit = schedule.value("custom_unit", Value());
        if (unit != "day" && unit != "week" && unit != "month" && unit != "year")
            fail("custom_unit_one_day_week_month_year");
    }
    const Value end_type = schedule["end_type"];
    if (end_type != "never" && end_type != "end_date") fail("end_type_invalid", as_text(end_type));

    CheckedSchedule out;
    const Value tz = schedule.value("timezone", Value());
    if (!tz.is_null() && tz != "") {
        if (!tz.is_string()) fail("timezone_invalid", as_text(tz));
        try {
            // locate_zone throws for a name it does not know; the catch turns that into a
            // validation error carrying the name.
            out.zone.zone = date::locate_zone(tz.get<std::string>());
        } catch (const std::exception&) {
            fail("timezone_invalid", tz.get<std::string>());
        }
    } else {
        // The server's zone at its current offset.
        const auto now = date::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        try {
            // zone.zone stays unset on this path, so to_utc and to_local use this one offset for
            // any date, whatever the season. If the server's zone cannot be determined, the offset
            // is zero, that is UTC.
            out.zone.offset = date::current_zone()->get_info(now).offset;
        } catch (const std::exception&) {
            out.zone.offset = std::chrono::seconds(0);
        }
    }
    const std::string day = as_text(schedule["start_date"]), time = as_text(schedule["start_time"]);
    // Both parts must be texts. "2024-05-01" and "09:30" join to the 16 characters read_start
    // expects; "09:30:00" makes 19 and is refused.
    const auto start = schedule["start_date"].is_string() && schedule["start_time"].is_string()
                           ? read_start(day + " " + time)
                           : std::nullopt;
    if (!start) fail("start_datetime_format_invalid", Value::array({day, time}));
    out.start_local = *start;
    out.start_utc = out.zone.to_utc(*start);
    if (end_type == "end_date") {
        const Value end = schedule.value("end_date", Value());
        // Null or empty text is reported as missing; false and 0 go on and are reported as a wrong
        // format.
        if (falsy(end) && !end.is_boolean() && !end.is_number())
            fail("end_date_required_when_end_type_end_date");
        const auto end_day = end.is_string() ? read_date(end.get<std::string>()) : std::nullopt;
        if (!end_day) fail("end_date_format_invalid", as_text(end));
        // Compares whole local days, so a start at 2024-05-01 23:00 may end on 2024-05-01, but not
        // on 2024-04-30.
        if (date::local_days{*end_day} < date::floor<date::days>(*start))
            fail("end_date_earlier_than_start_date");
    }
    // Only a one-time schedule needs a start in the future, and a start equal to the present
    // moment is refused too; repeating schedules may begin in the past. This comparison is in UTC
    // and follows the clock set through set_workflow_clock.
    if (repeat == "no_repeat" && out.start_utc <= workflow_now())
        fail("start_time_after_current_utc_time_no_repeat_mode");
    return out;
}

void validate_record_time_config(const Value& trigger, const Value& table_id) {
    const Value filter = trigger.is_object() ? trigger.value("filter_config", Value()) : Value();
    const Value field_id = filter.is_object() ? filter.value("time_field_id", Value()) : Value();
    if (falsy(field_id)) fail("select_time_field");
    // An id that is no UUID leaves this empty, so the query is skipped and the field is reported
    // as not found.
    const auto id =
        field_id.is_string() ? util::canonical_uuid(field_id.get<std::string>()) : std::nullopt;
    const auto table =
        table_id.is_string() ? util::canonical_uuid(table_id.get<std::string>()) : std::nullopt;
    std::vector<Value> rows;
    if (id && table)
        rows = store::select_rows(store::session(), "fields", "id = ? AND table_id = ?",
                                  {*id, *table});
    if (rows.empty()) fail("time_field_not_found", as_text(field_id));
    const Value type = rows.front()["type"];
    if (type != "date" && type != "date_time") fail("time_field_type_invalid", as_text(type));
}

void validate_workflow_config(const Value& workflow) {
    if (workflow.value("table_id", Value()).is_null()) fail("workflow_linked_data_table");
    // Only the first trigger returned is checked. A workflow without triggers passes, as does a
    // trigger of a type not named below.
    const auto triggers = WorkflowService::get_triggers(text_of(workflow["id"]));
    if (triggers.empty()) return;
    const Value& trigger = triggers.front();
    if (trigger["trigger_type"] == "specified_time") {
        const Value filter = trigger.value("filter_config", Value());
        // The key has to exist before it is read below; whether its value is an object is left to
        // validate_schedule_config.
        if (!filter.is_object() || !filter.contains("schedule"))
            fail("specified_time_trigger_schedule_configured");
        validate_schedule_config(filter["schedule"]);
    } else if (trigger["trigger_type"] == "record_time_reached") {
        validate_record_time_config(trigger, Value(text_of(workflow["table_id"])));
    }
}

void validate_node_list(const Value& nodes) {
    if (!nodes.is_array()) return;
    // The limit covers the whole tree, nested loops included, and is tested before any single node
    // is.
    if (count_loop_nodes(nodes) > MAX_LOOP_NODES) fail("single_workflow_most_loop_nodes");
    std::set<std::string> ids;
    // Ids are gathered before any node is checked, so a branch may target a node further down the
    // list. Only this list's own nodes are gathered, not those inside loop bodies.
    for (const auto& n : nodes)
        if (n.is_object() && n.contains("id") && !n["id"].is_null()) ids.insert(as_text(n["id"]));
    for (const auto& n : nodes) {
        // An entry that is no object, or has no node_type, is treated as an "action".
        const Value type = n.is_object() ? n.value("node_type", Value("action")) : Value("action");
        const NodeTypeSpec* spec =
            type.is_string() ? node_type_spec(type.get<std::string>()) : nullptr;
        // A type without a spec, or a spec without a check, passes unexamined.
        if (spec && spec->validate) spec->validate(n, ids);
    }
}

}  // namespace quorvel::workflows
