// A base copy written in short steps on SQLite: the copy is seen by no one until its last step,
// a failed one leaves nothing, another user's small writes take their turns while a large base
// is copied, and a copy cut short by a killed server is gone once the server starts again.
#include <algorithm>
#include <csignal>
#include <thread>

#include "app/schema.h"
#include "support/two_servers.h"
#include "table_routes/base_copy.h"
#include "tables_fixture.h"
#include "util/time.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::tables_tests;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes `n` records with `values(i)` into the table, in one transaction of the session.
template <class Values>
std::vector<std::string> insert_records(store::Session& s, const std::string& table, int n,
                                        Values values) {
    // The rows go straight into the table by SQL, past the routes and whatever they check. The ids
    // come back in the order of `i`, so the caller can pair entry `i` of the answer with
    // `values(i)`.
    std::vector<std::string> ids;
    std::vector<store::Params> rows;
    const std::string now = util::db_now();
    for (int i = 0; i < n; ++i) {
        ids.push_back(util::uuid4());
        // The order of these values must follow the column list of the INSERT below. The record's
        // values are stored as the dumped text of the JSON.
        rows.push_back({ids.back(), table, values(i).dump(), false, now, now});
    }
    s.begin();
    s.execute_many(
        "INSERT INTO records (id, table_id, \"values\", is_deleted, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        rows);
    s.commit();
    return ids;
}

// Writes the (source, target) pairs as rows of `link_values` only. The link cells inside the
// records' own values are not touched, so a caller that wants both to agree must write both from
// the same ids.
void insert_link_values(store::Session& s, const std::string& relation,
                        const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<store::Params> rows;
    const std::string now = util::db_now();
    for (const auto& [from, to] : pairs) rows.push_back({util::uuid4(), relation, from, to, now});
    s.begin();
    s.execute_many(
        "INSERT INTO link_values (id, link_relation_id, source_record_id, target_record_id, "
        "created_at) VALUES (?, ?, ?, ?, ?)",
        rows);
    s.commit();
}

// The query must give an integer in the first column of its first row. An answer without rows
// counts as 0.
std::size_t count_in(store::Session& s, const std::string& sql, const store::Params& p = {}) {
    auto r = s.execute(sql, p);
    return r.empty() ? 0 : static_cast<std::size_t>(r.front()[0].get<std::int64_t>());
}

// The path is looked at only when the database is not PostgreSQL. A database in memory answers
// false as well, so tests that need a real file skip it.
bool on_sqlite_file() {
    return !on_postgres() && store::database()->url().sqlite_path != ":memory:";
}

class BaseCopySteps : public TablesTest {
  protected:
    // The hook is static and outlives the test, while the one set below captures the test's locals
    // by reference. Clearing it here also covers a test that is left early, before its own reset.
    void TearDown() override {
        table_routes::BaseCopy::set_copy_fault_hook(nullptr);
        TablesTest::TearDown();
    }
    // Takes the row count of each listed table, so that two maps compared with each other show a
    // leftover in any of them, and the failure names the table.
    std::map<std::string, std::size_t> counts() {
        std::map<std::string, std::size_t> c;
        for (const char* t : {"bases", "base_members", "tables", "fields", "records", "views",
                              "dashboards", "link_relations", "link_values"})
            c[t] = count_rows(t);
        return c;
    }
};

// Part-way through a copy (after a step of records), the new base is listed nowhere and no route
// of it answers, for its copier either; a failure there removes everything it wrote.
TEST_F(BaseCopySteps, AnUnfinishedCopyIsSeenByNoOneAndAFailedOneLeavesNothing) {
    // The copier is added as a viewer only. The successful copy at the end of the test shows that
    // this role is enough to copy the base.
    const User owner = make_user("stepowner"), copier = make_user("stepcopier");
    const std::string b = create_base(owner, "Steps");
    ok(owner, "POST", "/api/bases/" + b + "/members", {{"email", copier.email}, {"role", "viewer"}},
       201);
    const std::string ta = create_table(owner, b, {{"name", "A"}})["id"];
    const std::string tb = create_table(owner, b, {{"name", "B"}})["id"];
    ok(owner, "POST", "/api/fields/link",
       {{"table_id", ta}, {"target_table_id", tb}, {"relationship_type", "many_to_many"}}, 201);
    insert_records(store::session(), ta, 3000, [](int i) { return json{{"n", i}}; });
    insert_records(store::session(), tb, 10, [](int) { return json::object(); });
    // The copier's list is counted before the copy starts. The same number is expected part-way
    // through, and one more once a copy succeeds.
    const std::size_t listed = ok(copier, "GET", "/api/bases")["data"].size();
    const auto before = counts();

    std::vector<std::pair<std::string, int>> seen;  // (what, status) asked part-way
    std::string hidden;
    int steps = 0;
    table_routes::BaseCopy::set_copy_fault_hook([&](const std::string& step) {
        // Steps of other kinds return before `steps` is raised, because the first condition
        // already decides. Only the first step of records goes on to the requests and the failure
        // below.
        if (step != "records" || ++steps > 1) return;
        // The copy's own session sees its base; nobody else does.
        auto rows = store::select_rows(store::session(), "bases", "name = ?", {"Steps 副本"});
        // An exception is used because a fatal assertion would only return from this lambda and
        // let the copy run on. With it the copy fails, `seen` stays empty and the size check after
        // the call reports it.
        if (rows.size() != 1) throw std::runtime_error("no base being copied");
        // The id is kept outside the lambda so that the row can be looked up again after the
        // failure.
        hidden = rows[0]["id"];
        // These requests go out as the copier, the user most likely to be shown the base too
        // early, while the copy is still inside its step.
        const json mine = ok(copier, "GET", "/api/bases")["data"];
        seen.emplace_back("listed", static_cast<int>(mine.size()));
        for (const std::string& path : {"/api/bases/" + hidden, "/api/bases/" + hidden + "/tables"})
            seen.emplace_back(path, call(copier, "GET", path).status);
        // Either copied table will do, since reading and writing are both expected to be refused.
        const std::string table = core::text_of(
            store::select_rows(store::session(), "tables", "base_id = ?", {hidden})[0]["id"]);
        seen.emplace_back("records",
                          call(copier, "GET", "/api/tables/" + table + "/records").status);
        seen.emplace_back("create", call(copier, "POST", "/api/tables/" + table + "/records",
                                         {{"values", json::object()}})
                                        .status);
        // Thrown after the first records are written, so the copy has rows of several tables to
        // take back.
        throw std::runtime_error("injected");
    });
    HttpReply r = call(copier, "POST", "/api/bases/" + b + "/copy", json::object());
    table_routes::BaseCopy::set_copy_fault_hook(nullptr);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body_json()["message"], zh("copy_failed_try_again_later"));
    // One list size, two paths, one read of records and one creation make five. The assertion also
    // guards the index below.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].second, static_cast<int>(listed));
    // Starts at 1 because entry 0 holds the length of a list, not a status. Either refusal will
    // do, as both keep the base hidden.
    for (std::size_t k = 1; k < seen.size(); ++k)
        EXPECT_TRUE(seen[k].second == 403 || seen[k].second == 404)
            << seen[k].first << ": " << seen[k].second;
    EXPECT_EQ(counts(), before);
    EXPECT_TRUE(store::find_row(store::session(), "bases", hidden).is_null());

    // The same copy without the failure holds every record.
    const std::string nb =
        ok(copier, "POST", "/api/bases/" + b + "/copy", json::object(), 201)["data"]["id"];
    EXPECT_EQ(ok(copier, "GET", "/api/bases")["data"].size(), listed + 1);
    // The source has 3000 records in A and 10 in B, so a full copy holds 3010.
    EXPECT_EQ(count_rows("records", "table_id IN (SELECT id FROM tables WHERE base_id = ?)", {nb}),
              3010u);
}

