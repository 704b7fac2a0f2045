// Workflows started by time: the record-time scan over date and date-time fields, and a real
// scheduled run on the server's scheduler with the clock moved to its due time.
#include <date/tz.h>

#include <set>

#include "cache/redis.h"
#include "support/refusals.h"
#include "workflows/record_time_scan.h"
#include "workflows/scheduler.h"
#include "workflows_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

// Checks when time-based workflows start and that a due record or a due minute starts one run per
// workflow. The scan tests create workflows through the server, write record values straight into
// the store, call scan_all() and compare its count with the runs and with the tracking rows. The
// scheduler test moves a clock of its own past the due minute and waits for the job to fire. Two
// of the tests replace the workflow clock, which must happen before anything is judged due and is
// undone in TearDown. Runs are read after settle(), not straight after a scan.
class TimeTriggers : public WorkflowsTest {
  protected:
    // The clock is set through a free function and would outlive the test, so it is dropped here
    // before the base class tears down the rest.
    void TearDown() override {
        workflows::set_workflow_clock(nullptr);
        WorkflowsTest::TearDown();
    }
    // Takes the calendar day in the machine's own time zone, because around midnight the UTC day
    // can differ from it and "today" would then be wrong by one. The shift is added to the floored
    // day: for a moment on 2030-05-06 local time, a shift of -3 gives "2030-05-03".
    static std::string local_day(util::TimePoint t, int shift_days) {
        const auto local = date::current_zone()->to_local(date::floor<std::chrono::seconds>(t));
        return date::format("%F", date::floor<date::days>(local) + date::days(shift_days));
    }
    // Counts tracking rows, not runs. The two can differ, since a tracking row inserted by a test
    // blocks a record without any run behind it.
    static std::size_t fired(const std::string& workflow_id) {
        return store::select_rows(store::session(), "workflow_record_time_triggers",
                                  "workflow_id = ?", {workflow_id})
            .size();
    }
};

