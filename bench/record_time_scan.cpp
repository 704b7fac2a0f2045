// The record-time scan over a large table: 100,000 records with a date field, 1 % of them due.
// Prints the time of one scan_workflow (which fires the due records), of a second scan (nothing
// left to fire), and of a baseline that reads the same rows' ids and values and parses their JSON
// directly, in the same run. Target: each scan at most 2x the baseline.
//
//   bench/record_time_scan [records=100000]
//
// Runs on a fresh SQLite file; with TEST_DATABASE_URL set, on that (empty) database instead.
#include "workflows/record_time_scan.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/application.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/libraries.h"
#include "util/time.h"
#include "workflows/engine.h"

namespace {

using json = nlohmann::json;
namespace store = quorvel::store;

double ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::util::Libraries libraries;  // before any thread starts
    const long count = argc > 1 ? std::atol(argv[1]) : 100000;
    auto dir = std::filesystem::temp_directory_path() /
               ("quorvel-bench-scan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("DATA_DIR", (dir / "data").c_str(), 1);
    if (!std::getenv("TEST_DATABASE_URL"))
        ::setenv("TEST_DATABASE_URL", ("sqlite:///" + (dir / "bench.db").string()).c_str(), 1);
    if (!std::getenv("JWT_SECRET_KEY")) ::setenv("JWT_SECRET_KEY", "bench-jwt-key", 1);
    if (!std::getenv("SECRET_KEY")) ::setenv("SECRET_KEY", "bench-secret", 1);
    auto application = quorvel::app::create_app("testing", false);

    std::string table_id, field_id;
    json trigger;
    {
        auto& s = store::session();
        store::create_all(s);
        s.begin();
        const json user = quorvel::core::create_user(
            s, quorvel::core::NewUser{"scan@example.com", "Passw0rd!", "Scan"});
        const json base =
            store::insert_row(s, "bases", {{"name", "Scan"}, {"owner_id", user["id"]}});
        const json table = store::insert_row(s, "tables", {{"base_id", base["id"]}, {"name", "T"}});
        table_id = table["id"];
        const json field = store::insert_row(
            s, "fields", {{"table_id", table_id}, {"name", "Due"}, {"type", "date"}, {"order", 0}});
        field_id = field["id"];
        const json workflow = store::insert_row(s, "workflows",
                                                {{"base_id", base["id"]},
                                                 {"table_id", table_id},
                                                 {"name", "Due"},
                                                 {"status", "active"},
                                                 {"current_version", 1}});
        trigger = store::insert_row(s, "workflow_triggers",
                                    {{"workflow_id", workflow["id"]},
                                     {"trigger_type", "record_time_reached"},
                                     {"filter_config", {{"time_field_id", field_id}}},
                                     {"field_ids", json::array()}});
        s.commit();
        // One record in a hundred is due (a past date); the others fall due next year.
        s.begin();
        for (long i = 0; i < count; ++i)
            store::insert_row(s, "records",
                              {{"table_id", table_id},
                               {"values",
                                {{field_id, i % 100 == 0 ? "2020-01-01" : "2099-06-01"},
                                 {"note", "record " + std::to_string(i)}}}});
        s.commit();
        store::end_session();
    }

    auto baseline = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        auto& s = store::session();
        const auto& records = store::table_def("records");
        auto rows = s.execute(
            "SELECT id, \"values\" FROM records WHERE table_id = ? AND "
            "is_deleted = ?",
            {table_id, store::encode_cell(*records.column("is_deleted"), false)});
        long due = 0;
        for (const auto& row : rows.rows) {
            const json values = store::decode_cell(*records.column("values"), row[1], s.dialect());
            if (values.value(field_id, "") == "2020-01-01") ++due;
        }
        store::end_session();
        const double took = ms(t0);
        std::printf("baseline read and parse: %.1f ms (%ld rows, %ld due)\n", took,
                    static_cast<long>(rows.rows.size()), due);
        return took;
    };
    auto scan = [&](const char* what) {
        const auto t0 = std::chrono::steady_clock::now();
        const int started = quorvel::workflows::scan_workflow(trigger);
        store::end_session();
        const double took = ms(t0);
        std::printf("%s: %.1f ms (%d instances started)\n", what, took, started);
        return took;
    };
    const double base1 = baseline();
    const double first = scan("first scan");
    quorvel::workflows::workflow_execution_engine()->executor().shutdown();
    const double base2 = baseline();
    const double second = scan("second scan");
    const double base = std::min(base1, base2);
    std::printf("first scan %.2fx baseline, second scan %.2fx baseline (target: at most 2x)\n",
                first / base, second / base);
    quorvel::workflows::shutdown_workflow_execution_engine();
    std::filesystem::remove_all(dir);
    return 0;
}
