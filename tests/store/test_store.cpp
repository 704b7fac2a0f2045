// The data layer on SQLite and (with TEST_DATABASE_URL) PostgreSQL: values, transactions,
// the pool, schema creation from declarations, reflection and the column repair.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_shared<store::Database>(fresh_database_url(dir_.path()), store::PoolOptions{});
        store::set_database(db_);
    }
    void TearDown() override { store::end_session(); }
    TempDir dir_;
    std::shared_ptr<store::Database> db_;
};

TEST(Placeholders, RewrittenOutsideQuotesOnly) {
    EXPECT_EQ(store::to_postgres_placeholders("SELECT ? , '?' , \"a?\" , ?"), "SELECT $1 , '?' , \"a?\" , $2");
}

TEST_F(StoreTest, ValuesRoundTripAsBoundParameters) {
    auto& s = store::session();
    s.execute("CREATE TABLE probe (id INTEGER PRIMARY KEY, t TEXT, n BIGINT, f FLOAT, b BOOLEAN, j TEXT)");
    std::string tricky = "x'); DROP TABLE probe; -- 中文 \"q\"";
    s.execute("INSERT INTO probe (id, t, n, f, b, j) VALUES (?, ?, ?, ?, ?, ?)",
              {1, tricky, 9007199254740993LL, 2.5, true, json{{"k", "值"}}});
    s.execute("INSERT INTO probe (id, t, n, f, b, j) VALUES (?, ?, ?, ?, ?, ?)", {2, nullptr, nullptr, nullptr, false, nullptr});
    auto r = s.execute("SELECT * FROM probe ORDER BY id");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.rows[0].text("t"), tricky);
    EXPECT_EQ(r.rows[0].integer("n"), 9007199254740993LL);
    EXPECT_DOUBLE_EQ(r.rows[0].at("f").get<double>(), 2.5);
    EXPECT_TRUE(r.rows[0].boolean("b"));
    EXPECT_FALSE(r.rows[1].boolean("b"));
    EXPECT_EQ(r.rows[0].text("j"), "{\"k\":\"值\"}");  // characters kept, not escaped
    EXPECT_TRUE(r.rows[1].is_null("t"));
    EXPECT_EQ(s.execute("UPDATE probe SET t = ? WHERE id > ?", {"z", 0}).affected, 2);
}

TEST_F(StoreTest, TransactionsCommitOrRollBack) {
    auto& s = store::session();
    s.execute("CREATE TABLE probe (id INTEGER PRIMARY KEY)");
    {
        store::Transaction tx;
        s.execute("INSERT INTO probe (id) VALUES (1)");
    }  // not committed
    {
        store::Transaction tx;
        s.execute("INSERT INTO probe (id) VALUES (2)");
        tx.commit();
    }
    auto r = s.execute("SELECT id FROM probe");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.front().integer("id"), 2);
    // What one thread has not committed is not seen by another.
    s.begin();
    s.execute("INSERT INTO probe (id) VALUES (3)");
    auto other = std::async(std::launch::async, [] {
        auto n = store::session().execute("SELECT COUNT(*) AS n FROM probe").front().integer("n");
        store::end_session();
        return n;
    });
    EXPECT_EQ(other.get(), 1);
    s.rollback();
}

