// Imports over HTTP: dry runs, refusals that store nothing, batches with their task, the row
// limit, CSV in GBK, spreadsheets old and new, JSON arrays, a batch the database refuses, and
// the routes' refusals of malformed requests.
#include "imports/import_export_service.h"
#include "imports_fixture.h"

namespace quorvel::testing::imports_tests {
namespace {

using records_tests::zh;

// Posts files and JSON arrays to the import routes, then checks the reply, the stored records and,
// for larger imports, the task. Setup creates a user and a table and builds a mapping from column
// names to field ids, which `send` attaches to its uploads and `csv_rows` matches with its header.
// Tests that need another mapping, user or route call `upload` or `call` directly. Stored rows are
// read back through `records_of`, so a refusal is checked both by its status and by what the table
// holds afterwards.
class ImportTest : public ImportsTest {
  protected:
    void SetUp() override {
        owner = make_user("imp");
        // This call fills `ids`, so it must come before the mapping is built from them.
        table = table_with(
            owner, {{"Email", "email"}, {"Qty", "number"}, {"Day", "date"}, {"Tags", tags_spec()}},
            ids);
        // The column "Name" goes to the field 文本: the header and the field differ, so this column
        // is stored only because of the mapping.
        mapping = {{"Name", ids.at(name_field())},
                   {"Email", ids.at("Email")},
                   {"Qty", ids.at("Qty")},
                   {"Day", ids.at("Day")},
                   {"Tags", ids.at("Tags")}};
    }
    // Ids equal names, so a cell "a,b" leads to the stored list a, b whichever of the two the
    // import matches.
    static json tags_spec() {
        json choices = json::array({{{"id", "a"}, {"name", "a"}}, {{"id", "b"}, {"name", "b"}}});
        return {{"type", "multi_select"}, {"options", {{"choices", choices}}}};
    }
    std::string name_field() const { return "文本"; }
    // Posts `csv` with the fixture's table and mapping; it may hold any bytes, workbooks included,
    // since the content is passed on unread. The mapping can name columns that the file lacks:
    // several tests send a file with a single column. `extra` adds form fields such as "file_type"
    // after the two standard ones.
    HttpReply send(const std::string& path, const std::string& csv,
                   const char* filename = "data.csv",
                   std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> form{{"table_id", table},
                                                              {"field_mapping", mapping.dump()}};
        for (auto& e : extra) form.push_back(e);
        return upload(owner, path, form, filename, csv);
    }
    static std::string csv_rows(std::size_t n, std::size_t bad_at = 0) {
        std::string csv = "Name,Email,Qty,Day,Tags\n";
        for (std::size_t i = 1; i <= n; ++i)
            csv += "n" + std::to_string(i) + "," +
                   (i == bad_at ? "broken" : "u" + std::to_string(i) + "@x.io") + "," +
                   std::to_string(i) + ",2024-01-02,\"a,b\"\n";
        return csv;
    }

