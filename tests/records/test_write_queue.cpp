// Writers of the same records take turns in the database, and a listing after a write finds
// the table's record count without counting its rows.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/record_locks.h"
#include "records_fixture.h"
#include "store/lock_waits.h"
#include "store/record_search.h"
#include "support/two_servers.h"
#include "tables/records_service.h"
#include "util/log.h"

namespace quorvel::testing::records_tests {
namespace {

class WriteQueue : public RecordsTest {};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST_F(WriteQueue, LinkWritersOnOneRecordTakeTurns) {
    if (!util::log_file_path().empty()) GTEST_SKIP() << "the process logs to a file already";
    constexpr int kClients = 32, kWrites = 10;
    User owner = make_user("owner");
    const LinkedTables t = create_linked_tables(owner);
    const std::string &a = t.a, &b = t.b, &f = t.link, &g = t.inverse;
    const std::string r = create_record(owner, a, json::object())["id"];
    std::vector<std::string> own;  // one record of B per client
    for (int c = 0; c < kClients; ++c) own.push_back(create_record(owner, b, json::object())["id"]);

    TempDir dir;
    util::open_log_file({dir.path() + "/quorvel.log"}, util::LogLevel::Info);
    std::mutex mutex;
    std::vector<double> ms;
    std::map<int, int> statuses;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < kWrites; ++i) {
                // Every client points the record at its own B record, then clears it.
                const json targets = i % 2 ? json::array() : json::array({own[c]});
                const auto t0 = std::chrono::steady_clock::now();
                HttpReply reply = call(owner, "PUT", "/api/records/" + r + "/links/" + f,
                                       {{"target_record_ids", targets}});
                const double took =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
                std::lock_guard lock(mutex);
                ms.push_back(took);
                ++statuses[reply.status];
            }
        });
    for (auto& c : clients) c.join();
    const std::string path = util::log_file_path();
    util::close_log_file();
    const std::string log = read_file(path);

    EXPECT_EQ(statuses, (std::map<int, int>{{200, kClients * kWrites}}));
    EXPECT_EQ(occurrences(log, "deadlock"), 0u);
    std::sort(ms.begin(), ms.end());
    const double p50 = ms[ms.size() / 2], p99 = ms[ms.size() * 99 / 100];
    std::printf("[ link writers ] %d writes: p50 %.1f ms, p99 %.1f ms, %zu units run again\n",
                kClients * kWrites, p50, p99, occurrences(log, "met concurrent work"));
    // The writes take turns in the database: none waits in vain and runs again, and none waits
    // whole seconds between attempts (the bound is loose for a loaded machine).
    EXPECT_EQ(occurrences(log, "met concurrent work"), 0u);
    EXPECT_LT(p50, 2000.0);

    // Every client ended by clearing: both sides of the link are empty and agree.
    EXPECT_EQ(get_record(owner, r)["values"].value(f, json::array()), json::array());
    EXPECT_EQ(count_rows("link_values", "source_record_id = ? OR target_record_id = ?", {r, r}),
              0u);
    for (const auto& id : own)
        EXPECT_EQ(get_record(owner, id)["values"].value(g, json::array()), json::array()) << id;
}

// The bound of writers' waits for records, for one test.
struct LockWaitBound {
    explicit LockWaitBound(std::chrono::milliseconds wait) { core::set_record_lock_wait(wait); }
    ~LockWaitBound() { core::set_record_lock_wait(std::chrono::seconds(5)); }
};

