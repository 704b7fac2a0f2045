// Heavy requests (searches, exports) run in slots of their own, fewer than the workers: light
// requests are answered while every slot is taken, a caller over its share is told to slow down
// (429), a request that finds no free slot in time is told to come back (503 with Retry-After),
// and exports are limited per user. The server paces searches of records, told by their request
// line, except those that may scan a table not known to be small.
#include <atomic>
#include <thread>

#include "records_fixture.h"
#include "table_routes/records_routes.h"
#include "tables/records_service.h"
#include "web/envelope.h"
#include "web/heavy_work.h"

namespace quorvel::testing::records_tests {
namespace {

using namespace std::chrono_literals;

class HeavyRequests : public RecordsTest {
  protected:
    void SetUp() override { saved_ = web::heavy_work_limits(); }
    void TearDown() override {
        web::set_heavy_work_limits(saved_);
        RecordsTest::TearDown();
    }
    static bool poll_until(const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
            if (done()) return true;
        return false;
    }
    web::HeavyWorkLimits saved_;
};

TEST_F(HeavyRequests, BoundedSlotsPerCallerAndInAllWhileLightRequestsGoOn) {
    web::HeavyWorkLimits l;
    l.concurrency = 2;
    l.per_caller = 1;
    l.caller_wait = 300ms;
    l.slot_wait = 300ms;
    l.retry_after_seconds = 3;
    web::set_heavy_work_limits(l);
    // A heavy route that keeps its slot until released.
    static std::atomic<bool> release{false};
    release = false;
    server_->app().router.get("/api/test/heavy-hold", web::heavy_work([](web::Request&) {
                                  for (int i = 0; i < 2000 && !release; ++i)
                                      std::this_thread::sleep_for(10ms);
                                  return web::success_response();
                              }));
    const User a = make_user("heavy-a"), b = make_user("heavy-b"), c = make_user("heavy-c");
    const std::string table = create_table(c, create_base(c));
    create_record(c, table, json::object());

    std::vector<std::thread> holders;
    std::atomic<int> held_ok{0};
    auto hold = [&](const User& who) {
        holders.emplace_back([&, who] {
            if (call(who, "GET", "/api/test/heavy-hold").status == 200) ++held_ok;
        });
    };
    hold(a);
    ASSERT_TRUE(poll_until([] { return web::heavy_work_running() == 1; }));
    // Over its share: the same user's second heavy request waits briefly, then 429.
    HttpReply again = call(a, "GET", "/api/test/heavy-hold");
    EXPECT_EQ(again.status, 429) << again.body;
    EXPECT_EQ(again.body_json()["error"], "too_many_requests");
    hold(b);
    ASSERT_TRUE(poll_until([] { return web::heavy_work_running() == 2; }));
    // Every slot taken: a search that scans a large table (here: of at least 1 record) finds
    // none in time and is told when to come back...
    {
        ScopedEnv bound(std::map<std::string, std::string>{{"SEARCH_SMALL_TABLE_RECORDS", "1"}});
        HttpReply search = call(c, "GET", "/api/tables/" + table + "/records?search=x");
        EXPECT_EQ(search.status, 503) << search.body;
        EXPECT_EQ(search.header("retry-after"), "3");
        EXPECT_EQ(search.body_json()["error"], "service_unavailable");
        EXPECT_EQ(search.body_json()["code"], 503);
    }
    // ...while light requests, and a scan of a small table (in slots of its own), are answered.
    EXPECT_EQ(call(c, "GET", "/api/tables/" + table + "/records").status, 200);
    EXPECT_EQ(call(c, "GET", "/api/health").status, 200);
    const std::string small = create_table(c, create_base(c));
    json small_found = ok(c, "GET", "/api/tables/" + small + "/records?search=x");
    EXPECT_EQ(small_found["meta"]["pagination"]["total"], 0);

    release = true;
    for (auto& t : holders) t.join();
    EXPECT_EQ(held_ok.load(), 2);
    EXPECT_EQ(web::heavy_work_running(), 0u);
    json found = ok(c, "GET", "/api/tables/" + table + "/records?search=x");
    EXPECT_EQ(found["meta"]["pagination"]["total"], 0);
}

TEST_F(HeavyRequests, ExportsAreLimitedPerUser) {
    const User u = make_user("exports"), other = make_user("exports-other");
    const std::string table = create_table(u, create_base(u));
    const std::string other_table = create_table(other, create_base(other));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(call(u, "POST", "/api/export/csv", {{"table_id", table}}).status, 200) << i;
    HttpReply refused = call(u, "POST", "/api/export/json", {{"table_id", table}});
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.body_json()["error"], "too_many_requests");
    // Another user is not affected.
    EXPECT_EQ(call(other, "POST", "/api/export/csv", {{"table_id", other_table}}).status, 200);
}

TEST_F(HeavyRequests, SearchesArePacedByTheirRequestLineUnlessTheyMayScanALargeTable) {
    // A table known to be small (it has no records), one known to be large (by a bound of 1
    // record while it is listed), and one never seen.
    const std::string small = "0f2c6c2e-8a43-4d0e-9d36-3f1b8f5a7c11";
    ASSERT_FALSE(tables::RecordService::is_large_table(small));
    const User u = make_user("paced");
    const std::string large = create_table(u, create_base(u));
    create_record(u, large, json::object());
    {
        ScopedEnv bound(std::map<std::string, std::string>{{"SEARCH_SMALL_TABLE_RECORDS", "1"}});
        ok(u, "GET", "/api/tables/" + large + "/records");
    }
    ASSERT_EQ(tables::RecordService::known_large_table(large), std::optional<bool>(true));
    const std::string unknown = "/api/tables/5d1e7d9a-0b7c-4f6e-9a51-2b8c4d6e8f00";

    const std::string t = "/api/tables/" + small;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"GET " + t + "/records?search=abc HTTP/1.1", true},
        {"GET " + t + "/records?page=2&search=a%20b&per_page=100 HTTP/1.1", true},
        {"GET " + t + "/records/search?keyword=x HTTP/1.1", true},
        {"GET " + t + "/records?s%65arch=abc HTTP/1.1", true},
        {"GET " + t + "/records?search= HTTP/1.1", false},
        {"GET " + t + "/records?search=&page=2 HTTP/1.1", false},
        {"GET " + t + "/records?research=abc HTTP/1.1", false},
        {"GET " + t + "/records?page=2 HTTP/1.1", false},
        {"GET " + t + "/records/search?search=x HTTP/1.1", false},
        {"GET " + t + "/records#?search=x HTTP/1.1", false},
        {"GET " + t + "/history?search=x HTTP/1.1", false},
        {"GET /api/tables//records?search=x HTTP/1.1", false},
        {"POST " + t + "/records?search=x HTTP/1.1", false},
        {"HEAD " + t + "/records?search=x HTTP/1.1", false},
        {"GET /api/bases?search=x HTTP/1.1", false},
        {"GET", false},
        // Any search of a large table or one not seen lately, even of a term the index answers
        // (one that every record holds reads them all): bounded by its slots.
        {"GET /api/tables/" + large + "/records?search=ab HTTP/1.1", false},
        {"GET /api/tables/" + large + "/records/search?keyword=x HTTP/1.1", false},
        {"GET " + unknown + "/records?search=ab HTTP/1.1", false},
        {"GET /api/tables/" + large + "/records?search=abc HTTP/1.1", false},
        {"GET " + unknown + "/records?search=abc HTTP/1.1", false},
    };
    for (const auto& [line, search] : cases)
        EXPECT_EQ(table_routes::is_record_search(line), search) << line;
}

