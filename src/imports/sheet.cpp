/*
 * Turns spreadsheets into rows of typed cells and turns rows of JSON values back into CSV or .xlsx
 * files. On the way in, read_workbook picks the .xlsx or .xls reader by the file's leading bytes,
 * and both hand their raw rows to make_sheet, while read_csv decodes and splits text by itself.
 * The three readers share column_names, the cell limits and the truncated flag. On the way out, a
 * writer takes rows one at a time and puts its header ahead of the first. The result is a
 * descriptor of a temporary file that no longer has a name, obtained from SpoolFile::release or
 * XlsxExportWriter::finish, each of which ends the writing.
 */
#include "imports/sheet.h"

#include <date/date.h>
#include <fcntl.h>
#include <freexl.h>
#include <iconv.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "util/storage_full.h"
#include "util/temp_files.h"

namespace quorvel::imports {

namespace {

using json = nlohmann::json;

// ------------------------------------------------------------------ cells

std::string datetime_text(std::int64_t seconds) {
    // The seconds are formatted as they stand, with no time zone applied: 0 gives "1970-01-01
    // 00:00:00".
    const auto tp = date::sys_seconds{std::chrono::seconds{seconds}};
    return date::format("%Y-%m-%d %H:%M:%S", tp);
}

// An Excel serial day number (1900 or 1904 system) as seconds since the Unix epoch.
std::int64_t serial_to_unix(double serial, bool date1904) {
    // The 1900 system counts a day 60 (1900-02-29) that never was: serials from 61 on are one
    // day ahead of a plain count from 1899-12-31.
    const date::sys_days base = date1904      ? date::sys_days{date::year{1904} / 1 / 1}
                                : serial < 61 ? date::sys_days{date::year{1899} / 12 / 31}
                                              : date::sys_days{date::year{1899} / 12 / 30};
    // A time of day is a binary fraction of a day, so the product is rounded to the nearest
    // second, not cut. Serial 45292.5 gives 3913272000 seconds; the 1899-12-30 base adds
    // -2209161600, which makes 1704110400, or 2024-01-01 12:00:00.
    const auto total = static_cast<std::int64_t>(std::llround(serial * 86400.0));
    return static_cast<std::int64_t>(base.time_since_epoch().count()) * 86400 + total;
}

// ------------------------------------------------------------------ text decoding

bool valid_utf8(std::string_view s) {
    // Reads one character per turn: the lead byte gives the number n of continuation bytes and the
    // first bits of the code point cp, and each continuation byte adds six bits. Empty input
    // counts as valid. read_csv relies on a false result to switch to GBK, so a looser check here
    // would let GBK text through undecoded.
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = p[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is as invalid as one with a wrong
            // continuation byte.
            if (i + k >= s.size() || (p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Correct bit patterns are not enough: overlong forms, surrogates and values past U+10FFFF
        // are refused too. The bytes C0 80, for example, decode to 0 with n = 1, which is below
        // 0x80 and so fails.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Converts the whole text or throws DecodeError; there is no replacement of bad bytes. The iconv
// descriptor is closed by hand on both ways out of the loop.
std::string from_gbk(const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw DecodeError("GBK decoding is not available");
    // A two-byte GBK character usually takes three bytes in UTF-8, so twice the input is normally
    // enough; the extra 16 keep the buffer from being empty.
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* o = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                // iconv has already moved in and o past what it converted, so the loop goes on
                // from there after growing the buffer. The resize may move the string's memory,
                // which is why o is rebuilt from its offset.
                const std::size_t used = static_cast<std::size_t>(o - out.data());
                out.resize(out.size() * 2);
                o = out.data() + used;
                out_left = out.size() - used;
                continue;
            }
            // After a failure in stands at the first byte not converted, so its distance from the
            // start is the position to report. A character cut off at the end of the input comes
            // here as well.
            const std::size_t at = static_cast<std::size_t>(in - bytes.data());
            iconv_close(cd);
            throw DecodeError("'gbk' codec can't decode byte at position " + std::to_string(at));
        }
    }
    iconv_close(cd);
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

// Column names: an empty header cell is named by its position, a repeated one gets " (2)", ...
std::vector<std::string> column_names(const std::vector<Cell>& header) {
    // Each candidate is checked against the names already given out, suffixed ones included, so
    // the result has no duplicates. The header "a", "", "a" gives "a", "column_2", "a (2)"; the
    // header "a", "a (2)", "a" gives "a (3)" for the last.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < header.size(); ++i) {
        std::string name = cell_text(header[i]);
        if (name.empty()) name = "column_" + std::to_string(i + 1);
        std::string unique = name;
        for (int n = 2; std::find(names.begin(), names.end(), unique) != names.end(); ++n)
            unique = name + " (" + std::to_string(n) + ")";
        names.push_back(unique);
    }
    return names;
}

// Builds the sheet from rows of cells: the first is the header; trailing empty rows go.
Sheet make_sheet(std::vector<std::vector<Cell>> raw, bool truncated) {
    Sheet sheet;
    sheet.truncated = truncated;
    auto blank = [](const std::vector<Cell>& r) {
        return std::all_of(r.begin(), r.end(), [](const Cell& c) { return c.empty(); });
    };
    while (!raw.empty() && blank(raw.back())) raw.pop_back();
    // With nothing but blank rows the result is a sheet without columns, not an error; read_csv
    // throws in that case.
    if (raw.empty()) return sheet;
    std::vector<Cell> header = std::move(raw.front());
    while (!header.empty() && header.back().empty()) header.pop_back();
    // Trailing empty header cells are gone by now, so the width ends at the last header cell with
    // content; an empty one between others still counts and gets a name by position.
    sheet.columns = column_names(header);
    const std::size_t width = sheet.columns.size();
    // Each row is about to be brought to the full width, so the limit is tested on width times
    // rows before that memory is taken.
    if (width * (raw.size() - 1) > kMaxSheetCells)
        throw ReadError("The worksheet has too many cells");
    sheet.rows.reserve(raw.size() - 1);
    for (std::size_t i = 1; i < raw.size(); ++i) {
        // Short rows are filled up with default cells, and cells to the right of the last named
        // column are dropped, so every row has exactly as many cells as there are columns.
        raw[i].resize(width);
        sheet.rows.push_back(std::move(raw[i]));
    }
    return sheet;
}

// ------------------------------------------------------------------ .xlsx

class Zip {
  public:
    // Opens the archive for reading and owns the handle until destruction. A failure throws
    // ReadError, so a constructed Zip has a usable z_.
    explicit Zip(const std::string& path) {
        int err = 0;
        z_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
        if (!z_) throw ReadError("File is not a zip file");
    }
    ~Zip() {
        // Discarding closes the archive without trying to write anything back to it.
        if (z_) zip_discard(z_);
    }
    // A copy would discard the same handle a second time.
    Zip(const Zip&) = delete;
    Zip& operator=(const Zip&) = delete;

    // Lets read_xlsx treat a part as optional; read throws when the entry is absent.
    bool has(const std::string& name) const { return zip_name_locate(z_, name.c_str(), 0) >= 0; }

    // The entry's bytes, within the per-part and total inflation limits.
    std::string read(const std::string& name) {
        zip_int64_t index = zip_name_locate(z_, name.c_str(), 0);
        if (index < 0) throw ReadError("There is no item named '" + name + "' in the archive");
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z_, static_cast<zip_uint64_t>(index), 0, &st) != 0)
            throw ReadError("Bad archive entry '" + name + "'");
        // The declared size allows an early refusal before any inflating. It may be missing or
        // untrue, so the loop below also counts the bytes that really come out.
        if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPartBytes)
            throw ReadError("Archive entry '" + name + "' is too large");
        zip_file_t* f = zip_fopen_index(z_, static_cast<zip_uint64_t>(index), 0);
        if (!f) throw ReadError("Cannot open archive entry '" + name + "'");
        std::string out;
        char buf[65536];
        for (;;) {
            zip_int64_t n = zip_fread(f, buf, sizeof buf);
            // The entry handle has no owner object, so each exit from the loop closes it before
            // going on or throwing.
            if (n < 0) {
                zip_fclose(f);
                throw ReadError("Bad archive entry '" + name + "'");
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            // total_ grows across all reads made through this object, so many parts that are each
            // within kMaxPartBytes can still exceed kMaxInflatedBytes together.
            total_ += static_cast<std::uint64_t>(n);
            if (out.size() > kMaxPartBytes || total_ > kMaxInflatedBytes) {
                zip_fclose(f);
                throw ReadError("Archive entry '" + name + "' inflates beyond the allowed size");
            }
        }
        zip_fclose(f);
        return out;
    }