// Five records and five workflows cover the cases of one scan, and later steps change one thing at
// a time and scan again. The steps build on each other: the tracking rows left by earlier scans
// decide what later scans may still fire.
TEST_F(TimeTriggers, TheScanFiresDueRecordsOnce) {
    const User owner = make_user("sowner");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    const std::string day = text_field(owner, t, "Day", "date");
    const std::string moment = text_field(owner, t, "At", "date_time");
    const std::string tag = text_field(owner, t, "Tag");
    const util::TimePoint now = util::now_utc();
    // The clock is frozen at a copied value, so "an hour ago", "in an hour" and the day shifts
    // keep their side of the due line however long the test takes.
    workflows::set_workflow_clock([now] { return now; });
    // The first 19 characters are the form YYYY-MM-DDTHH:MM:SS; cutting there drops any fraction
    // of a second, and the Z then marks the rest as UTC.
    const std::string hour_ago = util::iso_utc(now - std::chrono::hours(1)).substr(0, 19) + "Z";
    const std::string hour_on = util::iso_utc(now + std::chrono::hours(1)).substr(0, 19) + "Z";

    const std::string today = create_record(owner, t, {{tag, "go"}})["id"];
    const std::string tomorrow = create_record(owner, t, json::object())["id"];
    const std::string past = create_record(owner, t, {{tag, "stay"}})["id"];
    const std::string future = create_record(owner, t, json::object())["id"];
    const std::string empty = create_record(owner, t, json::object())["id"];
    // Values as stored, whatever the record route makes of them. (A scan may end this thread's
    // session, so it is looked up at each use.)
    auto set = [&](const std::string& id, json values) {
        // The values object is written as a whole, so a call has to repeat the tag if the
        // condition on it should still see one.
        store::update_row(store::session(), "records", id, {{"values", values}});
    };
    set(today, {{day, local_day(now, 0) + "T23:59:00+09:00"}, {tag, "go"}});
    set(tomorrow, {{day, local_day(now, 1)}});
    set(past, {{moment, hour_ago}, {tag, "stay"}, {day, "not a date"}});
    set(future, {{moment, hour_on}, {day, local_day(now, 1)}});
    set(empty, {{day, ""}, {moment, nullptr}});

    // Extra settings are merged into filter_config beside time_field_id, which is where the
    // conditions of a trigger belong.
    auto trigger = [](const std::string& field, json extra = json::object()) {
        json filter = {{"time_field_id", field}};
        filter.update(extra);
        return json{{"trigger_type", "record_time_reached"}, {"filter_config", filter}};
    };
    const std::string on_day = workflow(owner, base, t, trigger(day), json::array());
    const std::string on_day_too = workflow(owner, base, t, trigger(day), json::array());
    const std::string on_moment = workflow(owner, base, t, trigger(moment), json::array());
    const std::string conditional = workflow(
        owner, base, t,
        trigger(moment,
                {{"conditions", {{{"field_id", tag}, {"operator", "equals"}, {"value", "go"}}}}}),
        json::array());
    // Set up like on_day and then paused, so its status is the one thing that can keep it from
    // firing for the same due record.
    const std::string paused = workflow(owner, base, t, trigger(day), json::array());
    ok(owner, "POST", "/api/workflows/" + paused + "/pause");

    // Two workflows on one field fire the same record once each; the conditional one waits.
    EXPECT_EQ(workflows::scan_all(), 3);
    settle();
    const json stats = workflows::get_scan_stats();
    // Four of the five workflows are scanned, as the paused one does not count. The three starts
    // are on_day and on_day_too for today, and on_moment for past. The unreadable date in past and
    // the empty values in the last record are not due, and they are not errors either.
    EXPECT_EQ(stats["scanned_workflows"], 4);
    EXPECT_EQ(stats["triggered_instances"], 3);
    EXPECT_EQ(stats["errors"], 0);
    for (const auto& [w, record] : std::vector<std::pair<std::string, std::string>>{
             {on_day, today}, {on_day_too, today}, {on_moment, past}}) {
        const auto runs = instances_of(w);
        ASSERT_EQ(runs.size(), 1u) << w;
        EXPECT_EQ(runs[0]["trigger_type"], "record_time_reached");
        EXPECT_EQ(runs[0]["trigger_record_id"], record);
        EXPECT_EQ(runs[0]["context"]["trigger_event"]["metadata"],
                  json({{"workflow_id", w}, {"time_field_id", w == on_moment ? moment : day}}));
    }
    // The only record with a passed moment is past, and its tag is still "stay"; the record tagged
    // "go" has no moment at all.
    EXPECT_TRUE(instances_of(conditional).empty());
    EXPECT_TRUE(instances_of(paused).empty());

    // A second scan, a re-dated record and a record meeting the condition later.
    EXPECT_EQ(workflows::scan_all(), 0);
    set(today, {{day, local_day(now, -3)}, {tag, "go"}});
    // Having fired is remembered by workflow, record and field, not by the date, so moving today
    // to three days ago does not make it fire again.
    EXPECT_EQ(workflows::scan_all(), 0);
    set(past, {{moment, hour_ago}, {tag, "go"}});
    // The failed condition left no tracking row behind, so the record can still fire for the
    // conditional workflow. For on_moment it has fired already, which keeps the count at 1.
    EXPECT_EQ(workflows::scan_all(), 1);
    settle();
    EXPECT_EQ(fired(conditional), 1u);

    // A time field turned into text starts nothing and counts no error.
    store::update_row(store::session(), "fields", day, {{"type", "single_line_text"}});
    set(tomorrow, {{day, local_day(now, -1)}});
    // Yesterday's date would make tomorrow due for both day workflows, so the field's type alone
    // holds it back here.
    EXPECT_EQ(workflows::scan_all(), 0);
    EXPECT_EQ(workflows::get_scan_stats()["errors"], 0);
    EXPECT_EQ(fired(on_day), 1u);

    // A tracking row that exists already is recognised as such, not as a failure.
    store::update_row(store::session(), "fields", day, {{"type", "date"}});
    auto& s = store::session();
    s.begin();
    // Plays the part of another scan that recorded this pair first. The row has to be committed
    // before scan_all() runs, so that the scan meets it.
    store::insert_row(s, "workflow_record_time_triggers",
                      {{"workflow_id", on_day_too}, {"record_id", tomorrow}, {"field_id", day}});
    s.commit();
    EXPECT_EQ(workflows::scan_all(), 1);  // only on_day fires the record
    settle();
    // The one run is still that of today from the first scan; the record with the inserted row
    // added none.
    EXPECT_EQ(instances_of(on_day_too).size(), 1u);
}

