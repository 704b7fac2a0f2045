#include "workflows/record_time_scan.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/json_limits.h"
#include "util/json_reader.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"
#include "workflows/conditions.h"
#include "workflows/engine.h"
#include "workflows/scheduler.h"
#include "workflows/services.h"
#include "workflows/templating.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

using core::text_of;

namespace {

std::mutex g_scan_mutex;
app::Application* g_scan_app = nullptr;
Value g_stats = {{"last_scan_at", nullptr},
                 {"last_scan_utc", nullptr},
                 {"scanned_workflows", 0},
                 {"triggered_instances", 0},
                 {"errors", 0},
                 {"last_error", nullptr}};

using util::trim;

// Reads numbers in the order the format names them ('Y', 'm', 'd', 'H', 'M', 'S'), separated by
// the format's other characters; each number has 1 to 4 digits (the year exactly 4).
std::optional<std::array<int, 6>> read_fields(const std::string& text, const char* format) {
    std::array<int, 6> f{0, 1, 1, 0, 0, 0};
    std::size_t i = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            if (i >= text.size() || text[i] != *p) return std::nullopt;
            ++i;
            continue;
        }
        const char c = *++p;
        const std::size_t begin = i;
        while (i < text.size() && i - begin < 4 && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == begin || (c == 'Y' && i - begin != 4) || (c != 'Y' && i - begin > 2))
            return std::nullopt;
        const int n = std::stoi(text.substr(begin, i - begin));
        const std::size_t slot = c == 'Y'   ? 0
                                 : c == 'm' ? 1
                                 : c == 'd' ? 2
                                 : c == 'H' ? 3
                                 : c == 'M' ? 4
                                            : 5;
        f[slot] = n;
    }
    if (i != text.size()) return std::nullopt;
    return f;
}

std::optional<date::sys_days> parse_day(const std::string& text, const char* format) {
    auto f = read_fields(text, format);
    if (!f) return std::nullopt;
    const date::year_month_day ymd{date::year{(*f)[0]}, date::month{unsigned((*f)[1])},
                                   date::day{unsigned((*f)[2])}};
    if (!ymd.ok()) return std::nullopt;
    return date::sys_days{ymd};
}

std::optional<util::TimePoint> parse_moment(const std::string& text, const char* format) {
    auto f = read_fields(text, format);
    if (!f) return std::nullopt;
    const auto day = parse_day(
        std::to_string((*f)[0]) + "-" + std::to_string((*f)[1]) + "-" + std::to_string((*f)[2]),
        "%Y-%m-%d");
    if (!day || (*f)[3] > 23 || (*f)[4] > 59 || (*f)[5] > 59) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        *day + std::chrono::hours((*f)[3]) + std::chrono::minutes((*f)[4]) +
        std::chrono::seconds((*f)[5]));
}

bool is_iso_date_head(const std::string& t) {
    if (t.size() < 10 || t[4] != '-' || t[7] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

std::string local_iso(util::TimePoint t) {
    try {
        const auto* zone = date::current_zone();
        const auto secs = date::floor<std::chrono::microseconds>(t);
        return date::format("%FT%T%Ez", date::zoned_time{zone, secs});
    } catch (const std::exception&) {
        return util::iso_utc(t) + "+00:00";
    }
}

date::sys_days local_today(util::TimePoint now) {
    try {
        const auto local = date::current_zone()->to_local(date::floor<std::chrono::seconds>(now));
        return date::sys_days{date::floor<date::days>(local).time_since_epoch()};
    } catch (const std::exception&) {
        return date::floor<date::days>(now);
    }
}

// A key of a record's creation time that orders as the database orders the column, with the
// record id as the second key: on SQLite the stored text itself (compared bytewise, as its
// default collation does); on PostgreSQL the ISO output of the timestamp (in the session's UTC)
// with its fraction filled to six digits. Nullopt for a cell in any other form.
std::optional<std::string> creation_key(const Value& cell, store::Dialect dialect) {
    if (!cell.is_string()) return std::nullopt;
    std::string_view text = cell.get_ref<const std::string&>();
    if (dialect != store::Dialect::PostgreSQL) return std::string(text);
    if (text.size() > 3 && text.substr(text.size() - 3) == "+00") text.remove_suffix(3);
    constexpr std::string_view shape = "0000-00-00 00:00:00";
    if (text.size() < shape.size() || text.size() > shape.size() + 7) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i])
            return std::nullopt;
    std::string key = std::string(text.substr(0, shape.size())) + ".";
    if (text.size() > shape.size()) {
        if (text[shape.size()] != '.' || text.size() == shape.size() + 1) return std::nullopt;
        for (std::size_t i = shape.size() + 1; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            key += text[i];
        }
    }
    key.resize(shape.size() + 7, '0');
    return key;
}