  private:
    // Owned by this object.
    zip_t* z_ = nullptr;
    // Bytes inflated so far, summed over every call of read.
    std::uint64_t total_ = 0;
};

// Drops a namespace prefix, so "x:row" and "row" compare equal whichever prefix the producing
// program chose. The view points into the node's own name and must not outlive the document.
std::string_view local_name(const pugi::xml_node& n) {
    std::string_view name = n.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Gives the first matching child element, or a null node. pugixml lets a null node be searched
// like an empty one, so lookups can be chained and tested once at the end.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c) == name) return c;
    return {};
}

// Matches the full name or the part after a prefix, so asking for "id" finds "r:id" but not
// "sheetId". A missing attribute gives "", never a null pointer, so the result can go straight to
// atoi or a string. The pointer belongs to the document.
const char* attr(const pugi::xml_node& n, std::string_view name) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        std::string_view an = a.name();
        if (an == name) return a.value();
        auto colon = an.find(':');
        if (colon != std::string_view::npos && an.substr(colon + 1) == name) return a.value();
    }
    return "";
}

// Throws ReadError with the part's name when the text is refused or malformed. The parser works on
// its own copy of the text, so callers may pass a temporary.
void parse_xml(pugi::xml_document& doc, const std::string& text, const std::string& part) {
    // Document type declarations are refused outright: no entity of a user's file is expanded.
    for (std::size_t at = text.find("<!"); at != std::string::npos; at = text.find("<!", at + 2)) {
        // Seven characters after "<!" are enough to hold "DOCTYPE", and upper case makes the test
        // ignore letter case. Comments and CDATA sections also begin with "<!" but do not match.
        // The scan looks at raw text, so a declaration quoted inside a comment is refused as well.
        std::string word;
        for (std::size_t k = at + 2; k < text.size() && k < at + 9; ++k)
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(text[k])));
        if (word.rfind("DOCTYPE", 0) == 0 || word.rfind("ENTITY", 0) == 0)
            throw ReadError("Document type declarations are not allowed (" + part + ")");
    }
    auto r = doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype);
    if (!r) throw ReadError(std::string("Malformed XML in ") + part + ": " + r.description());
}

