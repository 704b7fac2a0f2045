// Exports over HTTP: the download headers, the three formats with their cell forms, link display
// texts (rows linked from the other side included), local-zone times, attachment counts, columns
// sharing a name, texts that must never become formulas, an empty table, an export that
// imports back, tables read over many pages, and temporary files that go with their replies.
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include "formulas/time.h"
#include "imports/sheet.h"
#include "imports_fixture.h"
#include "support/loopback.h"
#include "web/heavy_work.h"

namespace quorvel::testing::imports_tests {
namespace {

using records_tests::zh;

// Drives the export routes over HTTP and checks the replies against rows that the tests write into
// the store themselves. Setup makes a user, the table's owner in the tests, and switches the local
// time zone, which the server shares because it runs in this process. A test typically builds a
// table through `table_with`, which fills a map from field name to field id, stores rows with
// `insert`, posts to an export route and compares the reply. Rows must be committed before the
// request, and the zone found at the start must be put back at the end.
class ExportTest : public ImportsTest {
  protected:
    void SetUp() override {
        owner = make_user("exp");
        // The current zone has to be saved before the next line replaces it, or teardown would
        // restore Asia/Shanghai itself.
        zone_before = formulas::time::local_time_zone_name();
        // A fixed zone makes the expected times independent of the machine. Shanghai was eight
        // hours ahead of UTC in 2024, so a stored 10:00:00Z is expected as 18:00:00.
        formulas::time::set_local_time_zone("Asia/Shanghai");
    }
    void TearDown() override {
        // The zone is process-wide state that outlives the fixture; without this, tests run later
        // in the same process would format times in Shanghai's zone.
        formulas::time::set_local_time_zone(zone_before);
        ImportsTest::TearDown();
    }
    // Without `who` the request is sent as the table's owner. The pointer is only read during the
    // call, so a local user of the test will do.
    HttpReply export_table(const std::string& path, const json& body, const User* who = nullptr) {
        return call(who ? *who : owner, "POST", path, body);
    }
    // Stores a record without going through the record routes, so a test can place values such as
    // "not a time" in a date field. The commit comes before the return, which lets the export
    // request that follows see the row.
    std::string insert(const std::string& table, const json& values) {
        auto& s = store::session();
        s.begin();
        json r = store::insert_row(s, "records", {{"table_id", table}, {"values", values}});
        s.commit();
        return r["id"];
    }

