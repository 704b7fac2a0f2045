// Batch creation: the rows, history entries and auto numbers it stores are those that creating the
// same records one at a time stores, and a batch that fails stores nothing.
#include "cache/redis.h"
#include "records_fixture.h"

namespace quorvel::testing::records_tests {
namespace {

class BatchCreate : public RecordsTest {
  protected:
    void SetUp() override {
        owner = make_user("owner");
        table = create_table(owner, create_base(owner));
    }
    static std::string stored_values(const std::string& record_id) {
        return store::session()
            .execute("SELECT \"values\" FROM records WHERE id = ?", {record_id})
            .front()
            .text("values");
    }
    static json batch(const User& u, const std::string& table, const json& records,
                      int status = 200) {
        return ok(u, "POST", "/api/tables/" + table + "/records/batch", {{"records", records}},
                  status);
    }
    User owner;
    std::string table;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(BatchCreate, StoresWhatSingleCreatesStore) {
    const std::string name =
        create_field(owner, table, {{"name", "Title"}, {"type", "single_line_text"}});
    const std::string day = create_field(owner, table, {{"name", "Day"}, {"type", "date"}});
    const std::string at = create_field(owner, table, {{"name", "At"}, {"type", "date_time"}});
    create_field(owner, table, {{"name", "Done"}, {"type", "checkbox"}});
    create_field(owner, table,
                 {{"name", "Tags"},
                  {"type", "multi_select"},
                  {"options", {{"choices", json::array({{{"id", "c1"}, {"name", "Red"}}})}}}});
    const std::string no = create_field(owner, table,
                                        {{"name", "No"},
                                         {"type", "auto_number"},
                                         {"config", {{"prefix", "INV-"}, {"digitLength", 4}}}});
    // Entries with dates to normalise, no values at all, a number of their own and an empty one.
    const json entries = json::array({
        {{"values", {{name, "a"}, {day, "2024-3-5"}, {at, "2024-03-05T10:20:30+08:00"}}}},
        json::object(),
        {{"values", {{no, "KEEP-1"}, {"undeclared", {{"b", 1}, {"a", "ü"}}}}}},
        {{"values", {{no, ""}, {at, "2024-03-05 10:20:30"}, {day, "next week"}}}},
    });
    std::vector<std::string> singles;
    for (const auto& e : entries)
        singles.push_back(create_record(owner, table, e.value("values", json::object()))["id"]);
    const json made = batch(owner, table, entries)["data"];
    ASSERT_EQ(made["created_count"], entries.size());
    const std::vector<std::string> batched = made["record_ids"];

    // One draw per batch hands out the numbers that one draw per record would: in entry order,
    // after the singles' numbers, a given number kept.
    const std::vector<std::pair<std::string, std::string>> numbers = {{"INV-0001", "INV-0004"},
                                                                      {"INV-0002", "INV-0005"},
                                                                      {"KEEP-1", "KEEP-1"},
                                                                      {"INV-0003", "INV-0006"}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string single = stored_values(singles[i]),
                          batch_text = stored_values(batched[i]);
        EXPECT_NE(batch_text.find("\"" + numbers[i].second + "\""), std::string::npos)
            << batch_text;
        EXPECT_EQ(replaced(batch_text, numbers[i].second, numbers[i].first), single) << i;

        const auto rows = [](const std::string& id) {
            return store::select_rows(store::session(), "records", "id = ?", {id});
        };
        const json s = rows(singles[i]).at(0), b = rows(batched[i]).at(0);
        for (const char* column : {"table_id", "is_deleted", "created_by", "updated_by"})
            EXPECT_EQ(b[column], s[column]) << column;
        EXPECT_EQ(b["created_at"], b["updated_at"]);

        const auto history = [](const std::string& id) {
            return store::session().execute(
                "SELECT action, changed_by, changes, snapshot, table_id FROM record_history WHERE "
                "record_id = ?",
                {id});
        };
        const store::Result hs = history(singles[i]), hb = history(batched[i]);
        ASSERT_EQ(hb.size(), 1u);
        for (const char* column : {"action", "changed_by", "changes", "table_id"})
            EXPECT_EQ(hb.front().at(column), hs.front().at(column)) << column;
        EXPECT_EQ(hs.front().text("snapshot"), single);
        // The batch's entry holds the values as stored, written with the record.
        EXPECT_EQ(hb.front().text("snapshot"), batch_text);
        const json shown =
            ok(owner, "GET", "/api/records/" + batched[i] + "/history")["data"].at(0);
        EXPECT_EQ(shown["action"], "CREATE");
        EXPECT_EQ(shown["snapshot"], json::parse(batch_text));
    }
    // The counter stands after the batch's numbers.
    EXPECT_EQ(create_record(owner, table, json::object())["values"][no], "INV-0007");

    // Numbered from the stored values (no Redis client), a batch still gives each record its own
    // number.
    auto redis = cache::redis_client();
    cache::set_redis_client(nullptr);
    const json later =
        batch(owner, table, json::array({json::object(), json::object(), json::object()}))["data"];
    cache::set_redis_client(redis);
    std::vector<std::string> later_numbers;
    for (const auto& id : later["record_ids"])
        later_numbers.push_back(get_record(owner, id)["values"][no]);
    EXPECT_EQ(later_numbers, (std::vector<std::string>{"INV-0008", "INV-0009", "INV-0010"}));
}

// A batch's CREATE entries hold the values stored at creation, in the database as in the
// history route, and keep them through every kind of later write: an update, a field's type
// conversion, a deletion (listed in the table history).
TEST_F(BatchCreate, CreateSnapshotsKeepTheValuesStoredAtCreation) {
    const std::string name =
        create_field(owner, table, {{"name", "Title"}, {"type", "single_line_text"}});
    const std::string size = create_field(owner, table, {{"name", "Size"}, {"type", "number"}});
    json entries = json::array();
    for (int i = 0; i < 4; ++i)
        entries.push_back({{"values", {{name, "r" + std::to_string(i)}, {size, i}}}});
    const std::vector<std::string> ids = batch(owner, table, entries)["data"]["record_ids"];
    std::vector<json> created;  // as stored, defaults filled in
    for (const auto& id : ids) created.push_back(get_record(owner, id)["values"]);
    auto stored_snapshot = [&](const std::string& id) {
        const store::Result r = store::session().execute(
            "SELECT snapshot FROM record_history WHERE record_id = ? AND action = 'CREATE'", {id});
        return r.size() == 1 && !r.front().is_null("snapshot")
                   ? json::parse(r.front().text("snapshot"))
                   : json();
    };
    auto shown_snapshot = [&](const std::string& id) {
        for (int page = 1; page < 10; ++page) {
            const json h = ok(owner, "GET",
                              "/api/tables/" + table + "/history?size=100&action=CREATE&page=" +
                                  std::to_string(page))["data"];
            for (const json& e : h)
                if (e["record_id"] == id) return e["snapshot"];
            if (h.empty()) break;
        }
        return json();
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stored_snapshot(ids[i]), created[i]) << i;
    // Unchanged, updated, converted with the whole table, and deleted.
    ok(owner, "PUT", "/api/records/" + ids[1], {{"values", {{name, "changed"}}}});
    ok(owner, "DELETE", "/api/records/" + ids[3]);
    ok(owner, "PUT", "/api/fields/" + size, {{"type", "single_line_text"}});
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored_snapshot(ids[i]), created[i]);
        EXPECT_EQ(shown_snapshot(ids[i]), created[i]);
    }
    EXPECT_EQ(get_record(owner, ids[1])["values"][name], "changed");
    EXPECT_TRUE(get_record(owner, ids[0])["values"][size].is_string());
}

TEST_F(BatchCreate, AFailedBatchStoresNothing) {
    const std::string name =
        create_field(owner, table, {{"name", "Title"}, {"type", "single_line_text"}});
    json entries = json::array();
    for (int i = 0; i < 300; ++i)
        entries.push_back({{"values", {{name, "r" + std::to_string(i)}}}});
    // Every record row is written before the history rows, which then fail.
    store::session().execute("ALTER TABLE record_history RENAME TO record_history_away");
    const json failed = batch(owner, table, entries, 500);
    store::session().execute("ALTER TABLE record_history_away RENAME TO record_history");
    EXPECT_EQ(failed["message"], zh("failed_batch_create_records_try_again_later"));
    EXPECT_EQ(count_rows("records", "table_id = ?", {table}), 0u);
    EXPECT_EQ(count_rows("record_history", "table_id = ?", {table}), 0u);
    // The next batch is stored whole.
    EXPECT_EQ(batch(owner, table, entries)["data"]["created_count"], 300);
    EXPECT_EQ(count_rows("records", "table_id = ?", {table}), 300u);
    EXPECT_EQ(count_rows("record_history", "table_id = ?", {table}), 300u);
}

}  // namespace
}  // namespace quorvel::testing::records_tests
