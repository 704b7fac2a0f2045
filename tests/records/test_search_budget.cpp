// Searches that scan, and every search of a large table, run under a time budget: past it the
// search is refused with 422 and a catalogue text asking for a longer term, and its slot is free
// again. Searches of small tables take slots of their own and a paced turn, so they never wait
// behind long searches of large ones.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "records_fixture.h"
#include "store/database.h"
#include "tables/records_service.h"
#include "web/heavy_work.h"

namespace quorvel::testing::records_tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The large table: a million records on SQLite, fewer on PostgreSQL (whose searches all have the
// budget, and whose writes of the search index take longer).
int large_records() {
    return on_postgres() ? 200000 : 1000000;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class SearchBudget : public RecordsTest {
  protected:
    static void SetUpTestSuite() {
        RecordsTest::SetUpTestSuite();
        owner_ = new User(make_user("budget-owner"));
        base_ = create_base(*owner_);
        large_ = create_table(*owner_, base_, "Large");
        const std::string name = text_field(large_);
        // Written through the store in one transaction (the search texts by the database's
        // own triggers, as for every write); every text holds "large", none "zq".
        auto& s = store::session();
        s.begin();
        if (!on_postgres()) {
            // Made by the database itself, which is many times faster than binding each row.
            s.execute(
                "INSERT INTO records (id, table_id, \"values\", is_deleted, created_by, "
                "created_at, updated_at) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
                "FROM n WHERE i + 1 < ?) SELECT printf('%s-0000-4000-8000-%012x', ?, i), ?, "
                "json_object(?, 'Item ' || i || ' of the large table'), 0, ?, "
                "'2020-01-01 00:00:00', '2020-01-01 00:00:00' FROM n",
                {large_records(), util::uuid4().substr(0, 8), large_, name, owner_->id});
        } else {
            std::vector<store::Params> rows;
            rows.reserve(large_records());
            for (int i = 0; i < large_records(); ++i) {
                const json values = {{name, "Item " + std::to_string(i) + " of the large table"}};
                rows.push_back({util::uuid4(), large_, values.dump(), false, owner_->id,
                                "2020-01-01 00:00:00", "2020-01-01 00:00:00"});
            }
            s.execute_many(
                "INSERT INTO records (id, table_id, \"values\", is_deleted, created_by, "
                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                rows);
        }
        s.commit();
        store::end_session();
    }
    static void TearDownTestSuite() {
        delete owner_;
        owner_ = nullptr;
        RecordsTest::TearDownTestSuite();
    }
    void SetUp() override { saved_ = web::heavy_work_limits(); }
    void TearDown() override {
        web::set_heavy_work_limits(saved_);
        RecordsTest::TearDown();
    }

    static std::string text_field(const std::string& table, const User* who = nullptr) {
        return create_field(who ? *who : *owner_, table,
                            {{"name", "Text"}, {"type", "single_line_text"}});
    }
    static std::string search_path(const std::string& table, const std::string& term) {
        return "/api/tables/" + table + "/records?search=" + term;
    }
    static bool poll_until(const std::function<bool()>& done) {
        for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms))
            if (done()) return true;
        return false;
    }

    static User* owner_;
    static std::string base_, large_;
    web::HeavyWorkLimits saved_;
};

User* SearchBudget::owner_ = nullptr;
std::string SearchBudget::base_, SearchBudget::large_;

TEST_F(SearchBudget, AScanPastItsBudgetIsRefusedAndFreesItsSlot) {
    const int budget_ms = 100;
    {
        ScopedEnv small_budget({{"SEARCH_TIME_BUDGET_MS", std::to_string(budget_ms)}});
        for (const std::string& path : std::vector<std::string>{
                 search_path(large_, "zq"), "/api/tables/" + large_ + "/records/search?keyword=zq"}) {
            const auto start = Clock::now();
            HttpReply r = call(*owner_, "GET", path);
            const double took = seconds_since(start);
            EXPECT_EQ(r.status, 422) << path << ": " << r.body;
            json body = r.body_json();
            EXPECT_EQ(body["error"], "search_timeout");
            EXPECT_EQ(body["message"], zh("search_took_too_long_use_longer_term"));
            EXPECT_FALSE(body["request_id"].get<std::string>().empty());
            EXPECT_LT(took, budget_ms / 1000.0 + 1.0) << path;
            std::printf("[ figures  ] %s refused after %.3f s (budget %d ms)\n", path.c_str(), took,
                        budget_ms);
        }
        EXPECT_TRUE(poll_until([] { return web::heavy_work_running() == 0; }));
    }
    // A rare term the index answers stays well within the budget, however large the table.
    json rare = ok(*owner_, "GET", search_path(large_, "Item%20199999%20of"));
    EXPECT_EQ(rare["meta"]["pagination"]["total"], 1);
    // With the default budget the same connection pool and slots serve a scan of a small table.
    const std::string small = create_table(*owner_, base_, "Small");
    create_record(*owner_, small, {{text_field(small), "zq here"}});
    json found = ok(*owner_, "GET", search_path(small, "zq"));
    EXPECT_EQ(found["meta"]["pagination"]["total"], 1);
}

