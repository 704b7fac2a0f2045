// Tables made from a spreadsheet: the analysis with its kept file, the creation with field
// names, choices and their colours, the primary field, the optional import, the key used once
// and only by its uploader, and the refusals in their order.
#include "imports_fixture.h"

namespace quorvel::testing::imports_tests {
namespace {

using records_tests::zh;

// Gives each test its own owner and base, with helpers for the two steps under test: analyze
// uploads a workbook and yields a file key, and create spends that key on a table.
class ExcelTableTest : public ImportsTest {
  protected:
    void SetUp() override {
        owner = make_user("xl");
        base = create_base(owner);
    }
    // A null `who` means the owner. The uploader matters, because the key in the answer works only
    // for that user. The status check is not fatal, so a failed upload also shows up later as
    // missing data.
    json analyze(const std::string& bytes, const User* who = nullptr,
                 const char* name = "people.xlsx") {
        HttpReply r = upload(who ? *who : owner, "/api/import/excel/analyze", {}, name, bytes);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body_json()["data"];
    }
    // Six columns over five rows, each built to suggest a different type. Team alternates between
    // two values, and Tags holds comma lists both with and without a blank after the comma, so
    // splitting has to trim.
    static std::string people() {
        std::vector<std::vector<XCell>> rows{
            {xt("Name"), xt("Mail"), xt("Age"), xt("Tags"), xt("Team"), xt("Since")}};
        const char* tags[] = {"x, y", "y, z", "x,y", "z", "x"};
        for (int i = 0; i < 5; ++i)
            rows.push_back({xt("P" + std::to_string(i)), xt("p" + std::to_string(i) + "@x.io"),
                            xn(20 + i), xt(tags[i]), xt(i % 2 ? "red" : "blue"),
                            xd(2024, 1, 1 + i)});
        return xlsx_bytes(rows);
    }
    // Returns the whole body, not just "data", because refusals are checked by their "message".
    json create(const json& body, int status = 201, const User* who = nullptr) {
        HttpReply r = call(who ? *who : owner, "POST", "/api/import/excel/create-table", body);
        EXPECT_EQ(r.status, status) << r.body;
        return r.body_json();
    }
    // Accepts both list shapes, a plain array or an object with "items".
    json fields_of(const std::string& table) {
        json listed = ok(owner, "GET", "/api/tables/" + table + "/fields")["data"];
        return listed.is_array() ? listed : listed["items"];
    }