// A writer that waits its whole bound for a record another holds is told to come back, whether
// the holder is a writer of this process (which it waits for in the process) or a lock taken as
// another process takes it (which it waits for in the database); once the holder is gone the
// same write goes through.
TEST_F(WriteQueue, WriterPastTheWaitIsToldToComeBack) {
    if (store::session().dialect() != store::Dialect::PostgreSQL)
        GTEST_SKIP() << "on SQLite the transaction is the one writer";
    User owner = make_user("owner");
    const LinkedTables t = create_linked_tables(owner);
    const std::string r = create_record(owner, t.a, json::object())["id"];
    const std::string name =
        create_field(owner, t.a, {{"name", "Name"}, {"type", "single_line_text"}});
    const LockWaitBound bound(std::chrono::milliseconds(300));
    for (const bool in_process : {true, false}) {
        std::promise<void> held, release;
        std::thread holder([&] {
            auto& s = store::session();
            s.begin();
            if (in_process)
                core::lock_records({r});
            else
                s.execute("SELECT id FROM records WHERE id = ? FOR UPDATE", {r});
            held.set_value();
            release.get_future().wait();
            s.rollback();
            store::end_session();
        });
        held.get_future().wait();
        HttpReply busy = call(owner, "PUT", "/api/records/" + r, {{"values", {{name, "x"}}}});
        release.set_value();
        holder.join();
        EXPECT_EQ(busy.status, 503) << in_process << " " << busy.body;
        EXPECT_EQ(busy.header("retry-after"), "2") << in_process;
        EXPECT_EQ(busy.body_json().value("error", ""), "service_unavailable")
            << in_process << " " << busy.body;
        HttpReply done = call(owner, "PUT", "/api/records/" + r, {{"values", {{name, "y"}}}});
        EXPECT_EQ(done.status, 200) << in_process << " " << done.body;
    }
}

// A connection of its own that holds a record as another process's write would (PostgreSQL: the
// record's row lock; SQLite: the database's write lock) until release, or for 12 s at most.
class HeldRecord {
  public:
    // `where`: a PostgreSQL connection string, or else an SQLite file.
    HeldRecord(bool postgres, const std::string& where, const std::string& record_id)
        : postgres_(postgres) {
        if (postgres_) {
            pg_ = PQconnectdb(where.c_str());
            EXPECT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
            run("BEGIN");
            run("SELECT id FROM records WHERE id = '" + record_id + "' FOR UPDATE");
        } else {
            EXPECT_EQ(sqlite3_open(where.c_str(), &lite_), SQLITE_OK);
            run("BEGIN IMMEDIATE");
            run("UPDATE records SET updated_at = updated_at WHERE id = '" + record_id + "'");
        }
        holder_ = std::thread([this, released = released_.get_future()] {
            released.wait_for(std::chrono::seconds(12));
            run("ROLLBACK");
        });
    }
    void release() {
        if (!holder_.joinable()) return;
        released_.set_value();
        holder_.join();
    }
    ~HeldRecord() {
        release();
        if (pg_) PQfinish(pg_);
        if (lite_) sqlite3_close(lite_);
    }

  private:
    void run(const std::string& sql) {
        if (postgres_) {
            PGresult* res = PQexec(pg_, sql.c_str());
            EXPECT_TRUE(PQresultStatus(res) == PGRES_COMMAND_OK ||
                        PQresultStatus(res) == PGRES_TUPLES_OK)
                << sql << ": " << PQresultErrorMessage(res);
            PQclear(res);
        } else {
            EXPECT_EQ(sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << sql << ": " << sqlite3_errmsg(lite_);
        }
    }
    bool postgres_;
    PGconn* pg_ = nullptr;
    sqlite3* lite_ = nullptr;
    std::promise<void> released_;
    std::thread holder_;
};

// What a writer was answered, and after how long (seconds from its request's start).
struct WriterReply {
    int writer;
    HttpReply reply;
    double took;
};

// `writers` writes (`write(k)` makes writer k's), one every `apart`, each while those before it
// may still wait; answers their replies once all have come.
std::vector<WriterReply> write_one_after_another(int writers, std::chrono::milliseconds apart,
                                                 const std::function<HttpReply(int)>& write) {
    std::mutex mutex;
    std::vector<WriterReply> replies;
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < writers; ++k)
        threads.emplace_back([&, k] {
            std::this_thread::sleep_until(start + k * apart);
            const auto t0 = std::chrono::steady_clock::now();
            HttpReply reply = write(k);
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::lock_guard lock(mutex);
            replies.push_back({k, std::move(reply), took});
        });
    for (auto& t : threads) t.join();
    return replies;
}

