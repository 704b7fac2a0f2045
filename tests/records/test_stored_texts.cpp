// The texts that record writes store: a record's values, and its history entries' changes and
// snapshots, are each the compact JSON text of the document they hold (members in key order,
// characters outside ASCII as they are), however the write assembles them.
#include "records_fixture.h"
#include "store/schema.h"

namespace quorvel::testing::records_tests {
namespace {

class StoredTexts : public RecordsTest {
  protected:
    // The stored text of a column of one row.
    static std::string stored(const std::string& sql, const std::string& id) {
        store::Result r = store::session().execute(sql, {id});
        store::end_session();
        EXPECT_EQ(r.rows.size(), 1u) << sql;
        return r.rows.empty() ? "" : r.rows.front()[0].get<std::string>();
    }
    static std::string values_text(const std::string& record) {
        return stored("SELECT \"values\" FROM records WHERE id = ?", record);
    }
    // The newest history entry's changes ("null" for none) and snapshot texts, and the number
    // of the record's entries.
    static std::tuple<std::string, std::string, std::size_t> newest_history(
        const std::string& record) {
        store::Result r = store::session().execute(
            "SELECT changes, snapshot FROM record_history WHERE record_id = ? ORDER BY changed_at",
            {record});
        store::end_session();
        if (r.rows.empty()) return {"", "", 0};
        const auto& row = r.rows.back();
        return {row[0].is_string() ? row[0].get<std::string>() : "null",
                row[1].is_string() ? row[1].get<std::string>() : "null", r.rows.size()};
    }
};

TEST_F(StoredTexts, CreationsAndUpdatesStoreTheCompactTextOfTheirDocuments) {
    const User owner = make_user("owner");
    const std::string table = create_table(owner, create_base(owner));
    const std::string day = create_field(owner, table, {{"name", "Day"}, {"type", "date"}});
    const std::string text = create_field(owner, table, {{"name", "Text"}, {"type", "long_text"}});

    // Created from a body whose members are out of key order, with nested documents, numbers,
    // escapes and characters outside ASCII.
    const std::string create_body =
        R"({"values":{"zz":{"b":[1,2.5,-0.0,1e2],"a":null},")" + text +
        R"(":"名称 \"quoted\" \\ \u0001 tab\t","mm":18446744073709551615,")" + day +
        R"(":"2024-3-5","aa":true}})";
    HttpReply created = server_->request("POST", "/api/tables/" + table + "/records", create_body,
                                         {{"Authorization", "Bearer " + owner.token},
                                          {"Content-Type", "application/json"},
                                          {"X-Forwarded-For", next_ip()}});
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string record = created.body_json()["data"]["id"];
    json expected = created.body_json()["data"]["values"];
    EXPECT_EQ(expected[day], "2024-03-05");
    EXPECT_EQ(expected["mm"], json(18446744073709551615ull));
    EXPECT_EQ(values_text(record), store::json_text(expected));
    {
        const auto [changes, snapshot, entries] = newest_history(record);
        EXPECT_EQ(entries, 1u);
        EXPECT_EQ(changes, "null");
        EXPECT_EQ(snapshot, store::json_text(expected));
    }

    // Updates given in an order of their own: members changed, new (sorting between stored
    // ones, one of them null), left as they are, and a date normalised.
    struct Case {
        std::string label, values;  // the body's "values", as sent
        bool changes;               // whether a history entry is written
    };
    const std::vector<Case> cases = {
        {"changed, new and unchanged members",
         R"({"zz":{"a":1},"bb":"新","aa":true,")" + text + R"(":"é\n","ab":null,")" + day +
             R"(":"2024-03-05T23:30:00+08:00"})",
         true},
        {"only a new null member", R"({"ac":null})", false},
        {"nothing different", R"({"aa":true,"bb":"新"})", false},
        {"a member emptied", R"({"zz":{},"bb":[]})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // What the update should make of the stored values, and its changes in the given order.
        const nlohmann::ordered_json given = nlohmann::ordered_json::parse(c.values);
        json changes = json::array();
        for (const auto& [key, value] : given.items()) {
            json v = key == day ? json("2024-03-05") : json(value);
            const json old = expected.contains(key) ? expected[key] : json();
            if (old != v)
                changes.push_back({{"field_id", key}, {"old_value", old}, {"new_value", v}});
            expected[key] = v;
        }
        const auto before = std::get<2>(newest_history(record));
        HttpReply updated =
            server_->request("PUT", "/api/records/" + record, R"({"values":)" + c.values + "}",
                             {{"Authorization", "Bearer " + owner.token},
                              {"Content-Type", "application/json"},
                              {"X-Forwarded-For", next_ip()}});
        ASSERT_EQ(updated.status, 200) << updated.body;
        EXPECT_EQ(updated.body_json()["data"]["values"], expected);
        EXPECT_EQ(get_record(owner, record)["values"], expected);
        EXPECT_EQ(values_text(record), store::json_text(expected));
        const auto [changes_text, snapshot, entries] = newest_history(record);
        EXPECT_EQ(entries, before + (c.changes ? 1 : 0));
        EXPECT_EQ(!changes.empty(), c.changes);
        if (c.changes) {
            EXPECT_EQ(changes_text, store::json_text(changes));
            EXPECT_EQ(snapshot, store::json_text(expected));
        }
    }
}

}  // namespace
}  // namespace quorvel::testing::records_tests