    User owner;
    // Written by SetUp and read back by TearDown; tests must leave it alone.
    std::string zone_before;
};

// One table is exported in the three formats. The CSV is compared byte for byte, the JSON by its
// keys and a few values, and the workbook through the importer's own reader and then as raw XML.
TEST_F(ExportTest, FormatsHeadersAndCellForms) {
    std::map<std::string, std::string> ids;
    // Ids and names differ here, so the expected cell "c1, c2" shows that an export writes the
    // stored choice ids and not "One, Two".
    json choices = json::array({{{"id", "c1"}, {"name", "One"}}, {{"id", "c2"}, {"name", "Two"}}});
    const std::string table =
        table_with(owner,
                   {{"Qty", "number"},
                    {"Done", "checkbox"},
                    {"Tags", {{"type", "multi_select"}, {"options", {{"choices", choices}}}}},
                    {"Files", "attachment"},
                    {"When", "date_time"},
                    {"Note", "single_line_text"}},
                   ids, "报表");
    // A second field named like the first text field.
    const std::string dup = create_field(owner, table, {{"name", "Note"}, {"type", "long_text"}});
    // The list above does not name this field, yet `table_with` reports it in the map: it is the
    // table's primary field, and it comes out as the first column.
    const std::string primary = ids.at("文本");
    insert(table, {{primary, "first"},
                   {ids.at("Qty"), 2.5},
                   {ids.at("Done"), true},
                   {ids.at("Tags"), {"c1", "c2"}},
                   {ids.at("Files"), {{{"id", "f1"}}, {{"id", "f2"}}}},
                   {ids.at("When"), "2024-03-04T10:00:00Z"},
                   {ids.at("Note"), "=1+1"},
                   {dup, "a, \"quoted\"\nline"}});
    // The second record separates an empty value from a missing one: an empty attachment list is
    // written as a count of 0, while the unset number, checkbox and tags give empty cells. A time
    // that cannot be parsed is exported as it is stored.
    insert(table,
           {{primary, "second"}, {ids.at("Files"), json::array()}, {ids.at("When"), "not a time"}});

    // The format is given in capitals to show that its case does not matter.
    HttpReply csv = export_table("/api/export", {{"table_id", table}, {"format", "CSV"}});
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.header("content-type"), "text/csv");
    EXPECT_EQ(csv.header("x-content-type-options"), "nosniff");
    const std::string disposition = csv.header("content-disposition");
    // The plain file name cannot carry the Chinese table name and begins with underscores instead.
    // The `filename*` form holds the six UTF-8 bytes of 报表 percent-encoded, %E6%8A%A5 and
    // %E8%A1%A8. The part of the name after "_20" is not compared, apart from its extension.
    EXPECT_EQ(disposition.rfind("attachment; filename=\"___", 0), 0u) << disposition;
    EXPECT_NE(disposition.find("filename*=UTF-8''%E6%8A%A5%E8%A1%A8_20"), std::string::npos)
        << disposition;
    // The `filename*` value comes last and has no closing quote, so the header itself ends with
    // the extension.
    EXPECT_EQ(disposition.substr(disposition.size() - 4), ".csv");
    // The body starts with the UTF-8 byte order mark EF BB BF. Records end in CRLF, while the line
    // feed inside the last cell of the first record stays bare within its quotes, and the quotes
    // in that cell are doubled.
    const std::string expected =
        "\xEF\xBB\xBF"
        "文本,Qty,Done,Tags,Files,When,Note,Note (2)\r\n"
        "first,2.5,True,\"c1, c2\",[2 个附件],2024-03-04 18:00:00,'=1+1,\"a, "
        "\"\"quoted\"\"\nline\"\r\n"
        "second,,,,[0 个附件],not a time,,\r\n";
    EXPECT_EQ(csv.body, expected);

    // With the first "Note" field left out, the second one is exported as plain "Note": the "(2)"
    // suffix depends on the columns chosen, not on the fields the table has.
    HttpReply js = export_table("/api/export/json",
                                {{"table_id", table}, {"field_ids", {ids.at("Qty"), dup}}});
    ASSERT_EQ(js.status, 200);
    EXPECT_EQ(js.header("content-type"), "application/json");
    // The ordered type is needed because plain `json` sorts object keys, and the check below is
    // about their order: id first, then the chosen fields, then the two timestamps.
    const nlohmann::ordered_json items = nlohmann::ordered_json::parse(js.body);
    ASSERT_EQ(items.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : items[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "Qty", "Note", "created_at", "updated_at"}));
    // An unset number is an empty string in the JSON export, not null.
    EXPECT_EQ(items[1]["Qty"], "");
    EXPECT_NE(js.body.find("\n  {"), std::string::npos);  // indented by two