// Covers a larger set of due records, with the count, the started runs and the tracking rows
// checked against the same set of ids.
TEST_F(TimeTriggers, ManyDueRecordsFireOnceEach) {
    const User owner = make_user("smany");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    const std::string day = text_field(owner, t, "Day", "date");
    const std::string on_day = workflow(
        owner, base, t,
        json{{"trigger_type", "record_time_reached"}, {"filter_config", {{"time_field_id", day}}}},
        json::array());
    // 400 records, every other one due; three of the due ones have fired already.
    std::set<std::string> due;
    {
        auto& s = store::session();
        s.begin();
        for (int i = 0; i < 400; ++i) {
            // Even numbers are due and odd ones lie in 2099, giving 200 of each. The remainder by
            // 9 keeps the day to one digit after the "0": i = 8 gives 2020-01-09 and i = 10 gives
            // 2020-01-02.
            const json values = {
                {day, i % 2 ? "2099-06-01" : "2020-01-0" + std::to_string(1 + i % 9)}, {"n", i}};
            const std::string id =
                store::insert_row(s, "records", {{"table_id", t}, {"values", values}})["id"];
            if (i % 2 == 0) due.insert(id);
        }
        // Uses up the first three ids in set order: each gets a tracking row and only then leaves
        // the set, so due ends with the 197 ids that may still start a run.
        for (int k = 0; k < 3; ++k) {
            store::insert_row(
                s, "workflow_record_time_triggers",
                {{"workflow_id", on_day}, {"record_id", *due.begin()}, {"field_id", day}});
            due.erase(due.begin());
        }
        s.commit();
    }
    EXPECT_EQ(workflows::scan_all(), 197);
    settle();
    EXPECT_EQ(workflows::get_scan_stats()["errors"], 0);
    std::set<std::string> started;
    for (const auto& run : instances_of(on_day)) {
        EXPECT_EQ(run["context"]["trigger_event"]["record_id"], run["trigger_record_id"]);
        // insert() reports false for an id already in the set, so a second run for the same record
        // fails here by itself.
        EXPECT_TRUE(started.insert(run["trigger_record_id"].get<std::string>()).second);
    }
    EXPECT_EQ(started, due);
    // 197 rows from the scan and the 3 inserted by hand make 200, while the runs stay at 197.
    EXPECT_EQ(fired(on_day), 200u);
    EXPECT_EQ(workflows::scan_all(), 0);
    EXPECT_EQ(instances_of(on_day).size(), 197u);
}