// Writers of a record that another process holds far longer than the bound (PostgreSQL: the
// record's row lock; SQLite: the database's write lock): the wait for a turn behind this
// process's other writers and the wait in the database share the one bound, so every writer is
// told to come back once it has waited the bound from its start, however long it queued for its
// turn. The writers come one after another, each while those before it still wait, so that most
// get their turn only when an earlier one gives up. Two accounts write in turn, so that neither
// holds more write workers than one account may (4) and no writer waits for a worker first.
TEST_F(WriteQueue, EveryWriterOfAHeldRecordAnswersWithinOneBound) {
    constexpr auto kBound = std::chrono::seconds(3);
    constexpr int kWriters = 8;
    constexpr auto kApart = std::chrono::milliseconds(400);
    const bool postgres = store::session().dialect() == store::Dialect::PostgreSQL;
    if (!postgres && store::database()->url().sqlite_path == ":memory:")
        GTEST_SKIP() << "an in-memory database has no other writer";
    User owner = make_user("owner");
    const LinkedTables t = create_linked_tables(owner);
    const std::string r = create_record(owner, t.a, json::object())["id"];
    const std::string name =
        create_field(owner, t.a, {{"name", "Name"}, {"type", "single_line_text"}});
    const User editor = make_user("editor");
    ok(owner, "POST", "/api/bases/" + t.base + "/members",
       {{"email", editor.email}, {"role", "editor"}}, 201);
    const LockWaitBound bound(kBound);
    struct WriteWait {
        WriteWait(std::chrono::milliseconds wait) { store::set_write_wait(wait); }
        ~WriteWait() { store::set_write_wait(store::Database::kWriteTurnWait); }
    } write_wait(kBound);

    HeldRecord held(
        postgres,
        postgres ? store::database()->url().pg_conninfo : store::database()->url().sqlite_path, r);
    const std::vector<WriterReply> replies = write_one_after_another(kWriters, kApart, [&](int k) {
        return call(k % 2 ? editor : owner, "PUT", "/api/records/" + r,
                    {{"values", {{name, "w" + std::to_string(k)}}}});
    });
    held.release();

    const double limit = std::chrono::duration<double>(kBound).count();
    double first = 1e9, last = 0;
    for (const auto& w : replies) first = std::min(first, w.took), last = std::max(last, w.took);
    std::printf("[ one bound ] %d writers, bound %.0f s: answered after %.2f to %.2f s\n", kWriters,
                limit, first, last);
    for (const auto& w : replies) {
        EXPECT_EQ(w.reply.status, 503) << w.reply.body;
        EXPECT_FALSE(w.reply.header("retry-after").empty());
        // It waited the bound (a wait never ends early) and not much longer.
        EXPECT_GE(w.took, limit - 0.05);
        EXPECT_LT(w.took, limit + 1.0);
    }
    // Nothing is left queued: with the holder gone the same write goes through at once.
    ok(owner, "PUT", "/api/records/" + r, {{"values", {{name, "after"}}}});
}