    User owner;
    std::string base;
};

TEST_F(ExcelTableTest, AnalysisSuggestsTypes) {
    json a = analyze(people());
    EXPECT_EQ(a["total_rows"], 5);
    EXPECT_EQ(a["total_columns"], 6);
    // xlsx_bytes names the sheet "Data", yet the answer is expected to say "Sheet1"; this value
    // does not repeat the name in the workbook.
    EXPECT_EQ(a["sheet_name"], "Sheet1");
    EXPECT_EQ(a["original_filename"], "people.xlsx");
    const std::string key = a["file_key"];
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(key.rfind("excel_", 0), 0u);
    // Six characters of "excel_" and 16 more.
    EXPECT_EQ(key.size(), 22u);
    std::vector<std::string> types;
    for (const auto& c : a["columns"]) types.push_back(c["suggested_type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"single_line_text", "email", "number",
                                               "multi_select", "single_select", "date_time"}));
    EXPECT_EQ(a["columns"][0]["is_primary_candidate"], true);
    EXPECT_EQ(a["columns"][1]["is_primary_candidate"], false);
    // Samples are the first three values as text, and a whole number carries no decimal part: 20
    // gives "20".
    EXPECT_EQ(a["columns"][2]["sample_values"], json::array({"20", "21", "22"}));
    // The time is given down to the seconds even though the cell's own format stops at the
    // minutes.
    EXPECT_EQ(a["columns"][5]["sample_values"][0], "2024-01-01 00:00:00");
}

TEST_F(ExcelTableTest, CreationWithChoicesPrimaryAndImport) {
    const std::string key = analyze(people())["file_key"];
    // Seven entries are sent and five fields are expected. "Skipped" is excluded although it reads
    // a real column, and the select on "Nope" names a column that people() does not have, so there
    // are no values to make choices from.
    json fields = json::array({
        {{"name", "Skipped"}, {"source_column", "Name"}, {"included", false}},
        {{"name", "Person"}, {"source_column", "Name"}},
        {{"type", "number"}},  // no name, no column: named by its position
        {{"source_column", "Tags"}, {"type", "multi_select"}},
        {{"name", "Team"},
         {"source_column", "Team"},
         {"type", "single_select"},
         {"is_primary", true}},
        {{"name", "Mail"}, {"source_column", "Mail"}, {"type", "email"}},
        {{"name", "Empty choices"}, {"source_column", "Nope"}, {"type", "single_select"}},
    });
    json r = create({{"base_id", base},
                     {"table_name", "People"},
                     {"file_key", key},
                     {"fields", fields},
                     {"import_data", true}});
    EXPECT_EQ(r["message"], zh("data_table_created_successfully"));
    json d = r["data"];
    EXPECT_EQ(d["table_name"], "People");
    EXPECT_EQ(d["created_fields_count"], 5);
    EXPECT_EQ(d["imported_rows"], 5);
    EXPECT_EQ(d["failed_rows"], 0);
    EXPECT_TRUE(d.contains("task_id"));
    const std::string table = d["table_id"];

    json listed = fields_of(table);
    std::map<std::string, json> by_name;
    for (const auto& f : listed) by_name[f["name"]] = f;
    // Fatal because operator[] on the map would quietly add an empty entry for a missing name.
    ASSERT_EQ(by_name.size(), 5u);
    // The nameless entry is third in the request, and the excluded first entry still counts
    // towards its number.
    EXPECT_TRUE(by_name.count("字段3"));
    ASSERT_TRUE(by_name.count("Tags"));
    json tags = by_name["Tags"]["options"]["choices"];
    // "x, y", "y, z", "x,y", "z" and "x" split into three distinct tags once blanks are trimmed.
    ASSERT_EQ(tags.size(), 3u);
    const char* colours[] = {"#5470c6", "#91cc75", "#fac858"};
    const char* names[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        // A choice made from the sheet uses its own text as its id, which is why the imported
        // values below can be compared with the plain tags.
        EXPECT_EQ(tags[i]["id"], names[i]);
        EXPECT_EQ(tags[i]["name"], names[i]);
        EXPECT_EQ(tags[i]["color"], colours[i]);
    }
    EXPECT_EQ(by_name["Team"]["options"]["choices"].size(), 2u);
    json t = ok(owner, "GET", "/api/tables/" + table)["data"];
    // The is_primary flag outranks position: Team is the fifth entry.
    EXPECT_EQ(t["primary_field_id"], by_name["Team"]["id"]);

    const auto rows = records_of(table);
    ASSERT_EQ(rows.size(), 5u);
    // Relies on records_of returning the rows in sheet order. The second data row has "y, z" in
    // Tags, stored as a list, not as text.
    EXPECT_EQ(rows[1]["values"][by_name["Tags"]["id"].get<std::string>()], json::array({"y", "z"}));
    EXPECT_EQ(rows[0]["values"][by_name["Person"]["id"].get<std::string>()], "P0");

    // The key served once.
    json again = create(
        {{"base_id", base}, {"table_name", "Again"}, {"file_key", key}, {"fields", fields}}, 400);
    // The same request now fails only because the successful creation above used up the key.
    EXPECT_EQ(again["message"], zh("file_expired_upload_again"));
}

TEST_F(ExcelTableTest, PrimaryRulesAndTwentyChoices) {
    std::vector<std::vector<XCell>> rows{{xt("A"), xt("B")}};
    // Column A gets 25 distinct values, more than a select may take; column B repeats a single
    // one.
    for (int i = 0; i < 25; ++i) rows.push_back({xt("v" + std::to_string(i)), xt("b")});
    // The bytes are kept and analysed again for each table, since every creation needs a fresh
    // key.
    const std::string bytes = xlsx_bytes(rows);

    // The first entry left out and no entry flagged: no primary field.
    json d = create(
        {{"base_id", base},
         {"table_name", "NoPrimary"},
         {"file_key", analyze(bytes)["file_key"]},
         {"fields",
          {{{"source_column", "A"}, {"included", false}}, {{"source_column", "B"}}}}})["data"];
    // Column B sits at position 1 without a flag, so neither the flag nor the rule for position 0
    // applies to it.
    EXPECT_TRUE(ok(owner, "GET",
                   "/api/tables/" + d["table_id"].get<std::string>())["data"]["primary_field_id"]
                    .is_null());

    // Otherwise the entry at position 0 is primary; a select takes at most 20 choices.
    json e = create({{"base_id", base},
                     {"table_name", "Choices"},
                     {"file_key", analyze(bytes)["file_key"]},
                     {"fields", {{{"source_column", "A"}, {"type", "single_select"}}}}})["data"];
    json f = fields_of(e["table_id"])[0];
    // 25 distinct values are cut to 20 choices, and the creation still succeeds.
    EXPECT_EQ(f["options"]["choices"].size(), 20u);
    // The palette has nine colours: index 8 takes the last, and index 9 starts over with the
    // first.
    EXPECT_EQ(f["options"]["choices"][8]["color"], "#ea7ccc");
    EXPECT_EQ(f["options"]["choices"][9]["color"], "#5470c6");
    EXPECT_EQ(ok(owner, "GET",
                 "/api/tables/" + e["table_id"].get<std::string>())["data"]["primary_field_id"],
              f["id"]);
}

TEST_F(ExcelTableTest, RefusedImportKeepsTheTable) {
    // The header is sheet row 1, the good address row 2 and the bad one row 3.
    const std::string bytes = xlsx_bytes({{xt("Mail")}, {xt("fine@x.io")}, {xt("not mail")}});
    json d = create({{"base_id", base},
                     {"table_name", "Mails"},
                     {"file_key", analyze(bytes)["file_key"]},
                     {"fields", {{{"source_column", "Mail"}, {"type", "email"}}}},
                     {"import_data", true}})["data"];
    // One bad row holds back the good one too, so nothing is imported while only one row counts as
    // failed; the two numbers need not add up to the rows in the sheet.
    EXPECT_EQ(d["imported_rows"], 0);
    EXPECT_EQ(d["failed_rows"], 1);
    ASSERT_EQ(d["import_errors"].size(), 1u);
    // Errors give the row as the sheet numbers it, counting the header.
    EXPECT_EQ(d["import_errors"][0]["row"], 3);
    // The creation itself still answered 201, the status create expects by default: the table
    // exists, only without records.
    EXPECT_TRUE(records_of(d["table_id"]).empty());
}

TEST_F(ExcelTableTest, FailureAfterTheTableWasMadeRemovesIt) {
    const std::string key = analyze(people())["file_key"];
    auto& s = store::session();
    // The trigger refuses an UPDATE of a row named "Doomed" but lets its INSERT through, so the
    // failure strikes once the table row is already there. PostgreSQL needs a separate function
    // for this, while SQLite raises the error inside the trigger.
    if (on_postgres()) {
        s.execute(
            "CREATE OR REPLACE FUNCTION refuse_doomed() RETURNS trigger AS $$ BEGIN IF NEW.name = "
            "'Doomed' THEN "
            "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        s.execute(
            "CREATE TRIGGER refuse_doomed BEFORE UPDATE ON tables FOR EACH ROW EXECUTE FUNCTION "
            "refuse_doomed()");
    } else {
        s.execute(
            "CREATE TRIGGER refuse_doomed BEFORE UPDATE ON tables WHEN NEW.name = 'Doomed' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    HttpReply r = call(owner, "POST", "/api/import/excel/create-table",
                       {{"base_id", base},
                        {"table_name", "Doomed"},
                        {"file_key", key},
                        {"fields", {{{"source_column", "Name"}}}}});
    // Dropped before the fatal check below, which would otherwise leave the trigger in place for
    // later tests. PostgreSQL wants the table named in the statement, SQLite does not; the
    // PostgreSQL function stays and is replaced on the next run.
    s.execute("DROP TRIGGER refuse_doomed" + std::string(on_postgres() ? " ON tables" : ""));
    ASSERT_EQ(r.status, 500) << r.body;
    // The client sees the general message, not the trigger's own "refused".
    EXPECT_EQ(r.body_json()["message"], zh("creation_failed_try_again_later"));
    EXPECT_EQ(r.body_json()["error"], "internal_server_error");
    EXPECT_FALSE(r.body_json().value("request_id", "").empty());
    // Read from the store, so a table left behind would be found even if the API did not list it.
    EXPECT_EQ(count_rows("tables", "name = ?", {"Doomed"}), 0u);
}

TEST_F(ExcelTableTest, RefusalsInCheckOrder) {
    const std::string key = analyze(people())["file_key"];
    User other = make_user("other");
    User viewer = make_user("viewer");
    ok(owner, "POST", "/api/bases/" + base + "/members",
       {{"email", viewer.email}, {"role", "viewer"}}, 201);
    // The other user gets a base of their own, so their request passes the permission check and
    // only the foreign key can stop it.
    const std::string other_base = create_base(other);
    const json f = json::array({{{"source_column", "Name"}}});
    struct Case {
        const User* who;
        json body;
        int status;
        // Catalogue key of the expected message; null checks the status alone.
        const char* key;
    };
    // Each refused body gets past the checks that come before its own, which fixes their order.
    // All but one of the keys given are the same real one, so the refusals, the other user's
    // attempt included, must not use it up. The case expecting 201 has to stay last, because it
    // does; its "fields" hold no object at all, and the table is still made.
    const std::vector<Case> cases = {
        {&owner, json::object(), 400, "specify_base_id"},
        {&owner, {{"base_id", base}}, 400, "enter_data_table_name"},
        {&owner, {{"base_id", base}, {"table_name", "T"}}, 400, "provide_file_id"},
        {&owner,
         {{"base_id", base}, {"table_name", "T"}, {"file_key", key}},
         400,
         "select_least_one_field"},
        {&owner,
         {{"base_id", base}, {"table_name", "T"}, {"file_key", key}, {"fields", "x"}},
         400,
         "select_least_one_field"},
        {&owner,
         {{"base_id", "nope"}, {"table_name", "T"}, {"file_key", key}, {"fields", f}},
         403,
         "do_not_permission_create_data_table_base"},
        {&viewer,
         {{"base_id", base}, {"table_name", "T"}, {"file_key", key}, {"fields", f}},
         403,
         "do_not_permission_create_data_table_base"},
        {&owner,
         {{"base_id", base},
          {"table_name", "T"},
          {"file_key", "excel_0000000000000000"},
          {"fields", f}},
         400,
         "file_expired_upload_again"},
        // Another user's key is no key of theirs.
        {&other,
         {{"base_id", other_base}, {"table_name", "T"}, {"file_key", key}, {"fields", f}},
         400,
         "file_expired_upload_again"},
        {&owner,
         {{"base_id", base}, {"table_name", 5}, {"file_key", key}, {"fields", f}},
         422,
         nullptr},
        {&owner,
         {{"base_id", base}, {"table_name", "T"}, {"file_key", key}, {"fields", {1, "x", nullptr}}},
         201,
         "data_table_created_successfully"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        json r = create(c.body, c.status, c.who);
        if (c.key) {
            EXPECT_EQ(r["message"], zh(c.key));
        }
    }
    // A body that is valid JSON but not an object is refused as well.
    EXPECT_EQ(call(owner, "POST", "/api/import/excel/create-table", json::array()).status, 400);

    struct Upload {
        // Null sends no file part at all, "" a part with an empty name; the two get different
        // messages.
        const char* filename;
        std::string content;
        const char* key;
    };
    const std::vector<Upload> uploads = {
        {nullptr, "", "select_file_upload"},
        {"", "x", "file_name_empty"},
        {"data.csv", "a\n1\n", "upload_excel_file_xlsx_xls_format"},
        {"empty.xlsx", xlsx_bytes({{xt("Only header")}}), "excel_file_empty_contains_no_data_rows"},
    };
    for (const auto& u : uploads) {
        SCOPED_TRACE(u.key);
        HttpReply r = upload(owner, "/api/import/excel/analyze", {}, u.filename, u.content);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.body_json()["message"], zh(u.key));
    }
    // The upper-case ending is accepted, so this upload gets as far as reading the content and
    // fails there, with another message than "data.csv" gets.
    HttpReply garbage = upload(owner, "/api/import/excel/analyze", {}, "x.XLS", "not a workbook");
    EXPECT_EQ(garbage.status, 400);
    // Only the start of the message is compared, so any detail that follows it may vary.
    EXPECT_EQ(garbage.body_json()["message"].get<std::string>().rfind(
                  zh("excel_read_failed_short", {""}), 0),
              0u);
}

}  // namespace
}  // namespace quorvel::testing::imports_tests