    User owner;
    std::string table;
    std::map<std::string, std::string> ids;
    // Column name to field id; `send` writes it out as JSON text, so a test may change it before
    // sending.
    json mapping;
};

// The same file goes to the preview and to the import. The preview answers 200 and describes the
// errors; the import answers 400, and even its one valid row is not stored.
TEST_F(ImportTest, PreviewAndRefusalStoreNothing) {
    const std::string csv = "Name,Email,Qty\nok,a@b.co,1\nbad,not-an-email,x\nbad2,also bad,3\n";
    HttpReply p = send("/api/import/preview", csv);
    ASSERT_EQ(p.status, 200) << p.body;
    json d = p.body_json()["data"];
    EXPECT_EQ(p.body_json()["message"], zh("import_preview_succeeded"));
    EXPECT_EQ(d["preview"], true);
    EXPECT_EQ(d["total_rows"], 3);
    EXPECT_EQ(d["error_rows"], 2);
    EXPECT_EQ(d["valid_rows"], 1);
    // Row numbers are those of the file, with the header as row 1, so the second record is row 3.
    EXPECT_EQ(d["sample_data"][1]["row"], 3);
    EXPECT_EQ(d["sample_data"][1]["source_data"]["Qty"], "x");
    // A non-numeric cell of a number field becomes null and passes.
    EXPECT_TRUE(d["sample_data"][1]["values"][ids.at("Qty")].is_null());
    EXPECT_EQ(d["errors"][0]["row"], 3);
    EXPECT_EQ(d["errors"][0]["column"], "Email");
    EXPECT_EQ(d["errors"][0]["field"], "Email");

    HttpReply r = send("/api/import", csv);
    ASSERT_EQ(r.status, 400) << r.body;
    json b = r.body_json();
    EXPECT_EQ(b["message"], zh("data_validation_failed"));
    ASSERT_EQ(b["details"].size(), 2u);
    EXPECT_EQ(b["details"][1]["row"], 4);
    EXPECT_TRUE(records_of(table).empty());

    // A row with two refused cells counts twice; valid_rows never falls below 0.
    const std::string twice = "Name,Email,Qty\nx,bad,1\n";
    // Both columns lead to the Email field, so "x" and "bad" are each refused. That makes two
    // errors in one row, and 1 - 2 would give -1 valid rows without the lower limit.
    json m2 = {{"Email", ids.at("Email")}, {"Name", ids.at("Email")}};
    HttpReply t = upload(owner, "/api/import/preview",
                         {{"table_id", table}, {"field_mapping", m2.dump()}}, "t.csv", twice);
    EXPECT_EQ(t.body_json()["data"]["error_rows"], 2);
    EXPECT_EQ(t.body_json()["data"]["valid_rows"], 0);

    // Text holding U+0000, which one of the databases cannot store, is refused on both.
    HttpReply nul = send("/api/import", std::string("Name\nab") + '\0' + "c\n");
    ASSERT_EQ(nul.status, 400) << nul.body;
    EXPECT_EQ(nul.body_json()["details"][0]["row"], 2);
    EXPECT_TRUE(records_of(table).empty());

    // A very long cell is checked like any other.
    HttpReply huge = send("/api/import/preview", "Email\n" + std::string(300000, 'a') + "@b\n");
    ASSERT_EQ(huge.status, 200);
    EXPECT_EQ(huge.body_json()["data"]["error_rows"], 1);
}

// The 1,200 rows make batches of 500, 500 and 200, which report together under a single task id.
TEST_F(ImportTest, BatchesOfFiveHundredMakeOneTask) {
    HttpReply r = send("/api/import", csv_rows(1200));
    ASSERT_EQ(r.status, 201) << r.body;
    json d = r.body_json()["data"];
    EXPECT_EQ(r.body_json()["message"], zh("data_imported_successfully"));
    EXPECT_EQ(d["success"], true);
    EXPECT_EQ(d["imported_count"], 1200);
    EXPECT_EQ(d["error_count"], 0);
    const std::string task_id = d["task_id"];
    EXPECT_EQ(task_id.rfind("task_", 0), 0u);
    // "task_" has five characters and is followed by sixteen more, the same shape as the unknown
    // id used further down.
    EXPECT_EQ(task_id.size(), 21u);

    json task = ok(owner, "GET", "/api/import/" + task_id)["data"];
    EXPECT_EQ(task["status"], "completed");
    EXPECT_EQ(task["progress"], 100);
    EXPECT_EQ(task["total"], 1200);
    EXPECT_EQ(task["processed"], 1200);
    EXPECT_EQ(task["success_count"], 1200);
    EXPECT_EQ(task["user_id"], owner.id);
    // The task lists the ids of the new records; their order is compared with the stored rows
    // below.
    ASSERT_EQ(task["result"]["imported_record_ids"].size(), 1200u);

    const auto rows = records_of(table);
    ASSERT_EQ(rows.size(), 1200u);
    // Records keep the file's order and the converted values.
    EXPECT_EQ(rows.front()["id"], task["result"]["imported_record_ids"][0]);
    EXPECT_EQ(rows.back()["values"][ids.at(name_field())], "n1200");
    EXPECT_EQ(rows.front()["values"][ids.at("Qty")], 1.0);
    EXPECT_EQ(rows.front()["values"][ids.at("Day")], "2024-01-02");
    EXPECT_EQ(rows.front()["values"][ids.at("Tags")], json::array({"a", "b"}));
    EXPECT_EQ(rows.front()["created_by"], owner.id);

    User other = make_user("peek");
    // A task that belongs to someone else answers 403, while one that does not exist answers 404.
    EXPECT_EQ(call(other, "GET", "/api/import/" + task_id).status, 403);
    HttpReply missing = call(owner, "GET", "/api/import/task_0000000000000000");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body_json()["message"], zh("task"));
}

TEST_F(ImportTest, RowLimitIsTenThousand) {
    // The file that is one row too long goes first, while the table is still empty, so the check
    // below shows that none of its rows were stored, not even the first 10,000.
    HttpReply over = send("/api/import", csv_rows(10001));
    ASSERT_EQ(over.status, 400) << over.body.substr(0, 300);
    EXPECT_EQ(over.body_json()["message"], zh("import_rows_exceed_limit", json::array({10000})));
    EXPECT_TRUE(records_of(table).empty());
    // Exactly 10,000 rows are still accepted: the limit is inclusive.
    HttpReply at = send("/api/import", csv_rows(10000));
    ASSERT_EQ(at.status, 201) << at.body.substr(0, 300);
    EXPECT_EQ(at.body_json()["data"]["imported_count"], 10000);
}

TEST_F(ImportTest, GbkCsvAndUnknownTypes) {
    // "Name\n苹果\n" in GBK.
    HttpReply r =
        send("/api/import", "Name\n\xC6\xBB\xB9\xFB\n", "gbk.txt", {{"file_type", "csv"}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(records_of(table).at(0)["values"][ids.at(name_field())], "苹果");

    struct Case {
        const char* filename;
        const char* file_type;
        const char* key;
    };
    // The first case has an unknown extension and no type. In the second the extension is fine but
    // the given type is not, and the given type decides. The messages of the two differ.
    for (const Case& c :
         std::vector<Case>{{"data.txt", "", "unsupported_file_type_upload_excel_csv_file"},
                           {"data.csv", "xml", "unsupported_file_type"}}) {
        SCOPED_TRACE(c.filename);
        std::vector<std::pair<std::string, std::string>> extra;
        // An empty type means that the form field is not sent, which is not the same as sending it
        // empty.
        if (*c.file_type) extra.push_back({"file_type", c.file_type});
        HttpReply bad = send("/api/import/preview", "Name\nx\n", c.filename, extra);
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body_json()["message"], zh(c.key));
    }
}

TEST_F(ImportTest, SpreadsheetsNewAndLegacy) {
    // Upper-case extension, date cells, whole numbers read as whole.
    const std::string xlsx =
        xlsx_bytes({{xt("Name"), xt("Qty"), xt("Day")}, {xn(12), xn(2.5), xd(2024, 3, 4, 10, 0)}});
    HttpReply r = send("/api/import", xlsx, "DATA.XLSX");
    ASSERT_EQ(r.status, 201) << r.body;
    auto rows = records_of(table);
    ASSERT_EQ(rows.size(), 1u);
    // A numeric cell mapped to a text field becomes "12", without a decimal part.
    EXPECT_EQ(rows[0]["values"][ids.at(name_field())], "12");
    EXPECT_EQ(rows[0]["values"][ids.at("Qty")], 2.5);
    // The cell also carries the time 10:00, which a date field drops.
    EXPECT_EQ(rows[0]["values"][ids.at("Day")], "2024-03-04");

    HttpReply x =
        send("/api/import", read_bytes(source_dir() + "/tests/imports/data/sample.xls"), "old.xls");
    ASSERT_EQ(x.status, 201) << x.body;
    rows = records_of(table);
    // Records add up over the imports of this test: row 0 is from the first file, rows 1 and 2 are
    // from the old-format sample.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]["values"][ids.at(name_field())], "苹果");
    EXPECT_EQ(rows[1]["values"][ids.at("Qty")], 12.0);
    EXPECT_EQ(rows[2]["values"][ids.at("Day")], "2023-12-31");

    // Refused archives answer 400 with the reader's text, never 500.
    const std::string bomb = zip_bytes(workbook_parts(std::string(70u << 20, ' ')));
    const std::string entities = zip_bytes(
        workbook_parts("<!DOCTYPE x [<!ENTITY a \"aaaa\">]><worksheet><sheetData/></worksheet>"));
    for (const std::string* file : {&bomb, &entities}) {
        HttpReply refused = send("/api/import/preview", *file, "evil.xlsx");
        EXPECT_EQ(refused.status, 400) << refused.body;
        const std::string message = refused.body_json()["message"];
        // Only the start of the message is compared, since the reader's own text follows it.
        EXPECT_EQ(message.rfind(zh("excel_read_failed", json::array({""})), 0), 0u) << message;
    }
}

// A trigger makes the database refuse one record, n777, in the second batch. That batch is lost as
// a whole while the batches before and after it are stored.
TEST_F(ImportTest, FailingBatchIsCountedAndNamed) {
    auto& s = store::session();
    if (on_postgres()) {
        s.execute(
            "CREATE OR REPLACE FUNCTION refuse_import() RETURNS trigger AS $$ BEGIN IF "
            "NEW.\"values\"::text LIKE "
            "'%n777\"%' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE "
            "plpgsql");
        s.execute(
            "CREATE TRIGGER refuse_import BEFORE INSERT ON records FOR EACH ROW EXECUTE FUNCTION "
            "refuse_import()");
    } else {
        s.execute(
            "CREATE TRIGGER refuse_import BEFORE INSERT ON records WHEN NEW.\"values\" LIKE "
            "'%n777\"%' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    HttpReply r = send("/api/import", csv_rows(1200));
    // The trigger is dropped before the first ASSERT, because a failed ASSERT leaves the test at
    // once and the trigger would refuse records in later tests. PostgreSQL needs the table's name
    // in this statement; SQLite does not take it.
    s.execute("DROP TRIGGER refuse_import" + std::string(on_postgres() ? " ON records" : ""));
    // The import still answers 201 when a batch fails, so a caller has to look at `error_count`.
    ASSERT_EQ(r.status, 201) << r.body;
    json d = r.body_json()["data"];
    EXPECT_EQ(d["imported_count"], 700);
    EXPECT_EQ(d["error_count"], 500);
    json task = ok(owner, "GET", "/api/import/" + d["task_id"].get<std::string>())["data"];
    EXPECT_EQ(task["error_count"], 500);
    ASSERT_EQ(task["errors"].size(), 1u);
    // There is one entry for the failed batch, not one for each of its 500 rows. Records 501 to
    // 1000 are rows 502 to 1001 of the file, since the header is row 1.
    EXPECT_EQ(task["errors"][0].get<std::string>().rfind("rows 502-1001: ", 0), 0u)
        << task["errors"];
    const auto rows = records_of(table);
    ASSERT_EQ(rows.size(), 700u);
    // The stored rows go from n500 straight to n1001, so the third batch was still run after the
    // second had failed.
    EXPECT_EQ(rows[499]["values"][ids.at(name_field())], "n500");
    EXPECT_EQ(rows[500]["values"][ids.at(name_field())], "n1001");
}

TEST_F(ImportTest, JsonArrays) {
    // Without a mapping, the first item's keys that name fields are mapped.
    json data = json::array(
        {{{"Email", "a@b.co"}, {"Qty", "4"}}, {{"Email", "c@d.co"}, {"Qty", 5}, {"Tags", {"x"}}}});
    json p = ok(owner, "POST", "/api/import/json",
                {{"table_id", table}, {"data", data}, {"preview_only", true}})["data"];
    EXPECT_EQ(p["total_rows"], 2);
    EXPECT_EQ(p["sample_data"][1]["values"].size(), 2u);  // "Tags" is not in the first item
    // The source data shows the whole item, including keys that are not mapped.
    EXPECT_EQ(p["sample_data"][1]["source_data"]["Tags"], json::array({"x"}));
    EXPECT_TRUE(records_of(table).empty());

    // A given mapping replaces the automatic one instead of adding to it: Email and Qty are now
    // ignored.
    json done =
        ok(owner, "POST", "/api/import/json",
           {{"table_id", table}, {"data", data}, {"field_mapping", {{"Tags", ids.at("Tags")}}}},
           201)["data"];
    EXPECT_EQ(done["imported_count"], 2);
    auto rows = records_of(table);
    ASSERT_EQ(rows.size(), 2u);
    // "x" is not among the field's choices a and b, yet it is stored as given.
    EXPECT_EQ(rows[1]["values"], json({{ids.at("Tags"), {"x"}}}));
    EXPECT_EQ(rows[0]["values"], json::object());  // an empty mapping imports empty records

    // A null mapping counts as none, so "Email" is mapped by its name and the bad address is
    // found.
    HttpReply bad =
        call(owner, "POST", "/api/import/json",
             {{"table_id", table}, {"data", {{{"Email", "nope"}}}}, {"field_mapping", nullptr}});
    ASSERT_EQ(bad.status, 400);
    // JSON items have no header, so the first one is row 1, and the entry has no "column" key. The
    // error text is copied from the reply itself, so its wording is not checked here, only that
    // nothing else is present.
    EXPECT_EQ(
        bad.body_json()["details"][0],
        json({{"row", 1}, {"field", "Email"}, {"error", bad.body_json()["details"][0]["error"]}}));
}

TEST_F(ImportTest, RefusalsInCheckOrder) {
    User viewer = make_user("viewer");
    const std::string base = ok(owner, "GET", "/api/tables/" + table)["data"]["base_id"];
    ok(owner, "POST", "/api/bases/" + base + "/members",
       {{"email", viewer.email}, {"role", "viewer"}}, 201);
    const std::string m = mapping.dump();
    // A null `filename` sends no file at all, while an empty one sends a file without a name; the
    // two have different messages. An empty `key` leaves the message unchecked.
    struct Case {
        std::string name;
        const User* who;
        std::string path;
        std::vector<std::pair<std::string, std::string>> form;
        const char* filename;
        int status;
        std::string key;
    };
    // A viewer, a malformed table id and an unknown table get the same 403 and message, so the
    // reply does not tell whether a table exists. The analyze cases need no table id.
    const std::vector<Case> cases = {
        {"no file",
         &owner,
         "/api/import",
         {{"table_id", table}},
         nullptr,
         400,
         "select_file_import"},
        {"empty name", &owner, "/api/import", {{"table_id", table}}, "", 400, "file_name_empty"},
        {"no table", &owner, "/api/import/preview", {}, "a.csv", 400, "specify_target_table_id"},
        {"viewer",
         &viewer,
         "/api/import",
         {{"table_id", table}},
         "a.csv",
         403,
         "do_not_permission_import_data_into_table"},
        {"not a uuid",
         &owner,
         "/api/import",
         {{"table_id", "12"}},
         "a.csv",
         403,
         "do_not_permission_import_data_into_table"},
        {"missing table",
         &owner,
         "/api/import",
         {{"table_id", util::uuid4()}},
         "a.csv",
         403,
         "do_not_permission_import_data_into_table"},
        {"bad mapping",
         &owner,
         "/api/import",
         {{"table_id", table}, {"field_mapping", "{oops"}},
         "a.csv",
         400,
         "invalid_field_mapping_format"},
        {"analyze no file", &owner, "/api/import/analyze", {}, nullptr, 400, "select_file_analyze"},
        {"analyze kind", &owner, "/api/import/analyze", {}, "a.doc", 400, "unsupported_file_type"},
        {"analyze given kind",
         &owner,
         "/api/import/analyze",
         {{"file_type", "pdf"}},
         "a.csv",
         400,
         "unsupported_file_type"},
        {"unreadable csv", &owner, "/api/import/analyze", {}, "a.csv", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case alone sends an empty file; the others carry a readable one, so their
        // refusal comes from the form, the name or the user.
        HttpReply r = upload(*c.who, c.path, c.form, c.filename,
                             c.name == "unreadable csv" ? "" : "Name\nx\n");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.key.empty()) {
            EXPECT_EQ(r.body_json()["message"], zh(c.key));
        }
    }
    struct JsonCase {
        json body;
        int status;
        const char* key;
    };
    // "data" must be a non-empty array, and an object does not count as one. Its items need not be
    // objects: 1, "x" and null are imported. A mapping must be an object, but a value that is not
    // a text, such as 5, is tolerated.
    const std::vector<JsonCase> json_cases = {
        {json::object(), 400, "specify_target_table_id"},
        {{{"table_id", 5}}, 400, "specify_target_table_id"},
        {{{"table_id", table}}, 400, "provide_valid_json_data_array"},
        {{{"table_id", table}, {"data", json::array()}}, 400, "provide_valid_json_data_array"},
        {{{"table_id", table}, {"data", {{"a", 1}}}}, 400, "provide_valid_json_data_array"},
        {{{"table_id", "x"}, {"data", {1}}}, 403, "do_not_permission_import_data_into_table"},
        {{{"table_id", table}, {"data", {1, "x", nullptr}}, {"field_mapping", {{"a", 5}}}},
         201,
         "data_imported_successfully"},
        {{{"table_id", table}, {"data", {1}}, {"field_mapping", "text"}},
         400,
         "invalid_field_mapping_format"},
    };
    for (const auto& c : json_cases) {
        SCOPED_TRACE(c.body.dump());
        HttpReply r = call(owner, "POST", "/api/import/json", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body_json()["message"], zh(c.key));
    }
    EXPECT_EQ(call(owner, "POST", "/api/import/json", json::array({1})).status, 400);
    // A default `User` has not signed in, so the request is refused with 401 although the table
    // and the file are good.
    HttpReply unsigned_in =
        upload(User{}, "/api/import", {{"table_id", table}}, "a.csv", "Name\nx\n");
    EXPECT_EQ(unsigned_in.status, 401);
}

// Analysis takes a file alone, without a table or a mapping. The third line holds nothing but
// empty cells: it still counts among the four rows and appears as nulls in the sample rows, but
// the sample values of a column skip it.
TEST_F(ImportTest, FileOverview) {
    const std::string csv = "Name,Qty,Mixed\na,1,x\nb,2.5,3\n,,\nc,4,\n";
    HttpReply r = upload(owner, "/api/import/analyze", {}, "a.csv", csv);
    ASSERT_EQ(r.status, 200) << r.body;
    json a = r.body_json()["data"];
    EXPECT_EQ(r.body_json()["message"], zh("file_analysis_succeeded"));
    EXPECT_EQ(a["total_rows"], 4);
    EXPECT_EQ(a["total_columns"], 3);
    EXPECT_EQ(a["columns"][0]["sample_values"], json::array({"a", "b", "c"}));
    EXPECT_EQ(a["sample_rows"][2], json({{"Name", nullptr}, {"Qty", nullptr}, {"Mixed", nullptr}}));
}

}  // namespace
}  // namespace quorvel::testing::imports_tests