    HttpReply xl = export_table("/api/export/excel", {{"table_id", table}});
    ASSERT_EQ(xl.status, 200);
    EXPECT_EQ(xl.header("content-type"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    TempFile f(".xlsx");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the reader opens the file.
    std::ofstream(f.path, std::ios::binary) << xl.body;
    // The reader puts the header line into `columns` and leaves it out of `rows`, which is why two
    // records give two rows.
    auto sheet = imports::read_workbook(f.path);
    EXPECT_EQ(sheet.columns.at(7), "Note (2)");
    ASSERT_EQ(sheet.rows.size(), 2u);
    EXPECT_EQ(sheet.rows[0][1].kind, imports::Cell::Kind::Number);
    EXPECT_EQ(sheet.rows[0][2].kind, imports::Cell::Kind::Boolean);
    EXPECT_EQ(sheet.rows[0][6].kind, imports::Cell::Kind::Text);
    // A workbook cell has a type of its own, so the text keeps its exact characters here, without
    // the apostrophe that the CSV needs.
    EXPECT_EQ(sheet.rows[0][6].text, "=1+1");
    // No cell of the worksheet is a formula.
    int err = 0;
    zip_t* z = zip_open(f.path.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    zip_stat_t st;
    // `st.size` is the uncompressed size of the part; the buffer below is sized from it so that
    // one read can take the whole sheet.
    ASSERT_EQ(zip_stat(z, "xl/worksheets/sheet1.xml", 0, &st), 0);
    std::string xml(st.size, '\0');
    zip_file_t* zf = zip_fopen(z, "xl/worksheets/sheet1.xml", 0);
    zip_fread(zf, xml.data(), st.size);
    zip_fclose(zf);
    zip_close(z);
    EXPECT_EQ(xml.find("<f>"), std::string::npos);
}

// CSV cells a spreadsheet program would run as formulas are written with a leading apostrophe;
// numbers, and texts that are plain numbers, stay as they are. An import keeps an apostrophe
// it finds: it cannot know who wrote it.
TEST_F(ExportTest, CsvCellsNeverBecomeFormulas) {
    // The expected lines start with a comma because the record leaves the first column, 文本, unset,
    // and a null quantity leaves the last cell empty. The apostrophe goes inside the quotes where
    // a cell needs both: "\rx" is quoted for its carriage return, "\tx" is not. "-12.5" and "+3"
    // are plain numbers and "a=b" does not begin with the sign, so those three stay unchanged.
    struct Case {
        json text;
        json qty;
        std::string line;  // the CSV line of the record
    } cases[] = {
        {"=HYPERLINK(\"x\")", 1, ",\"'=HYPERLINK(\"\"x\"\")\",1"},
        {"+cmd|' /C calc'!A0", -5, ",'+cmd|' /C calc'!A0,-5"},
        {"-2+3", -2.5, ",'-2+3,-2.5"},
        {"@SUM(A1)", 0, ",'@SUM(A1),0"},
        {"\tx", nullptr, ",'\tx,"},
        {"\rx", nullptr, ",\"'\rx\","},
        {"-12.5", nullptr, ",-12.5,"},
        {"+3", nullptr, ",+3,"},
        {"a=b", nullptr, ",a=b,"},
    };
    // A new table for each case keeps the export down to one header line and one record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::map<std::string, std::string> one;
        const std::string t =
            table_with(owner, {{"=Name", "single_line_text"}, {"Qty", "number"}}, one);
        insert(t, {{one.at("=Name"), c.text}, {one.at("Qty"), c.qty}});
        const std::string csv = export_table("/api/export/csv", {{"table_id", t}}).body;
        const auto header_end = csv.find("\r\n");
        ASSERT_NE(header_end, std::string::npos) << csv;
        // Position 3 skips the byte order mark. The field name "=Name" is treated like a cell, so
        // the header gets its apostrophe too.
        EXPECT_EQ(csv.substr(3, header_end - 3), "文本,'=Name,Qty");
        EXPECT_EQ(csv.substr(header_end + 2), c.line + "\r\n");
    }

    std::map<std::string, std::string> in_ids;
    const std::string target = table_with(owner, {{"Text", "single_line_text"}}, in_ids);
    // A mapping leads from the column name in the file to the id of the target field, and it
    // travels as JSON text in a form field.
    json mapping{{"Text", in_ids.at("Text")}};
    HttpReply r =
        upload(owner, "/api/import", {{"table_id", target}, {"field_mapping", mapping.dump()}},
               "in.csv", "Text\n'=1+1\n'plain\n");
    ASSERT_EQ(r.status, 201) << r.body;
    const auto rows = records_of(target);
    // A multiset compares the stored texts without depending on the order in which the records are
    // read.
    std::multiset<std::string> stored;
    for (const auto& row : rows) stored.insert(row["values"][in_ids.at("Text")].get<std::string>());
    EXPECT_EQ(stored, (std::multiset<std::string>{"'=1+1", "'plain"}));
}

TEST_F(ExportTest, EmptyTableAndFilters) {
    std::map<std::string, std::string> ids;
    const std::string table = table_with(owner, {{"Qty", "number"}}, ids);
    HttpReply csv = export_table("/api/export/csv", {{"table_id", table}});
    // A table without records gives the byte order mark alone: there is no header line, although
    // the table has two fields.
    EXPECT_EQ(csv.body, "\xEF\xBB\xBF");
    EXPECT_EQ(export_table("/api/export/json", {{"table_id", table}}).body, "[]");
    TempFile f(".xlsx");
    // No format is named in this request, and the reply is read as a workbook: that is the default
    // of the plain route.
    std::ofstream(f.path, std::ios::binary)
        << export_table("/api/export", {{"table_id", table}}).body;
    EXPECT_TRUE(imports::read_workbook(f.path).columns.empty());

    const std::string a = insert(table, {{ids.at("Qty"), 1}});
    insert(table, {{ids.at("Qty"), 2}});
    std::map<std::string, std::string> other_ids;
    table_with(owner, {{"Elsewhere", "number"}}, other_ids);
    // Ids of other tables' fields are left out; an empty list takes every field.
    HttpReply some = export_table("/api/export/csv",
                                  {{"table_id", table},
                                   {"record_ids", {a, "not-an-id", 5}},
                                   {"field_ids", {ids.at("Qty"), other_ids.at("Elsewhere")}}});
    // One record is left: entries of `record_ids` that match no record, whether a malformed text
    // or a number, are passed over without failing the request.
    EXPECT_EQ(some.body, "\xEF\xBB\xBFQty\r\n1\r\n");
    HttpReply all =
        export_table("/api/export/csv", {{"table_id", table}, {"field_ids", json::array()}});
    EXPECT_EQ(all.body, "\xEF\xBB\xBF文本,Qty\r\n,1\r\n,2\r\n");
}

TEST_F(ExportTest, LinkTextsFromBothSides) {
    const std::string base = create_base(owner);
    const std::string a = create_table(owner, base, "Alpha");
    const std::string b = create_table(owner, base, "Beta");
    // Creating the link also gives Beta a column that shows the other side, which the last checks
    // of this test read.
    json link = ok(owner, "POST", "/api/fields/link",
                   {{"table_id", a},
                    {"target_table_id", b},
                    {"relationship_type", "many_to_many"},
                    {"name", "Refs"}},
                   201)["data"];
    const std::string forward = link["field"]["id"];
    // Tables made through the API come with a primary field; its id is needed to give the rows
    // their display texts.
    auto primary = [&](const std::string& t) {
        return ok(owner, "GET", "/api/tables/" + t)["data"]["primary_field_id"].get<std::string>();
    };
    const std::string pa = primary(a), pb = primary(b);
    const std::string a1 = create_record(owner, a, {{pa, "Row A"}})["id"];
    const std::string b1 = create_record(owner, b, {{pb, "Alpha"}})["id"];
    const std::string b2 = create_record(owner, b, {{pb, "Beta"}})["id"];
    ok(owner, "PUT", "/api/records/" + a1 + "/links/" + forward, {{"target_record_ids", {b1, b2}}});
    // A stored id whose record is gone exports the id itself.
    const std::string gone = util::uuid4();
    auto& s = store::session();
    // The update below replaces the whole `values` object, so the missing id is added to the
    // current values rather than sent alone.
    json values = store::find_row(s, "records", a1)["values"];
    values[forward].push_back(gone);
    s.begin();
    store::update_row(s, "records", a1, {{"values", values}});
    // Beta's records hold no stored link: their column comes from the link rows alone.
    store::update_row(s, "records", b1, {{"values", {{pb, "Alpha"}}}});
    store::update_row(s, "records", b2, {{"values", {{pb, "Beta"}}}});
    s.commit();
    const std::string a_csv = export_table("/api/export/csv", {{"table_id", a}}).body;
    const auto line = a_csv.substr(a_csv.find("\r\n") + 2);
    // Both orders of the two linked rows are accepted, but the id without a record must come last.
    // The cell is quoted because its separators are commas.
    EXPECT_TRUE(line == "Row A,\"Alpha, Beta, " + gone + "\"\r\n" ||
                line == "Row A,\"Beta, Alpha, " + gone + "\"\r\n")
        << a_csv;
    const std::string b_csv = export_table("/api/export/csv", {{"table_id", b}}).body;
    // The row order in Beta's export is left open: each of the two lines is searched for on its
    // own.
    EXPECT_NE(b_csv.find("Alpha,Row A\r\n"), std::string::npos) << b_csv;
    EXPECT_NE(b_csv.find("Beta,Row A\r\n"), std::string::npos) << b_csv;
}

TEST_F(ExportTest, CsvExportImportsBack) {
    std::map<std::string, std::string> ids;
    // Ids equal names here. The export writes choice ids, so the text "x, y" names the same
    // choices whether the import looks them up by id or by name.
    json choices = json::array({{{"id", "x"}, {"name", "x"}}, {{"id", "y"}, {"name", "y"}}});
    const std::string table =
        table_with(owner,
                   {{"Qty", "number"},
                    {"Done", "checkbox"},
                    {"Tags", {{"type", "multi_select"}, {"options", {{"choices", choices}}}}}},
                   ids);
    insert(table, {{ids.at("文本"), "a, \"b\"\nc"},
                   {ids.at("Qty"), 3.5},
                   {ids.at("Done"), true},
                   {ids.at("Tags"), {"x", "y"}}});
    // The checkbox is stored as false, not left out, so the last check can tell an imported false
    // from a missing value.
    insert(table, {{ids.at("文本"), "plain"}, {ids.at("Qty"), 4}, {ids.at("Done"), false}});
    const std::string csv = export_table("/api/export/csv", {{"table_id", table}}).body;

    std::map<std::string, std::string> copy_ids;
    // The copy has the same field names but ids of its own, so the mapping must be built from
    // `copy_ids`.
    const std::string copy =
        table_with(owner,
                   {{"Qty", "number"},
                    {"Done", "checkbox"},
                    {"Tags", {{"type", "multi_select"}, {"options", {{"choices", choices}}}}}},
                   copy_ids);
    json mapping = json::object();
    for (const char* name : {"文本", "Qty", "Done", "Tags"}) mapping[name] = copy_ids.at(name);
    // The exported file begins with a byte order mark directly before the header 文本. The import
    // has to drop the mark, or the first column would not match its mapping.
    HttpReply r = upload(owner, "/api/import",
                         {{"table_id", copy}, {"field_mapping", mapping.dump()}}, "back.csv", csv);
    ASSERT_EQ(r.status, 201) << r.body;
    const auto rows = records_of(copy);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["values"][copy_ids.at("文本")], "a, \"b\"\nc");
    EXPECT_EQ(rows[0]["values"][copy_ids.at("Qty")], 3.5);
    EXPECT_EQ(rows[0]["values"][copy_ids.at("Done")], true);
    EXPECT_EQ(rows[0]["values"][copy_ids.at("Tags")], json::array({"x", "y"}));
    // JSON numbers compare by value, so it does not matter whether the 4 was stored as an integer
    // or as a floating-point number.
    EXPECT_EQ(rows[1]["values"][copy_ids.at("Qty")], 4.0);
    EXPECT_EQ(rows[1]["values"][copy_ids.at("Done")], false);
}

TEST_F(ExportTest, RefusalsAndRoles) {
    std::map<std::string, std::string> ids;
    const std::string table = table_with(owner, {}, ids);
    const std::string base = ok(owner, "GET", "/api/tables/" + table)["data"]["base_id"];
    User viewer = make_user("viewer");
    User stranger = make_user("stranger");
    ok(owner, "POST", "/api/bases/" + base + "/members",
       {{"email", viewer.email}, {"role", "viewer"}}, 201);
    // A null `key` means that the message is not compared.
    struct Case {
        const User* who;
        std::string path;
        json body;
        int status;
        const char* key;
    };
    // The table id is checked first, then the permission, then the format: with the same bad
    // format the stranger gets 403 and the viewer 400. A malformed or unknown table id answers
    // like a forbidden one. In the last case the two filters have the wrong shape and are ignored.
    const std::vector<Case> cases = {
        {&owner, "/api/export", json::object(), 400, "specify_table_id"},
        {&owner, "/api/export", {{"table_id", 12}}, 400, "specify_table_id"},
        {&owner,
         "/api/export",
         {{"table_id", "not-a-uuid"}},
         403,
         "do_not_permission_export_data_table"},
        {&owner,
         "/api/export",
         {{"table_id", util::uuid4()}},
         403,
         "do_not_permission_export_data_table"},
        {&stranger,
         "/api/export",
         {{"table_id", table}, {"format", "xml"}},
         403,
         "do_not_permission_export_data_table"},
        {&viewer,
         "/api/export",
         {{"table_id", table}, {"format", "xml"}},
         400,
         "unsupported_export_format"},
        {&viewer,
         "/api/export",
         {{"table_id", table}, {"format", 5}},
         400,
         "unsupported_export_format"},
        {&viewer,
         "/api/export/json",
         {{"table_id", table}, {"record_ids", "x"}, {"field_ids", {{"a", 1}}}},
         200,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        HttpReply r = export_table(c.path, c.body, c.who);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.key) {
            EXPECT_EQ(r.body_json()["message"], zh(c.key));
        }
    }
    // The request body must be a JSON object; an array is refused before a table comes into play.
    EXPECT_EQ(call(owner, "POST", "/api/export", json::array({1})).status, 400);
    // The viewer exports but may not import.
    HttpReply imp = upload(viewer, "/api/import", {{"table_id", table}}, "a.csv", "x\n1\n");
    EXPECT_EQ(imp.status, 403);
}

// Records are read a page at a time: a table of several pages, most of its records created in
// the same instant (ordered by id then), exports whole and in order, and a list of record ids
// picks records from every page.
TEST_F(ExportTest, ManyPagesComeOutWholeAndInOrder) {
    std::map<std::string, std::string> ids;
    const std::string table = table_with(owner, {{"N", "number"}}, ids);
    struct Made {
        std::string created_at, id;
        int n;
    };
    std::vector<Made> made;
    auto& s = store::session();
    s.begin();
    for (int i = 0; i < 260; ++i) {
        // The 87 multiples of three get a 2023 time whose last digit is `i % 10`, so 12 gives
        // 00:00:02; the other 173 share one instant. Early and late records are mixed, so
        // insertion order is not the export order.
        const std::string at =
            i % 3 ? "2024-01-01 00:00:00" : "2023-06-01 00:00:0" + std::to_string(i % 10);
        json r = store::insert_row(
            s, "records",
            {{"table_id", table}, {"values", {{ids.at("N"), i}}}, {"created_at", at}});
        made.push_back({at, r["id"].get<std::string>(), i});
    }
    s.commit();
    // Sorting the times as text is correct because they have one fixed width. Equal times fall
    // back to the id, the tie-break the export is expected to use.
    std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) {
        return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
    });

    std::string all = "\xEF\xBB\xBF文本,N\r\n", some = "\xEF\xBB\xBFN\r\n";
    json picked = json::array();
    for (std::size_t i = 0; i < made.size(); ++i) {
        all += "," + std::to_string(made[i].n) + "\r\n";
        // Counting in sorted order, positions 3, 10, 17 and so on are picked, 37 in total, which
        // spreads them from the start of the export to its end.
        if (i % 7 == 3) {
            picked.push_back(made[i].id);
            some += std::to_string(made[i].n) + "\r\n";
        }
    }
    EXPECT_EQ(export_table("/api/export/csv", {{"table_id", table}}).body, all);
    EXPECT_EQ(
        export_table("/api/export/csv",
                     {{"table_id", table}, {"record_ids", picked}, {"field_ids", {ids.at("N")}}})
            .body,
        some);
    const json items = json::parse(export_table("/api/export/json", {{"table_id", table}}).body);
    ASSERT_EQ(items.size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(items[i]["id"], made[i].id) << i;
}