// Puts the records in order of "created_at, id" from their creation times, read in slices of
// at most 900 ids (below every database's limit of bound values). False, with `ids` unchanged,
// when a time is in a form not known here.
bool order_by_creation(store::Session& s, std::vector<std::string>& ids) {
    constexpr std::size_t kSlice = 900;
    std::unordered_map<std::string, std::string> keys;
    keys.reserve(ids.size());
    for (std::size_t begin = 0; begin < ids.size(); begin += kSlice) {
        const std::size_t end = std::min(ids.size(), begin + kSlice);
        std::string sql = "SELECT id, created_at FROM records WHERE id IN (";
        store::Params params;
        params.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            sql += i == begin ? "?" : ", ?";
            params.push_back(ids[i]);
        }
        for (const auto& row : s.execute(sql + ")", params).rows) {
            auto key = creation_key(row[1], s.dialect());
            if (!key) return false;
            keys.emplace(text_of(row[0]), std::move(*key));
        }
    }
    std::vector<std::pair<std::string, std::string>> keyed;  // creation key, record
    keyed.reserve(ids.size());
    for (auto& id : ids) {
        auto it = keys.find(id);
        if (it == keys.end()) return false;
        keyed.emplace_back(std::move(it->second), id);
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = std::move(keyed[i].second);
    return true;
}

bool unique_clash(const std::exception& e) {
    if (const auto* db = dynamic_cast<const store::DatabaseError*>(&e);
        db && db->unique_violation())
        return true;
    std::string text = e.what();
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text.find("uq_wf_rec_time_trigger") != std::string::npos ||
           text.find("unique") != std::string::npos;
}

}  // namespace

std::optional<date::sys_days> read_due_date(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    if (is_iso_date_head(t) && (t.size() == 10 || parse_datetime(Value(t))))
        if (auto day = parse_day(t.substr(0, 10), "%Y-%m-%d")) return day;
    for (const char* format : {"%Y-%m-%d", "%Y/%m/%d", "%m/%d/%Y"})
        if (auto day = parse_day(t, format)) return day;
    return std::nullopt;
}

std::optional<util::TimePoint> read_due_time(const Value& v) {
    if (!v.is_string()) return std::nullopt;
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    if (is_iso_date_head(t))
        if (auto moment = parse_datetime(Value(t))) return moment;
    for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M:%S"})
        if (auto moment = parse_moment(t, format)) return moment;
    return std::nullopt;
}

void start_scanner(app::Application* application) {
    {
        std::lock_guard lock(g_scan_mutex);
        g_scan_app = application;
    }
    auto s = job_scheduler();
    if (!s) {
        QV_WARNING("[RecordTimeScanner] Scheduler is not running; scanner not started");
        return;
    }
    s->remove_job(SCAN_JOB_ID);
    s->add_interval_job(SCAN_JOB_ID, std::chrono::seconds(SCAN_INTERVAL_SECONDS), [] {
        app::Application* app;
        {
            std::lock_guard lock(g_scan_mutex);
            app = g_scan_app;
        }
        if (!app) {
            QV_ERROR("[RecordTimeScanner] No application to scan in");
            return;
        }
        try {
            scan_all();
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[RecordTimeScanner] Scan failed: ") + e.what());
        }
        store::end_session();
    });
    detail::note_scanner_start();
    QV_INFO("[RecordTimeScanner] Scanner started, every " + std::to_string(SCAN_INTERVAL_SECONDS) +
            " s");
}

