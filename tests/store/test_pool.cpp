// Many rows through one prepared statement, readers side by side on SQLite, writers taking turns,
// and checkpoints of a SQLite file that no request waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "store/database.h"
#include "support/harness.h"
#include "util/owner_queue.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

class PoolTest : public ::testing::Test {
  protected:
    void open(store::PoolOptions options = {}) {
        db_ = std::make_shared<store::Database>(fresh_database_url(dir_.path()), options);
        store::set_database(db_);
    }
    // A fresh database holding one table `probe` of ids.
    void open_with_probe() {
        open();
        store::session().execute("CREATE TABLE probe (id INTEGER PRIMARY KEY)");
        store::end_session();
    }
    void TearDown() override { store::end_session(); }
    static std::int64_t count(const std::string& table) {
        return store::session().execute("SELECT COUNT(*) AS n FROM " + table).front().integer("n");
    }
    TempDir dir_;
    std::shared_ptr<store::Database> db_;
};

TEST_F(PoolTest, ManyRowsThroughOnePreparedStatement) {
    open();
    auto& s = store::session();
    s.execute("CREATE TABLE probe (id INTEGER PRIMARY KEY, flag BOOLEAN, note TEXT)");
    const std::string insert = "INSERT INTO probe (id, flag, note) VALUES (?, ?, ?)";
    s.begin();
    EXPECT_EQ(
        s.execute_many(insert, {{1, true, "it's"}, {2, false, nullptr}, {3, nullptr, "ü \"q\""}}),
        3);
    s.commit();
    auto r = s.execute("SELECT id, flag, note FROM probe ORDER BY id");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r.rows[0].boolean("flag"));
    EXPECT_EQ(r.rows[0].text("note"), "it's");
    EXPECT_TRUE(r.rows[1].is_null("note"));
    EXPECT_EQ(r.rows[2].text("note"), "ü \"q\"");

    // A row that fails far into the batch (past the first slices sent to PostgreSQL) fails the
    // whole call with the database's own kind of error; rolled back, none of the batch stays.
    std::vector<store::Params> rows;
    for (int i = 10; i < 610; ++i) rows.push_back({i, false, "n"});
    rows[401] = {2, false, "taken"};
    s.begin();
    try {
        s.execute_many(insert, rows);
        ADD_FAILURE() << "a duplicate key went in";
    } catch (const store::DatabaseError& e) {
        EXPECT_EQ(e.kind(), store::ErrorKind::Integrity) << e.what();
    }
    s.rollback();
    EXPECT_EQ(count("probe"), 3);
    // The connection goes on serving single statements and batches.
    s.begin();
    EXPECT_EQ(s.execute_many(insert, {{4, true, "x"}}), 1);
    s.commit();
    EXPECT_EQ(count("probe"), 4);

    // A batch larger than one statement's rows lands whole, each row with its own cells.
    rows.clear();
    for (int i = 1000; i < 2203; ++i) rows.push_back({i, i % 2 == 0, "n" + std::to_string(i)});
    s.begin();
    EXPECT_EQ(s.execute_many(insert, rows), 1203);
    s.commit();
    EXPECT_EQ(count("probe"), 1207);
    auto last = s.execute("SELECT flag, note FROM probe WHERE id = 2202");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last.rows[0].boolean("flag"));
    EXPECT_EQ(last.rows[0].text("note"), "n2202");
}

// Each request thread reads through its own connection: readers in open transactions run at once,
// beside a writer holding the write lock, and see what was committed before they began.
TEST_F(PoolTest, SqliteReadersRunSideBySideWithAWriter) {
    if (on_postgres()) GTEST_SKIP() << "SQLite only";
    constexpr int kReaders = 6;
    store::PoolOptions options;
    options.size = kReaders + 1;
    open(options);
    store::session().execute("CREATE TABLE probe (id INTEGER PRIMARY KEY)");
    store::session().execute("INSERT INTO probe (id) VALUES (1)");
    store::end_session();

    std::atomic<bool> written{false}, done{false};
    std::thread writer([&] {
        auto& s = store::session();
        s.begin_immediate();
        s.execute("INSERT INTO probe (id) VALUES (2)");
        written = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s.rollback();
        store::end_session();
    });
    while (!written) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::atomic<int> reading{0};
    std::atomic<int> all_met{0};
    std::vector<std::int64_t> seen(kReaders, -1);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&, i] {
            auto& s = store::session();
            s.begin();
            seen[i] = count("probe");
            ++reading;
            // Every reader holds its transaction until all of them are inside theirs.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (reading < kReaders && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (reading == kReaders) ++all_met;
            s.commit();
            store::end_session();
        });
    for (auto& t : readers) t.join();
    done = true;
    writer.join();
    EXPECT_EQ(all_met, kReaders);
    EXPECT_EQ(seen, std::vector<std::int64_t>(kReaders, 1));
}