TEST_F(SearchBudget, ASmallTableIsSearchedWhileMembersKeepScansOfALargeOneInFlight) {
    // The bounds of a 2-core machine: two heavy searches at once, one for each caller.
    web::HeavyWorkLimits l = saved_;
    l.concurrency = 2;
    l.per_caller = 1;
    web::set_heavy_work_limits(l);
    std::vector<User> members;
    for (int i = 0; i < 4; ++i) {
        members.push_back(make_user("scanner"));
        ok(*owner_, "POST", "/api/bases/" + base_ + "/members",
           {{"email", members.back().email}, {"role", "viewer"}}, 201);
    }
    const User other = make_user("small-searcher");
    const std::string small = create_table(other, create_base(other), "Small");
    const std::string name = text_field(small, &other);
    std::vector<json> entries;
    for (int i = 0; i < 1000; ++i)
        entries.push_back({{"values", {{name, "row " + std::to_string(i) + (i % 10 ? "" : " zq")}}}});
    ok(other, "POST", "/api/tables/" + small + "/records/batch", {{"records", entries}});

    std::atomic<bool> stop{false};
    std::atomic<int> scans_started{0}, scans_answered{0};
    std::vector<std::thread> scanners;
    for (const User& m : members)
        for (int k = 0; k < 2; ++k)
            scanners.emplace_back([&, m] {
                while (!stop) {
                    ++scans_started;
                    HttpReply r = call(m, "GET", search_path(large_, "zq"));
                    if (r.status == 200 || r.status == 422) ++scans_answered;
                    if (r.status != 200) std::this_thread::sleep_for(20ms);
                }
            });
    ASSERT_TRUE(poll_until([] { return web::heavy_work_running() >= 2; }));

    std::vector<double> took;
    for (int i = 0; i < 16; ++i) {
        const auto start = Clock::now();
        HttpReply r = call(other, "GET", search_path(small, "zq"));
        took.push_back(seconds_since(start));
        EXPECT_EQ(r.status, 200) << i << ": " << r.body;
        if (r.status == 200) {
            EXPECT_EQ(r.body_json()["meta"]["pagination"]["total"], 100);
        }
        // The fault this guards against is a wait of 5 s for a slot or a turn, then 503.
        EXPECT_LT(took.back(), 2.5) << i;
    }
    stop = true;
    for (auto& t : scanners) t.join();
    EXPECT_GT(scans_answered.load(), 0);
    std::sort(took.begin(), took.end());
    std::printf("[ figures  ] small-table search under %d scans in flight: median %.3f s, max %.3f s\n",
                static_cast<int>(scanners.size()), took[took.size() / 2], took.back());
}

// The index answers a term of three characters or more without a scan, but a term that every
// record holds still makes a search of a large table read all of them: it has the budget as
// well, and it runs in the slots of large tables, never in the turns of small tables' searches.
TEST_F(SearchBudget, ASearchOfATermInEveryRecordOfALargeTableKeepsTheBudgetAndOffSmallTables) {
    if (on_postgres()) GTEST_SKIP() << "every search has the budget there; the million is SQLite's";
    const int budget_ms = 200;
    ScopedEnv small_budget({{"SEARCH_TIME_BUDGET_MS", std::to_string(budget_ms)}});
    web::HeavyWorkLimits l = saved_;
    l.concurrency = 2;
    l.per_caller = 1;
    web::set_heavy_work_limits(l);
    std::vector<User> members;
    for (int i = 0; i < 4; ++i) {
        members.push_back(make_user("word-searcher"));
        ok(*owner_, "POST", "/api/bases/" + base_ + "/members",
           {{"email", members.back().email}, {"role", "viewer"}}, 201);
    }
    const User other = make_user("small-word-searcher");
    const std::string small = create_table(other, create_base(other), "Small");
    const std::string name = text_field(small, &other);
    std::vector<json> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back({{"values", {{name, "row " + std::to_string(i)}}}});
    ok(other, "POST", "/api/tables/" + small + "/records/batch", {{"records", entries}});

    for (const std::string& path :
         std::vector<std::string>{search_path(large_, "large"),
                                  "/api/tables/" + large_ + "/records/search?keyword=large"}) {
        const auto start = Clock::now();
        HttpReply r = call(members.front(), "GET", path);
        const double took = seconds_since(start);
        EXPECT_EQ(r.status, 422) << path << ": " << r.body.substr(0, 300);
        EXPECT_EQ(r.body_json().value("error", json()), "search_timeout") << path;
        EXPECT_LT(took, budget_ms / 1000.0 + 1.0) << path;
        std::printf("[ figures  ] %s over %d records refused after %.3f s (budget %d ms)\n",
                    path.c_str(), large_records(), took, budget_ms);
    }

    // Eight such searches kept in flight by four members.
    std::atomic<bool> stop{false};
    std::atomic<int> refused_in_time{0};
    std::vector<std::thread> searchers;
    for (const User& m : members)
        for (int k = 0; k < 2; ++k)
            searchers.emplace_back([&, m] {
                while (!stop) {
                    HttpReply r = call(m, "GET", search_path(large_, "large"));
                    if (r.status == 422) ++refused_in_time;
                    if (r.status != 422) std::this_thread::sleep_for(20ms);
                }
            });
    // Checked without returning: the searchers must be stopped and joined whatever happens.
    EXPECT_TRUE(poll_until([] { return web::heavy_work_running() >= 2; }));
    std::vector<double> took;
    for (int i = 0; i < 12; ++i) {
        const auto start = Clock::now();
        HttpReply r = call(other, "GET", search_path(small, "row"));
        took.push_back(seconds_since(start));
        EXPECT_EQ(r.status, 200) << i << ": " << r.body;
        if (r.status == 200) {
            EXPECT_EQ(r.body_json()["meta"]["pagination"]["total"], 100);
        }
        EXPECT_LT(took.back(), 1.0) << i;
    }
    stop = true;
    for (auto& t : searchers) t.join();
    EXPECT_GT(refused_in_time.load(), 0);
    std::sort(took.begin(), took.end());
    std::printf(
        "[ figures  ] 100-record search under %d searches of every record in flight: "
        "median %.3f s, max %.3f s\n",
        static_cast<int>(searchers.size()), took[took.size() / 2], took.back());
}

}  // namespace
}  // namespace quorvel::testing::records_tests
