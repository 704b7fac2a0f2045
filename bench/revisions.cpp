// The in-place upgrade of a database of an earlier release: an SQLite file made from today's
// declarations and stamped at the baseline, holding 200,000 records and 50,000 workflow
// execution logs (a third of them of action nodes, half without a node name), is upgraded to the
// head by the revision runner, backup copy included. Beside it, in the same run, the time
// "VACUUM INTO" takes to copy the same file. Target: the upgrade within 2x that copy.
//
//   bench/revisions [--records N] [--logs N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/schema.h"
#include "revisions/runner.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/uuid.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds the baseline file from nothing and closes it again. The database is made the process-wide
// one while the rows are written, then disposed and unset, so main opens the file afresh for each
// measurement. The folder of the file must exist.
void fill(const std::string& url, int records, int logs) {
    auto db = std::make_shared<store::Database>(url, store::PoolOptions{});
    store::set_database(db);
    app::register_all_tables();
    auto& s = store::session();
    store::create_all(s);
    // The rows are inserted in the order of their references: user, base, table, workflow, nodes,
    // instance. Each takes the id from the row answered before it.
    store::Value user = store::insert_row(
        s, "users", {{"email", "b@example.com"}, {"password_hash", "x"}, {"name", "B"}});
    store::Value base = store::insert_row(s, "bases", {{"name", "Base"}, {"owner_id", user["id"]}});
    store::Value table =
        store::insert_row(s, "tables", {{"name", "Table"}, {"base_id", base["id"]}});
    store::Value wf = store::insert_row(
        s, "workflows", {{"name", "W"}, {"base_id", base["id"]}, {"table_id", table["id"]}});
    std::vector<std::string> nodes;
    const char* types[] = {"trigger", "send_email", "condition", "update_record", "loop", "action"};
    // Twelve nodes go through the six types twice. Nodes 5 and 11 are the "action" ones, and as
    // both numbers are odd both have the action_type "send_email"; the even nodes have "foo".
    for (int i = 0; i < 12; ++i) {
        store::Value config = {{"action_type", i % 2 ? "send_email" : "foo"}};
        store::Value n = store::insert_row(s, "workflow_nodes",
                                           {{"workflow_id", wf["id"]},
                                            {"node_type", types[i % 6]},
                                            {"name", "Node " + std::to_string(i)},
                                            {"config", config}});
        nodes.push_back(n["id"].get<std::string>());
    }
    store::Value inst = store::insert_row(
        s, "workflow_instances",
        {{"workflow_id", wf["id"]}, {"version_number", 1}, {"trigger_type", "manual"}});

    // One transaction spans both bulk inserts, so SQLite commits once instead of once per row.
    s.begin();
    std::vector<store::Params> rows;
    rows.reserve(records);
    // The values are written as JSON text by hand: record 7 has the name "Record 7" and the amount
    // 21.
    for (int i = 0; i < records; ++i)
        rows.push_back({util::uuid4(), table["id"],
                        "{\"name\": \"Record " + std::to_string(i) +
                            "\", \"amount\": " + std::to_string(i * 3) +
                            ", \"status\": \"open\", \"notes\": \"some text of a record\"}",
                        false, "2026-01-01 00:00:00", "2026-01-01 00:00:00"});
    s.execute_many(
        "INSERT INTO records (id, table_id, \"values\", is_deleted, created_at, updated_at) VALUES "
        "(?, ?, ?, ?, ?, ?)",
        rows);
    rows.clear();
    // The node type of a log is set from i and not from its node. Multiples of 3 are "action" and
    // even i have a null name: log 0 has both, log 3 is an action with a name, log 2 is a
    // send_email without one. Of 50,000 logs 16,667 are actions, 8,334 of them unnamed.
    for (int i = 0; i < logs; ++i) {
        const std::string& node = nodes[static_cast<std::size_t>(i) % nodes.size()];
        rows.push_back({util::uuid4(), inst["id"], node,
                        i % 2 ? store::Value("Node") : store::Value(nullptr),
                        store::Value(i % 3 ? "send_email" : "action"), "success", "{}", "{}",
                        "2026-01-01 00:00:00"});
    }
    s.execute_many(
        "INSERT INTO workflow_execution_logs (id, instance_id, node_id, node_name, node_type, "
        "status, "
        "input_context, output_result, started_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        rows);
    s.commit();
    store::stamp_revision(s, revisions::BASELINE_REVISION);
    // Moves the write-ahead log into the main file and empties it, so the file size main prints
    // covers the rows. It has to come after the commit, since a checkpoint cannot run inside a
    // write transaction.
    s.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    store::end_session();
    db->dispose();
    store::set_database(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    int records = 200000, logs = 50000;
    // An option counts only when a value follows it; other arguments are passed over and the
    // defaults stay.
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--records"))
            records = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--logs"))
            logs = std::atoi(argv[++i]);
    }
    const fs::path dir =
        fs::temp_directory_path() / ("quorvel-bench-revisions-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "baseline.db").string();
    const std::string url = "sqlite:///" + file;
    fill(url, records, logs);
    std::printf("baseline database: %d records, %d execution logs, %.1f MB\n", records, logs,
                static_cast<double>(fs::file_size(file)) / 1e6);

    double copy = 0, upgrade = 0;
    {
        // The block closes this database before the upgrade opens its own, so the two measurements
        // do not share a connection.
        store::Database db(url, store::PoolOptions{});
        auto lease = db.acquire();
        auto t0 = std::chrono::steady_clock::now();
        // SQLite refuses to write into a file that already has content, so the copy needs a path
        // that is new to this run's folder.
        lease->execute("VACUUM INTO ?", {(dir / "copy.db").string()});
        copy = seconds_since(t0);
    }
    std::size_t applied = 0;
    {
        store::Database db(url, store::PoolOptions{});
        // The database object is made before the clock starts, while making the runner is part of
        // the measured time. upgrade() answers what it applied, and its size is the number of
        // revisions printed.
        auto t0 = std::chrono::steady_clock::now();
        revisions::Runner runner(db);
        applied = runner.upgrade().size();
        upgrade = seconds_since(t0);
        db.dispose();
    }
    std::printf("VACUUM INTO copy:        %8.3f s\n", copy);
    std::printf("upgrade to the head:     %8.3f s (%zu revisions, backup copy included)\n", upgrade,
                applied);
    // A copy of 1.5 s and an upgrade of 2.7 s print 1.80 and "met". A missed target changes the
    // text but not the exit status, which stays 0.
    std::printf("upgrade / copy:          %8.2f  (target: at most 2.00) %s\n", upgrade / copy,
                upgrade <= 2 * copy ? "met" : "MISSED");
    fs::remove_all(dir);
    return 0;
}