// Writers of one process on a SQLite file take turns: none waits out SQLite's busy pauses or
// fails, and each way a write ends (commit, rollback, a failing statement, a session dropped in
// the middle) hands the turn on, so the last writer still gets one at once.
TEST_F(PoolTest, SqliteWritersTakeTurnsAndEveryEndHandsTheTurnOn) {
    if (on_postgres()) GTEST_SKIP() << "SQLite only";
    store::PoolOptions options;
    options.size = 12;
    open(options);
    store::session().execute("CREATE TABLE probe (id INTEGER PRIMARY KEY, writer INTEGER)");
    store::end_session();

    constexpr int kWriters = 10, kEach = 40;
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                auto& s = store::session();
                try {
                    s.begin_immediate();
                    const int id = w * 1000 + i;
                    s.execute("INSERT INTO probe (id, writer) VALUES (?, ?)",
                              {std::int64_t{id}, std::int64_t{w}});
                    switch (i % 4) {
                        case 0: s.commit(); break;
                        case 1: s.rollback(); break;
                        case 2:  // the same id again: the statement fails, the write is undone
                            try {
                                s.execute("INSERT INTO probe (id, writer) VALUES (?, ?)",
                                          {std::int64_t{id}, std::int64_t{w}});
                            } catch (const store::DatabaseError&) {
                            }
                            s.rollback();
                            break;
                        default: break;  // left open: ending the session undoes it
                    }
                } catch (const std::exception&) {
                    ++failed;
                }
                store::end_session();
            }
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(count("probe"), kWriters * kEach / 4);

    const auto started = std::chrono::steady_clock::now();
    auto& s = store::session();
    s.begin_immediate();
    s.execute("INSERT INTO probe (id, writer) VALUES (99999, 0)");
    s.commit();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(count("probe"), kWriters * kEach / 4 + 1);
}

// The writers' turn on a SQLite file goes by owner: to the waiting writer whose owner does not
// hold it, then to the owner served longest ago (never before any), then to the earliest. An
// owner's mark of its last turn outlives the write that set it.
TEST_F(PoolTest, SqliteWriterTurnGoesInOwnerTurns) {
    if (on_postgres()) GTEST_SKIP() << "SQLite only";
    open_with_probe();
    struct Case {
        const char* name;
        std::vector<std::string> served;    // owners that wrote before, in this order
        std::string holder;                 // holds the turn while the others come
        std::vector<std::string> arrivals;  // in this order
        std::vector<std::string> order;     // the order they write in
    };
    const std::vector<Case> cases = {
        {"the holder's next write after another owner's", {}, "a", {"a", "b"}, {"b", "a"}},
        {"never served before served", {"a"}, "c", {"a", "b"}, {"b", "a"}},
        {"served longest ago first", {"a", "b"}, "c", {"b", "a"}, {"a", "b"}},
        {"equals by arrival", {}, "c", {"x", "y", "z"}, {"x", "y", "z"}},
    };
    auto write_as = [](const std::string& owner, const std::function<void()>& inside) {
        util::set_current_owner(owner);
        auto& s = store::session();
        s.begin_immediate();
        inside();
        s.commit();
        store::end_session();
        util::set_current_owner("");
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n) + ":";
        for (const auto& o : c.served) write_as(tag + o, [] {});
        std::mutex mutex;
        std::vector<std::string> order;
        std::vector<std::thread> writers;
        write_as(tag + c.holder, [&] {
            for (const auto& o : c.arrivals) {
                const std::size_t before = db_->write_turn_waiting();
                writers.emplace_back([&, o] {
                    write_as(tag + o, [&] {
                        std::lock_guard lock(mutex);
                        order.push_back(o);
                    });
                });
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (db_->write_turn_waiting() == before &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ASSERT_EQ(db_->write_turn_waiting(), before + 1);
            }
        });
        for (auto& t : writers) t.join();
        EXPECT_EQ(order, c.order);
    }
}

// Work holding the writer yields only to another owner's request waiting for a quick answer:
// not to background work (no owner), nor to a bulk write, nor to its own owner's next write.
TEST_F(PoolTest, SqliteOnlyOthersPromptWritesCountAsWaiting) {
    if (on_postgres()) GTEST_SKIP() << "SQLite only";
    open_with_probe();
    struct Case {
        const char* name;
        std::string owner;
        bool bulk;
        std::size_t counted;
    };
    const std::vector<Case> cases = {
        {"another owner's request", "other", false, 1},
        {"background work", "", false, 0},
        {"another owner's bulk write", "other", true, 0},
        {"the holder's own next write", "holder", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        util::set_current_owner("holder");
        auto& s = store::session();
        s.begin_immediate();
        std::thread waiter([&] {
            util::set_current_owner(c.owner);
            std::optional<store::BulkWrite> bulk;
            if (c.bulk) bulk.emplace();
            auto& w = store::session();
            w.begin_immediate();
            w.commit();
            store::end_session();
            util::set_current_owner("");
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (db_->write_turn_waiting() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(db_->write_turn_waiting(), 1u);
        EXPECT_EQ(db_->write_turn_waiting_for_others(), c.counted);
        s.commit();
        store::end_session();
        util::set_current_owner("");
        waiter.join();
        EXPECT_EQ(db_->write_turn_waiting_for_others(), 0u);
    }
}

// Pages written to a SQLite file's log reach the file itself without any request running the
// checkpoint: the file grows while nothing but commits happens.
TEST_F(PoolTest, SqliteLogReachesTheFileInTheBackground) {
    if (on_postgres()) GTEST_SKIP() << "SQLite only";
    open();
    auto& s = store::session();
    s.execute("CREATE TABLE probe (id INTEGER PRIMARY KEY, data TEXT)");
    const std::string path = db_->url().sqlite_path;
    const auto before = std::filesystem::file_size(path);
    const std::string data(100000, 'x');
    for (int t = 0; t < 3; ++t) {
        std::vector<store::Params> rows;
        for (int i = 0; i < 50; ++i) rows.push_back({t * 50 + i, data});
        s.begin_immediate();
        s.execute_many("INSERT INTO probe (id, data) VALUES (?, ?)", rows);
        s.commit();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::file_size(path) < before + 10000000 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::filesystem::file_size(path), before + 10000000);
    EXPECT_EQ(count("probe"), 150);
}

}  // namespace