TEST(DueValues, DatesAndMomentsAsTheyAreWritten) {
    struct Case {
        json value;
        std::string day;     // "" when it does not read as a date
        std::string moment;  // "" when it does not read as a moment
    };
    // A date is taken as written and a moment is turned into UTC: 23:30 at +09:00 keeps the day
    // 2030-05-06 but becomes 14:30. A bare ISO date is also a moment at midnight, whereas the
    // slash forms read as one kind only, depending on whether a time follows. Outer spaces are
    // ignored, and 30 February or a number reads as neither.
    const std::vector<Case> cases = {
        {"2030-05-06", "2030-05-06", "2030-05-06T00:00:00"},
        {" 2030-05-06T23:30:00+09:00 ", "2030-05-06", "2030-05-06T14:30:00"},
        {"2030-05-06T01:00:00Z", "2030-05-06", "2030-05-06T01:00:00"},
        {"2030/05/06", "2030-05-06", ""},
        {"05/06/2030", "2030-05-06", ""},
        {"2030/05/06 07:08:09", "", "2030-05-06T07:08:09"},
        {"2030-02-30", "", ""},
        {"", "", ""},
        {12345, "", ""},
        {"soon", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto day = workflows::read_due_date(c.value);
        EXPECT_EQ(day ? date::format("%F", *day) : "", c.day);
        const auto moment = workflows::read_due_time(c.value);
        EXPECT_EQ(moment ? util::iso_utc(*moment) : "", c.moment);
    }
}

TEST_F(TimeTriggers, AScheduledWorkflowRunsOnceAtItsTime) {
    const User owner = make_user("tsowner");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    auto scheduler = workflows::job_scheduler();
    ASSERT_TRUE(scheduler) << "the first request starts the scheduler";
    const util::TimePoint now = util::now_utc();
    // Atomic because the scheduler may ask for the time on another thread while the test moves it.
    // The value is a count of microseconds since the epoch, the unit in which the lambda below
    // rebuilds the time point.
    std::atomic<long long> clock{now.time_since_epoch().count()};
    workflows::set_workflow_clock(
        [&clock] { return util::TimePoint(std::chrono::microseconds(clock.load())); });
    // The schedule holds hours and minutes only, so the due time must be a whole minute. At
    // 10:15:42 this gives 10:16:00, and even at exactly 10:15:00 it lies ahead.
    const auto due = date::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
    const json trigger = {{"trigger_type", "specified_time"},
                          {"filter_config",
                           {{"schedule",
                             {{"start_date", date::format("%F", due)},
                              {"start_time", date::format("%H:%M", due)},
                              {"repeat_type", "no_repeat"},
                              {"end_type", "never"},
                              {"timezone", "UTC"}}}}}};
    const std::string w = workflow(owner, base, t, trigger, json::array());
    const std::string paused = workflow(owner, base, t, trigger, json::array());
    EXPECT_TRUE(scheduler->has_job("workflow-schedule-" + w));
    ok(owner, "POST", "/api/workflows/" + paused + "/pause");
    EXPECT_FALSE(scheduler->has_job("workflow-schedule-" + paused));

    // Puts the workflow clock 300000 microseconds, or 0.3 seconds, past the due minute.
    clock =
        std::chrono::time_point_cast<std::chrono::microseconds>(due).time_since_epoch().count() +
        300000;
    scheduler->wake();
    // The wait is measured on the steady clock, since the workflow clock stands still between
    // assignments. Running out of time only ends the loop; the size check below then fails.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         instances_of(w).empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    settle();
    const auto runs = instances_of(w);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["trigger_type"], "specified_time");
    EXPECT_TRUE(runs[0]["trigger_record_id"].is_null());
    EXPECT_TRUE(instances_of(paused).empty());
    EXPECT_FALSE(scheduler->has_job("workflow-schedule-" + w));

    // Another process meeting the same due run finds it claimed and starts nothing.
    ASSERT_TRUE(cache::redis_client()) << "the tests need a Redis server (REDIS_URL)";
    // Passes the same due time as the run that has just happened, which is what makes this call a
    // repeat and not a new run.
    workflows::trigger_workflow(w, std::chrono::time_point_cast<std::chrono::microseconds>(due));
    settle();
    EXPECT_EQ(instances_of(w).size(), 1u);

    // A passed one-shot schedule is not registered again; resuming a paused one in time is.
    EXPECT_FALSE(workflows::schedule_workflow(w));
    ok(owner, "POST", "/api/workflows/" + paused + "/resume");
    // The clock now stands past the due minute, so the resume request succeeds but registers no
    // job for this one-shot schedule.
    EXPECT_FALSE(scheduler->has_job("workflow-schedule-" + paused));
    workflows::unschedule_workflow(paused);  // no job: no failure
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