// An atomic unit: the begin/commit pairs inside it nest, a nested rollback undoes only its own
// part, and work waiting for the commit runs once, after the unit's commit, or never.
TEST_F(StoreTest, AtomicUnitsNestAndDeferWork) {
    auto& s = store::session();
    s.execute("CREATE TABLE probe (id INTEGER PRIMARY KEY)");
    auto ids = [&] {
        std::vector<long long> out;
        for (const auto& row : s.execute("SELECT id FROM probe ORDER BY id").rows) out.push_back(row.integer("id"));
        return out;
    };
    std::vector<std::string> ran;
    // A function with its own begin/commit and its own announcement.
    auto add = [&](int id, bool fail) {
        s.begin_immediate();
        s.execute("INSERT INTO probe (id) VALUES (?)", {id});
        if (fail) {
            s.rollback();
            return;
        }
        s.commit();
        s.after_commit([&ran, id] { ran.push_back("added " + std::to_string(id)); });
    };
    {
        store::Atomic unit;
        add(1, false);
        add(2, true);  // undone alone
        {
            store::Transaction inner;  // a savepoint here
            s.execute("INSERT INTO probe (id) VALUES (3)");
        }
        add(4, false);
        EXPECT_TRUE(s.in_transaction());
        EXPECT_TRUE(ran.empty());
        unit.commit();
    }
    EXPECT_EQ(ids(), (std::vector<long long>{1, 4}));
    EXPECT_EQ(ran, (std::vector<std::string>{"added 1", "added 4"}));
    EXPECT_FALSE(s.in_transaction());

    ran.clear();
    {
        store::Atomic unit;
        add(5, false);
    }  // not committed: nothing stays, nothing is announced
    EXPECT_EQ(ids(), (std::vector<long long>{1, 4}));
    EXPECT_TRUE(ran.empty());

    // Outside a unit, work runs at once after each commit, as before.
    add(6, false);
    EXPECT_EQ(ran, (std::vector<std::string>{"added 6"}));

    // A called function that rolls back the whole transaction (no begin of its own) ends the
    // unit: nothing more is written, and the unit's commit fails.
    {
        store::Atomic unit;
        s.execute("INSERT INTO probe (id) VALUES (7)");
        s.rollback();
        EXPECT_THROW(s.execute("INSERT INTO probe (id) VALUES (8)"), store::DatabaseError);
        EXPECT_THROW(unit.commit(), store::DatabaseError);
    }
    EXPECT_EQ(ids(), (std::vector<long long>{1, 4, 6}));
    s.execute("INSERT INTO probe (id) VALUES (9)");  // the session is usable again
}

// The row-set version of a table moves with inserts and deletes on it (committed or not) and
// with commits of other connections; on SQLite not with reads, updates or this connection's
// writes to other tables. On PostgreSQL every commit anywhere moves it (a changed snapshot).
TEST_F(StoreTest, RowSetVersionsFollowInsertsAndDeletes) {
    auto& s = store::session();
    s.execute("CREATE TABLE probe (id INTEGER PRIMARY KEY, n INTEGER)");
    s.execute("CREATE TABLE other (id INTEGER PRIMARY KEY)");
    auto v0 = s.row_set_version("probe");
    s.execute("SELECT * FROM probe");
    s.execute("INSERT INTO other (id) VALUES (1)");
    const bool sqlite = s.dialect() == store::Dialect::SQLite;
    if (sqlite) {
        EXPECT_EQ(s.row_set_version("probe"), v0);
    }
    s.execute("  insert into \"probe\" (id, n) values (1, 1)");
    auto v1 = s.row_set_version("probe");
    EXPECT_NE(v1, v0);
    s.execute("UPDATE probe SET n = 2");
    if (sqlite) {
        EXPECT_EQ(s.row_set_version("probe"), v1);
    }
    v1 = s.row_set_version("probe");
    {
        store::Transaction tx;
        s.execute("DELETE FROM probe WHERE id = 1");
    }  // rolled back: still a change of version
    EXPECT_NE(s.row_set_version("probe"), v1);
    {
        auto before = s.row_set_version("probe");
        std::async(std::launch::async, [] {
            store::session().execute("INSERT INTO other (id) VALUES (2)");
            store::end_session();
        }).get();
        EXPECT_NE(s.row_set_version("probe"), before);  // another connection committed
    }
    // Nothing committed in between: the version holds (on PostgreSQL other tests may commit
    // in the same cluster meanwhile).
    auto settled = s.row_set_version("probe");
    if (sqlite) {
        EXPECT_EQ(s.row_set_version("probe"), settled);
    }
}

