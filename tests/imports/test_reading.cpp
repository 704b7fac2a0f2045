// Reading files and converting cells: the per-type conversion with its text forms, the CSV
// reader (quoting, BOM, GBK), the .xlsx reader (shared strings, inline strings, date cells,
// whole numbers, refused archives) and the legacy .xls reader, and the field-type guesses.
#include "formulas/time.h"
#include "imports/import_export_service.h"
#include "imports/sheet.h"
#include "imports/upload.h"
#include "imports_fixture.h"

namespace quorvel::testing::imports_tests {
namespace {

using imports::Cell;
using imports::ImportExportService;

// Builds cells by hand, and files as byte strings or through fixture helpers, then compares what
// the import code returns with literal expectations. Conversion tests start from finished cells.
// Reader tests start from bytes or files on disk and stop at the cells, so the two halves are
// covered separately and meet in the cell's kind and text. Tables of cases run under a trace
// naming the case, since a failed expectation lets the loop go on. The tests share no state beyond
// these small cell builders.
Cell text(const std::string& t) {
    return Cell::of_text(t);
}
// Makes the numeric kind of cell, which converts differently from the same digits as text: for a
// multi_select field, num(3) gives an empty array while text("12") gives the number 12.
Cell num(double v) {
    return Cell::of_number(v);
}
// Goes through the JSON kind of cell, so a boolean arrives as a real boolean and not as the word
// for one.
Cell flag(bool b) {
    return Cell::of_json(json(b));
}
// A date cell carries its moment as text in the form "YYYY-MM-DD HH:MM:SS". Nothing here checks
// that form, so a case has to spell it out in full.
Cell when(const std::string& t) {
    Cell c;
    c.kind = Cell::Kind::DateTime;
    c.text = t;
    return c;
}

// Pins what happens to input that does not fit the type. Numeric types give null, dates keep the
// original text with its spaces, and a checkbox takes unknown words such as "maybe" as true, yet
// the number 2 as false.
TEST(ConvertValue, EachTypeByItsRule) {
    // The field type is the whole field description a case can give, so no conversion here can
    // depend on a select field's choices.
    struct Case {
        const char* type;
        Cell in;
        json out;
    };
    // Slashed dates are read day first, so 03/04/2024 is 3 April; 04/13/2024 has no month 13 and
    // falls back to month first, 13 April. Text for a multi_select is tried as JSON before it is
    // split at commas, which is why "12" stays a number, and empty pieces are dropped. An
    // auto_number cuts a numeric cell towards zero, 7.9 to 7 and -7.9 to -7, but refuses the text
    // "12.5". A plain number 12.0 prints as "12", a JSON 12.0 as "12.0".
    const std::vector<Case> cases = {
        {"number", text("12"), 12.0},
        {"number", text(" 3.5 "), 3.5},
        {"number", text("abc"), nullptr},
        {"number", text("nan"), nullptr},
        {"currency", num(7), 7.0},
        {"rating", flag(true), 1.0},
        // A duration is a number like the other numeric types, not the text of one.
        {"duration", text("90"), 90.0},
        {"duration", num(1.5), 1.5},
        {"duration", text("1h"), nullptr},
        {"number", Cell(), nullptr},
        {"auto_number", num(7.9), 7},
        {"auto_number", num(-7.9), -7},
        {"auto_number", text("12"), 12},
        {"auto_number", text("12.5"), nullptr},
        {"checkbox", text("是"), true},
        {"checkbox", text("Y"), true},
        {"checkbox", text(" on "), true},
        {"checkbox", text("✓"), true},
        {"checkbox", text("否"), false},
        {"checkbox", text("off"), false},
        {"checkbox", text("☐"), false},
        {"checkbox", text(""), false},
        {"checkbox", text("maybe"), true},
        {"checkbox", num(2), false},
        {"checkbox", num(1), true},
        {"checkbox", flag(false), false},
        {"single_select", text("  Red "), "Red"},
        {"single_select", num(12), "12"},
        {"multi_select", text("a, b,,c"), json::array({"a", "b", "c"})},
        {"multi_select", text(R"(["a","b"])"), json::array({"a", "b"})},
        {"multi_select", text("12"), 12},
        {"multi_select", Cell::of_json(json::array({"x"})), json::array({"x"})},
        {"multi_select", num(3), json::array()},
        {"date", text("03/04/2024"), "2024-04-03"},
        {"date", text("04/13/2024"), "2024-04-13"},
        {"date", text("2024/3/4"), "2024-03-04"},
        {"date", text("2024-03-04 10:20:30"), "2024-03-04"},
        {"date", text("2024年3月4日"), "2024年3月4日"},
        {"date", text(" 2024-02-30 "), " 2024-02-30 "},
        {"date", when("2024-03-04 10:00:00"), "2024-03-04"},
        {"date_time", when("2024-03-04 10:00:00"), "2024-03-04T10:00:00Z"},
        {"date_time", text("2024/03/04 08:09:10"), "2024-03-04T08:09:10Z"},
        {"date_time", text("2024-03-04"), "2024-03-04T00:00:00Z"},
        {"date_time", text("soon"), "soon"},
        {"single_line_text", num(12), "12"},
        {"single_line_text", num(12.0), "12"},
        {"single_line_text", num(0.1), "0.1"},
        {"single_line_text", Cell::of_json(json(12.0)), "12.0"},
        {"single_line_text", flag(true), "True"},
        {"single_line_text", when("2024-03-04 10:00:00"), "2024-03-04 10:00:00"},
        {"email", text("a@b.co"), "a@b.co"},
        {"link_to_record", text("x"), "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " <- " + imports::cell_text(c.in));
        // JSON numbers compare by value, so 7 and 7.0 count as equal here; the table does not tell
        // an integer result from a floating one.
        EXPECT_EQ(ImportExportService::_convert_value(c.in, {{"type", c.type}}), c.out);
    }
}

TEST(CsvReader, QuotingBomBlankLinesAndEncodings) {
    // Mixes both line endings. Inside quotes a comma, a doubled quote and a line break belong to
    // the cell, so the second physical line runs on into the third.
    auto sheet =
        imports::read_csv("\xEF\xBB\xBFName,Note\r\n\"a, b\",\"say \"\"hi\"\"\nnext\"\r\n\r\nc,\n");
    ASSERT_EQ(sheet.columns, (std::vector<std::string>{"Name", "Note"}));
    // The blank line gives no row, so "c," is the second one. Its trailing comma still makes a
    // cell, which is empty.
    ASSERT_EQ(sheet.rows.size(), 2u);
    EXPECT_EQ(sheet.rows[0][0].text, "a, b");
    EXPECT_EQ(sheet.rows[0][1].text, "say \"hi\"\nnext");
    EXPECT_EQ(sheet.rows[1][0].text, "c");
    EXPECT_TRUE(sheet.rows[1][1].empty());

    // "名称,数量\n苹果,3\n" in GBK.
    const std::string gbk = "\xC3\xFB\xB3\xC6,\xCA\xFD\xC1\xBF\n\xC6\xBB\xB9\xFB,3\n";
    // No encoding is passed in. The bytes C3 FB cannot occur in UTF-8, so the reader has to settle
    // on GBK by itself, and the names come back as UTF-8.
    auto g = imports::read_csv(gbk);
    EXPECT_EQ(g.columns, (std::vector<std::string>{"名称", "数量"}));
    EXPECT_EQ(g.rows.at(0).at(0).text, "苹果");

    // Empty and repeated header cells get names of their own.
    auto named = imports::read_csv("A,,A\n1,2,3\n");
    // The made-up name counts columns from 1, so the empty second header is column_2; the repeated
    // "A" gets a number in brackets. Columns therefore stay distinct for code that looks cells up
    // by name.
    EXPECT_EQ(named.columns, (std::vector<std::string>{"A", "column_2", "A (2)"}));

    // In turn: no header at all, a quote still open at the end of the input, and a row with more
    // cells than the header has columns.
    for (const std::string bad : {"", "a,b\n\"open", "a\n1,2\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(imports::read_csv(bad), imports::ReadError);
    }
    // The byte FF is valid in neither UTF-8 nor GBK, so no decoding is left to try.
    EXPECT_THROW(imports::read_csv("a\n\xFF\xFF\xFF\n"), imports::DecodeError);
    // N commas separate N + 1 cells, so this single line is one cell over the limit.
    EXPECT_THROW(imports::read_csv(std::string(imports::kMaxSheetCells, ',')), imports::ReadError);
}

TEST(XlsxReader, CellKindsAndDates) {
    TempFile f(".xlsx");
    // The stream is a temporary, closed at the end of the statement. Its bytes are thus on disk
    // before the workbook is opened below.
    std::ofstream(f.path, std::ios::binary)
        << xlsx_bytes({{xt("Text"), xt("Whole"), xt("Real"), xt("Flag"), xt("When"), xt("Day")},
                       {xt("苹果"), xn(12), xn(0.5), xb(true), xd(2024, 3, 4, 10, 0),
                        xd(2024, 3, 4, 0, 0, "yyyy/mm/dd")},
                       {},
                       {xt("last"), xn(-3)}});
    auto sheet = imports::read_workbook(f.path);
    ASSERT_EQ(sheet.columns.size(), 6u);
    // An empty row between filled ones keeps its place here, unlike a blank CSV line, so the
    // "last" row is at index 2.
    ASSERT_EQ(sheet.rows.size(), 3u);
    const auto& r = sheet.rows[0];
    EXPECT_EQ(imports::cell_text(r[0]), "苹果");
    EXPECT_EQ(imports::cell_text(r[1]), "12");
    EXPECT_EQ(imports::cell_text(r[2]), "0.5");
    EXPECT_EQ(imports::cell_text(r[3]), "True");
    // The workbook stores a date as a number; the cell's number format is what turns it into a
    // date cell.
    EXPECT_EQ(r[4].kind, Cell::Kind::DateTime);
    EXPECT_EQ(r[4].text, "2024-03-04 10:00:00");
    // A format that shows the day alone still yields the full text with a midnight time.
    EXPECT_EQ(r[5].text, "2024-03-04 00:00:00");
    EXPECT_TRUE(sheet.rows[1][0].empty());
    EXPECT_EQ(imports::cell_text(sheet.rows[2][1]), "-3");

    // Inline strings, str, errors, the 1904 system and a custom date format.
    const std::string sheet_xml =
        "<worksheet><sheetData>"
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" "
        "t=\"inlineStr\"><is><t>Inline</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"str\"><v>formula text</v></c><c r=\"B2\" "
        "t=\"e\"><v>#N/A</v></c>"
        "<c r=\"C2\" s=\"1\"><v>0</v></c></row></sheetData></worksheet>";
    // The shared string is split into two runs, "Sha" and "red", which have to be joined into one
    // header. Cell B1 is left out of the header row, so the gap must become column_2 and not shift
    // "Inline" to the left.
    auto parts =
        workbook_parts(sheet_xml, "<sst><si><r><t>Sha</t></r><r><t>red</t></r></si></sst>");
    // Relies on the second part being the workbook XML with a "<sheets>" tag, whose length is the
    // 8. If the tag is not found, replace throws and the test fails at this point.
    parts[1].second.replace(parts[1].second.find("<sheets>"), 8,
                            "<workbookPr date1904=\"1\"/><sheets>");
    // Cell C2 has style 1, which leads to format 200. The colour in brackets and the quoted "d"
    // are not date codes; the bare dd and mm are what make it a date.
    parts.push_back({"xl/styles.xml",
                     "<styleSheet><numFmts><numFmt numFmtId=\"200\" "
                     "formatCode=\"[Red]dd&quot;d&quot;mm\"/></numFmts>"
                     "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"200\"/></cellXfs></styleSheet>"});
    TempFile g(".xlsx");
    std::ofstream(g.path, std::ios::binary) << zip_bytes(parts);
    auto s2 = imports::read_workbook(g.path);
    EXPECT_EQ(s2.columns, (std::vector<std::string>{"Shared", "column_2", "Inline"}));
    ASSERT_EQ(s2.rows.size(), 1u);
    EXPECT_EQ(s2.rows[0][0].text, "formula text");
    // An error cell such as #N/A is read as empty, so its error text does not end up in the
    // imported data.
    EXPECT_TRUE(s2.rows[0][1].empty());
    // Serial 0 is 1 January 1904 in this date system, so the flag in the workbook part has to be
    // honoured.
    EXPECT_EQ(s2.rows[0][2].text, "1904-01-01 00:00:00");
}

TEST(XlsxReader, RefusesBombsEntitiesAndGarbage) {
    // A part that inflates beyond 64 MiB from a small archive.
    std::string huge =
        "<worksheet><sheetData>" + std::string(65u << 20, ' ') + "</sheetData></worksheet>";
    TempFile bomb(".xlsx");
    std::ofstream(bomb.path, std::ios::binary) << zip_bytes(workbook_parts(huge));
    // Gives back the 65 MiB string once the archive is written, before the other files are built.
    huge.clear();
    huge.shrink_to_fit();
    // Spaces compress so well that the file is under 1 MiB. A check of the file's size alone would
    // let it through.
    EXPECT_LT(read_bytes(bomb.path).size(), 1u << 20);
    // The entity would grow to just twelve characters, so the refusal does not hinge on how large
    // the expansion is.
    TempFile entities(".xlsx");
    std::ofstream(entities.path, std::ios::binary) << zip_bytes(workbook_parts(
        "<worksheet><sheetData><row r=\"1\"><c t=\"s\"><v>0</v></c></row></sheetData></worksheet>",
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
        "\"&lol;&lol;&lol;&lol;\">]>"
        "<sst><si><t>&lol2;</t></si></sst>"));
    // Rows that each name the grid's last column.
    std::string far = "<worksheet><sheetData>";
    // XFD is column 16384, so 300 rows with one real cell each span 300 x 16384 = 4,915,200 grid
    // cells.
    for (int r = 1; r <= 300; ++r)
        far += "<row r=\"" + std::to_string(r) + "\"><c r=\"XFD" + std::to_string(r) +
               "\"><v>1</v></c></row>";
    TempFile wide(".xlsx");
    std::ofstream(wide.path, std::ios::binary)
        << zip_bytes(workbook_parts(far + "</sheetData></worksheet>"));
    // Starts with the signature of a zip entry but has no archive behind it, so looking at the
    // first bytes is not enough.
    TempFile garbage(".xlsx");
    std::ofstream(garbage.path, std::ios::binary) << "PK\x03\x04 not really a zip";
    // Plain CSV under an .xlsx name is refused too, with no fallback to the CSV reader. The
    // variable hides the text() helper for the rest of this test.
    TempFile text(".xlsx");
    std::ofstream(text.path, std::ios::binary) << "Name\nA\n";
    for (const auto* f : {&bomb, &entities, &wide, &garbage, &text}) {
        SCOPED_TRACE(f->path);
        EXPECT_THROW(imports::read_workbook(f->path), imports::ReadError);
    }
}

TEST(XlsReader, LegacyWorkbookFirstSheet) {
    // Goes through the same entry point as the .xlsx files, here with a binary workbook kept in
    // the source tree. The values below must match that file's content.
    auto sheet = imports::read_workbook(source_dir() + "/tests/imports/data/sample.xls");
    EXPECT_EQ(sheet.columns, (std::vector<std::string>{"Name", "Qty", "Price", "Day", "Done"}));
    ASSERT_EQ(sheet.rows.size(), 2u);
    EXPECT_EQ(imports::cell_text(sheet.rows[0][0]), "苹果");
    EXPECT_EQ(imports::cell_text(sheet.rows[0][1]), "12");
    EXPECT_EQ(imports::cell_text(sheet.rows[0][2]), "1.5");
    EXPECT_EQ(sheet.rows[0][3].kind, Cell::Kind::DateTime);
    EXPECT_EQ(sheet.rows[0][3].text, "2024-03-04 00:00:00");
    EXPECT_EQ(imports::cell_text(sheet.rows[1][3]), "2023-12-31 00:00:00");
}

// Order matters because samples can fit several types: "1" and "0" are taken as checkbox before
// number, and "1,200" as a number before its comma could suggest a multi_select.
TEST(DetectFieldType, GuessesInOrder) {
    struct Case {
        std::vector<std::string> samples;
        const char* type;
        double confidence;
        bool is_integer;
    };
    // One misfit in five is tolerated for dates, emails, links and phones, and three of five
    // samples with a separator suffice for multi_select. Two distinct values in five make a
    // single_select, three make plain text. The 300,000-letter address must end as long_text, not
    // email.
    const std::vector<Case> cases = {
        {{}, "single_line_text", 0.5, false},
        {{" ", ""}, "single_line_text", 0.5, false},
        {{"是", "否", "是", "是", "否"}, "checkbox", 0.9, false},
        {{"1", "0", "1", "1", "0"}, "checkbox", 0.9, false},
        {{"2024-03-04", "2024/03/05", "04/03/2024", "2024年03月04日", "x"}, "date", 0.9, false},
        {{"2024-03-04 00:00:00", "2024-03-05 10:00:00", "2024/03/05 10:00", "2024-03-05T10:00:00Z",
          "x"},
         "date_time",
         0.9,
         false},
        {{"a@b.co", "x.y@z.org", "q@w.cn", "e@r.io", "nope"}, "email", 0.95, false},
        {{"https://a.b/c", "http://x.y", "https://q", "http://w/e", "ftp://a"}, "url", 0.95, false},
        {{"13812345678", "13912345678", "13012345678", "+86 13812345678", "010-12345678"},
         "phone",
         0.9,
         false},
        {{"1,200", "3.5", "7", "8", "9"}, "number", 0.9, false},
        {{"1,200", "3", "7", "8", "9"}, "number", 0.9, true},
        {{"a,b", "c;d", "e，f", "g", "h"}, "multi_select", 0.7, false},
        {{std::string(101, 'x')}, "long_text", 0.8, false},
        {{std::string(300000, 'a') + "@b.io"}, "long_text", 0.8, false},
        {{"a", "b", "a", "b", "a"}, "single_select", 0.7, false},
        {{"a", "b", "c", "a", "b"}, "single_line_text", 0.6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        json g = ImportExportService::detect_field_type(c.samples, "ignored");
        EXPECT_EQ(g["type"], c.type);
        EXPECT_DOUBLE_EQ(g["confidence"].get<double>(), c.confidence);
        // A missing is_integer counts as false, so types other than number may leave it out.
        EXPECT_EQ(g.value("is_integer", false), c.is_integer);
    }
}

TEST(Disposition, AsciiFallbackAndEncodedName) {
    // The plain name gets one underscore for each non-ASCII character and loses quotes and
    // backslashes, which would break the quoted form. The second name keeps everything as
    // percent-encoded UTF-8, three bytes for each Chinese character.
    EXPECT_EQ(imports::attachment_disposition("报表 \"a\\b\".csv"),
              "attachment; filename=\"__ ab.csv\"; "
              "filename*=UTF-8''%E6%8A%A5%E8%A1%A8%20%22a%5Cb%22.csv");
    // Characters a sheet name may not hold become underscores, then the name is cut to 31
    // characters: 15 up to the hyphen plus 16 digits.
    EXPECT_EQ(imports::sheet_name_for("a[b]:c*d?e/f\\g-0123456789012345678901234567890"),
              "a_b__c_d_e_f_g-0123456789012345");
}

}  // namespace
}  // namespace quorvel::testing::imports_tests
