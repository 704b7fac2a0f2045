// Searching a table's records: which records match (a field's value as text contains the query,
// letter case ignored, "%", "_" and "\" taken literally, values of every kind as the database
// gives their text), the order (oldest first), and the pages and totals the database counts.
#include "records_fixture.h"
#include "tables/records_service.h"
#include "util/uuid.h"

namespace quorvel::testing::records_tests {
namespace {

using tables::RecordService;

class Search : public RecordsTest {
  protected:
    void SetUp() override {
        owner = make_user("search");
        table = create_table(owner, create_base(owner));
        for (const char* name : {"T", "U", "L"})
            fields[name] =
                create_field(owner, table, {{"name", name}, {"type", "single_line_text"}});
        fields["N"] = create_field(owner, table, {{"name", "N"}, {"type", "number"}});
        fields["C"] = create_field(owner, table, {{"name", "C"}, {"type", "checkbox"}});
    }
    void add(const std::string& label, const std::string& field, const json& value) {
        ids[label] = create_record(owner, table, {{fields[field], value}})["id"];
        labels[ids[label]] = label;
    }
    // Overwrites a record's stored values with raw JSON text, as another program could write it.
    void store_raw(const std::string& label, const std::string& values_text) {
        store::session().execute("UPDATE records SET \"values\" = ? WHERE id = ?",
                                 {values_text, ids[label]});
        store::end_session();
    }
    std::vector<std::string> labels_of(const std::vector<json>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(labels[r["id"].get<std::string>()]);
        return out;
    }

    User owner;
    std::string table;
    std::map<std::string, std::string> fields, ids, labels;
};

TEST_F(Search, MatchesPagesAndTotalsOnEveryKindOfValue) {
    add("pie", "T", "Apple pie");
    add("juice", "U", "APPLE juice");
    add("off", "T", "50% off");
    add("500", "T", "500");
    add("a_b", "T", "a_b");
    add("ab", "T", "ab");
    add("slash", "T", "back\\slash");
    add("creme", "T", "Crème brûlée");
    add("number", "N", 42.5);
    add("yes", "C", true);
    add("list", "L", json::array({"red", "blue"}));
    // Values the database cannot read are never found (SQLite: nested too deep; PostgreSQL: a
    // text holding U+0000), and a member named twice is read as each database reads it.
    add("unreadable", "T", "apple");
    add("twice", "T", "");
    add("escaped", "T", "");
    const std::string t = fields["T"];
    store_raw("unreadable", on_postgres()
                                ? R"({")" + t + R"(":"apple\u0000"})"
                                : R"({")" + t + R"(":"apple",")" + fields["U"] + R"(":)" +
                                      std::string(2001, '[') + std::string(2001, ']') + "}");
    store_raw("twice", R"({")" + t + R"(":"apple first",")" + t + R"(":"kiwi"})");
    store_raw("escaped", R"({")" + t + R"(":"caf\u00e9 \"quoted\""})");

    const bool pg = on_postgres();
    using Labels = std::vector<std::string>;
    const std::vector<std::pair<std::string, Labels>> cases = {
        {"apple", pg ? Labels{"pie", "juice"} : Labels{"pie", "juice", "twice"}},
        {"kiwi", pg ? Labels{"twice"} : Labels{}},
        {"APPLE J", {"juice"}},
        {"50%", {"off"}},
        {"%", {"off"}},
        {"_", {"a_b"}},
        {"a_b", {"a_b"}},
        {"\\", {"slash"}},
        {"k\\s", {"slash"}},
        {"CRème brû", {"creme"}},
        {"é \"QUO", {"escaped"}},
        {"42.5", {"number"}},
        // A checkbox's text is "true" on PostgreSQL and 1 on SQLite.
        {"true", pg ? Labels{"yes"} : Labels{}},
        {"1", pg ? Labels{} : Labels{"yes"}},
        // Lists are searched in their JSON text.
        {"d\",\"bl", {"list"}},
        {"zzz", {}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(labels_of(RecordService::search_records(table, query)), expected);
        const long long total = static_cast<long long>(expected.size());
        Labels paged;
        for (long long page = 1; page <= total / 2 + 1; ++page) {
            tables::RecordPage p = RecordService::search_page(table, query, page, 2);
            EXPECT_EQ(p.total, total) << "page " << page;
            for (const auto& label : labels_of(p.records)) paged.push_back(label);
        }
        EXPECT_EQ(paged, expected);
        tables::RecordPage beyond = RecordService::search_page(table, query, total + 3, 2);
        EXPECT_EQ(beyond.total, total);
        EXPECT_TRUE(beyond.records.empty());
    }

    // The listing pages the same way; later writes are found at once.
    json second =
        ok(owner, "GET", "/api/tables/" + table + "/records?search=APPLE&per_page=1&page=2");
    EXPECT_EQ(second["meta"]["pagination"]["total"], pg ? 2 : 3);
    ASSERT_EQ(second["data"].size(), 1u);
    EXPECT_EQ(second["data"][0]["id"], ids["juice"]);
    ok(owner, "PUT", "/api/records/" + ids["pie"], {{"values", {{t, "Pear tart"}}}});
    ok(owner, "DELETE", "/api/records/" + ids["juice"]);
    EXPECT_EQ(labels_of(RecordService::search_page(table, "apple", 1, 20).records),
              pg ? Labels{} : Labels{"twice"});
    EXPECT_EQ(labels_of(RecordService::search_page(table, "pear t", 1, 20).records), Labels{"pie"});
}

TEST_F(Search, FieldsThatCannotBeSearched) {
    add("pie", "T", "Apple pie");
    add("juice", "U", "Apple juice");
    // Field ids that are not UUIDs find nothing; an empty list of fields finds every record.
    EXPECT_EQ(
        RecordService::search_page(table, "apple", 1, 20, std::vector<std::string>{"nope"}).total,
        0);
    tables::RecordPage all =
        RecordService::search_page(table, "zzz", 1, 1, std::vector<std::string>{});
    EXPECT_EQ(all.total, 2);
    EXPECT_EQ(labels_of(all.records), std::vector<std::string>{"pie"});
}

TEST_F(Search, TablesOfManyTextFields) {
    // 1,500 searched fields (tables that wide exist): the condition stays shallow enough for
    // either database, and a match in the first, a middle or the last field is found.
    add("first", "T", "Apple pie");
    add("last", "U", "apple juice");
    add("none", "L", "pear");
    std::vector<std::string> wide{fields["T"]};
    for (int i = 0; i < 1500; ++i) wide.push_back(util::uuid4());
    wide.push_back(fields["U"]);
    tables::RecordPage p = RecordService::search_page(table, "APPLE", 1, 20, wide);
    EXPECT_EQ(p.total, 2);
    EXPECT_EQ(labels_of(p.records), (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(RecordService::search_page(table, "zzz", 1, 20, wide).total, 0);
}

}  // namespace
}  // namespace quorvel::testing::records_tests