// All text under a shared or inline string, phonetic runs aside.
void gather_text(const pugi::xml_node& n, std::string& out) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        const auto name = local_name(c);
        if (name == "t") {
            out += c.text().get();
        } else if (name == "r") {
            // A run of rich text keeps its characters in a t of its own, so two runs "ab" and "cd"
            // join to "abcd". Elements with other names, such as rPh, are passed over.
            gather_text(c, out);
        }
    }
}

// Decides whether a number shown in this format is a date or time. The built-in date and time
// formats are known by id and need no code; otherwise one date letter outside literals and
// brackets is enough. "yyyy-mm-dd" succeeds at its first y.
bool is_date_format(int id, const std::string& code) {
    if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return true;
    if (code.empty()) return false;
    bool quoted = false;
    int bracket = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        // Literal parts must not count: in 0.00" days" the d is quoted, in [Red]0.00 it is
        // bracketed, and the character after a backslash, underscore or asterisk is skipped. All
        // three codes would otherwise pass for dates.
        char c = code[i];
        if (c == '"')
            quoted = !quoted;
        else if (quoted)
            continue;
        else if (c == '\\' || c == '_' || c == '*')
            ++i;
        else if (c == '[')
            ++bracket;
        else if (c == ']')
            bracket = std::max(0, bracket - 1);
        else if (bracket == 0) {
            char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') return true;
        }
    }
    return false;
}

// Reads the letters of a reference as a base-26 number with digits A = 1 to Z = 26 and returns it
// counted from 0: "AB12" gives 1 * 26 + 2 = 28, so 27. The row digits are not looked at.
std::size_t column_index(std::string_view ref, bool& ok) {
    std::size_t col = 0;
    std::size_t i = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        col = col * 26 +
              static_cast<std::size_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        ++i;
        // Testing inside the loop stops a long run of letters before col can overflow. The last
        // column accepted is XFD, which is 16384 and returns 16383.
        if (col > 16384) {
            ok = false;
            return 0;
        }
    }
    // A reference without letters leaves col at 0 and the subtraction wraps round, so the return
    // value means something only when ok is true.
    ok = i > 0;
    return col - 1;
}

// Turns a relationship target into an archive entry name, which has no leading slash. Relative
// targets start from xl/: "worksheets/sheet2.xml" gives "xl/worksheets/sheet2.xml", "/xl/a.xml"
// gives "xl/a.xml", and "../a.xml" leaves xl/ and gives "a.xml".
std::string resolve_target(const std::string& target) {
    if (!target.empty() && target.front() == '/') return target.substr(1);
    std::string t = target;
    std::string base = "xl/";
    while (t.rfind("../", 0) == 0) {
        t = t.substr(3);
        base.clear();
    }
    if (t.rfind("./", 0) == 0) t = t.substr(2);
    return base + t;
}

