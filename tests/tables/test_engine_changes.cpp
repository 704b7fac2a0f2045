// The table engine tells the layers above it about its writes through listeners that the
// application connects: in a fixed order, inside the write's transaction where a change must
// roll back with it, and after the commit otherwise.
#include <mutex>

#include "core/records.h"
#include "tables/changes.h"
#include "tables_fixture.h"

namespace quorvel::testing::tables_tests {
namespace {

using tables::ChangeKind;
using tables::RecordPhase;

// What the probe listeners saw while they listen, in order.
struct Probe {
    std::mutex mutex;
    bool on = false;
    std::vector<std::string> seen;
    void add(const std::string& line) {
        std::lock_guard lock(mutex);
        if (on) seen.push_back(line);
    }
};
Probe& probe() {
    static Probe p;
    return p;
}

const char* kind(ChangeKind k) {
    return k == ChangeKind::Created ? "created" : k == ChangeKind::Updated ? "updated" : "deleted";
}

class EngineChanges : public TablesTest {};

TEST_F(EngineChanges, ListenersRunInTheirPhasesAndOrder) {
    // As the application connects them: the link rows of a deleted record go inside the
    // transaction; after the commit the workflow event is raised before the broadcast.
    EXPECT_EQ(tables::record_listener_names(RecordPhase::InTransaction),
              std::vector<std::string>{"links"});
    EXPECT_EQ(tables::record_listener_names(RecordPhase::AfterCommit),
              (std::vector<std::string>{"workflows", "realtime"}));
    EXPECT_EQ(tables::field_listener_names(), (std::vector<std::string>{"workflows", "realtime"}));
    EXPECT_EQ(tables::table_listener_names(), std::vector<std::string>{"realtime"});

    // Probes connected after them see each change once, with what the write has stored by then.
    tables::connect_record_listener(
        RecordPhase::InTransaction, "probe", [](const tables::RecordChange& c) {
            auto& s = store::session();
            const bool row = !store::find_row(s, "records", c.record_id).is_null();
            const std::size_t history =
                store::select_rows(s, "record_history", "record_id = ? AND action = ?",
                                   {c.record_id, core::kHistoryDelete})
                    .size();
            probe().add(std::string("in transaction: record ") + kind(c.kind) +
                        " row=" + std::to_string(row) + " history=" + std::to_string(history));
        });
    tables::connect_record_listener(
        RecordPhase::AfterCommit, "probe", [](const tables::RecordChange& c) {
            const bool row = !store::find_row(store::session(), "records", c.record_id).is_null();
            std::string what =
                std::string("committed: record ") + kind(c.kind) + " row=" + std::to_string(row);
            if (c.kind == ChangeKind::Updated)
                what += " changes=" + std::to_string(c.changes.size());
            if (c.kind == ChangeKind::Deleted) {
                bool holds_last_value = false;
                for (const auto& [key, v] : c.snapshot.items())
                    holds_last_value = holds_last_value || v == 2;
                what += " snapshot holds the last value=" + std::to_string(holds_last_value);
            }
            probe().add(what);
        });
    tables::connect_field_listener("probe", [](const tables::FieldChange& c) {
        probe().add(std::string("field ") + kind(c.kind) +
                    " base=" + std::to_string(!c.base_id.is_null()));
    });
    tables::connect_table_listener("probe", [](const tables::TableChange& c) {
        probe().add(std::string("table ") + kind(c.kind) +
                    " base=" + std::to_string(!c.base_id.is_null()));
    });
    // A failing listener after the commit neither fails the write nor keeps the others from
    // running.
    tables::connect_record_listener(
        RecordPhase::AfterCommit, "failing",
        [](const tables::RecordChange&) { throw std::runtime_error("boom"); });
    {
        std::lock_guard lock(probe().mutex);
        probe().on = true;
    }

    User u = make_user("engine");
    const std::string base = create_base(u);
    const std::string table = create_table(u, base)["id"];
    const std::string field =
        create_field(u, table, {{"name", "N"}, {"type", "number"}})["data"]["id"];
    ok(u, "PUT", "/api/fields/" + field, {{"name", "M"}});
    const std::string record = ok(u, "POST", "/api/tables/" + table + "/records",
                                  {{"values", {{field, 1}}}}, 201)["data"]["id"];
    ok(u, "PUT", "/api/records/" + record, {{"values", {{field, 2}}}});
    ok(u, "DELETE", "/api/records/" + record);
    ok(u, "DELETE", "/api/fields/" + field);
    ok(u, "DELETE", "/api/tables/" + table);

    std::vector<std::string> seen;
    {
        std::lock_guard lock(probe().mutex);
        probe().on = false;
        seen = probe().seen;
    }
    const std::vector<std::string> expected = {
        "table created base=1",
        "field created base=1",
        "field updated base=1",
        "committed: record created row=1",
        "committed: record updated row=1 changes=1",
        "in transaction: record deleted row=1 history=1",
        "committed: record deleted row=0 snapshot holds the last value=1",
        "field deleted base=1",
        "table deleted base=1",
    };
    // Tables and fields the fixture's other writes made are not this test's: keep the lines that
    // follow this test's table being created.
    auto first = std::find(seen.begin(), seen.end(), expected.front());
    ASSERT_NE(first, seen.end());
    EXPECT_EQ(std::vector<std::string>(first, seen.end()), expected);
}

}  // namespace
}  // namespace quorvel::testing::tables_tests
