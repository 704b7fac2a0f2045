// Shared set-up of the import and export tests: the record tests' application and users, plus
// multipart uploads and small spreadsheets written for the case at hand.
#pragma once

#include <xlsxwriter.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/records_fixture.h"

namespace quorvel::testing::imports_tests {

using records_tests::User;

// A temporary file removed with the object.
struct TempFile {
    // The object owns the file at this path, so a reader has to finish before the object goes out
    // of scope.
    std::string path;
    explicit TempFile(const std::string& suffix = "") {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/qv-test-XXXXXX";
        int fd = mkstemp(tmpl);
        // Only the name is needed; later users open the file again by path.
        close(fd);
        path = std::string(tmpl) + suffix;
        // mkstemp wants the X's at the end of its template, so the suffix is added by a rename:
        // /tmp/qv-test-ab12CD becomes /tmp/qv-test-ab12CD.xlsx.
        if (!suffix.empty()) std::rename(tmpl, path.c_str());
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string bytes() const {
        // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty
        // string, not an error.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
};

// Falls back to the working directory when the variable is not set.
inline std::string source_dir() {
    const char* d = std::getenv("QUORVEL_SOURCE_DIR");
    return d ? d : ".";
}

// Gives an empty string when the file cannot be read, so a wrong path shows up as empty content in
// the test that uses it.
inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A cell of a test workbook: text, a number, a boolean, or a date-time written with a format.
struct XCell {
    // The kind decides which members are read: Text uses `text`, Number and Bool use `number`,
    // Date uses `when` and `format`. A default cell is Blank.
    enum Kind { Text, Number, Bool, Date, Blank } kind = Blank;
    std::string text;
    double number = 0;
    // Held as a bare pointer, so the format string has to outlive the cell; a literal does.
    const char* format = "yyyy-mm-dd hh:mm";
    lxw_datetime when{};
};
inline XCell xt(std::string t) {
    XCell c;
    c.kind = XCell::Text;
    c.text = std::move(t);
    return c;
}
inline XCell xn(double v) {
    XCell c;
    c.kind = XCell::Number;
    c.number = v;
    return c;
}
inline XCell xb(bool v) {
    XCell c;
    c.kind = XCell::Bool;
    // Stored as 1 or 0 and turned back into a boolean by the comparison with 0 in xlsx_bytes.
    c.number = v;
    return c;
}
inline XCell xd(int y, int m, int d, int hh = 0, int mm = 0,
                const char* format = "yyyy-mm-dd hh:mm") {
    XCell c;
    c.kind = XCell::Date;
    // A braced list refuses to narrow an int silently, hence the casts. The seconds are always 0.
    c.when = {y,
              static_cast<uint8_t>(m),
              static_cast<uint8_t>(d),
              static_cast<uint8_t>(hh),
              static_cast<uint8_t>(mm),
              0};
    c.format = format;
    return c;
}

// Writes an .xlsx workbook whose first worksheet holds `rows` (the first being the header).
inline std::string xlsx_bytes(const std::vector<std::vector<XCell>>& rows,
                              const char* sheet = "Data") {
    // Reserves a unique name; the workbook is then written over the empty file.
    TempFile f(".xlsx");
    lxw_workbook* wb = workbook_new(f.path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const XCell& x = rows[r][c];
            const auto rr = static_cast<lxw_row_t>(r);
            const auto cc = static_cast<lxw_col_t>(c);
            switch (x.kind) {
                case XCell::Text:
                    worksheet_write_string(ws, rr, cc, x.text.c_str(), nullptr);
                    break;
                case XCell::Number:
                    worksheet_write_number(ws, rr, cc, x.number, nullptr);
                    break;
                case XCell::Bool:
                    worksheet_write_boolean(ws, rr, cc, x.number != 0, nullptr);
                    break;
                // A worksheet stores a date as a plain number, and only the number format marks it
                // as a date, so each date cell gets a format of its own. The workbook owns these
                // formats and frees them when it is closed.
                case XCell::Date: {
                    lxw_format* fmt = workbook_add_format(wb);
                    format_set_num_format(fmt, x.format);
                    // The writer takes a pointer to non-const, and `x` is const.
                    lxw_datetime when = x.when;
                    worksheet_write_datetime(ws, rr, cc, &when, fmt);
                    break;
                }
                // Nothing is written, which leaves a gap at this position while later cells keep
                // their columns.
                case XCell::Blank:
                    break;
            }
        }
    // An empty second sheet: a reader that took the last sheet instead of the first would find no
    // rows.
    workbook_add_worksheet(wb, "Second");
    // Closing is what writes the file and frees the workbook, so it has to come before bytes().
    workbook_close(wb);
    return f.bytes();
}

// A zip archive of the given entries (name, content), compressed.
inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
    TempFile f(".zip");
    // Only the name is kept; libzip creates the archive itself.
    std::remove(f.path.c_str());
    int err = 0;
    zip_t* z = zip_open(f.path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, content] : entries) {
        // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
        // `entries` has to stay alive until then, which it does as a reference parameter.
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        // With the overwrite flag, a name given twice keeps the later content.
        zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    }
    // Entries are compressed and written here, so reading the bytes any earlier would miss them.
    zip_close(z);
    return f.bytes();
}

// The parts of a minimal workbook around one worksheet's XML and shared strings.
inline std::vector<std::pair<std::string, std::string>> workbook_parts(
    std::string sheet_xml, std::string shared_xml = "") {
    // The parts form a chain: the workbook names sheet "S" with rId1, and the relationships file
    // resolves rId1 to worksheets/sheet1.xml. The sheet's XML goes in exactly as given, so a test
    // can pass any content.
    std::vector<std::pair<std::string, std::string>> parts{
        {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
        {"xl/workbook.xml",
         "<?xml version=\"1.0\"?><workbook "
         "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
         "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<?xml version=\"1.0\"?><Relationships><Relationship Id=\"rId1\" "
         "Target=\"worksheets/sheet1.xml\"/>"
         "</Relationships>"},
        {"xl/worksheets/sheet1.xml", std::move(sheet_xml)}};
    // An empty string leaves the part out altogether instead of adding an empty one.
    if (!shared_xml.empty()) parts.push_back({"xl/sharedStrings.xml", std::move(shared_xml)});
    return parts;
}

// Adds uploads, table building and direct record reads to the record tests' fixture, and names
// `call` and `ok` again so they are at hand next to the new helpers.
class ImportsTest : public records_tests::RecordsTest {
  protected:
    using RecordsTest::call;
    using RecordsTest::ok;

    // A multipart/form-data request with the form values and, unless `filename` is null, a
    // part "file" holding `content`.
    static HttpReply upload(const User& who, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& form,
                            const char* filename, const std::string& content) {
        // Must not occur inside any value or file content, as nothing is escaped. Each part opens
        // with "--" and this string, and the closing line adds "--" at its end.
        const std::string boundary = "----qvboundary7MA4YWxkTrZu0gW";
        std::string body;
        for (const auto& [k, v] : form)
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k +
                    "\"\r\n\r\n" + v + "\r\n";
        // Null and "" differ: null sends no file part, "" sends one whose filename is empty.
        if (filename) {
            body += "--" + boundary +
                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                    std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                    content + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        std::map<std::string, std::string> headers{
            {"X-Forwarded-For", records_tests::next_ip()},
            {"Content-Type", "multipart/form-data; boundary=" + boundary}};
        // A user without a token sends the request unauthenticated.
        if (!who.token.empty()) headers["Authorization"] = "Bearer " + who.token;
        return server_->request("POST", path, body, headers);
    }

    // A base with one table of the given extra fields (name -> type); answers the table id and
    // fills `ids` with the field ids by name (the primary field included).
    static std::string table_with(const User& u,
                                  const std::vector<std::pair<std::string, json>>& fields,
                                  std::map<std::string, std::string>& ids,
                                  const std::string& name = "T") {
        const std::string base = create_base(u);
        const std::string table = create_table(u, base, name);
        for (const auto& [fname, spec] : fields) {
            // A spec is either a bare type name, so that "number" becomes {"type": "number"}, or a
            // whole request body. The name is set afterwards and replaces one given in the body.
            json body = spec.is_string() ? json{{"type", spec}} : spec;
            body["name"] = fname;
            ids[fname] = create_field(u, table, body);
        }
        // Reading the list back adds the fields that came with the table itself, such as the
        // primary one. The data may be a plain array or an object with "items"; both are taken.
        json listed = ok(u, "GET", "/api/tables/" + table + "/fields")["data"];
        for (const auto& f : listed.is_array() ? listed : listed["items"])
            ids[f["name"].get<std::string>()] = f["id"];
        return table;
    }

    // Reads the store directly, past the API. Sorting by creation time and then id gives ties a
    // fixed order, so tests can pick records by position.
    static std::vector<json> records_of(const std::string& table_id) {
        return store::select_rows(store::session(), "records", "table_id = ?", {table_id},
                                  "created_at, id");
    }
};

}  // namespace quorvel::testing::imports_tests