// Cells refer to shared strings and styles by index, so both tables are loaded before the
// worksheet is walked. The workbook and the worksheet part are required; relationships, shared
// strings and styles may be absent.
Sheet read_xlsx(const std::string& path, std::size_t max_rows) {
    Zip zip(path);
    pugi::xml_document workbook;
    parse_xml(workbook, zip.read("xl/workbook.xml"), "xl/workbook.xml");
    pugi::xml_node wb = child(workbook, "workbook");
    const std::string d1904 = attr(child(wb, "workbookPr"), "date1904");
    const bool date1904 = d1904 == "1" || d1904 == "true";
    pugi::xml_node first = child(child(wb, "sheets"), "sheet");
    if (!first) throw ReadError("The workbook has no worksheet");
    // The first sheet element in workbook order is the one read. Its relationship id leads to the
    // part that holds it, whose file name need not follow that order.
    const std::string rid = attr(first, "id");
    // Stays in force when there is no relationships part or none of its entries has the id.
    std::string sheet_path = "xl/worksheets/sheet1.xml";
    if (zip.has("xl/_rels/workbook.xml.rels")) {
        pugi::xml_document rels;
        parse_xml(rels, zip.read("xl/_rels/workbook.xml.rels"), "xl/_rels/workbook.xml.rels");
        for (pugi::xml_node r = child(child(rels, "Relationships"), "Relationship"); r;
             r = r.next_sibling())
            if (local_name(r) == "Relationship" && rid == attr(r, "Id"))
                sheet_path = resolve_target(attr(r, "Target"));
    }

    // Position is the key here: each si element adds one string, even an empty one, so that the
    // index in a cell of type "s" keeps pointing at the right entry.
    std::vector<std::string> shared;
    if (zip.has("xl/sharedStrings.xml")) {
        pugi::xml_document sst;
        parse_xml(sst, zip.read("xl/sharedStrings.xml"), "xl/sharedStrings.xml");
        for (pugi::xml_node si = child(sst, "sst").first_child(); si; si = si.next_sibling()) {
            if (si.type() != pugi::node_element || local_name(si) != "si") continue;
            std::string t;
            gather_text(si, t);
            shared.push_back(std::move(t));
        }
    }

    // One flag per xf element of cellXfs, in order, since a cell's s attribute is an index into
    // that list.
    std::vector<bool> date_style;
    if (zip.has("xl/styles.xml")) {
        pugi::xml_document styles;
        parse_xml(styles, zip.read("xl/styles.xml"), "xl/styles.xml");
        pugi::xml_node ss = child(styles, "styleSheet");
        std::unordered_map<int, std::string> codes;
        for (pugi::xml_node f = child(ss, "numFmts").first_child(); f; f = f.next_sibling())
            if (f.type() == pugi::node_element)
                codes[std::atoi(attr(f, "numFmtId"))] = attr(f, "formatCode");
        for (pugi::xml_node xf = child(ss, "cellXfs").first_child(); xf; xf = xf.next_sibling()) {
            if (xf.type() != pugi::node_element) continue;
            const int id = std::atoi(attr(xf, "numFmtId"));
            auto it = codes.find(id);
            // A built-in format has no entry in codes; it passes an empty code, and then the id
            // alone decides.
            date_style.push_back(is_date_format(id, it == codes.end() ? "" : it->second));
        }
    }

    pugi::xml_document sheet_doc;
    parse_xml(sheet_doc, zip.read(sheet_path), sheet_path);
    pugi::xml_node data = child(child(sheet_doc, "worksheet"), "sheetData");
    std::vector<std::vector<Cell>> raw;
    bool truncated = false;
    // The 1-based number of the last row handled, 0 before the first.
    long long next_row = 0;
    std::size_t spread = 0;  // cells allocated so far
    for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
        if (row.type() != pugi::node_element || local_name(row) != "row") continue;
        long long number = std::atoll(attr(row, "r"));
        // A row without a number follows the one before it. One whose number repeats or goes
        // backwards is treated likewise, so rows keep their file order and the numbering rises.
        if (number <= 0) number = next_row + 1;
        if (number <= next_row) number = next_row + 1;
        if (number > static_cast<long long>(kMaxSheetRows))
            throw ReadError("The worksheet has too many rows");
        // Rows left out of the file are empty rows.
        while (next_row + 1 < number && raw.size() > 0) {
            // Gaps are filled once a first row exists, so leading empty rows do not push the
            // header down. Rows 3 and 6 alone give row 3 as the header, two empty rows, then row
            // 6.
            raw.emplace_back();
            ++next_row;
            // Without this a single far-off row number could add empty rows well past the limit.
            if (raw.size() > max_rows + 1) break;
        }
        next_row = number;
        // raw counts the header, so more than max_rows + 1 entries means a data row beyond the
        // limit is already held and the rest of the sheet need not be read.
        if (raw.size() > max_rows + 1) {
            truncated = true;
            break;
        }
        std::vector<Cell> cells;
        std::size_t next_col = 0;
        for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || local_name(c) != "c") continue;
            // A cell without a reference sits right after the previous cell.
            std::size_t col = next_col;
            const char* ref = attr(c, "r");
            if (*ref) {
                bool ok = false;
                col = column_index(ref, ok);
                if (!ok) throw ReadError(std::string("Bad cell reference ") + ref);
            }
            // References are already bounded by column_index; this catches cells that reached the
            // limit by counting on from the previous one.
            if (col >= 16384) throw ReadError("Bad cell reference");
            next_col = col + 1;
            const std::string t = attr(c, "t");
            // A cell without a v element gives "" here, not null, and the *v tests below rely on
            // that.
            const char* v = child(c, "v").text().get();
            Cell cell;
            if (t == "s") {
                const long idx = std::atol(v);
                // atol turns an empty text into 0, so without the *v test a cell with no value
                // would show the first shared string. An index outside the table leaves the cell
                // as it is.
                if (*v && idx >= 0 && static_cast<std::size_t>(idx) < shared.size())
                    cell = Cell::of_text(shared[static_cast<std::size_t>(idx)]);
            } else if (t == "inlineStr") {
                std::string s;
                gather_text(child(c, "is"), s);
                cell = Cell::of_text(std::move(s));
            } else if (t == "str") {
                cell = Cell::of_text(v);
            } else if (t == "b") {
                if (*v) {
                    cell.kind = Cell::Kind::Boolean;
                    cell.boolean = std::strcmp(v, "0") != 0;
                }
            } else if (t == "e") {
                // An error value (#N/A, #DIV/0!) holds no value.
            } else if (t == "d") {
                // Brings an ISO date to the same form as datetime_text: "2024-03-05" gets a
                // midnight time, and "2024-03-05T10:20:30.5Z" is cut to its first 19 characters,
                // "2024-03-05 10:20:30".
                std::string s = v;
                if (!s.empty()) {
                    cell.kind = Cell::Kind::DateTime;
                    std::replace(s.begin(), s.end(), 'T', ' ');
                    if (s.size() == 10) s += " 00:00:00";
                    cell.text = s.substr(0, 19);
                }
            } else if (*v) {
                char* end = nullptr;
                const double num = std::strtod(v, &end);
                // The whole text has to be a finite number; anything else, such as "12abc", is
                // kept as text.
                if (end && *end == '\0' && std::isfinite(num)) {
                    // A cell without a style attribute yields 0 and so uses the first style.
                    const long style = std::atol(attr(c, "s"));
                    // The upper bound keeps years to four digits: in the 1900 system serial
                    // 2958465 is 9999-12-31. Negative or larger values stay plain numbers even
                    // under a date format.
                    if (style >= 0 && static_cast<std::size_t>(style) < date_style.size() &&
                        date_style[static_cast<std::size_t>(style)] && num >= 0 && num < 2958466) {
                        cell.kind = Cell::Kind::DateTime;
                        cell.text = datetime_text(serial_to_unix(num, date1904));
                    } else {
                        cell = Cell::of_number(num);
                    }
                } else {
                    cell = Cell::of_text(v);
                }
            }
            if (cells.size() <= col) {
                // Counts the cells a resize will create, gaps included, before creating them: a
                // row whose sole cell is in column Z costs 26. This bounds memory for a small file
                // with widely scattered cells.
                spread += col + 1 - cells.size();
                if (spread > kMaxSheetCells) throw ReadError("The worksheet has too many cells");
                cells.resize(col + 1);
            }
            // If a row names the same column twice, the later cell replaces the earlier one.
            cells[col] = std::move(cell);
        }
        raw.push_back(std::move(cells));
    }
    if (raw.size() > max_rows + 1) {
        // One data row past the limit is kept: with max_rows 100, raw ends at 102 rows, the header
        // and 101 more.
        raw.resize(max_rows + 2);
        truncated = true;
    }
    return make_sheet(std::move(raw), truncated);
}