void stop_scanner() {
    auto s = job_scheduler();
    if (!s) return;
    try {
        s->remove_job(SCAN_JOB_ID);
        QV_INFO("[RecordTimeScanner] Scanner stopped");
    } catch (...) {
    }
}

Value get_scan_stats() {
    std::lock_guard lock(g_scan_mutex);
    return g_stats;
}

int scan_all() {
    // Starting an instance may end this thread's session, so the triggers are read first.
    std::vector<Value> triggers;
    {
        auto& s = store::session();
        auto rows = s.execute(
            "SELECT t.* FROM workflow_triggers t JOIN workflows w ON w.id = t.workflow_id "
            "WHERE t.trigger_type = ? AND w.status = ? AND w.is_deleted = ? ORDER BY t.id",
            {"record_time_reached", "active",
             store::encode_cell(*store::table_def("workflows").column("is_deleted"), false)});
        rows.bind_rows();
        const auto& def = store::table_def("workflow_triggers");
        for (const auto& row : rows.rows)
            triggers.push_back(store::decode_row(def, row, s.dialect()));
    }
    int started = 0, errors = 0, scanned = 0;
    Value last_error = nullptr;
    for (const auto& trigger : triggers) {
        ++scanned;
        try {
            started += scan_workflow(trigger);
        } catch (const std::exception& e) {
            store::rollback_quietly();
            ++errors;
            last_error = e.what();
            QV_ERROR("[RecordTimeScanner] Scan of trigger " + text_of(trigger["id"]) +
                     " failed: " + e.what());
        }
    }
    const util::TimePoint now = workflow_now();
    {
        std::lock_guard lock(g_scan_mutex);
        g_stats = {{"last_scan_at", local_iso(now)},
                   {"last_scan_utc", util::iso_utc(now) + "+00:00"},
                   {"scanned_workflows", scanned},
                   {"triggered_instances", started},
                   {"errors", errors},
                   {"last_error", last_error}};
    }
    if (started > 0)
        QV_INFO("[RecordTimeScanner] Scanned " + std::to_string(scanned) + " triggers, started " +
                std::to_string(started) + " instances");
    return started;
}