// Descriptors of this process open on export files (removed from their folder at once).
int open_export_files() {
    int n = 0;
    // With an error code the iteration does not throw if the folder cannot be opened; the count is
    // then 0.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // A descriptor may be closed by another thread between the listing and this read. The
        // target is then empty and is not counted. For a removed file Linux still gives the old
        // path, followed by " (deleted)", so the search by name works.
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(e.path(), link_ec).string();
        if (target.find("qv-export-") != std::string::npos) ++n;
    }
    return n;
}

// Whether, within a minute, no export file is open any more and no heavy-work slot is held.
bool export_files_closed() {
    // Polling is needed because the server closes the file on a thread of its own, possibly after
    // the client has read the last byte. The steady clock keeps the limit unaffected by changes of
    // the system time.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        if (open_export_files() == 0 && web::heavy_work_running() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An export is spooled to a temporary file and sent from it: the file is closed, and the
// heavy-work slot given back, once the reply is sent, and also when the client goes away after
// the head of a reply larger than the socket buffers.
TEST_F(ExportTest, TemporaryFilesGoWithTheirReplies) {
    std::map<std::string, std::string> ids;
    const std::string table = table_with(owner, {{"Long", "long_text"}}, ids);
    auto& s = store::session();
    s.begin();
    // 400 texts of 60,000 characters make 24,000,000 bytes, the size that the uncompressed formats
    // must exceed below.
    for (int i = 0; i < 400; ++i)
        store::insert_row(s, "records",
                          {{"table_id", table},
                           {"values", {{ids.at("Long"), std::string(60000, 'a' + i % 26)}}}});
    s.commit();
    // Both counts cover the whole process, so whatever earlier tests left running has to finish
    // first, or the later checks would not speak for these exports.
    ASSERT_TRUE(export_files_closed());
    for (const char* format : {"csv", "json", "excel"}) {
        SCOPED_TRACE(format);
        const std::string path = std::string("/api/export/") + format;
        HttpReply whole = export_table(path, {{"table_id", table}});
        ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 300);
        // A workbook is a compressed archive, and texts of one repeated letter shrink greatly, so
        // no lower size is expected of it.
        if (std::string(format) != "excel") {
            EXPECT_GT(whole.body.size(), 24000000u);
        }
        EXPECT_TRUE(export_files_closed());

        const std::string body = json{{"table_id", table}}.dump();
        // The request is written out by hand because this client stops after the head of the
        // reply; the content length must match the body exactly.
        const std::string request =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
            owner.token + "\r\nX-Forwarded-For: " + records_tests::next_ip() +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        // The connection ends as soon as the head of the reply is read.
        const std::string head = reply_head(server_->port(), {request});
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 300);
        EXPECT_TRUE(export_files_closed());
    }
}

}  // namespace
}  // namespace quorvel::testing::imports_tests