// ------------------------------------------------------------------ .xls

Sheet read_xls(const std::string& path, std::size_t max_rows) {
    const void* handle = nullptr;
    if (freexl_open(path.c_str(), &handle) != FREEXL_OK) {
        // A failed open may still leave a handle behind, and the Closer below does not exist yet.
        if (handle) freexl_close(handle);
        throw ReadError("Unsupported format, or corrupt file");
    }
    // Closes the workbook on every exit from here on, the throws included.
    struct Closer {
        const void* h;
        ~Closer() { freexl_close(h); }
    } closer{handle};
    if (freexl_select_active_worksheet(handle, 0) != FREEXL_OK)
        throw ReadError("The workbook has no worksheet");
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK)
        throw ReadError("Unreadable worksheet");
    bool truncated = false;
    // The same rule as in read_xlsx: the header is counted in rows, and one data row past the
    // limit is kept.
    if (rows > max_rows + 1) {
        rows = static_cast<unsigned int>(max_rows + 2);
        truncated = true;
    }
    // Checked on the product before the grid is allocated, because all the cells are created at
    // once.
    if (static_cast<std::size_t>(rows) * cols > kMaxSheetCells)
        throw ReadError("The worksheet has too many cells");
    std::vector<std::vector<Cell>> raw(rows, std::vector<Cell>(cols));
    for (unsigned int r = 0; r < rows; ++r) {
        for (unsigned short c = 0; c < cols; ++c) {
            FreeXL_CellValue v;
            if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK)
                throw ReadError("Unreadable cell");
            Cell& cell = raw[r][c];
            switch (v.type) {
                case FREEXL_CELL_INT:
                    cell.kind = Cell::Kind::Integer;
                    cell.integer = v.value.int_value;
                    break;
                case FREEXL_CELL_DOUBLE:
                    cell = Cell::of_number(v.value.double_value);
                    break;
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT:
                    // An empty string leaves the cell as it was created, so blank trailing rows
                    // can still be recognised by make_sheet.
                    if (v.value.text_value && *v.value.text_value)
                        cell = Cell::of_text(v.value.text_value);
                    break;
                case FREEXL_CELL_DATE:
                    cell.kind = Cell::Kind::DateTime;
                    // The library gives a date without a time; midnight makes the text match the
                    // form the other date cells have.
                    cell.text = std::string(v.value.text_value) + " 00:00:00";
                    break;
                case FREEXL_CELL_DATETIME:
                    cell.kind = Cell::Kind::DateTime;
                    cell.text = v.value.text_value;
                    break;
                case FREEXL_CELL_TIME:
                    // A time of day belongs to no date, so it is kept as text and not as a
                    // DateTime.
                    cell = Cell::of_text(v.value.text_value);
                    break;
                default:
                    break;
            }
        }
    }
    return make_sheet(std::move(raw), truncated);
}

// ------------------------------------------------------------------ CSV

void append_utf8_cut(std::string& out, const std::string& s, std::size_t max_chars) {
    // Counts characters by counting bytes that do not continue one, and stops at the first byte of
    // character max_chars + 1. A multi-byte character is therefore copied whole or not at all.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > max_chars) return;
        out += s[i];
    }
}

}  // namespace

// ------------------------------------------------------------------ public

Cell Cell::of_number(double v) {
    Cell c;
    // Spreadsheets store whole numbers as doubles, so 3.0 becomes the integer 3 while 2.5 stays a
    // number. The bound is 2^53, past which a double can no longer tell every integer from its
    // neighbour; it also keeps the cast in range.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
        c.kind = Kind::Integer;
        c.integer = static_cast<std::int64_t>(v);
    } else {
        c.kind = Kind::Number;
        c.number = v;
    }
    return c;
}

Cell Cell::of_json(const nlohmann::json& v) {
    Cell c;
    switch (v.type()) {
        case json::value_t::string:
            c.kind = Kind::Text;
            c.text = v.get<std::string>();
            break;
        case json::value_t::boolean:
            c.kind = Kind::Boolean;
            c.boolean = v.get<bool>();
            break;
        case json::value_t::number_integer:
            c.kind = Kind::Integer;
            c.integer = v.get<std::int64_t>();
            break;
        case json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // Values above the signed 64-bit range fall back to a double and may lose their last
            // digits.
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
                c.kind = Kind::Integer;
                c.integer = static_cast<std::int64_t>(u);
            } else {
                c.kind = Kind::Number;
                c.number = static_cast<double>(u);
            }
            break;
        }
        case json::value_t::number_float:
            // A JSON float stays a Number even when it is whole, unlike in of_number, so 3.0 is
            // later shown as "3.0" and not "3".
            c.kind = Kind::Number;
            c.number = v.get<double>();
            break;
        case json::value_t::array:
        case json::value_t::object:
            c.kind = Kind::Json;
            c.json = v;
            break;
        default:
            break;
    }
    return c;
}