TEST_F(StoreTest, PoolLimitsAndReusesConnections) {
    store::PoolOptions opts;
    opts.size = 2;
    auto url = db_->url().original;
    store::Database db(url, opts);
    {
        auto a = db.acquire();
        auto b = db.acquire();
        auto waiting = std::async(std::launch::async, [&] { return static_cast<bool>(db.acquire()); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        a = store::Lease();  // give one back
        EXPECT_TRUE(waiting.get());
    }
    EXPECT_TRUE(db.acquire()->ping());
}

// The same statement text run again on one connection: it sees a column added in between
// (also where the connection keeps the statement prepared),
// and a run that failed (a constraint) leaves nothing bound or locked for the next.
TEST_F(StoreTest, StatementsRunAgainSeeSchemaChangesAndRecoverFromFailures) {
    auto lease = db_->acquire();
    store::Connection& c = *lease;
    c.execute("CREATE TABLE again (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)", {});
    c.execute("INSERT INTO again (id, n) VALUES (?, ?)", {store::Value(1), store::Value(10)});
    for (int run = 0; run < 2; ++run)  // a text run again is kept prepared
        EXPECT_EQ(c.execute("SELECT * FROM again", {}).columns.size(), 2u);
    c.execute("ALTER TABLE again ADD COLUMN label TEXT", {});
    auto r = c.execute("SELECT * FROM again", {});
    ASSERT_EQ(r.columns.size(), 3u);
    EXPECT_EQ(r.columns[2], "label");
    EXPECT_THROW(c.execute("INSERT INTO again (id, n) VALUES (?, ?)", {store::Value(1), store::Value(11)}),
                 store::DatabaseError);
    c.execute("INSERT INTO again (id, n) VALUES (?, ?)", {store::Value(2), store::Value(20)});
    auto rows = c.execute("SELECT n FROM again WHERE id = ?", {store::Value(2)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front()[0], store::Value(20));
    EXPECT_EQ(c.execute("SELECT n FROM again WHERE id = ?", {store::Value(3)}).size(), 0u);
    // More distinct texts than a connection keeps prepared: each still answers, and so does
    // a text prepared before them.
    for (int i = 0; i < 300; ++i)
        for (int run = 0; run < 2; ++run) {
            auto sum = c.execute("SELECT n + " + std::to_string(i) + " FROM again WHERE id = ?",
                                 {store::Value(2)});
            ASSERT_EQ(sum.front()[0], store::Value(20 + i));
        }
    EXPECT_EQ(c.execute("SELECT n FROM again WHERE id = ?", {store::Value(2)}).front()[0],
              store::Value(20));
    // A text run unprepared answers alike and is never kept prepared, however often it runs.
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(c.execute_unprepared("SELECT n FROM again WHERE id = ? AND n > ?",
                                       {store::Value(2), store::Value(0)})
                      .front()[0],
                  store::Value(20));
    if (c.dialect() == store::Dialect::PostgreSQL) {
        EXPECT_EQ(c.execute("SELECT COUNT(*) FROM pg_prepared_statements WHERE statement LIKE "
                            "'%AND n > $2%'",
                            {})
                      .front()[0],
                  store::Value(0));
    }
    c.execute("DROP TABLE again", {});
}

// Reads sent together answer in their order, prepared or not, also after the table changed its
// columns; a failing one is reported once all have ended, and the session goes on, outside and
// inside a transaction.
TEST_F(StoreTest, ReadsSentTogetherAnswerInOrder) {
    auto& s = store::session();
    s.execute("CREATE TABLE batch_probe (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
    s.execute("INSERT INTO batch_probe (id, n) VALUES (1, 10), (2, 20)");
    const std::vector<std::pair<std::string, store::Params>> reads = {
        {"SELECT * FROM batch_probe WHERE id = ?", {1}},
        {"SELECT n FROM batch_probe WHERE id > ? ORDER BY id", {0}},
        {"SELECT n FROM batch_probe WHERE id = ?", {9}}};
    for (int run = 0; run < 3; ++run) {  // the texts are prepared from their second run
        if (run == 2) s.execute("ALTER TABLE batch_probe ADD COLUMN label TEXT");
        auto r = s.execute_batch(reads);
        ASSERT_EQ(r.size(), 3u);
        ASSERT_EQ(r[0].size(), 1u);
        EXPECT_EQ(r[0].columns.size(), run == 2 ? 3u : 2u);
        EXPECT_EQ(r[0].rows[0].integer("n"), 10);
        ASSERT_EQ(r[1].size(), 2u);
        EXPECT_EQ(r[1].rows[1][0], store::Value(20));
        EXPECT_TRUE(r[2].empty());
    }
    const std::vector<std::pair<std::string, store::Params>> failing = {
        {"SELECT n FROM batch_probe WHERE id = ?", {1}},
        {"SELECT missing_column FROM batch_probe", {}},
        {"SELECT n FROM batch_probe WHERE id = ?", {2}}};
    EXPECT_THROW(s.execute_batch(failing), store::DatabaseError);
    EXPECT_EQ(s.execute("SELECT n FROM batch_probe WHERE id = ?", {2}).front()[0], store::Value(20));
    {
        store::Transaction tx;
        s.execute("INSERT INTO batch_probe (id, n) VALUES (3, 30)");
        auto r = s.execute_batch(reads);
        EXPECT_EQ(r[1].size(), 3u);  // the transaction's own write is seen
        tx.commit();
    }
    EXPECT_THROW(s.execute_batch({{"DELETE FROM batch_probe", {}}}), std::invalid_argument);
    EXPECT_EQ(s.execute("SELECT COUNT(*) FROM batch_probe").front()[0], store::Value(3));
}

// A pooled PostgreSQL connection whose server session was ended while it sat idle is not lent
// again: the next lease runs its statements on a live connection.
TEST_F(StoreTest, PoolDropsAConnectionTheServerEnded) {
    if (db_->dialect() != store::Dialect::PostgreSQL) GTEST_SKIP() << "PostgreSQL only";
    store::PoolOptions opts;
    opts.size = 2;
    store::Database db(db_->url().original, opts);
    std::string pid;
    {
        auto lease = db.acquire();
        pid = store::Value(lease->execute("SELECT pg_backend_pid()", {}).front()[0]).dump();
    }
    {
        auto other = db_->acquire();
        other->execute("SELECT pg_terminate_backend(" + pid + ")", {});
        for (int i = 0; i < 100; ++i) {
            auto r = other->execute("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + pid, {});
            if (store::Value(r.front()[0]).dump() == "0") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    auto lease = db.acquire();
    auto r = lease->execute("SELECT pg_backend_pid()", {});
    EXPECT_NE(store::Value(r.front()[0]).dump(), pid);
}

// A pool filled ahead lends connections that work, each its own, and a database ended while
// its pool is being filled ends at once, its connections closed.
TEST_F(StoreTest, APoolFilledAheadLendsItsConnections) {
    if (db_->dialect() != store::Dialect::PostgreSQL) GTEST_SKIP() << "PostgreSQL only";
    store::PoolOptions opts;
    opts.size = 3;
    for (int i = 0; i < 3; ++i) {
        store::Database ended(db_->url().original, opts);
        ended.fill_pool();
    }
    store::Database db(db_->url().original, opts);
    db.fill_pool();
    std::vector<store::Lease> leases;
    std::set<std::string> pids;
    for (int i = 0; i < 3; ++i) {
        leases.push_back(db.acquire());
        pids.insert(
            store::Value(leases.back()->execute("SELECT pg_backend_pid()", {}).front()[0]).dump());
    }
    EXPECT_EQ(pids.size(), 3u);
}

TEST(MemoryDatabase, EveryConnectionSeesOneDatabase) {
    auto db = std::make_shared<store::Database>("sqlite:///:memory:", store::PoolOptions{});
    store::set_database(db);
    store::session().execute("CREATE TABLE shared_probe (id INTEGER)");
    store::session().execute("INSERT INTO shared_probe VALUES (7)");
    store::end_session();
    auto n = std::async(std::launch::async, [] {
                 auto v = store::session().execute("SELECT id FROM shared_probe").front().integer("id");
                 store::end_session();
                 return v;
             }).get();
    EXPECT_EQ(n, 7);
}

store::TableDef probe_table() {
    using store::ColumnType;
    store::TableDef t;
    t.name = "repair_probe";
    auto id = store::col("id", ColumnType::Uuid);
    id.primary_key = true;
    auto name = store::col("name", ColumnType::String, 100);
    name.nullable = false;
    name.index = true;
    auto note = store::col("note", ColumnType::Text);
    auto data = store::col("data", ColumnType::Json);
    auto when = store::col("created_at", ColumnType::DateTime);
    t.columns = {id, name, note, data, when};
    t.indexes = {{"ix_repair_probe_name_created", {"name", "created_at"}, true}};
    return t;
}

TEST_F(StoreTest, SchemaFromDeclarationsAndColumnRepair) {
    store::registry().add(probe_table());
    auto& s = store::session();
    store::create_all(s);
    store::create_all(s);  // idempotent
    auto cols = store::list_columns(s, "repair_probe");
    ASSERT_EQ(cols.size(), 5u);
    EXPECT_FALSE(cols[1].nullable);
    EXPECT_TRUE(cols[2].nullable);
    auto idx = store::list_indexes(s, "repair_probe");
    bool single = false, pair = false;
    for (const auto& i : idx) {
        if (i.name == "ix_repair_probe_name") single = !i.unique && i.columns == std::vector<std::string>{"name"};
        if (i.name == "ix_repair_probe_name_created") pair = i.unique && i.columns.size() == 2;
    }
    EXPECT_TRUE(single);
    EXPECT_TRUE(pair);

    s.execute("INSERT INTO repair_probe (id, name) VALUES (?, ?)", {"6f1c1b8e-0c1a-4d53-9a8e-1d1c7a1b2c3d", "kept"});
    s.execute("ALTER TABLE repair_probe DROP COLUMN note");
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    int added = store::repair_schema_columns(s);
    int again = store::repair_schema_columns(s);
    std::cout.rdbuf(old);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(captured.str(), "[Repair] ✅ 已为表 repair_probe 补齐缺失列: note\n[Repair] 共补齐 1 个缺失列\n");
    auto row = s.execute("SELECT name, note FROM repair_probe").front();
    EXPECT_EQ(row.text("name"), "kept");
    EXPECT_TRUE(row.is_null("note"));
}

TEST_F(StoreTest, RowsInsertedTogetherComeBackInTheirOrder) {
    using store::ColumnType;
    store::TableDef t;
    t.name = "rows_probe";
    auto id = store::col("id", ColumnType::Uuid).new_uuid();
    id.primary_key = true;
    auto n = store::col("n", ColumnType::Integer);
    n.nullable = false;
    t.columns = {id, n, store::col("data", ColumnType::Json),
                 store::col("created_at", ColumnType::DateTime).now()};
    t.indexes = {{"ix_rows_probe_n", {"n"}, true}};
    store::registry().add(t);
    auto& s = store::session();
    store::create_all(s);
    auto count = [&] {
        return s.execute("SELECT COUNT(*) AS c FROM rows_probe").front().integer("c");
    };

    // Four columns a row: 225 rows a statement, so 500 rows take three statements.
    std::vector<json> rows;
    for (int i = 0; i < 500; ++i) rows.push_back({{"n", (i * 7919) % 500}, {"data", {{"i", i}}}});
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i]["id"] = "00000000-0000-4000-8000-" +
                        std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
    rows[3]["id"] = "6F1C1B8E-0C1A-4D53-9A8E-1D1C7A1B2C3D";  // read back in canonical form
    s.begin();
    const auto stored = store::insert_rows(s, "rows_probe", rows);
    s.commit();
    ASSERT_EQ(stored.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(stored[i]["n"], rows[i]["n"]) << i;
        EXPECT_EQ(stored[i]["data"], rows[i]["data"]) << i;
        EXPECT_TRUE(stored[i]["created_at"].is_string()) << i;
    }
    EXPECT_EQ(stored[3]["id"], "6f1c1b8e-0c1a-4d53-9a8e-1d1c7a1b2c3d");
    EXPECT_EQ(stored[499]["id"], "00000000-0000-4000-8000-000000000499");
    EXPECT_EQ(count(), 500);

    // Defaults fill the columns no row gives; nothing given at all is nothing stored.
    s.begin();
    const auto fresh = store::insert_rows(s, "rows_probe", {{{"n", 900}}, {{"n", 901}}});
    s.commit();
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[0]["id"], fresh[1]["id"]);
    EXPECT_EQ(fresh[1]["n"], 901);
    EXPECT_TRUE(fresh[0]["data"].is_null());
    EXPECT_TRUE(store::insert_rows(s, "rows_probe", {}).empty());

    // Refused: rows giving different columns, an unknown column, a clash in the third statement.
    EXPECT_THROW(store::insert_rows(s, "rows_probe", {{{"n", 1000}}, {{"n", 1001}, {"data", 1}}}),
                 std::invalid_argument);
    EXPECT_THROW(store::insert_rows(s, "rows_probe", {{{"n", 1000}, {"nope", 1}}}),
                 std::invalid_argument);
    std::vector<json> clashing;
    for (int i = 0; i < 480; ++i) clashing.push_back({{"n", 2000 + i}});
    clashing.back()["n"] = 2000;
    s.begin();
    try {
        store::insert_rows(s, "rows_probe", clashing);
        ADD_FAILURE() << "a repeated n was stored";
    } catch (const store::DatabaseError& e) {
        EXPECT_TRUE(e.unique_violation()) << e.what();
    }
    s.rollback();
    EXPECT_EQ(count(), 502);
}

TEST_F(StoreTest, RevisionTableHoldsOneRow) {
    auto& s = store::session();
    EXPECT_FALSE(store::current_revision(s));
    store::stamp_revision(s, "20260718_0016");
    store::stamp_revision(s, "20260801_0001");
    EXPECT_EQ(store::current_revision(s).value(), "20260801_0001");
    EXPECT_EQ(s.execute(std::string("SELECT COUNT(*) AS n FROM ") + store::kRevisionTable).front().integer("n"), 1);
}

}  // namespace