// One account keeps eight large batch creations in flight, more than the write workers one
// account may hold (4), each queueing for the database's writer: another user's small record
// creations, made one after another while the account's batches keep being written, still find
// a free worker and get the writer's next turn, between the account's transactions. The account
// is still served meanwhile.
TEST_F(WriteQueue, OneAccountsBatchesLeaveOthersWritesTheirTurn) {
    constexpr int kInFlight = 8, kRecords = 1000, kSmallWrites = 15, kBatchesBeside = 3;
    if (store::database()->url().sqlite_path == ":memory:")
        GTEST_SKIP() << "an in-memory database has no writer's turn";
    const User hog = make_user("hog"), other = make_user("other");
    const std::string hog_table = create_table(hog, create_base(hog));
    const std::string text =
        create_field(hog, hog_table, {{"name", "Body"}, {"type", "long_text"}});
    const std::string other_table = create_table(other, create_base(other));
    // About 10 MB: a thousand records of 10 KB each.
    const json entry = {{"values", {{text, std::string(10 * 1024, 'x')}}}};
    std::string batch = "{\"records\":[";
    for (int i = 0; i < kRecords; ++i) batch += (i ? "," : "") + entry.dump();
    batch += "]}";
    ASSERT_GT(batch.size(), 10u * 1000 * 1000);
    ASSERT_EQ(json::parse(batch)["records"].size(), static_cast<std::size_t>(kRecords));
    auto send_batch = [&] {
        // The account's own address each time, as one client sends them.
        return server_->request("POST", "/api/tables/" + hog_table + "/records/batch", batch,
                                {{"Authorization", "Bearer " + hog.token},
                                 {"Content-Type", "application/json"},
                                 {"X-Forwarded-For", "10.77.0.1"}});
    };
    // One batch alone, for the figures.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(send_batch().status, 200);
    const double lone = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, written{0};
    std::mutex mutex;
    std::map<int, int> hog_statuses;
    std::vector<std::thread> hogs;
    for (int k = 0; k < kInFlight; ++k)
        hogs.emplace_back([&] {
            while (!stop) {
                HttpReply r = send_batch();
                std::lock_guard lock(mutex);
                ++hog_statuses[r.status];
                ++answered;
                if (r.status == 200) ++written;
            }
        });
    // Once batches have been answered, the account's workers are busy again at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (answered < kInFlight && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool loaded = answered >= kInFlight;

    // Small creations a quarter of a second apart, at least kSmallWrites of them and on until
    // kBatchesBeside of the account's batches have been written meanwhile, so that they come
    // at every moment of the batches' work: parsing, writing their rows and indexing their
    // texts.
    std::vector<double> seconds;
    std::map<int, int> statuses;
    const int written_before = written;
    const auto small_until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    for (int i = 0; loaded && std::chrono::steady_clock::now() < small_until &&
                    (i < kSmallWrites || written - written_before < kBatchesBeside);
         ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        HttpReply r = call(other, "POST", "/api/tables/" + other_table + "/records",
                           {{"values", json::object()}});
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        ++statuses[r.status];
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const int written_beside = written - written_before;
    stop = true;
    for (auto& t : hogs) t.join();
    ASSERT_TRUE(loaded) << "the account's batches were not answered in time";
    EXPECT_GE(written_beside, kBatchesBeside);

    std::sort(seconds.begin(), seconds.end());
    const double p50 = seconds[seconds.size() / 2], most = seconds.back();
    std::printf(
        "[ fair writers ] %zu small creations beside %d batches in flight (%d written meanwhile): "
        "p50 %.2f s, max %.2f s (one batch alone: %.2f s); the account's batches answered %s\n",
        seconds.size(), kInFlight, written_beside, p50, most, lone,
        json(hog_statuses).dump().c_str());
    EXPECT_EQ(statuses, (std::map<int, int>{{201, static_cast<int>(seconds.size())}}));
    EXPECT_LT(p50, 1.0);
    EXPECT_LT(most, 3.0);
    // The account was served too; what it was refused was told to come back later.
    EXPECT_GT(hog_statuses[200], 0);
    for (const auto& [status, n] : hog_statuses)
        EXPECT_TRUE(status == 200 || status == 503) << status;
}

// Two server processes on one database, and writers of a record that another transaction holds
// far longer than the bound coming to either in turn: every writer is told to come back once it
// has waited the bound, whichever process serves it and wherever the writers before it wait
// (PostgreSQL queues a row's writers of several processes in the database, each waiting first
// for its place in the row's queue and then for the holder).
TEST(WriteQueueTwoProcesses, EveryWriterOfAHeldRecordAnswersWithinOneBoundInEitherProcess) {
    if (!on_postgres()) GTEST_SKIP() << "server processes share a PostgreSQL database";
    constexpr int kBound = 3, kWriters = 8;
    constexpr auto kApart = std::chrono::milliseconds(300);
    TempDir dir;
    ServersOnOneDatabase servers(dir.path(), 2,
                                 {{"RECORD_LOCK_WAIT_SECONDS", std::to_string(kBound)}});
    ASSERT_TRUE(servers.start());
    const std::string token = admin_login(servers.port(0));
    auto api = [&](int server, const std::string& method, const std::string& path,
                   const json& body) {
        return http_request(servers.port(server), method, path, body.dump(), json_headers(token));
    };
    auto made = [&](const std::string& path, const json& body) {
        const HttpReply reply = api(0, "POST", path, body);
        EXPECT_EQ(reply.status, 201) << path << " " << reply.body;
        return reply.status == 201 ? reply.body_json()["data"].value("id", "") : std::string();
    };
    const std::string base = made("/api/bases", {{"name", "B"}});
    const std::string table = made("/api/bases/" + base + "/tables", {{"name", "T"}});
    const std::string name =
        made("/api/tables/" + table + "/fields", {{"name", "Name"}, {"type", "single_line_text"}});
    const std::string r = made("/api/tables/" + table + "/records", {{"values", json::object()}});
    ASSERT_FALSE(r.empty());

    HeldRecord held(true, servers.url(), r);
    const std::vector<WriterReply> replies = write_one_after_another(kWriters, kApart, [&](int k) {
        return api(k % 2, "PUT", "/api/records/" + r,
                   {{"values", {{name, "w" + std::to_string(k)}}}});
    });
    held.release();

    for (const auto& w : replies) {
        std::printf("[ one bound ] bound %d s, server %d: %d after %.2f s\n", kBound, w.writer % 2,
                    w.reply.status, w.took);
        SCOPED_TRACE("server " + std::to_string(w.writer % 2));
        EXPECT_EQ(w.reply.status, 503) << w.reply.body;
        EXPECT_FALSE(w.reply.header("retry-after").empty());
        EXPECT_GE(w.took, kBound - 0.05);
        EXPECT_LT(w.took, kBound + 1.0);
    }
    // Nothing is left queued: with the holder gone a write through either server goes through.
    for (int server : {0, 1})
        EXPECT_EQ(api(server, "PUT", "/api/records/" + r, {{"values", {{name, "after"}}}}).status,
                  200)
            << server;
}

// A page after writes to its table, to another table of the base, after a write that rolled back
// and after rows written behind this process's back: the right total, and (where the database
// keeps the counts) no count of the table's rows.
TEST_F(WriteQueue, PageAfterWritesNeedsNoCount) {
    User owner = make_user("owner");
    const std::string base = create_base(owner);
    const std::string a = create_table(owner, base, "A"), other = create_table(owner, base, "O");
    const std::string n = create_field(owner, a, {{"name", "N"}, {"type", "number"}});
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i)
        ids.push_back(create_record(owner, a, json::object())["id"].get<std::string>());
    const std::string page = "/api/tables/" + a + "/records?page=2&per_page=10";
    ok(owner, "GET", page);
    // On SQLite a record added or removed makes the listing count the table again (cheap there).
    const bool counts_kept = on_postgres();

    struct Case {
        const char* name;
        std::function<void()> write;
        long long total;
        bool may_count;
    };
    const std::vector<Case> cases{
        {"record created in another table", [&] { create_record(owner, other, json::object()); },
         30, false},
        {"record of the table edited",
         [&] {
             ok(owner, "PUT", "/api/records/" + ids[3], {{"values", {{n, 7}}}});
         },
         30, false},
        {"record created in the table",
         [&] { ids.push_back(create_record(owner, a, json::object())["id"].get<std::string>()); },
         31, !counts_kept},
        {"record of the table deleted", [&] { ok(owner, "DELETE", "/api/records/" + ids[0]); }, 30,
         !counts_kept},
        {"creation rolled back",
         [&] {
             auto& s = store::session();
             s.begin();
             store::insert_row(s, "records", {{"table_id", a}, {"values", json::object()}});
             s.rollback();
         },
         30, !counts_kept},
        {"records written by another process",
         [&] {
             auto& s = store::session();
             s.begin();
             store::insert_row(s, "records", {{"table_id", a}, {"values", json::object()}});
             store::insert_row(s, "records", {{"table_id", a}, {"values", json::object()}});
             s.commit();
         },
         32, !counts_kept},
    };
    for (const auto& c : cases) {
        c.write();
        store::end_session();
        ::testing::internal::CaptureStdout();
        store::set_statement_echo(true);
        json reply = ok(owner, "GET", page);
        store::set_statement_echo(false);
        const std::string statements = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(reply["meta"]["pagination"]["total"], c.total) << c.name;
        if (!c.may_count) {
            EXPECT_EQ(statements.find("COUNT(*) FROM records"), std::string::npos) << c.name << "\n"
                                                                                   << statements;
        }
    }
}

}  // namespace
}  // namespace quorvel::testing::records_tests