// A base of 50,000 records with a link value each, copied by one account while another user
// creates small records a quarter of a second apart: the copy is written in short steps that
// the other's writes take turns between, and holds every record and link value. Removing the
// copy goes in steps too.
TEST_F(BaseCopySteps, OthersWritesTakeTheirTurnsWhileALargeBaseIsCopied) {
    if (!on_sqlite_file()) GTEST_SKIP() << "written in steps on a SQLite file only";
    // With 50,000 records over 50 targets, each target is named by 1000 sources: records 0, 50,
    // 100 and so on all point to target 0.
    constexpr int kRecords = 50000, kTargets = 50;
    const User owner = make_user("bigowner"), other = make_user("bigother");
    const std::string b = create_base(owner, "Big");
    const std::string ta = create_table(owner, b, {{"name", "A"}})["id"];
    const std::string tb = create_table(owner, b, {{"name", "B"}})["id"];
    const json made = ok(owner, "POST", "/api/fields/link",
                         {{"table_id", ta},
                          {"target_table_id", tb},
                          {"relationship_type", "many_to_one"},
                          {"bidirectional", false},
                          {"name", "To"}},
                         201)["data"];
    const std::string link = made["field"]["id"];
    const std::string relation = made["link_relation"]["id"];
    auto& s = store::session();
    const auto targets = insert_records(s, tb, kTargets, [](int i) { return json{{"t", i}}; });
    // The 200 characters of padding give every record some bulk. The link cell is a list of one
    // target id, chosen by the same `i % kTargets` as the link values below, so cells and link
    // values agree.
    const auto sources = insert_records(s, ta, kRecords, [&](int i) {
        return json{{"n", std::string(200, 'x') + std::to_string(i)},
                    {link, json::array({targets[i % kTargets]})}};
    });
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < kRecords; ++i) pairs.emplace_back(sources[i], targets[i % kTargets]);
    insert_link_values(s, relation, pairs);
    // The other user writes to a table in a base of their own. The two then share only the
    // database, and a slow creation points to the copy holding it.
    const std::string other_table = create_table(other, create_base(other, "Other"))["id"];

    // `copied` and `copy_took` are plain variables. The copier thread writes them before it sets
    // `done`, and the test reads them only after the join.
    std::atomic<bool> done{false};
    HttpReply copied;
    double copy_took = 0;
    std::thread copier([&] {
        const auto t0 = Clock::now();
        copied = call(owner, "POST", "/api/bases/" + b + "/copy", {{"name", "Big copy"}});
        copy_took = std::chrono::duration<double>(Clock::now() - t0).count();
        done = true;
    });
    std::vector<double> seconds;
    std::map<int, int> statuses;
    // The loop ends when the copy is done or after 600 seconds, whichever comes first. The join
    // below still waits for the copy in the second case.
    for (const auto until = Clock::now() + 600s; !done && Clock::now() < until;) {
        const auto t0 = Clock::now();
        HttpReply r = call(other, "POST", "/api/tables/" + other_table + "/records",
                           {{"values", json::object()}});
        // Only the request is timed. The pause of 250 ms that follows is left out of the
        // measurement.
        seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        ++statuses[r.status];
        std::this_thread::sleep_for(250ms);
    }
    copier.join();
    ASSERT_EQ(copied.status, 201) << copied.body;
    ASSERT_FALSE(seconds.empty());
    std::sort(seconds.begin(), seconds.end());
    // The sorted list makes the middle entry the median and the last one the slowest. Of 5
    // samples, index 2 is taken. The list must not be empty, which is asserted above.
    const double p50 = seconds[seconds.size() / 2], most = seconds.back();
    std::printf(
        "[ copy steps ] copy of %d records in %.1f s; %zu small creations meanwhile: "
        "p50 %.3f s, max %.3f s\n",
        kRecords + kTargets, copy_took, seconds.size(), p50, most);
    // The map must hold the single key 201 with the count of all requests, so one refused creation
    // fails the test even when it was quick.
    EXPECT_EQ(statuses, (std::map<int, int>{{201, static_cast<int>(seconds.size())}}));
    EXPECT_LT(p50, 1.0);
    EXPECT_LT(most, 3.0);

    const std::string nb = copied.body_json()["data"]["id"];
    std::string na, nt;
    // The copied tables have new ids and are told apart by name: "A" goes to `na`, any other name
    // to `nt`.
    for (const json& t : store::select_rows(s, "tables", "base_id = ?", {nb}))
        (t["name"] == "A" ? na : nt) = core::text_of(t["id"]);
    EXPECT_EQ(count_rows("records", "table_id = ?", {na}), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(count_rows("records", "table_id = ?", {nt}), static_cast<std::size_t>(kTargets));
    const auto relations = store::select_rows(s, "link_relations", "source_table_id = ?", {na});
    ASSERT_EQ(relations.size(), 1u);
    EXPECT_EQ(relations[0]["target_table_id"], nt);
    // The link field has a new id in the copy, and the copied records must keep their list under
    // that id.
    const std::string new_link = relations[0]["source_field_id"];
    EXPECT_EQ(count_rows("link_values", "link_relation_id = ?", {relations[0]["id"]}),
              static_cast<std::size_t>(kRecords));
    // Every copied value and list names the copies: no link value or list of the copy names a
    // record outside it.
    EXPECT_EQ(count_in(s,
                       "SELECT COUNT(*) FROM link_values v WHERE v.link_relation_id = ? AND NOT "
                       "EXISTS (SELECT 1 FROM records r WHERE r.id = v.target_record_id AND "
                       "r.table_id = ?)",
                       {relations[0]["id"], nt}),
              0u);
    // One record stands as a sample for the link cells, while the query above covers every link
    // value.
    const json one = store::select_rows(s, "records", "table_id = ?", {na}, "", 1)[0];
    ASSERT_TRUE(one["values"][new_link].is_array());
    ASSERT_EQ(one["values"][new_link].size(), 1u);
    EXPECT_FALSE(store::find_row(s, "records", one["values"][new_link][0]).is_null());
    EXPECT_EQ(store::find_row(s, "records", one["values"][new_link][0])["table_id"], nt);

    // Deleting the copy removes every row of it.
    ok(owner, "DELETE", "/api/bases/" + nb);
    EXPECT_TRUE(store::find_row(s, "bases", nb).is_null());
    EXPECT_EQ(count_rows("records", "table_id = ? OR table_id = ?", {na, nt}), 0u);
    EXPECT_EQ(count_rows("link_values", "link_relation_id = ?", {relations[0]["id"]}), 0u);
    EXPECT_EQ(count_rows("tables", "base_id = ?", {nb}), 0u);
}

