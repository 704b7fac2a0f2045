// Reading and writing spreadsheets and CSV files: the first worksheet of an .xlsx or .xls
// workbook (the reader picked by the file's leading bytes), RFC 4180 CSV text in UTF-8 or GBK,
// and the writers of the exports (.xlsx through libxlsxwriter, CSV with a byte-order mark).
//
//   imports::Sheet sheet = imports::read_workbook(path, 10001);   // throws imports::ReadError
//   for (const auto& row : sheet.rows) use(row[0].kind, imports::cell_text(row[0]));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::imports {

// One cell as read. Whole numbers read as Integer ("12", never "12.0"); date cells as DateTime
// with the text "YYYY-MM-DD HH:MM:SS"; lists and objects (JSON imports only) as Json.
struct Cell {
    enum class Kind { Empty, Text, Integer, Number, Boolean, DateTime, Json };
    Kind kind = Kind::Empty;
    std::string text;  // Text and DateTime
    std::int64_t integer = 0;
    double number = 0;
    bool boolean = false;
    nlohmann::json json;  // Json

    static Cell of_text(std::string t) {
        Cell c;
        c.kind = Kind::Text;
        c.text = std::move(t);
        return c;
    }
    static Cell of_number(double v);  // Integer when whole and exact, else Number
    static Cell of_json(const nlohmann::json& v);
    bool empty() const { return kind == Kind::Empty; }
};

// The cell's text form: text unchanged, whole numbers in decimal, other numbers in their
// shortest exact decimal form with at least one decimal, True/False, date-times as
// "YYYY-MM-DD HH:MM:SS", lists and objects as JSON text; "" for an empty cell.
std::string cell_text(const Cell& c);
// The cell as JSON for replies (empty cells are null, date-times their text).
nlohmann::json cell_json(const Cell& c);
// A floating-point number in its shortest exact decimal form with at least one decimal.
std::string number_text(double v);

// The first worksheet: the first row gives the column names, the others are the data rows
// (every row has one cell per column). `truncated` tells that reading stopped at the row cap.
struct Sheet {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
    bool truncated = false;
};

// A file that cannot be read as asked; what() is the reader's own text.
class ReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// Text that is neither UTF-8 nor GBK.
class DecodeError : public ReadError {
  public:
    using ReadError::ReadError;
};

// Limits on what a user's spreadsheet may inflate to.
inline constexpr std::uint64_t kMaxPartBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxInflatedBytes = 256ull << 20;
// The most rows a worksheet may hold.
inline constexpr std::size_t kMaxSheetRows = 1048576;
// The most cells (rows times columns, empty ones included) a sheet may spread over: a small
// file could otherwise name a far corner of the grid on every row.
inline constexpr std::size_t kMaxSheetCells = 4000000;

// Reads the first worksheet of an .xlsx (zip) or .xls (compound document) file, picked by its
// leading bytes; stops after `max_rows` data rows (setting `truncated`).
Sheet read_workbook(const std::string& path, std::size_t max_rows = kMaxSheetRows);
// Reads CSV bytes: a UTF-8 byte-order mark is dropped; text that is not valid UTF-8 is read
// as GBK (DecodeError when it is neither). Blank lines are skipped; empty cells are Empty.
Sheet read_csv(std::string bytes, char delimiter = ',', std::size_t max_rows = kMaxSheetRows);

// A temporary file an export is written to: made in the process's temporary folder and removed
// from it at once, so that it lives only while its descriptor is open. Writes are buffered.
class SpoolFile {
  public:
    SpoolFile();  // std::runtime_error when no file can be made
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    // A failed write throws std::runtime_error (a full disk is noted for the request first).
    void write(std::string_view bytes);
    // Writes what is buffered and gives the open descriptor away.
    int release();

  private:
    void flush();
    int fd_ = -1;
    std::string name_;
    std::string buffer_;
};

// The CSV of an export, fed one row at a time: a byte-order mark, then, with the first row, the
// header line; minimal quoting, CRLF line ends. A text that a spreadsheet program would take for
// a formula is written with a leading apostrophe.
class CsvExportWriter {
  public:
    CsvExportWriter(SpoolFile& out, std::vector<std::string> header);
    void row(const std::vector<nlohmann::ordered_json>& cells);

  private:
    SpoolFile& out_;
    std::vector<std::string> header_;
    bool started_ = false;
    std::string line_;
};

// The .xlsx workbook of an export, of one worksheet, fed one row at a time and written in
// libxlsxwriter's constant-memory mode: each row goes to disk as it comes. With the first row
// comes the header row; texts are string cells (never formulas), numbers and booleans keep
// their kind, lists and objects are written as JSON text.
class XlsxExportWriter {
  public:
    XlsxExportWriter(const std::string& sheet_name, std::vector<std::string> header);
    ~XlsxExportWriter();  // an unfinished workbook is dropped, its file removed
    XlsxExportWriter(const XlsxExportWriter&) = delete;
    XlsxExportWriter& operator=(const XlsxExportWriter&) = delete;
    void row(const std::vector<nlohmann::ordered_json>& cells);
    // Completes the workbook and answers its file, open and already removed from its folder.
    int finish();

  private:
    void text(std::uint32_t row, std::uint16_t col, const std::string& text);
    std::string path_;
    std::string scratch_;       // the folder of the library's scratch files
    void* workbook_ = nullptr;  // lxw_workbook
    void* sheet_ = nullptr;     // lxw_worksheet
    std::vector<std::string> header_;
    std::uint32_t rows_ = 0;  // worksheet rows written, the header's included
};

// A sheet name from a table name: []:*?/\ become "_", cut to 31 characters.
std::string sheet_name_for(const std::string& table_name);

}  // namespace quorvel::imports
