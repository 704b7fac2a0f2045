// Units of work run again when they clash with concurrent work: on SQLite and (with
// TEST_DATABASE_URL) PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "store/database.h"
#include "support/harness.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

class RetryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = std::make_shared<store::Database>(fresh_database_url(dir_.path()),
                                                store::PoolOptions{});
        store::set_database(db_);
        auto& s = store::session();
        s.execute("CREATE TABLE probe (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
        s.execute("INSERT INTO probe (id, n) VALUES (1, 0), (2, 0)");
    }
    void TearDown() override { store::end_session(); }
    static std::int64_t n_of(int id) {
        return store::session()
            .execute("SELECT n FROM probe WHERE id = ?", {id})
            .front()
            .integer("n");
    }
    TempDir dir_;
    std::shared_ptr<store::Database> db_;
};

// Two units read one row each and then write both, in opposite orders: a deadlock on
// PostgreSQL, a stale read snapshot on SQLite. The loser runs again whole, even though the code
// between the database and the retry turned the database's error into another; the work the
// failed attempt queued for after its commit is dropped.
TEST_F(RetryTest, ClashingUnitRunsAgainWholeAndQueuedWorkOnce) {
    const bool pg = store::session().dialect() == store::Dialect::PostgreSQL;
    std::atomic<int> attempts{0}, announced{0}, failed{0};
    std::latch both_read(2);
    auto unit = [&](int first, int second) {
        bool waited = false;
        try {
            store::run_retrying([&] {
                ++attempts;
                auto& s = store::session();
                s.begin();
                s.after_commit([&] { ++announced; });
                s.execute(
                    std::string("SELECT n FROM probe WHERE id = ?") + (pg ? " FOR UPDATE" : ""),
                    {first});
                if (!waited) {
                    waited = true;
                    both_read.arrive_and_wait();
                }
                try {
                    s.execute("UPDATE probe SET n = n + 1 WHERE id = ?", {second});
                    s.execute("UPDATE probe SET n = n + 1 WHERE id = ?", {first});
                } catch (const store::DatabaseError& e) {
                    s.rollback();
                    throw std::runtime_error(std::string("probe not written: ") + e.what());
                }
                s.commit();
            });
        } catch (const std::exception& e) {
            ++failed;
            ADD_FAILURE() << e.what();
        }
        store::end_session();
    };
    std::thread one(unit, 1, 2), two(unit, 2, 1);
    one.join();
    two.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(attempts.load(), 3);  // both may be chosen to give way when their waits end together
    EXPECT_EQ(announced.load(), 2);
    EXPECT_EQ(n_of(1), 2);
    EXPECT_EQ(n_of(2), 2);
}

// When a unit is not run again: its failure is no clash, it runs inside a transaction that is
// not its own, or it committed already; and a unit that keeps clashing gives up after its last run.
TEST_F(RetryTest, WhatIsNotRunAgain) {
    const store::DatabaseError clash(store::ErrorKind::Operational, "deadlock detected",
                                     "OperationalError", true);
    struct Case {
        const char* name;
        bool inside_transaction, commits_first, clashes;
        int runs;
    } cases[] = {
        {"plain failure", false, false, false, 1},
        {"inside a transaction", true, false, true, 1},
        {"after its own commit", false, true, true, 1},
        {"clashing every time", false, false, true, store::kRetryAttempts},
    };
    for (const auto& c : cases) {
        auto& s = store::session();
        if (c.inside_transaction) s.begin();
        int runs = 0;
        try {
            store::run_retrying([&] {
                ++runs;
                if (c.commits_first) {
                    s.begin();
                    s.execute("UPDATE probe SET n = n + 1 WHERE id = 1");
                    s.commit();
                }
                if (c.clashes) throw clash;
                throw std::runtime_error("refused");
            });
            ADD_FAILURE() << c.name << ": no failure let through";
        } catch (const std::exception&) {
        }
        EXPECT_EQ(runs, c.runs) << c.name;
        if (c.inside_transaction) {
            EXPECT_TRUE(s.in_transaction()) << c.name;
            s.rollback();
        }
    }
    // Answers the result of the attempt that succeeded.
    int runs = 0;
    EXPECT_EQ(store::retrying([&] {
                  if (++runs < 3) throw clash;
                  return runs;
              }),
              3);
}

}  // namespace
