// The job scheduler on a clock the test sets: the runs of each repeat type in zones other than
// the server's, end dates, days a month or year lacks, and the skips of overlapping, late and
// missed runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/time.h"
#include "workflows/record_time_scan.h"
#include "workflows/scheduler.h"

namespace quorvel::testing {
namespace {

using json = nlohmann::json;
using util::TimePoint;
using workflows::JobScheduler;

// The text must parse, because the result is dereferenced without a check. Every caller here
// passes a literal ISO time, which is read as UTC.
TimePoint at(const std::string& iso) {
    return *util::parse_time(iso);
}
std::string iso(TimePoint t) {
    return util::iso_utc(t);
}

// The first `n` runs of a schedule as seen from `now`.
std::vector<std::string> runs(json schedule, const std::string& now, std::size_t n) {
    // The clock stands still for the whole call, so validation and the trigger work from the same
    // moment and the result does not depend on the day the test runs.
    const TimePoint clock = at(now);
    workflows::set_workflow_clock([clock] { return clock; });
    const auto checked = workflows::validate_schedule_config(schedule);
    const auto trigger = workflows::schedule_trigger(schedule, checked);
    std::vector<std::string> out;
    // The first call has no previous run to count from. After that each run found is passed back
    // as the previous one while the clock stays put, so the trigger is walked forward without
    // waiting.
    auto next = trigger(std::nullopt, clock);
    // An empty result means the schedule has ended. The limit of n is needed for schedules with no
    // end, which would otherwise keep this loop going.
    while (next && out.size() < n) {
        out.push_back(iso(*next));
        next = trigger(*next, clock);
    }
    // The clock is shared by the whole process, so it is taken out again before a later test can
    // pick it up.
    workflows::set_workflow_clock(nullptr);
    return out;
}

// Builds a schedule that never ends unless told otherwise. Keys in extra replace the defaults of
// the same name, so passing end_type as end_date overrides "never", and new keys such as
// custom_interval are added.
json sched(const std::string& date, const std::string& time, const std::string& repeat,
           const std::string& zone, json extra = json::object()) {
    json s = {{"start_date", date},
              {"start_time", time},
              {"repeat_type", repeat},
              {"end_type", "never"},
              {"timezone", zone}};
    s.update(extra);
    return s;
}

TEST(ScheduleRuns, EachRepeatTypeInItsOwnZone) {
    struct Case {
        std::string what;
        json schedule;
        std::string now;
        std::vector<std::string> want;
        bool ends = false;  // no run after the last one wanted
    };
    // Start dates and times are wall time in the schedule's zone, while now and the wanted runs
    // are UTC. 09:30 in Tokyo is 00:30 UTC. 09:30 in New York is 14:30 UTC on 9 March and 13:30
    // from 10 March, when the clocks go forward. 10:00 on 1 January in Auckland is 21:00 UTC the
    // day before. 8 March 2030 is a Friday, so the next weekday run is on the 11th. Sixty days
    // after 1 January 2030 is 2 March, not 1 March.
    const std::vector<Case> cases = {
        {"daily from a future start, Tokyo wall time",
         sched("2030-03-10", "09:30", "daily", "Asia/Tokyo"),
         "2030-03-01T00:00:00",
         {"2030-03-10T00:30:00", "2030-03-11T00:30:00", "2030-03-12T00:30:00"}},
        {"daily across a daylight-saving change keeps the wall time",
         sched("2030-03-09", "09:30", "daily", "America/New_York"),
         "2030-03-01T00:00:00",
         {"2030-03-09T14:30:00", "2030-03-10T13:30:00", "2030-03-11T13:30:00"}},
        {"daily already started runs from the next time of day",
         sched("2030-01-01", "09:30", "daily", "UTC"),
         "2030-03-05T10:00:00",
         {"2030-03-06T09:30:00", "2030-03-07T09:30:00"}},
        {"weekly until an end date on its weekday, last run on it",
         sched("2030-03-04", "23:30", "weekly", "Europe/Berlin",
               {{"end_type", "end_date"}, {"end_date", "2030-03-18"}}),
         "2030-03-01T00:00:00",
         {"2030-03-04T22:30:00", "2030-03-11T22:30:00", "2030-03-18T22:30:00"},
         true},
        {"weekdays skip the weekend",
         sched("2030-03-08", "08:00", "weekdays", "Europe/London"),
         "2030-03-01T00:00:00",
         {"2030-03-08T08:00:00", "2030-03-11T08:00:00", "2030-03-12T08:00:00"}},
        {"monthly on the 31st skips shorter months",
         sched("2030-01-31", "12:00", "monthly", "Asia/Kolkata"),
         "2030-01-01T00:00:00",
         {"2030-01-31T06:30:00", "2030-03-31T06:30:00", "2030-05-31T06:30:00"}},
        {"yearly on 29 February only in leap years",
         sched("2028-02-29", "06:00", "yearly", "UTC"),
         "2028-01-01T00:00:00",
         {"2028-02-29T06:00:00", "2032-02-29T06:00:00"}},
        {"custom every 2 months is every 60 days",
         sched("2030-01-01", "10:00", "custom", "UTC",
               {{"custom_interval", 2}, {"custom_unit", "month"}}),
         "2029-12-01T00:00:00",
         {"2030-01-01T10:00:00", "2030-03-02T10:00:00", "2030-05-01T10:00:00"}},
        {"custom weeks up to the end date",
         sched("2030-01-01", "10:00", "custom", "UTC",
               {{"custom_interval", 1},
                {"custom_unit", "week"},
                {"end_type", "end_date"},
                {"end_date", "2030-01-15"}}),
         "2029-12-01T00:00:00",
         {"2030-01-01T10:00:00", "2030-01-08T10:00:00", "2030-01-15T10:00:00"},
         true},
        {"no repeat runs once",
         sched("2030-01-01", "10:00", "no_repeat", "Pacific/Auckland"),
         "2029-12-01T00:00:00",
         {"2029-12-31T21:00:00"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One run more than wanted is asked for. If the schedule should end, an extra run stays in
        // the list and fails the comparison; if it goes on, the extra is cut off below. The
        // no_repeat case asks for two runs and must get one.
        auto got = runs(c.schedule, c.now, c.want.size() + 1);
        if (!c.ends && got.size() > c.want.size()) got.resize(c.want.size());
        EXPECT_EQ(got, c.want);
    }
}

// A job whose runs the test counts and holds.
struct Probe {
    // Guards the fields below once a run can be under way, since the job runs on another thread
    // than the test.
    std::mutex m;
    std::condition_variable cv;
    // A run counts as started on entry and as done only after hold lets it go, so started above
    // done means a run is still inside.
    int started = 0, done = 0;
    bool hold = false;
    std::vector<std::string> due;
    void run(TimePoint t) {
        std::unique_lock lock(m);
        ++started;
        due.push_back(iso(t));
        cv.notify_all();
        // Waiting releases the mutex, so the test can read the counters and clear hold while the
        // run is stuck here. With hold false the run passes straight through.
        cv.wait(lock, [&] { return !hold; });
        ++done;
        cv.notify_all();
    }
    bool wait_started(int n) {
        std::unique_lock lock(m);
        // Counts runs since the probe was made, not since the call, so a run that began earlier
        // satisfies it at once. The time limit turns a run that never comes into a false result
        // instead of a hang.
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started >= n; });
    }
};

class SchedulerClock : public ::testing::Test {
  protected:
    void SetUp() override {
        // The bare count is turned back into a TimePoint as microseconds below, so this relies on
        // TimePoint ticking in microseconds.
        now_ = at("2030-01-01T00:00:00").time_since_epoch().count();
        workflows::set_workflow_clock(
            [this] { return TimePoint(std::chrono::microseconds(now_.load())); });
    }
    // The clock function holds a pointer to this fixture, so it has to be removed before the
    // fixture is destroyed.
    void TearDown() override { workflows::set_workflow_clock(nullptr); }
    // Moves the clock and lets the scheduler see it; waits until the job's next run lies past it.
    void move_to(JobScheduler& s, const std::string& t, const std::string& job = "j") {
        // The new time is stored before the wake; the other way round the scheduler could look at
        // the old time and go back to sleep.
        now_ = at(t).time_since_epoch().count();
        s.wake();
        // The deadline uses the real steady clock, because the workflow clock does not advance by
        // itself.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < deadline;) {
            auto next = s.next_run_time(job);
            // No next run also counts as moved past: that is how a one-shot job looks once its run
            // has been taken.
            if (!next || next->time_since_epoch().count() > now_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the scheduler did not move past " << t;
    }
    // Atomic because the test writes it while the scheduler's thread reads it through the clock
    // function.
    std::atomic<long long> now_{0};
};

TEST_F(SchedulerClock, OverlappingLateAndMissedRunsAreSkippedOrCoalesced) {
    JobScheduler s;
    Probe probe;
    s.add_job("j", workflows::interval_trigger(std::chrono::seconds(10), at("2030-01-01T00:00:00")),
              [&](TimePoint t) { probe.run(t); });
    // The start time itself is not a run: with the clock exactly on it, the first due time is one
    // interval later.
    EXPECT_EQ(iso(*s.next_run_time("j")), "2030-01-01T00:00:10");

    // On time: runs, and is held running.
    probe.hold = true;
    move_to(s, "2030-01-01T00:00:10.500000");
    // The first run must be inside the probe before the clock moves on, or the due time at 20
    // seconds would have nothing to overlap with.
    ASSERT_TRUE(probe.wait_started(1));
    // Due again while still running: skipped.
    move_to(s, "2030-01-01T00:00:20.200000");
    {
        std::lock_guard lock(probe.m);
        probe.hold = false;
        probe.cv.notify_all();
    }
    // The run ends; the scheduler marks it ended just after.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         s.job_running("j") && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // If the job still counted as running, the due times below would be skipped for overlapping
    // and the lateness rule would not be tested.
    ASSERT_FALSE(s.job_running("j"));
    // More than a second late: skipped.
    move_to(s, "2030-01-01T00:00:35");
    // Three runs missed; the latest is within a second: one run, for that due time.
    move_to(s, "2030-01-01T00:01:10.400000");
    // Skipped due times never reach the probe, so this is only its second start although the clock
    // has passed seven due times.
    ASSERT_TRUE(probe.wait_started(2)) << ::testing::PrintToString(probe.due);
    // Gives a wrongly queued extra run time to show up in the list before it is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(probe.m);
    // The job is handed its due time, not the moment it ran, hence no fractions. The due times at
    // 20 (overlap), 30 (five seconds late) and 40 to 60 (coalesced) are absent.
    EXPECT_EQ(probe.due, (std::vector<std::string>{"2030-01-01T00:00:10", "2030-01-01T00:01:10"}));
    // Due times stay on the ten-second grid of the start time; the 0.4 seconds of lateness do not
    // shift the next one.
    EXPECT_EQ(iso(*s.next_run_time("j")), "2030-01-01T00:01:20");
}

TEST_F(SchedulerClock, AOneShotJobRunsOnceAndIsGone) {
    JobScheduler s;
    Probe probe;
    const json schedule = sched("2030-01-01", "00:01", "no_repeat", "Europe/Paris");
    // 00:01 in Paris is 23:01 UTC the day before: already passed on this clock.
    now_ = at("2029-12-31T22:00:00").time_since_epoch().count();
    // Added only after the clock is set back, so that the single run still lies ahead, 61 minutes
    // away.
    s.add_job("j",
              workflows::schedule_trigger(schedule, workflows::validate_schedule_config(schedule)),
              [&](TimePoint t) { probe.run(t); });
    move_to(s, "2029-12-31T23:01:00.300000");
    ASSERT_TRUE(probe.wait_started(1));
    EXPECT_FALSE(s.has_job("j"));
    EXPECT_EQ(probe.due, std::vector<std::string>{"2029-12-31T23:01:00"});
    s.shutdown();
    EXPECT_FALSE(s.running());
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

TEST_F(SchedulerClock, StoppingDoesNotWaitForARunningJob) {
    // Held by a shared pointer so the test can give up its own reference while a run is still in
    // progress.
    auto s = std::make_shared<JobScheduler>();
    Probe probe;
    probe.hold = true;
    s->add_job("j",
               workflows::interval_trigger(std::chrono::seconds(10), at("2030-01-01T00:00:00")),
               [&](TimePoint t) { probe.run(t); });
    move_to(*s, "2030-01-01T00:00:10.100000");
    ASSERT_TRUE(probe.wait_started(1));
    const auto t0 = std::chrono::steady_clock::now();
    // The run is held until the flag is cleared further down, so a shutdown that waited for it
    // would never return.
    s->shutdown();
    s.reset();  // the running job keeps what it uses
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    std::unique_lock lock(probe.m);
    probe.hold = false;
    probe.cv.notify_all();
    // The job uses the probe on this test's stack, so the test must see the run finish before it
    // returns. Waiting gives up the lock, which the run needs in order to go on.
    EXPECT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(5), [&] { return probe.done == 1; }));
}

TEST(SchedulerServices, StartedThenTheScanJobRemovedThenStopped) {
    workflows::start_scheduler(nullptr);
    // This reference keeps the scheduler object alive after stop_scheduler, so its state can still
    // be asked for below.
    auto s = workflows::job_scheduler();
    ASSERT_TRUE(s);
    workflows::start_scanner(nullptr);
    EXPECT_TRUE(s->has_job(workflows::SCAN_JOB_ID));
    // Started again, the scan job is replaced, not doubled.
    workflows::start_scanner(nullptr);
    // The scan job is the only one here, so a second copy would make the count two.
    EXPECT_EQ(s->job_count(), 1u);
    workflows::stop_scanner();
    EXPECT_FALSE(s->has_job(workflows::SCAN_JOB_ID));
    workflows::stop_scheduler();
    // After the stop the accessor returns nothing, while the object held here reports that it no
    // longer runs.
    EXPECT_FALSE(workflows::job_scheduler());
    EXPECT_FALSE(s->running());
    // Without a scheduler these do nothing.
    workflows::stop_scanner();
    workflows::unschedule_workflow("00000000-0000-0000-0000-000000000000");
    // Scheduling reports false when there is no scheduler to take the job.
    EXPECT_FALSE(workflows::schedule_workflow("00000000-0000-0000-0000-000000000000"));
}

}  // namespace
}  // namespace quorvel::testing