namespace {

// The workflow of a trigger and the time field it watches, once both are known to be usable.
struct TimeWatch {
    Value workflow;
    std::string workflow_id;
    Value filter;  // the trigger's filter_config (an object, or null)
    std::string field_id;
    std::string type;  // "date" or "date_time"
};

// The active workflow of `trigger` and its time field, or nothing (with a warning for a field
// missing, foreign to the workflow's table, or of another type).
std::optional<TimeWatch> watch_of(store::Session& s, const Value& trigger) {
    const Value workflow = WorkflowService::find_workflow(text_of(trigger["workflow_id"]));
    if (workflow.is_null() || workflow["status"] != "active") return std::nullopt;
    const std::string workflow_id = text_of(workflow["id"]);
    const Value filter =
        trigger.value("filter_config", Value()).is_object() ? trigger["filter_config"] : Value();
    const Value field_value = filter.is_object() ? filter.value("time_field_id", Value()) : Value();
    if (!field_value.is_string() || field_value.get<std::string>().empty()) {
        QV_WARNING("[RecordTimeScanner] Workflow " + workflow_id + " has no time field");
        return std::nullopt;
    }
    const auto field_uuid = util::canonical_uuid(field_value.get<std::string>());
    std::vector<Value> fields;
    if (field_uuid)
        fields = store::select_rows(s, "fields", "id = ? AND table_id = ?",
                                    {*field_uuid, workflow["table_id"]});
    if (fields.empty()) {
        QV_WARNING("[RecordTimeScanner] Time field " + field_value.get<std::string>() +
                   " is not a field of the table of workflow " + workflow_id);
        return std::nullopt;
    }
    const std::string type = fields.front().value("type", "");
    if (type != "date" && type != "date_time") {
        QV_WARNING("[RecordTimeScanner] Time field of workflow " + workflow_id + " is of type " +
                   type);
        return std::nullopt;
    }
    return TimeWatch{workflow, workflow_id, filter, *field_uuid, type};
}

// The records of the watched table whose time has come by `now`, that match the trigger's
// conditions and have not fired yet, in the database's order of "created_at, id".
std::vector<std::string> due_records(store::Session& s, const TimeWatch& watch,
                                     util::TimePoint now) {
    const Value& workflow = watch.workflow;
    const Value& filter = watch.filter;
    const std::string& field_id = watch.field_id;
    const date::sys_days today = local_today(now);

    // The records already fired for this workflow and field.
    std::unordered_set<std::string> fired;
    for (const auto& r :
         s.execute("SELECT record_id FROM workflow_record_time_triggers WHERE workflow_id = ? AND "
                   "field_id = ?",
                   {watch.workflow_id, field_id})
             .rows)
        fired.insert(text_of(r[0]));

    const Value conditions = filter.value("conditions", Value());
    const bool conditional = conditions.is_array() && !conditions.empty();
    const Value group = {{"conditions", conditions},
                         {"conjunction", filter.value("conjunction", Value("and"))}};

    const auto& records = store::table_def("records");
    const auto& values_column = *records.column("values");
    const Value not_deleted = store::encode_cell(*records.column("is_deleted"), false);
    // The rows are read unordered (sorting all of them costs more than the scan itself); the due
    // ones are put in the database's order of "created_at, id" below.
    auto rows =
        s.execute("SELECT id, \"values\" FROM records WHERE table_id = ? AND is_deleted = ?",
                  {workflow["table_id"], not_deleted});
    std::vector<std::string> due;
    for (const auto& row : rows.rows) {
        std::string record_id = text_of(row[0]);
        if (fired.count(record_id)) continue;
        // Without conditions only the time field is needed: it is read without building the
        // whole document when the fast reader can tell what the full parse would give.
        Value values, time_value;
        bool found = false;
        if (conditional || !row[1].is_string() ||
            !util::read_member_fast(row[1].get_ref<const std::string&>(), field_id, time_value,
                                    found, util::kStoredJsonDepth)) {
            values = store::decode_cell(values_column, row[1], s.dialect());
            if (!values.is_object()) continue;
            auto it = values.find(field_id);
            found = it != values.end();
            if (found) time_value = std::move(*it);
        }
        if (!found || time_value.is_null()) continue;
        if (watch.type == "date") {
            const auto day = read_due_date(time_value);
            if (!day || *day > today) continue;
        } else {
            const auto moment = read_due_time(time_value);
            if (!moment || *moment > now) continue;
        }
        if (conditional && !evaluate_condition(group, values)) continue;
        due.push_back(std::move(record_id));
    }
    if (due.size() > 1 && !order_by_creation(s, due)) {
        // A creation time in a form not known here: the database tells the order.
        std::unordered_map<std::string, std::size_t> rank;
        for (const auto& r : s.execute("SELECT id FROM records WHERE table_id = ? AND is_deleted "
                                       "= ? ORDER BY created_at, id",
                                       {workflow["table_id"], not_deleted})
                                 .rows)
            rank.emplace(text_of(r[0]), rank.size());
        auto rank_of = [&](const std::string& id) {
            auto it = rank.find(id);
            return it == rank.end() ? rank.size() : it->second;
        };
        std::stable_sort(due.begin(), due.end(), [&](const std::string& a, const std::string& b) {
            return rank_of(a) < rank_of(b);
        });
    }
    return due;
}

// Commits the tracking rows of the `due` records, which claims them for this scan: the records
// claimed (in the order of `due`), or nothing when the rows could not be stored.
//
// The tracking rows are committed before any start. They go in with multi-row statements
// that skip a row already present (that record has fired); should a statement fail
// otherwise, its rows are tried one by one, each in a savepoint, so that a row failing
// skips only its record.
std::optional<std::vector<std::string>> claim_due_records(const TimeWatch& watch,
                                                          const std::vector<std::string>& due,
                                                          util::TimePoint now) {
    const std::string& workflow_id = watch.workflow_id;
    const std::string& field_id = watch.field_id;
    const auto& fired_def = store::table_def("workflow_record_time_triggers");
    const Value triggered_at =
        store::encode_cell(*fired_def.column("triggered_at"), Value(util::db_time(now)));
    auto insert_one = [&](store::Session& unit, const std::string& record_id) {
        unit.execute("SAVEPOINT record_time_row");
        try {
            unit.execute(
                "INSERT INTO workflow_record_time_triggers (id, workflow_id, record_id, field_id, "
                "triggered_at) VALUES (?, ?, ?, ?, ?)",
                {util::uuid4(), workflow_id, record_id, field_id, triggered_at});
            unit.execute("RELEASE SAVEPOINT record_time_row");
            return true;
        } catch (const store::DatabaseError& e) {
            unit.execute("ROLLBACK TO SAVEPOINT record_time_row");
            unit.execute("RELEASE SAVEPOINT record_time_row");
            if (e.conflict()) throw;  // the whole unit is tried again
            if (unique_clash(e))
                QV_DEBUG("[RecordTimeScanner] Record " + record_id + " already fired for " +
                         workflow_id);
            else
                QV_ERROR("[RecordTimeScanner] Tracking row for record " + record_id +
                         " not stored: " + e.what());
            return false;
        }
    };
    // Rows of one statement: 5 bound values each, 900 at most.
    constexpr std::size_t kRowsPerStatement = 180;
    auto insert_chunk = [&](store::Session& unit, std::size_t begin, std::size_t end,
                            std::unordered_set<std::string>& inserted) {
        std::string sql =
            "INSERT INTO workflow_record_time_triggers (id, workflow_id, record_id, field_id, "
            "triggered_at) VALUES ";
        store::Params params;
        params.reserve((end - begin) * 5);
        for (std::size_t i = begin; i < end; ++i) {
            sql += i == begin ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
            params.insert(params.end(),
                          {util::uuid4(), workflow_id, due[i], field_id, triggered_at});
        }
        sql += " ON CONFLICT (workflow_id, record_id, field_id) DO NOTHING RETURNING record_id";
        unit.execute("SAVEPOINT record_time_rows");
        try {
            for (const auto& r : unit.execute(sql, params).rows) inserted.insert(text_of(r[0]));
            unit.execute("RELEASE SAVEPOINT record_time_rows");
            for (std::size_t i = begin; i < end; ++i)
                if (!inserted.count(due[i]))
                    QV_DEBUG("[RecordTimeScanner] Record " + due[i] + " already fired for " +
                             workflow_id);
        } catch (const store::DatabaseError& e) {
            unit.execute("ROLLBACK TO SAVEPOINT record_time_rows");
            unit.execute("RELEASE SAVEPOINT record_time_rows");
            if (e.conflict()) throw;
            for (std::size_t i = begin; i < end; ++i)
                if (insert_one(unit, due[i])) inserted.insert(due[i]);
        }
    };
    std::vector<std::string> claimed;
    if (due.empty()) return claimed;
    try {
        const auto inserted = store::write_unit([&](store::Session& unit) {
            std::unordered_set<std::string> inserted;
            for (std::size_t begin = 0; begin < due.size(); begin += kRowsPerStatement)
                insert_chunk(unit, begin, std::min(due.size(), begin + kRowsPerStatement),
                             inserted);
            return inserted;
        });
        for (const auto& record_id : due)
            if (inserted.count(record_id)) claimed.push_back(record_id);
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR("[RecordTimeScanner] Tracking rows of workflow " + workflow_id +
                 " not stored: " + e.what());
        return std::nullopt;
    }
    return claimed;
}

// Stores an instance of the workflow for each claimed record: the pairs of record and instance
// stored.
//
// The instances are stored in one commit, with multi-row statements, and handed to the
// workers once they are visible to them. Should that fail, each record is started in a
// savepoint of its own within the same commit (one that fails skips only its record);
// should the commit itself fail, each record is started on its own.
std::vector<std::pair<std::string, std::string>> store_instances(
    const TimeWatch& watch, const std::vector<std::string>& claimed) {
    const Value& workflow = watch.workflow;
    auto event_for = [&](const std::string& record_id) {
        return WorkflowEvent::make(
            "record_time_reached", text_of(workflow["table_id"]), record_id, nullptr, std::nullopt,
            {{"workflow_id", watch.workflow_id}, {"time_field_id", watch.field_id}});
    };
    auto start_one = [&](const std::string& record_id) -> std::optional<std::string> {
        const Value instance =
            workflow_execution_engine()->start_instance(workflow, event_for(record_id));
        if (instance.is_null()) return std::nullopt;
        return text_of(instance["id"]);
    };
    auto start_each = [&](std::vector<std::pair<std::string, std::string>>& into, bool alone) {
        into.clear();
        for (const auto& record_id : claimed) {
            try {
                if (auto id = start_one(record_id)) into.emplace_back(record_id, *id);
            } catch (const std::exception& e) {
                if (alone) store::rollback_quietly();
                QV_ERROR("[RecordTimeScanner] Start for record " + record_id + " failed: " +
                         e.what());
            }
        }
    };
    std::vector<std::pair<std::string, std::string>> stored;  // record, instance
    if (claimed.empty()) return stored;
    bool together = false;
    try {
        store::atomic_unit(
            [&] {
                try {
                    std::vector<WorkflowEvent> events;
                    events.reserve(claimed.size());
                    for (const auto& record_id : claimed) events.push_back(event_for(record_id));
                    const auto instances =
                        workflow_execution_engine()->start_instances(workflow, events);
                    for (std::size_t i = 0; i < claimed.size(); ++i)
                        if (!instances[i].is_null())
                            stored.emplace_back(claimed[i], text_of(instances[i]["id"]));
                } catch (const std::exception& e) {
                    QV_WARNING(std::string("[RecordTimeScanner] Instances not stored at once, "
                                           "each in turn: ") +
                               e.what());
                    start_each(stored, false);
                }
            },
            store::Retry::Never);
        together = true;
    } catch (const std::exception& e) {
        QV_WARNING(std::string("[RecordTimeScanner] Instances not stored together, one by one: ") +
                   e.what());
    }
    if (!together) start_each(stored, true);
    return stored;
}

// Hands the stored instances to the workers: how many were started.
int submit_instances(const std::vector<std::pair<std::string, std::string>>& stored) {
    int started = 0;
    auto engine = workflow_execution_engine();
    for (const auto& [record_id, instance_id] : stored) {
        if (!engine->submit(instance_id))
            QV_ERROR("[RecordTimeScanner] Instance " + instance_id + " not submitted");
        ++started;
        QV_INFO("[RecordTimeScanner] Instance " + instance_id + " started for record " +
                record_id);
    }
    return started;
}

}  // namespace

int scan_workflow(const Value& trigger) {
    auto& s = store::session();
    const auto watch = watch_of(s, trigger);
    if (!watch) return 0;
    const util::TimePoint now = workflow_now();
    const std::vector<std::string> due = due_records(s, *watch, now);
    const auto claimed = claim_due_records(*watch, due, now);
    if (!claimed) return 0;
    return submit_instances(store_instances(*watch, *claimed));
}

}  // namespace quorvel::workflows