// Whether a table is large: on PostgreSQL the record count the database keeps (here made to
// exceed the rows), read without counting the records; on SQLite the records, counted.
TEST_F(HeavyRequests, TableSizeFollowsTheKeptRecordCountOnPostgres) {
    const User u = make_user("kept-count");
    const std::string base = create_base(u);
    const std::string two = create_table(u, base, "Two"), one = create_table(u, base, "One");
    for (const std::string& t : {two, two, one}) create_record(u, t, json::object());
    if (on_postgres()) {
        // Three more, in a slot that no connection writes to.
        store::session().execute(
            "INSERT INTO record_search_counts (table_id, slot, n, version) VALUES (?, 64, 3, 1)",
            {store::check_uuid_value(store::Value(one))});
        store::end_session();
    }
    ScopedEnv bound(std::map<std::string, std::string>{{"SEARCH_SMALL_TABLE_RECORDS", "2"}});
    ::testing::internal::CaptureStdout();
    store::set_statement_echo(true);
    const bool two_large = tables::RecordService::is_large_table(two);
    const bool one_large = tables::RecordService::is_large_table(one);
    store::set_statement_echo(false);
    const std::string statements = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(two_large);
    EXPECT_EQ(one_large, on_postgres());
    if (on_postgres()) {
        EXPECT_EQ(statements.find("FROM records"), std::string::npos) << statements;
    }
    store::end_session();
}

}  // namespace
}  // namespace quorvel::testing::records_tests