// Gives the shortest text that reads back as the same double. A result that looks like an integer
// gets ".0", so 3.0 gives "3.0", while 2.5 is left alone. Infinities and NaN return early, ahead
// of the formatting.
std::string number_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string cell_text(const Cell& c) {
    switch (c.kind) {
        case Cell::Kind::Empty:
            return "";
        case Cell::Kind::Text:
        case Cell::Kind::DateTime:
            return c.text;
        case Cell::Kind::Integer:
            return std::to_string(c.integer);
        case Cell::Kind::Number:
            return number_text(c.number);
        case Cell::Kind::Boolean:
            return c.boolean ? "True" : "False";
        case Cell::Kind::Json:
            // Invalid UTF-8 inside the value is replaced; the default handler of dump would throw.
            return c.json.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return "";
}

nlohmann::json cell_json(const Cell& c) {
    switch (c.kind) {
        case Cell::Kind::Empty:
            return nullptr;
        case Cell::Kind::Text:
        case Cell::Kind::DateTime:
            return c.text;
        case Cell::Kind::Integer:
            return c.integer;
        case Cell::Kind::Number:
            // JSON has no notation for NaN or the infinities, so they become null.
            return std::isfinite(c.number) ? json(c.number) : json(nullptr);
        case Cell::Kind::Boolean:
            return c.boolean;
        case Cell::Kind::Json:
            return c.json;
    }
    return nullptr;
}

// The content decides, not the file name, so a workbook with the wrong extension still reaches the
// right reader.
Sheet read_workbook(const std::string& path, std::size_t max_rows) {
    std::ifstream in(path, std::ios::binary);
    char magic[8] = {};
    in.read(magic, sizeof magic);
    // gcount guards against short files: the first signature needs four bytes and the second all
    // eight, and a file that matches neither ends in the error below.
    if (in.gcount() >= 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0)
        return read_xlsx(path, max_rows);
    static const unsigned char ole[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (in.gcount() == 8 && std::memcmp(magic, ole, 8) == 0) return read_xls(path, max_rows);
    throw ReadError("Excel file format cannot be determined, you must specify an engine manually.");
}

Sheet read_csv(std::string bytes, char delimiter, std::size_t max_rows) {
    // The byte order mark must go before anything else, or it would become part of the first
    // column's name.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    // UTF-8 is tried first because GBK would accept many valid UTF-8 texts as different
    // characters. Text that fits neither ends in a DecodeError.
    if (!valid_utf8(bytes)) bytes = from_gbk(bytes);
    std::vector<std::vector<Cell>> raw;
    std::vector<Cell> row;
    std::string field;
    // Tells a quoted empty field from one with nothing between the delimiters, and bars a second
    // opening quote in the same field.
    bool quoted_field = false;
    bool truncated = false;
    std::size_t width = 0;
    std::size_t line = 1;
    std::size_t cells_read = 0;
    auto end_field = [&] {
        // Adds the unfinished row to the rows already counted, so one endless line is stopped too.
        if (cells_read + row.size() >= kMaxSheetCells)
            throw ReadError("The file has too many cells");
        if (field.empty() && !quoted_field)
            row.emplace_back();
        else
            row.push_back(Cell::of_text(std::move(field)));
        // The string may just have been moved from, which leaves its content unspecified, so it is
        // cleared before reuse.
        field.clear();
        quoted_field = false;
    };
    auto end_row = [&] {
        end_field();
        // A line with nothing on it is skipped, ahead of the header too; a line made of delimiters
        // alone has several fields and is kept.
        const bool blank = row.size() == 1 && row[0].empty();
        if (!blank) {
            if (raw.empty()) {
                width = row.size();
            } else if (row.size() > width) {
                // Extra fields are tolerated as long as they are empty. Under the header "a,b" the
                // line "1,2," is cut to two fields, while "1,2,3" throws with 2 expected and 3
                // seen.
                for (std::size_t i = width; i < row.size(); ++i)
                    if (!row[i].empty())
                        throw ReadError("Error tokenizing data. Expected " + std::to_string(width) +
                                        " fields in line " + std::to_string(line) + ", saw " +
                                        std::to_string(row.size()));
                row.resize(width);
            }
            // A short row counts at full width because it is padded to that width at the end.
            cells_read += std::max(row.size(), width);
            if (cells_read > kMaxSheetCells) throw ReadError("The file has too many cells");
            raw.push_back(std::move(row));
            // The header is part of raw, so this becomes true with the first data row past
            // max_rows and ends the main loop.
            if (raw.size() > max_rows + 1) truncated = true;
        }
        row.clear();
    };
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n && !truncated) {
        char ch = bytes[i];
        // A quote opens a quoted field just at the field's start; anywhere later it is an ordinary
        // character. Delimiters and line breaks inside the quotes belong to the field, and text
        // after the closing quote is appended, so "ab"c gives abc.
        if (ch == '"' && field.empty() && !quoted_field) {
            // A quoted field: up to the closing quote, "" standing for one quote.
            quoted_field = true;
            ++i;
            for (;;) {
                if (i >= n)
                    throw ReadError("EOF inside string starting at line " + std::to_string(line));
                if (bytes[i] == '"') {
                    if (i + 1 < n && bytes[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                if (bytes[i] == '\n') ++line;
                field += bytes[i++];
            }
            continue;
        }
        if (ch == delimiter) {
            end_field();
            ++i;
        } else if (ch == '\r' || ch == '\n') {
            end_row();
            ++line;
            // CR LF is taken as one line end; split in two it would count an extra line.
            i += (ch == '\r' && i + 1 < n && bytes[i + 1] == '\n') ? 2 : 1;
        } else {
            field += ch;
            ++i;
        }
    }
    // Finishes a last line that has no line end. After "a," the field is empty but row is not, so
    // the empty second field is still added.
    if (!truncated && (!field.empty() || quoted_field || !row.empty())) end_row();
    if (raw.size() > max_rows + 1) raw.resize(max_rows + 2);
    if (raw.empty()) throw ReadError("No columns to parse from file");
    Sheet sheet;
    sheet.truncated = truncated;
    // Trailing empty header fields are kept here and named by position, unlike in make_sheet:
    // "a,," gives "a", "column_2", "column_3".
    sheet.columns = column_names(raw.front());
    for (std::size_t r = 1; r < raw.size(); ++r) {
        raw[r].resize(sheet.columns.size());
        sheet.rows.push_back(std::move(raw[r]));
    }
    return sheet;
}

namespace {
// Quotes a field when it holds a comma, a quote or a line break, doubling each quote inside: a"b
// becomes "a""b". Other text is copied unchanged.
void csv_cell(std::string& out, const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// A plain decimal number written as text ("-12.5", "+3", "1e5"): a spreadsheet reads it as that
// number, never as a formula.
bool plain_number_text(const std::string& t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    }
    // Digits on either side of the point will do, so ".5" and "5." pass while "-" and "." fail.
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
        // An exponent mark needs digits after it: "1e5" passes, "1e" does not.
        if (exp == 0) return false;
    }
    // Anything left over disqualifies the text, so "-1+2" is not a plain number although it begins
    // like one.
    return i == t.size();
}

// A text cell that a spreadsheet program would take for a formula (it begins with =, +, -, @,
// a tab or a carriage return) gets a leading apostrophe, so that it is shown as the text it
// is; numbers, and texts that are plain numbers, are left as they are.
std::string formula_safe(std::string text) {
    // strchr also finds the terminating zero of its list, so a text that begins with a zero byte
    // has to be ruled out first. "=A1" becomes "'=A1" and "-x" becomes "'-x", while "-12.5" is
    // left unchanged.
    if (text.empty() || text.front() == '\0' || !std::strchr("=+-@\t\r", text.front()) ||
        plain_number_text(text))
        return text;
    return "'" + text;
}

// Booleans and floats read as they do in cell_text; integers, arrays and objects come out as
// compact JSON. No apostrophe is added here: the CSV writer sends strings through formula_safe
// itself.
std::string export_text(const nlohmann::ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_float()) return number_text(v.get<double>());
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

// ------------------------------------------------------------------ export writers

namespace {

// A private temporary file of this process's (see util/temp_files.h), named in `name`.
int make_temp_file(std::string& name) {
    const int fd = util::make_temp_file("qv-export-", name);
    if (fd < 0) {
        // errno is examined straight after the failure, before another call can change it.
        if (util::is_storage_full_errno(errno)) util::note_storage_full(util::temp_base_folder());
        throw std::runtime_error("cannot create a temporary file");
    }
    return fd;
}

// Bytes gathered before a write to disk, 1 MiB, so that short CSV lines do not each cost a system
// call.
constexpr std::size_t kSpoolBuffer = 1 << 20;

}  // namespace

// The file loses its name as soon as it exists, so its space is given back when the last
// descriptor closes, even if the process dies. name_ is kept for error messages.
SpoolFile::SpoolFile() {
    fd_ = make_temp_file(name_);
    ::unlink(name_.c_str());
}

SpoolFile::~SpoolFile() {
    // fd_ is -1 after release, and then the descriptor is the caller's. Bytes still in the buffer
    // are not written here.
    if (fd_ >= 0) ::close(fd_);
}

void SpoolFile::write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kSpoolBuffer) flush();
}

// write may take fewer bytes than offered, so the loop continues from done until the buffer is
// out.
void SpoolFile::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        // An interrupted call wrote nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk instead of
            // looping forever.
            const int error = n < 0 ? errno : ENOSPC;
            if (util::is_storage_full_errno(error)) util::note_storage_full(name_);
            throw std::runtime_error("cannot write the export file " + name_ + ": " +
                                     std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

// Flushes, then hands the descriptor to the caller, who must close it. Its offset stands at the
// end of what was written, so reading from the start needs a seek or positioned reads. No write
// may follow.
int SpoolFile::release() {
    flush();
    buffer_.shrink_to_fit();
    return std::exchange(fd_, -1);
}

CsvExportWriter::CsvExportWriter(SpoolFile& out, std::vector<std::string> header)
    : out_(out), header_(std::move(header)) {
    // The byte order mark lets spreadsheet programs recognise the file as UTF-8; read_csv strips
    // it again.
    out_.write("\xEF\xBB\xBF");
}

void CsvExportWriter::row(const std::vector<nlohmann::ordered_json>& cells) {
    line_.clear();
    // The header goes out together with the first row, so an export without rows consists of the
    // byte order mark alone.
    if (!started_) {
        started_ = true;
        for (std::size_t i = 0; i < header_.size(); ++i) {
            if (i) line_ += ',';
            csv_cell(line_, formula_safe(header_[i]));
        }
        line_ += "\r\n";
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) line_ += ',';
        // Just strings need the apostrophe check; a negative number also begins with a minus sign
        // but has to stay a number.
        csv_cell(line_, cells[i].is_string() ? formula_safe(cells[i].get<std::string>())
                                             : export_text(cells[i]));
    }
    line_ += "\r\n";
    out_.write(line_);
}

// Makes a name that Excel accepts: none of the characters it forbids, at most 31 characters, no
// apostrophe at either end, and not empty. "a/b:c" becomes "a_b_c".
std::string sheet_name_for(const std::string& table_name) {
    std::string replaced;
    // strchr would also match a zero byte, hence the second test on c.
    for (char c : table_name) replaced += std::strchr("[]:*?/\\", c) && c ? '_' : c;
    std::string out;
    append_utf8_cut(out, replaced, 31);
    // Tested after the cut, because shortening can bring an apostrophe to the end.
    if (!out.empty() && out.front() == '\'') out.front() = '_';
    if (!out.empty() && out.back() == '\'') out.back() = '_';
    return out.empty() ? "Sheet1" : out;
}

// The library writes to a path, not a descriptor, so the temporary file is closed at once and just
// its name is kept. finish opens it again.
XlsxExportWriter::XlsxExportWriter(const std::string& sheet_name, std::vector<std::string> header)
    : header_(std::move(header)) {
    ::close(make_temp_file(path_));
    lxw_workbook_options options{};
    // In this mode the library keeps one row in memory at a time, so rows must be written in
    // rising order, which row() does through rows_.
    options.constant_memory = LXW_TRUE;
    // The library's own scratch files (the rows of constant-memory mode, the parts of the
    // package) go to the same folder; it removes each from the folder as soon as it is made.
    scratch_ = util::process_temp_folder();
    // The option points into scratch_, so that member has to stay unchanged for as long as the
    // workbook is in use.
    options.tmpdir = scratch_.data();
    lxw_workbook* wb = workbook_new_opt(path_.c_str(), &options);
    // The destructor does not run when a constructor throws, so the file is removed here.
    if (!wb) {
        ::unlink(path_.c_str());
        throw std::runtime_error("cannot start the workbook");
    }
    workbook_ = wb;
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet_name.c_str());
    // If the library rejects the name, a null one makes it choose its own default.
    if (!ws) ws = workbook_add_worksheet(wb, nullptr);
    sheet_ = ws;
}

XlsxExportWriter::~XlsxExportWriter() {
    // workbook_ is still set when finish was not called; the workbook is then freed without being
    // written.
    if (workbook_) lxw_workbook_free(static_cast<lxw_workbook*>(workbook_));
    // finish empties path_ when it succeeds, so this removes the file of an abandoned or failed
    // export.
    if (!path_.empty()) ::unlink(path_.c_str());
}

void XlsxExportWriter::text(std::uint32_t row, std::uint16_t col, const std::string& text) {
    if (text.empty()) return;
    std::string cut;
    // 32767 characters is the most an Excel cell can hold.
    append_utf8_cut(cut, text, 32767);
    // The value is stored as a string cell, which is not evaluated, so no apostrophe is needed as
    // in the CSV writer.
    worksheet_write_string(static_cast<lxw_worksheet*>(sheet_), row, col, cut.c_str(), nullptr);
}

void XlsxExportWriter::row(const std::vector<nlohmann::ordered_json>& cells) {
    auto* ws = static_cast<lxw_worksheet*>(sheet_);
    // Rows past the last one a worksheet can have are left out without an error.
    if (!ws || rows_ >= LXW_ROW_MAX) return;
    if (rows_ == 0) {
        // Row 0 belongs to the header, written along with the first data row, which therefore
        // lands in row 1. Columns beyond the sheet's maximum are left out.
        for (std::size_t c = 0; c < header_.size() && c < LXW_COL_MAX; ++c)
            text(0, static_cast<lxw_col_t>(c), header_[c]);
        rows_ = 1;
    }
    const lxw_row_t row = rows_++;
    for (std::size_t c = 0; c < cells.size() && c < LXW_COL_MAX; ++c) {
        const auto& v = cells[c];
        const auto col = static_cast<lxw_col_t>(c);
        // Numbers go through a double, the one numeric type of a cell, so integers beyond 2^53 may
        // lose digits. NaN and the infinities cannot be stored as numbers and are written as text.
        if (v.is_boolean())
            worksheet_write_boolean(ws, row, col, v.get<bool>(), nullptr);
        else if (v.is_number() && std::isfinite(v.get<double>()))
            worksheet_write_number(ws, row, col, v.get<double>(), nullptr);
        else
            text(row, col, export_text(v));
    }
}

// Completes the package and returns a read descriptor that the caller must close. It is to be
// called once, with no row() after it, since the worksheet goes with the workbook.
int XlsxExportWriter::finish() {
    // workbook_close frees the workbook even when it fails, so the member is cleared first to keep
    // the destructor from freeing it again.
    auto* wb = static_cast<lxw_workbook*>(std::exchange(workbook_, nullptr));
    if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("cannot write the workbook");
    // A fresh open puts the offset at the start. The name can be removed right after, because the
    // open descriptor keeps the content alive.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read the workbook back");
    ::unlink(path_.c_str());
    path_.clear();
    return fd;
}

}  // namespace quorvel::imports