// A server killed part-way through a large copy, then started again: the half-made base is
// never listed, and the start removes every row of it.
TEST(BaseCopyKilled, AServerKilledMidCopyLeavesNothingOnceItStartsAgain) {
    if (on_postgres()) GTEST_SKIP() << "written in one transaction on PostgreSQL";
    TempDir dir;
    const int port = free_port();
    // Both servers are started from this one environment, so the second opens the same database on
    // the same port.
    const Env env = shared_database_env(dir.path(), port, fresh_database_url(dir.path()));
    auto server = std::make_unique<ServerProcess>(env, dir.path());
    ASSERT_TRUE(wait_healthy(port));
    const std::string token = admin_login(port);
    auto api = [&](const std::string& method, const std::string& path, const json& body) {
        return http_request(port, method, path, body.is_null() ? "" : body.dump(),
                            json_headers(token));
    };
    const std::string base =
        api("POST", "/api/bases", {{"name", "Source"}}).body_json()["data"].value("id", "");
    const std::string table = api("POST", "/api/bases/" + base + "/tables", {{"name", "T"}})
                                  .body_json()["data"]
                                  .value("id", "");
    ASSERT_FALSE(table.empty());

    // This process opens the database itself, without starting the app, so the tables must be
    // registered first. The check skips that when it was done earlier in the same process.
    if (!store::registry().find("users")) app::register_all_tables();
    store::Database db(env.at("DATABASE_URL"), store::PoolOptions{});
    {
        store::Session s(db);
        insert_records(s, table, 50000, [](int i) { return json{{"n", i}}; });
    }
    auto tally = [&](const std::string& sql, const store::Params& params = {}) {
        store::Session s(db);
        return count_in(s, sql, params);
    };
    // Counted after the source is filled and before the copy starts. The restart must bring the
    // database back to exactly these numbers.
    const std::size_t bases = tally("SELECT COUNT(*) FROM bases");
    const std::size_t records = tally("SELECT COUNT(*) FROM records");
    const std::size_t listed = api("GET", "/api/bases", nullptr).body_json()["data"].size();

    std::thread copier([&] {
        // An exception that leaves a thread's function ends the whole process, so the broken
        // connection has to be caught here.
        try {
            api("POST", "/api/bases/" + base + "/copy", json::object());
        } catch (const std::exception&) {
            // The server is killed before it answers.
        }
    });
    bool midway = false;
    for (const auto until = Clock::now() + 300s; !midway && Clock::now() < until;) {
        // Waits for a record whose base is still marked unfinished. The count is read through
        // another connection than the server's, so a hit means that a step has been committed
        // while the copy goes on.
        midway = tally(
                     "SELECT COUNT(*) FROM records r JOIN tables t ON t.id = r.table_id JOIN "
                     "bases b ON b.id = t.base_id WHERE b.unfinished_by IS NOT NULL") > 0;
        if (!midway) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(midway) << "the copy never wrote its first records";
    // Not listed while it is being made.
    EXPECT_EQ(api("GET", "/api/bases", nullptr).body_json()["data"].size(), listed);
    // SIGKILL cannot be caught, so the server gets no chance to tidy up. Being signal 9, it is
    // reported as 137.
    EXPECT_EQ(server->stop(SIGKILL, 30s), 128 + SIGKILL);
    copier.join();
    // The kill must leave an unfinished base behind. Without this check the counts below could
    // pass with nothing for the start to remove.
    EXPECT_GT(tally("SELECT COUNT(*) FROM bases WHERE unfinished_by IS NOT NULL"), 0u);

    // The new process is started before the old object is released by the assignment, which works
    // because the old server has already stopped and left the port.
    server = std::make_unique<ServerProcess>(env, dir.path());
    ASSERT_TRUE(wait_healthy(port));
    EXPECT_EQ(tally("SELECT COUNT(*) FROM bases"), bases);
    EXPECT_EQ(tally("SELECT COUNT(*) FROM records"), records);
    // Only the source's table is left, and the next check finds no field that belongs to any
    // other.
    EXPECT_EQ(tally("SELECT COUNT(*) FROM tables"), 1u);
    EXPECT_EQ(tally("SELECT COUNT(*) FROM fields WHERE table_id <> ?", {table}), 0u);
    db.dispose();
}

}  // namespace
