/*
 * Moves records into and out of tables, and describes uploaded files so that a mapping or a new
 * table can be suggested. An import ends in run_import, which converts and checks every row before
 * the first write, then inserts in batches while a task entry reports progress. An export first
 * settles its fields and column names in an ExportPlan, then reads records page by page into a
 * file whose descriptor the returned ExportFile owns. Task entries live in one map behind a mutex
 * and end with the process. Refused input is thrown as ImportError, while values that fail
 * validation are returned as a list.
 */
#include "imports/import_export_service.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/field_types.h"
#include "core/fields.h"
#include "formulas/time.h"
#include "i18n/i18n.h"
#include "links/link_service.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/field_service.h"
#include "tables/record_batches.h"
#include "tables/table_service.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::imports {

namespace {

using tables::FieldService;
using tables::TableService;

// Ids are compared as text here, so both sides of a comparison have to pass through this first. A
// text without a canonical form comes back unchanged.
std::string canonical(const std::string& id) {
    auto c = util::canonical_uuid(id);
    return c ? *c : id;
}

using util::trim;

// Words the refusal in the calling thread's current language. Since it never returns, callers need
// no branch for what comes after a refused case.
[[noreturn]] void refuse(const char* key, const json& args = nullptr) {
    throw ImportError(i18n::translate(key, args));
}

// ------------------------------------------------------------------ the task table

std::mutex g_tasks_mutex;
// Guarded by g_tasks_mutex. Entries are added and changed but not removed, so a finished task can
// be asked for until the process ends.
std::unordered_map<std::string, json> g_tasks;

// ------------------------------------------------------------------ date texts

// Reads `text` whole against a format of %Y (four digits), %m, %d, %H, %M, %S (one or two
// digits within their range) and literal characters.
struct Parsed {
    // Parts that a format does not name keep these defaults, which is how a date without a clock
    // time comes out as midnight.
    int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Matches by recursion: each call handles one literal or one % part at position ti and leaves the
// rest to the next call. Text and format must run out together, so trailing characters make the
// match fail.
bool match_format(const std::string& text, std::size_t ti, const char* fmt, Parsed& out) {
    if (*fmt == '\0') return ti == text.size();
    if (*fmt != '%') {
        if (ti < text.size() && text[ti] == *fmt) return match_format(text, ti + 1, fmt + 1, out);
        return false;
    }
    // For a lone % at the end this is the terminating NUL, which the default case below refuses.
    const char d = fmt[1];
    int lo = 0, hi = 0, min_digits = 1, max_digits = 2;
    int* slot = nullptr;
    switch (d) {
        case 'Y':
            slot = &out.year, lo = 0, hi = 9999, min_digits = max_digits = 4;
            break;
        case 'm':
            slot = &out.month, lo = 1, hi = 12;
            break;
        case 'd':
            slot = &out.day, lo = 1, hi = 31;
            break;
        case 'H':
            slot = &out.hour, lo = 0, hi = 23;
            break;
        case 'M':
            slot = &out.minute, lo = 0, hi = 59;
            break;
        case 'S':
            slot = &out.second, lo = 0, hi = 61;
            break;
        default:
            return false;
    }
    // Tries the longer reading first. For "9:05" against "%H:%M", two characters give "9:", which
    // is no number, so one digit is taken for the hour and the recursion goes on at the colon.
    for (int n = max_digits; n >= min_digits; --n) {
        if (ti + static_cast<std::size_t>(n) > text.size()) continue;
        int v = 0;
        bool ok = true;
        for (int k = 0; k < n; ++k) {
            const char c = text[ti + static_cast<std::size_t>(k)];
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                ok = false;
                break;
            }
            v = v * 10 + (c - '0');
        }
        if (!ok || v < lo || v > hi) continue;
        // A reading that fits here may still fail further on; the old value is put back so that a
        // failed attempt leaves no trace in out.
        const int saved = *slot;
        *slot = v;
        if (match_format(text, ti + static_cast<std::size_t>(n), fmt + 2, out)) return true;
        *slot = saved;
    }
    return false;
}

// Adds the checks that the matcher cannot make part by part. The matcher takes any day up to 31,
// so 30 February or 29 February of a common year is caught only here.
std::optional<Parsed> parse_with(const std::string& text, const char* fmt) {
    Parsed p;
    if (!match_format(text, 0, fmt, p)) return std::nullopt;
    // Four zeros match %Y; year 0 is refused before the month's length is asked for.
    if (p.year < 1) return std::nullopt;
    if (static_cast<unsigned>(p.day) >
        formulas::time::last_day_of_month(p.year, static_cast<unsigned>(p.month)))
        return std::nullopt;
    // The matcher lets seconds of 60 and 61 through; refusing them here means utc_text is given 0
    // to 59.
    if (p.second > 59) return std::nullopt;
    return p;
}

std::string two(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}
std::string date_text(const Parsed& p) {
    // std::to_string drops leading zeros, so year 33 is padded back to "0033", the four digits
    // that match_format requires.
    std::string y = std::to_string(p.year);
    while (y.size() < 4) y = "0" + y;
    return y + "-" + two(p.month) + "-" + two(p.day);
}
// The parts are written as they stand and marked with Z; no zone shift takes place.
std::string utc_text(const Parsed& p) {
    return date_text(p) + "T" + two(p.hour) + ":" + two(p.minute) + ":" + two(p.second) + "Z";
}

// ------------------------------------------------------------------ number texts

std::optional<double> parse_float(const std::string& raw) {
    // Blanks around the text and underscores inside it are dropped, so " 1_000 " reads as 1000.
    std::string t = trim(raw);
    t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
    // strtod also reads hexadecimal forms; a text with an x or p is refused before it gets that
    // far.
    if (t.empty() || t.find_first_of("xXpP") != std::string::npos) return std::nullopt;
    const char* b = t.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(b, &end);
    // The whole text must be used up: for "12kg" or "1,000" strtod stops early and the result is
    // nothing.
    if (end != b + t.size()) return std::nullopt;
    // Catches the texts "inf" and "nan", and also numbers too large for a double, which strtod
    // turns into infinity.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Accepts an optional sign and digits only, so "3.0" is not a whole number here. The digits are
// checked beforehand because stoll would stop quietly at the first other character.
std::optional<std::int64_t> parse_int(const std::string& raw) {
    std::string t = trim(raw);
    t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
    if (t.empty()) return std::nullopt;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    try {
        // Throws for a number beyond 64 bits, which the catch turns into nothing.
        return std::stoll(t);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// JSON has no form for infinity or NaN, so they become null.
json number_json(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}

// ------------------------------------------------------------------ rows to records

// The fields of a table by canonical id, and the table row.
struct Target {
    json table;
    std::vector<json> fields;  // in field order
    // Points into fields. Moving a Target keeps these pointers good, since the vector hands over
    // its storage; copying one or adding to fields afterwards would leave them pointing elsewhere.
    std::unordered_map<std::string, const json*> by_id;
};

Target load_target(const std::string& table_id) {
    Target t;
    // An id that is no UUID skips the lookup, leaves the table null and meets the same refusal as
    // a missing table.
    if (util::is_uuid(table_id)) t.table = TableService::get_table(canonical(table_id));
    if (t.table.is_null()) refuse("table_does_not_exist");
    t.fields = FieldService::get_all_fields(core::string_or_empty(t.table["id"]));
    for (const auto& f : t.fields) t.by_id[canonical(core::string_or_empty(f["id"]))] = &f;
    return t;
}

// One mapping entry that applies: the source column (or JSON key) and the field.
struct Mapped {
    std::string column;
    std::size_t index = 0;  // the sheet column's position
    // Borrowed from Target::fields, so the Target must outlive the mapping.
    const json* field = nullptr;
};

// The source of an import: rows of cells looked up by column or key.
struct Source {
    // Decides which of the two pointers is used: items when true, sheet when false. Neither is
    // owned, and the one in use must be set and outlive the Source.
    bool is_json = false;
    const Sheet* sheet = nullptr;
    const json* items = nullptr;
    std::size_t size() const { return is_json ? items->size() : sheet->rows.size(); }
    // Sheet rows are numbered from 2 (the header being row 1), JSON items from 1.
    std::size_t row_number(std::size_t i) const { return is_json ? i + 1 : i + 2; }
    // The row as it was read, for the preview. Cells are taken by column position, so each sheet
    // row must hold at least as many cells as there are columns.
    json source_data(std::size_t i) const {
        if (is_json) return (*items)[i];
        ordered_json o = ordered_json::object();
        for (std::size_t c = 0; c < sheet->columns.size(); ++c)
            o[sheet->columns[c]] = cell_json(sheet->rows[i][c]);
        // Replies sort their keys: the object goes out as JSON text read back.
        return json::parse(o.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    }
};

struct Prepared {
    // Holds an entry for rows with errors too, so that position i here is always row i of the
    // source.
    std::vector<json> values;  // per row
    // One entry per refused value, so a row with two bad cells appears twice.
    json errors = json::array();
    std::vector<json> samples;  // the first 10 row entries
};

// Turns each source row into an object of field id to value. A sheet goes by mapped_sheet, whose
// columns are already resolved to positions; JSON goes by mapping, since each item may hold other
// keys. Errors are collected and never stop the loop, so the caller learns of them in one go.
Prepared convert_rows(const Source& src, const std::vector<Mapped>& mapped_sheet,
                      const ordered_json& mapping, const Target& target) {
    Prepared p;
    p.values.reserve(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
        json values = json::object();
        // Converts one cell, checks it against the field and files it under values or errors. The
        // conversion itself reports nothing: a cell that does not fit comes back as null or as
        // text, and validation decides whether the field accepts that.
        auto take = [&](const std::string& column, const json& field, const Cell& cell) {
            json v = ImportExportService::_convert_value(cell, field);
            core::ValueCheck check = core::validate_value(field, v);
            std::optional<std::string> problem = check.valid ? std::nullopt : check.message;
            // Asked only of values that passed, so an earlier message is not overwritten.
            if (check.valid && util::holds_nul(v)) problem = "The value holds a NUL character";
            if (problem) {
                json e = {{"row", src.row_number(i)}};
                if (!src.is_json) e["column"] = column;
                // A JSON source has no columns, so its key is reported as the field; a sheet error
                // gives the column and the field's name.
                e["field"] = src.is_json ? json(column) : field["name"];
                e["error"] = *problem;
                p.errors.push_back(std::move(e));
            } else {
                // When two columns are mapped to one field, the later one in mapping order wins.
                values[canonical(core::string_or_empty(field["id"]))] = std::move(v);
            }
        };
        if (src.is_json) {
            const json& item = (*src.items)[i];
            for (const auto& [key, fid] : mapping.items()) {
                // A key that an item lacks is no error; the field is just left out of the record.
                // An item that is no object thus yields a record without values.
                if (!item.is_object() || !item.contains(key) || !fid.is_string()) continue;
                auto f = target.by_id.find(canonical(fid.get<std::string>()));
                if (f == target.by_id.end()) continue;
                take(key, *f->second, Cell::of_json(item[key]));
            }
        } else {
            for (const auto& m : mapped_sheet)
                take(m.column, *m.field, src.sheet->rows[i][m.index]);
        }
        // The sample copies values, so this must come before they are moved away below.
        if (p.samples.size() < 10)
            p.samples.push_back({{"row", src.row_number(i)},
                                 {"values", values},
                                 {"source_data", src.source_data(i)}});
        p.values.push_back(std::move(values));
    }
    return p;
}

std::string now_iso() {
    return util::iso_now_utc();
}

// Writes the records in one transaction with a savepoint per batch: a failing batch is rolled
// back to its savepoint and counted as errors. Answers the committed ids and the error count.
struct Written {
    std::vector<std::string> ids;
    std::size_t errors = 0;
};

Written write_records(const std::string& table_id, const std::vector<json>& values,
                      const Source& src, const std::string& user_id, const std::string& task_id) {
    const store::TableDef& def = store::table_def("records");
    const store::ColumnDef& values_col = *def.column("values");
    const std::vector<std::string> columns{"id",         "table_id",   "values",    "is_deleted",
                                           "created_by", "created_at", "updated_at"};
    std::string sql = "INSERT INTO records (";
    for (std::size_t i = 0; i < columns.size(); ++i)
        sql += (i ? ", " : "") + store::quote_ident(columns[i]);
    // One mark for each of the seven columns above; columns, marks and the cells pushed per row
    // have to be changed together.
    sql += ") VALUES (?, ?, ?, ?, ?, ?, ?)";
    // A user id that is no UUID is stored as null, so the record is still written, without a
    // creator.
    const json creator = util::is_uuid(user_id) ? json(canonical(user_id)) : json(nullptr);
    // These cells are the same in each record, so they are encoded once, outside the loop.
    const json table_cell = store::encode_cell(*def.column("table_id"), table_id);
    const json false_cell = store::encode_cell(*def.column("is_deleted"), false);
    const json creator_cell = store::encode_cell(*def.column("created_by"), creator);
    // Each record gets its own creation time, one microsecond apart, so the import's row order
    // is the records' creation order.
    const util::TimePoint start = util::now_utc();
    const store::ColumnDef& time_col = *def.column("created_at");

    // Task progress is published as the batches go, so the unit is not run again.
    return store::atomic_unit(
        [&] {
            Written w;
            json task_errors = json::array();
            for (std::size_t from = 0; from < values.size();
                 from += ImportExportService::BATCH_SIZE) {
                const std::size_t to =
                    std::min(values.size(), from + ImportExportService::BATCH_SIZE);
                std::vector<store::Params> rows;
                std::vector<std::string> ids;
                rows.reserve(to - from);
                for (std::size_t i = from; i < to; ++i) {
                    ids.push_back(util::uuid4());
                    // The index counts through the whole import and does not restart with a batch,
                    // so times keep rising from one batch to the next.
                    const json when = store::encode_cell(
                        time_col, util::db_time(start + std::chrono::microseconds(
                                                            static_cast<long long>(i))));
                    // The cells follow the order of columns, since the statement binds them by
                    // position. The one time serves as both created_at and updated_at.
                    rows.push_back({ids.back(), table_cell,
                                    store::encode_cell(values_col, values[i]), false_cell,
                                    creator_cell, when, when});
                }
                try {
                    // An inner unit inside the outer one: its failure undoes this batch alone, and
                    // the loop carries on with the next.
                    store::write_unit([&](store::Session& s) { s.execute_many(sql, rows); },
                                      store::Retry::Never, store::Begin::Deferred);
                    // Reached only when the batch went in, so the ids of a failed batch are
                    // dropped and never reported as imported.
                    w.ids.insert(w.ids.end(), ids.begin(), ids.end());
                } catch (const store::DatabaseError& e) {
                    // The whole batch counts as failed, even if a single record caused it. Only
                    // database errors are handled this way; any other exception leaves the
                    // function and fails the import.
                    w.errors += to - from;
                    // Gives the range in the source's own numbering: the first three rows of a
                    // sheet are "rows 2-4", the first three JSON items "rows 1-3".
                    task_errors.push_back("rows " + std::to_string(src.row_number(from)) + "-" +
                                          std::to_string(src.row_number(to - 1)) + ": " + e.what());
                    QV_ERROR(std::string("[ImportExport] batch write failed: ") + e.what());
                }
                // Failed batches count as processed too, so processed reaches the total either
                // way. The error list is sent whole each time because an update replaces a key's
                // old value.
                ImportExportService::_update_task(task_id, {{"processed", to},
                                                            {"success_count", w.ids.size()},
                                                            {"error_count", w.errors},
                                                            {"errors", task_errors}});
            }
            return w;
        },
        store::Retry::Never);
}

// The common end of the sheet and JSON imports. The outcome is one of three: a preview, a list of
// validation errors, or a written import with a task. The first two write nothing and create no
// task.
json run_import(const Source& src, const std::vector<Mapped>& mapped, const ordered_json& mapping,
                const Target& target, const std::string& user_id, bool preview_only) {
    Prepared p = convert_rows(src, mapped, mapping, target);
    const std::size_t total = src.size();
    const std::size_t error_rows = p.errors.size();
    if (preview_only) {
        json errors = json::array();
        for (std::size_t i = 0; i < error_rows && i < 10; ++i) errors.push_back(p.errors[i]);
        // Errors are counted per value and can outnumber the rows; the test keeps the unsigned
        // subtraction from wrapping. With 3 rows and 4 errors valid_rows is 0.
        return {{"preview", true},
                {"total_rows", total},
                {"valid_rows", total > error_rows ? total - error_rows : 0},
                {"error_rows", error_rows},
                {"sample_data", p.samples},
                {"errors", errors}};
    }
    // A single refused value holds back the whole import. The answer is returned, not thrown, so
    // that the full error list reaches the caller.
    if (error_rows > 0)
        return {{"success", false},
                {"message", "data_validation_failed"},
                {"total_rows", total},
                {"error_rows", error_rows},
                {"errors", p.errors}};
    const std::string table_id = core::string_or_empty(target.table["id"]);
    const std::string task_id = ImportExportService::_create_task("import", table_id, user_id);
    ImportExportService::_update_task(task_id, {{"status", "processing"}, {"total", total}});
    try {
        // Batches refused by the database do not throw here: they show up in w.errors, and the
        // task still ends as completed.
        Written w = write_records(table_id, p.values, src, user_id, task_id);
        json result = {{"imported_count", w.ids.size()}, {"error_count", w.errors}};
        // Only the task of a sheet import lists the new record ids.
        if (!src.is_json) result["imported_record_ids"] = w.ids;
        ImportExportService::_update_task(task_id, {{"status", "completed"},
                                                    {"progress", 100},
                                                    {"completed_at", now_iso()},
                                                    {"result", result}});
        return {{"success", true},
                {"task_id", task_id},
                {"imported_count", w.ids.size()},
                {"error_count", w.errors}};
    } catch (const std::exception& e) {
        // Records the failure in the task, then passes the same exception on, so both the task's
        // reader and the caller learn of it.
        ImportExportService::_update_task(
            task_id, {{"status", "failed"}, {"errors", json::array({e.what()})}});
        throw;
    }
}

json import_sheet(const Sheet& sheet, const std::string& table_id, const ordered_json& mapping,
                  const std::string& user_id, bool preview_only) {
    // A sheet marked truncated is refused even if the rows it holds are within the limit, since
    // importing it would drop the others without a word.
    if (sheet.truncated || sheet.rows.size() > ImportExportService::MAX_IMPORT_ROWS)
        refuse("import_rows_exceed_limit", json::array({ImportExportService::MAX_IMPORT_ROWS}));
    Target target = load_target(table_id);
    std::vector<Mapped> mapped;
    if (mapping.is_object()) {
        for (const auto& [column, fid] : mapping.items()) {
            // Finds the first column of that name, so a second column with the same heading cannot
            // be reached through the mapping. Unknown columns and field ids are passed over
            // without an error.
            auto col = std::find(sheet.columns.begin(), sheet.columns.end(), column);
            if (col == sheet.columns.end() || !fid.is_string()) continue;
            auto f = target.by_id.find(canonical(fid.get<std::string>()));
            if (f == target.by_id.end()) continue;
            // Keeps a pointer into target, which lives until run_import below has returned.
            mapped.push_back(
                {column, static_cast<std::size_t>(col - sheet.columns.begin()), f->second});
        }
    }
    Source src;
    src.sheet = &sheet;
    return run_import(src, mapped, mapping, target, user_id, preview_only);
}

// Reads the bytes without newline translation. A file that cannot be opened raises ReadError, the
// type that the CSV callers turn into a refusal; an empty file gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ReadError("No such file");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ------------------------------------------------------------------ exports

bool is_link_type(const json& field) {
    const std::string t = core::string_or_empty(field["type"]);
    return t == "link_to_record" || t == "link";
}

// The stamp used in file names, in UTC and to the second.
std::string export_time() {
    return util::format_utc(util::now_utc(), "%Y%m%d_%H%M%S");
}

// A stored date-time text in the server's local zone, or nothing when it does not read.
std::optional<std::string> stored_time_in_local_zone(const std::string& text) {
    bool zone = false;
    auto t = util::parse_time(text, &zone);
    if (!t) return std::nullopt;
    std::int64_t micros = t->time_since_epoch().count();
    if (!zone) {
        // A text without offset is a local clock time already.
        const double unix_seconds = formulas::time::unix_seconds_from_local(micros);
        // The seconds pass through a double, so the product is rounded and not cut off; otherwise
        // a tiny binary error could lose a microsecond.
        micros = static_cast<std::int64_t>(std::llround(unix_seconds * 1e6));
    }
    // From here on micros counts from the epoch in UTC, whichever way the text was written, so one
    // conversion serves both.
    auto local = formulas::time::local_from_unix(micros);
    if (!local) return std::nullopt;
    const auto c = formulas::time::split(*local);
    Parsed p{c.year,
             static_cast<int>(c.month),
             static_cast<int>(c.day),
             static_cast<int>(c.hour),
             static_cast<int>(c.minute),
             static_cast<int>(c.second)};
    return date_text(p) + " " + two(p.hour) + ":" + two(p.minute) + ":" + two(p.second);
}

ordered_json format_export_value(const json& value, const json& field) {
    // A missing value becomes an empty text and not null, in each export format.
    if (value.is_null()) return "";
    const std::string type = core::string_or_empty(field["type"]);
    if (type == "multi_select" && value.is_array()) {
        std::string out;
        // Joins the options into one cell: ["red","blue"] becomes "red, blue".
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ", ";
            out += cell_text(Cell::of_json(value[i]));
        }
        return out;
    }
    // Only the number of files is exported: two attachments give "[2 个附件]".
    if (type == "attachment" && value.is_array())
        return "[" + std::to_string(value.size()) + " 个附件]";
    if (type == "date_time" && value.is_string()) {
        const std::string t = value.get<std::string>();
        // Only texts that look like full date-times, with a T or a closing Z, are moved to local
        // time; others, and those that cannot be read, go out unchanged.
        if (!t.empty() && (t.back() == 'Z' || t.find('T') != std::string::npos))
            if (auto local = stored_time_in_local_zone(t)) return *local;
        return t;
    }
    // Crosses from json to ordered_json by way of text; the keys of an object keep the sorted
    // order that json gave them.
    return ordered_json::parse(value.dump());
}

// What an export settles before it reads records: the table, the exported fields in order with
// their column names, and the wanted record ids (none: every record).
struct ExportPlan {
    json table;
    std::vector<json> fields;
    std::vector<std::string> header;  // column names in field order
    // No value means no filter. An empty list from the caller is also treated as no filter, so
    // this set is never empty when present.
    std::optional<std::unordered_set<std::string>> wanted;
    bool has_links = false;
};

// Fetches records in groups of 500 to bound the number of parameters in one statement: 1200 ids
// take three queries of 500, 500 and 200. Ids without a record yield no row, and the result does
// not follow the order of ids, so callers must match by id.
std::vector<json> rows_by_ids(const std::vector<std::string>& ids) {
    std::vector<json> out;
    auto& s = store::session();
    for (std::size_t from = 0; from < ids.size(); from += 500) {
        const std::size_t to = std::min(ids.size(), from + 500);
        std::string marks;
        store::Params params;
        for (std::size_t i = from; i < to; ++i) {
            marks += marks.empty() ? "?" : ", ?";
            params.push_back(ids[i]);
        }
        for (auto& r : store::select_rows(s, "records", "id IN (" + marks + ")", params))
            out.push_back(std::move(r));
    }
    return out;
}

// Everything that can be refused is refused here, before an output file is begun.
ExportPlan plan_export(const std::string& table_id, const IdList& record_ids,
                       const IdList& field_ids) {
    ExportPlan p;
    if (util::is_uuid(table_id)) p.table = TableService::get_table(canonical(table_id));
    if (p.table.is_null()) refuse("table_does_not_exist");
    const std::string tid = core::string_or_empty(p.table["id"]);
    std::vector<json> all = FieldService::get_all_fields(tid);
    if (field_ids && !field_ids->empty()) {
        std::unordered_set<std::string> wanted;
        for (const auto& f : *field_ids) wanted.insert(canonical(f));
        // The table's field order is kept, whatever the order of the request; requested ids that
        // are not in the table are ignored.
        for (auto& f : all)
            if (wanted.count(canonical(core::string_or_empty(f["id"])))) p.fields.push_back(f);
    } else {
        p.fields = std::move(all);
    }
    if (record_ids && !record_ids->empty()) {
        p.wanted.emplace();
        for (const auto& r : *record_ids) p.wanted->insert(canonical(r));
    }
    // Column names: a later field sharing a name is keyed "Name (2)", "Name (3)", ...
    for (const auto& f : p.fields) {
        const std::string name = core::string_or_empty(f["name"]);
        // Tries are compared with the keys already given out, not with the plain names. For fields
        // "A", "A (2)", "A" the third finds both "A" and "A (2)" taken and becomes "A (3)". Unique
        // keys matter because the JSON export uses them as object members.
        std::string key = name;
        for (int n = 2; std::find(p.header.begin(), p.header.end(), key) != p.header.end(); ++n)
            key = name + " (" + std::to_string(n) + ")";
        p.header.push_back(key);
    }
    p.has_links = std::any_of(p.fields.begin(), p.fields.end(), is_link_type);
    return p;
}

// Records are read a page at a time, in the table's (created_at, id) order, each page starting
// after the last key of the one before: a page holds about kExportPageBytes of stored data
// (sized from the page before), so that an export of any table takes little memory.
constexpr std::size_t kExportPageBytes = 4u << 20, kExportFirstPage = 100, kExportMaxPage = 1000;

void for_each_export_page(const ExportPlan& plan,
                          const std::function<void(const std::vector<json>&)>& fn) {
    auto& s = store::session();
    const auto& def = store::table_def("records");
    const store::Value tid = core::string_or_empty(plan.table["id"]);
    // Null until a page has been read, which is how the loop knows to use the statement without a
    // starting key.
    store::Value after_time, after_id;
    std::size_t limit = kExportFirstPage;
    std::vector<json> records;
    for (;;) {
        const store::Value count(static_cast<std::int64_t>(limit));
        store::Result r =
            after_id.is_null()
                ? s.execute(
                      "SELECT * FROM records WHERE table_id = ? ORDER BY created_at, id "
                      "LIMIT ?",
                      {tid, count})
                : s.execute(
                      "SELECT * FROM records WHERE table_id = ? AND (created_at, id) > "
                      "(?, ?) ORDER BY created_at, id LIMIT ?",
                      {tid, after_time, after_id, count});
        // Reached after a full page that happened to be the last, or at once for a table without
        // records.
        if (r.empty()) return;
        // A page shorter than asked for is the last one. This has to be settled now, since r is
        // emptied and limit changed before it is used.
        const bool more = r.size() == limit;
        // The statement selects *, so the positions of the two key columns are looked up by name
        // instead of assumed.
        std::size_t id_at = 0, created_at = 0;
        for (std::size_t i = 0; i < r.columns.size(); ++i) {
            if (r.columns[i] == "id") id_at = i;
            if (r.columns[i] == "created_at") created_at = i;
        }
        // The next page starts after this one's last key, as the database gave it.
        after_time = r.rows.back()[created_at];
        // Taken from the unfiltered page: even when none of its records is wanted, the reading
        // must move on past it.
        after_id = r.rows.back()[id_at];
        std::size_t bytes = 0;
        for (const auto& row : r.rows)
            for (const auto& cell : row.cells)
                if (cell.is_string()) bytes += cell.get_ref<const std::string&>().size();
        // Average text bytes per record, at least 1 so that the division below is never by zero. r
        // is not empty at this point.
        const std::size_t per_record = std::max<std::size_t>(1, bytes / r.size());
        r.bind_rows();
        records.clear();
        for (const auto& row : r.rows) {
            json record = store::decode_row(def, row, s.dialect());
            // The filter is applied after reading, so the export of a few chosen records still
            // goes through the whole table, and they come out in table order.
            if (plan.wanted && !plan.wanted->count(canonical(core::string_or_empty(record["id"])))) continue;
            records.push_back(std::move(record));
        }
        // Frees the raw rows before the callback runs, so the page is not held twice while it is
        // being written.
        r = store::Result{};
        // The callback is never given an empty page.
        if (!records.empty()) fn(records);
        if (!more) return;
        // At about 8 KiB a record, 4 MiB allows 512 records. Small records are capped at 1000, and
        // a record larger than the budget still gives 1; a limit of 0 would bring back an empty
        // page and end the export early.
        limit = std::clamp<std::size_t>(kExportPageBytes / per_record, 1, kExportMaxPage);
    }
}

// The export rows of one page of records, one cell per exported field.
std::vector<std::vector<ordered_json>> export_rows(const ExportPlan& plan,
                                                   const std::vector<json>& records,
                                                   links::LinkService::FieldMemo& memo) {
    // Linked ids by record id and then field id, both canonical. The first part of the function
    // fills this for the whole page, so linked records are loaded together and not one query per
    // cell.
    std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>>
        linked;
    std::unordered_map<std::string, json> linked_records;
    if (plan.has_links && !records.empty()) {
        std::vector<std::string> ids;
        for (const auto& r : records) ids.push_back(canonical(core::string_or_empty(r["id"])));
        json from_rows = json::object();
        try {
            // A failure here is logged and the export goes on with the ids found in the records'
            // own values.
            from_rows = links::LinkService::batch_get_record_link_ids(ids);
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[ImportExport] 批量获取关联记录失败: ") + e.what());
        }
        // A set, so a record linked from many rows of the page is fetched once.
        std::set<std::string> all_ids;
        for (const auto& r : records) {
            const std::string rid = canonical(core::string_or_empty(r["id"]));
            const json& values = r["values"];
            for (const auto& f : plan.fields) {
                if (!is_link_type(f)) continue;
                const std::string fid = canonical(core::string_or_empty(f["id"]));
                std::vector<std::string>& list = linked[rid][fid];
                // Adds one id in canonical form unless it is empty or already listed. Numbers and
                // other scalars are kept as their JSON text.
                auto add = [&](const json& v) {
                    std::string id =
                        v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump());
                    if (id.empty()) return;
                    if (util::is_uuid(id)) id = canonical(id);
                    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
                };
                if (values.is_object()) {
                    // Tries the field id as it is written first, then its canonical form, since
                    // the stored key may have either spelling.
                    auto it = values.find(core::string_or_empty(f["id"]));
                    if (it == values.end()) it = values.find(fid);
                    if (it != values.end()) {
                        // Takes an array item by item and a scalar as one id; an object is left
                        // out.
                        if (it->is_array())
                            for (const auto& v : *it) add(v);
                        else if (!it->is_object())
                            add(*it);
                    }
                }
                // Ids from the link service come after those in the stored value. add drops
                // repeats, so a link known to both appears once, in the place the value gave it.
                if (from_rows.contains(rid) && from_rows[rid].contains(fid))
                    for (const auto& v : from_rows[rid][fid]) add(v);
                // Only UUIDs are worth a lookup; any other text stays in the list and is exported
                // as it is.
                for (const auto& id : list)
                    if (util::is_uuid(id)) all_ids.insert(id);
            }
        }
        for (auto& r : rows_by_ids({all_ids.begin(), all_ids.end()})) {
            // The key is taken out first because r is moved into the map by the next statement.
            std::string key = canonical(core::string_or_empty(r["id"]));
            linked_records.emplace(std::move(key), std::move(r));
        }
    }

    std::vector<std::vector<ordered_json>> rows;
    rows.reserve(records.size());
    for (const auto& r : records) {
        const std::string rid = canonical(core::string_or_empty(r["id"]));
        const json& values = r["values"];
        std::vector<ordered_json> row;
        row.reserve(plan.fields.size());
        for (const auto& f : plan.fields) {
            if (is_link_type(f)) {
                const std::string fid = canonical(core::string_or_empty(f["id"]));
                std::string out;
                const auto& ids = linked[rid][fid];
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    if (i) out += ", ";
                    // A linked record that was not found is shown by its id, so the link does not
                    // vanish from the export.
                    auto it = linked_records.find(ids[i]);
                    out += it == linked_records.end()
                               ? ids[i]
                               : links::LinkService::get_link_display_value(it->second, fid, memo);
                }
                row.push_back(out);
                continue;
            }
            // A field without a stored value stays null here and comes out as an empty cell, so
            // the row keeps one cell per field, in line with the header.
            json v = nullptr;
            if (values.is_object()) {
                auto it = values.find(core::string_or_empty(f["id"]));
                if (it != values.end()) v = *it;
            }
            row.push_back(format_export_value(v, f));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Hands each exported record with its row to `emit`, in record order, a page at a time.
void each_export_row(
    const ExportPlan& plan,
    const std::function<void(const json& record, const std::vector<ordered_json>& row)>& emit) {
    // Declared outside the page callback so that one memo serves the whole export instead of
    // starting anew with each page.
    links::LinkService::FieldMemo memo;
    for_each_export_page(plan, [&](const std::vector<json>& records) {
        const auto rows = export_rows(plan, records, memo);
        // export_rows returns one row per record in the same order, which is what lets the two be
        // paired by position.
        for (std::size_t i = 0; i < records.size(); ++i) emit(records[i], rows[i]);
    });
}

std::string table_name(const ExportPlan& p) {
    return core::string_or_empty(p.table["name"]);
}

// Hands the descriptor over to the ExportFile, which closes it unless it is released. The name is
// the table's name, an underscore, the time stamp and the extension.
ExportFile export_file(int fd, const ExportPlan& plan, const char* extension) {
    return ExportFile(fd, table_name(plan) + "_" + export_time() + extension);
}

}  // namespace

// ------------------------------------------------------------------ reading

Sheet read_sheet_for(const std::string& path, const char* key, std::size_t max_rows) {
    try {
        return read_workbook(path, max_rows);
    } catch (const ReadError& e) {
        // The key lets each caller choose its own wording; the reader's message fills the
        // placeholder. No return is needed after it, as refuse always throws.
        refuse(key, json::array({e.what()}));
    }
}

// ------------------------------------------------------------------ imports

json ImportExportService::import_from_excel(const std::string& path, const std::string& table_id,
                                            const ordered_json& mapping, const std::string& user_id,
                                            bool preview_only) {
    // The row limit goes to the reader as well, so a huge file need not be read in full before
    // import_sheet refuses it.
    Sheet sheet = read_sheet_for(path, "excel_read_failed", MAX_IMPORT_ROWS);
    return import_sheet(sheet, table_id, mapping, user_id, preview_only);
}

json ImportExportService::import_from_csv(const std::string& path, const std::string& table_id,
                                          const ordered_json& mapping, const std::string& user_id,
                                          bool preview_only, char delimiter) {
    Sheet sheet;
    try {
        sheet = read_csv(read_file(path), delimiter, MAX_IMPORT_ROWS);
    } catch (const DecodeError& e) {
        // The message of a DecodeError goes out as it is, while that of a ReadError is wrapped in
        // translated text.
        throw ImportError(e.what());
    } catch (const ReadError& e) {
        refuse("csv_read_failed", json::array({e.what()}));
    }
    return import_sheet(sheet, table_id, mapping, user_id, preview_only);
}

json ImportExportService::import_from_json(const json& items, const std::string& table_id,
                                           const std::optional<ordered_json>& mapping,
                                           const std::string& user_id, bool preview_only) {
    Target target = load_target(table_id);
    ordered_json map = ordered_json::object();
    // A mapping that is given is taken at its word: if it is no object, map stays empty and there
    // is no matching by name.
    if (mapping) {
        if (mapping->is_object()) map = *mapping;
    } else if (!items.empty() && items[0].is_object()) {
        // Without a mapping the keys of the first item are matched to field names, exactly and
        // with regard to case. Keys that first appear in a later item are not imported.
        for (const auto& [key, _] : items[0].items()) {
            // Of several fields with one name the last in field order wins.
            for (const auto& f : target.fields)
                if (core::string_or_empty(f["name"]) == key)
                    map[key] = core::string_or_empty(f["id"]);
        }
    }
    if (items.size() > MAX_IMPORT_ROWS)
        refuse("import_rows_exceed_limit", json::array({MAX_IMPORT_ROWS}));
    Source src;
    src.is_json = true;
    src.items = &items;
    // The list of sheet columns stays empty, as convert_rows goes by map for JSON.
    return run_import(src, {}, map, target, user_id, preview_only);
}

json ImportExportService::analyze_import_file(const std::string& path,
                                              const std::string& file_type) {
    Sheet sheet;
    if (file_type == "excel") {
        // Uses kMaxSheetRows and not the import limit, because the file is only being described.
        sheet = read_sheet_for(path, "excel_read_failed", kMaxSheetRows);
    } else if (file_type == "csv") {
        try {
            sheet = read_csv(read_file(path), ',', kMaxSheetRows);
        } catch (const DecodeError& e) {
            throw ImportError(e.what());
        } catch (const ReadError& e) {
            refuse("csv_read_failed", json::array({e.what()}));
        }
    } else {
        refuse("unsupported_file_type");
    }
    // Totals and column kinds speak for the whole sheet, so one that was cut off is refused
    // instead of described in part.
    if (sheet.truncated)
        refuse("excel_read_failed", json::array({"The worksheet has too many rows"}));
    json columns = json::array();
    for (std::size_t c = 0; c < sheet.columns.size(); ++c) {
        // The column's kind: the one kind all its values share, else "mixed"; "empty" for none.
        std::string kind;
        json samples = json::array();
        for (const auto& row : sheet.rows) {
            const Cell& cell = row[c];
            if (cell.empty()) continue;
            // Indexed by the number of the cell's kind, so these names must stay in the order of
            // the Cell::Kind enumerators.
            static const char* names[] = {"empty",   "text",     "integer", "number",
                                          "boolean", "datetime", "json"};
            std::string k = names[static_cast<int>(cell.kind)];
            // Whole and fractional numbers count as one kind, "number", in either order: 1 then
            // 2.5 turns "integer" into "number", and 2.5 then 1 lets the 1 pass as "number". Once
            // "mixed", a column stays mixed, since no cell has that name.
            if (k == "integer") k = kind == "number" ? "number" : "integer";
            if (k == "number" && kind == "integer") kind = "number";
            if (kind.empty())
                kind = k;
            else if (kind != k)
                kind = "mixed";
            // Samples end at five, but the loop goes on, as the kind depends on all rows.
            if (samples.size() < 5) samples.push_back(cell_text(cell));
        }
        columns.push_back({{"name", sheet.columns[c]},
                           {"type", kind.empty() ? "empty" : kind},
                           {"sample_values", samples}});
    }
    json sample_rows = json::array();
    for (std::size_t r = 0; r < sheet.rows.size() && r < 5; ++r) {
        json o = json::object();
        for (std::size_t c = 0; c < sheet.columns.size(); ++c)
            o[sheet.columns[c]] = cell_json(sheet.rows[r][c]);
        sample_rows.push_back(std::move(o));
    }
    return {{"total_rows", sheet.rows.size()},
            {"total_columns", sheet.columns.size()},
            {"columns", columns},
            {"sample_rows", sample_rows}};
}

// Chooses the conversion by the field type's import rule, then by the cell's kind. It never
// refuses a cell: what does not fit becomes null, an empty list or plain text, and the caller
// validates the result.
json ImportExportService::_convert_value(const Cell& value, const json& field) {
    using K = Cell::Kind;
    // Applies before any rule, so an empty cell is null for each field type; an empty checkbox
    // cell is null and not false.
    if (value.kind == K::Empty) return nullptr;
    if (value.kind == K::Number && std::isnan(value.number)) return nullptr;
    // The field type's entry says how a cell becomes its value; a name that is no type keeps
    // the cell's text.
    const core::FieldTypeSpec* spec = core::field_type_spec(core::string_or_empty(field["type"]));
    switch (spec ? spec->import_rule : core::ImportRule::Text) {
        case core::ImportRule::Number:
            switch (value.kind) {
                case K::Integer:
                    // A double holds whole numbers exactly up to 2^53; larger ones are rounded to
                    // the nearest it can hold.
                    return static_cast<double>(value.integer);
                case K::Number:
                    return number_json(value.number);
                case K::Boolean:
                    return value.boolean ? 1.0 : 0.0;
                case K::Text:
                    if (auto v = parse_float(value.text)) return *v;
                    return nullptr;
                default:
                    return nullptr;
            }
        case core::ImportRule::WholeNumber:
            switch (value.kind) {
                case K::Integer:
                    return value.integer;
                case K::Number:
                    // Casting a double outside the 64-bit range is undefined, so the bound sits
                    // just under 2^63, about 9.22e18; infinity fails the test too. The fraction is
                    // cut towards zero: 2.9 gives 2 and -2.9 gives -2.
                    if (std::fabs(value.number) < 9.2e18)
                        return static_cast<std::int64_t>(std::trunc(value.number));
                    return nullptr;
                case K::Boolean:
                    return value.boolean ? 1 : 0;
                case K::Text:
                    if (auto v = parse_int(value.text)) return *v;
                    return nullptr;
                default:
                    return nullptr;
            }
        case core::ImportRule::Boolean:
            switch (value.kind) {
                case K::Boolean:
                    return value.boolean;
                case K::Text: {
                    // Only the listed words mean false; any other text is true. " No " is trimmed
                    // and lowered to "no" and gives false, while "maybe" gives true.
                    const std::string t = util::ascii_lower(trim(value.text));
                    static const std::set<std::string> no{"false", "0", "no", "否",        "n",
                                                          "",      "✗", "☐",  "unchecked", "off"};
                    return no.count(t) == 0;
                }
                case K::Integer:
                    // Of the numbers only 1 is true, so 2 gives false, unlike the rule for texts.
                    return value.integer == 1;
                case K::Number:
                    return value.number == 1.0;
                case K::Json:
                    return !value.json.empty();
                default:
                    return true;
            }
        case core::ImportRule::Option:
            if (value.kind == K::Text) return trim(value.text);
            return cell_text(value);
        case core::ImportRule::Options: {
            if (value.kind == K::Json) return value.json.is_array() ? value.json : json::array();
            if (value.kind != K::Text) return json::array();
            json parsed;
            // Tried before splitting, so the text ["a","b"] becomes a list of two options and is
            // not cut at its comma.
            if (util::parse_json(value.text, parsed) == util::JsonParse::Ok) return parsed;
            json list = json::array();
            std::size_t from = 0;
            for (;;) {
                // Splits at commas and drops blank parts: "red, ,blue" gives "red" and "blue". The
                // last part has no comma after it and ends the loop.
                const auto comma = value.text.find(',', from);
                std::string part = trim(value.text.substr(
                    from, comma == std::string::npos ? std::string::npos : comma - from));
                if (!part.empty()) list.push_back(std::move(part));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            return list;
        }
        case core::ImportRule::Date: {
            // The first ten characters of a date-time cell's text are its date; the clock time is
            // dropped.
            if (value.kind == K::DateTime) return value.text.substr(0, 10);
            if (value.kind != K::Text) return cell_text(value);
            const std::string t = trim(value.text);
            // The first format that fits wins, so the order settles unclear dates: 03/04 with a
            // year after it is read day first, as 3 April. 04/25 cannot be day first, as there is
            // no month 25, and falls to the month-first format as 25 April. The formats with a
            // clock time are there to accept such texts; the time itself is dropped.
            for (const char* f : {"%Y-%m-%d", "%Y/%m/%d", "%d/%m/%Y", "%m/%d/%Y",
                                  "%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S"})
                if (auto p = parse_with(t, f)) return date_text(*p);
            // An unreadable text is passed on untrimmed, leaving it to validation to accept or
            // report it.
            return value.text;
        }
        case core::ImportRule::DateTime: {
            if (value.kind == K::DateTime) {
                std::string t = value.text;
                // Takes the date from characters 0 to 9 and the clock from 11 to 18, so the
                // separator at 10 becomes T and anything after the seconds is lost. Nineteen
                // characters are needed for both parts.
                if (t.size() >= 19) return t.substr(0, 10) + "T" + t.substr(11, 8) + "Z";
                return t;
            }
            if (value.kind != K::Text) return cell_text(value);
            const std::string t = trim(value.text);
            // A date alone is accepted last and becomes midnight through the defaults of Parsed.
            for (const char* f :
                 {"%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d"})
                if (auto p = parse_with(t, f)) return utc_text(*p);
            return value.text;
        }
        case core::ImportRule::Text:
            return cell_text(value);
    }
    // Reached only for a rule without a case above; the cell's text is the same fallback that an
    // unknown type gets.
    return cell_text(value);
}

json ImportExportService::get_task(const std::string& task_id) {
    std::lock_guard lock(g_tasks_mutex);
    auto it = g_tasks.find(task_id);
    // Returns a copy made under the lock, so the caller can read it while the import goes on
    // changing the entry. An unknown id gives null.
    return it == g_tasks.end() ? json(nullptr) : it->second;
}

std::string ImportExportService::_generate_task_id() {
    std::string hex = util::uuid4();
    // The dashes go before the cut, so the id holds sixteen hex digits.
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return "task_" + hex.substr(0, 16);
}

std::string ImportExportService::_create_task(const std::string& type, const std::string& table_id,
                                              const std::string& user_id) {
    const std::string id = _generate_task_id();
    const std::string now = now_iso();
    json task = {{"id", id},
                 {"type", type},
                 {"table_id", table_id},
                 {"user_id", user_id},
                 {"status", "pending"},
                 {"progress", 0},
                 {"total", 0},
                 {"processed", 0},
                 {"success_count", 0},
                 {"error_count", 0},
                 {"errors", json::array()},
                 {"result", nullptr},
                 {"created_at", now},
                 {"updated_at", now},
                 {"completed_at", nullptr}};
    // The entry is complete before the lock is taken, which keeps the locked part short and means
    // no reader sees it half filled.
    std::lock_guard lock(g_tasks_mutex);
    g_tasks[id] = std::move(task);
    return id;
}

void ImportExportService::_update_task(const std::string& task_id, const json& changes) {
    std::lock_guard lock(g_tasks_mutex);
    auto it = g_tasks.find(task_id);
    // An unknown id is ignored, so reporting progress can never bring an import to a halt.
    if (it == g_tasks.end()) return;
    // Each key given replaces the old value as a whole; lists are not joined. Keys not mentioned
    // stay as they are.
    for (const auto& [k, v] : changes.items()) it->second[k] = v;
    it->second["updated_at"] = now_iso();
}

// ------------------------------------------------------------------ type guesses

json ImportExportService::detect_field_type(const std::vector<std::string>& samples,
                                            const std::string&) {
    // The tests below run in a fixed order and the first to reach its share wins, so their order
    // is part of the result. A column of 1 and 0 is a checkbox before it can be a number, phone
    // numbers are found before plain numbers, and numbers before the comma test, since "1,000"
    // holds a comma.
    std::vector<std::string> values;
    for (const auto& s : samples) {
        std::string t = trim(s);
        if (!t.empty()) values.push_back(std::move(t));
    }
    // Blank samples were dropped above; with none left there is nothing to divide by, so this must
    // come before share is used.
    if (values.empty()) return {{"type", "single_line_text"}, {"confidence", 0.5}};
    const double total = static_cast<double>(values.size());
    // The part of the values that pass a test, from 0 to 1. With a threshold of 0.8 one misfit in
    // five is allowed (4/5), but one in four is not (0.75).
    auto share = [&](auto&& test) {
        double n = 0;
        for (const auto& v : values)
            if (test(v)) ++n;
        return n / total;
    };
    static const std::set<std::string> flags{"是", "否", "true", "false", "yes", "no",
                                             "1",  "0",  "y",    "n",     "on",  "off"};
    if (share([](const std::string& v) { return flags.count(util::ascii_lower(v)) > 0; }) >= 0.8)
        return {{"type", "checkbox"}, {"confidence", 0.9}};
    static const std::regex date_re(
        R"(^(\d{4}-\d{2}-\d{2}|\d{4}/\d{2}/\d{2}|\d{2}-\d{2}-\d{4}|\d{2}/\d{2}/\d{4}|\d{4}年\d{2}月\d{2}日)$)");
    // The pattern matcher recurses once per character: longer texts are none of these kinds
    // (and could exhaust the stack).
    constexpr std::size_t kPatternChars = 2048;
    auto fits = [](const std::string& v) { return v.size() <= kPatternChars; };
    // Checks the shape only, not the calendar. The length test has to stand first, so that the
    // matcher is not started on a long text.
    if (share([&](const std::string& v) { return fits(v) && std::regex_match(v, date_re); }) >= 0.8)
        return {{"type", "date"}, {"confidence", 0.9}};
    static const std::regex dt_a(R"(^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2})");
    static const std::regex dt_b(R"(^\d{4}/\d{2}/\d{2}[T ]\d{2}:\d{2}:\d{2})");
    static const std::regex dt_c(
        R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}|\d{4}/\d{2}/\d{2} \d{2}:\d{2})$)");
    if (share([&](const std::string& v) {
            // A date and a time with seconds take exactly 19 characters, so the head is enough and
            // long texts need no length test. What follows, such as a fraction or an offset, is
            // not looked at; the form without seconds must match the whole text.
            const std::string head = v.substr(0, 19);
            return std::regex_search(head, dt_a, std::regex_constants::match_continuous) ||
                   std::regex_search(head, dt_b, std::regex_constants::match_continuous) ||
                   (fits(v) && std::regex_match(v, dt_c));
        }) >= 0.8)
        return {{"type", "date_time"}, {"confidence", 0.9}};
    static const std::regex email_re(R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
    if (share([&](const std::string& v) { return fits(v) && std::regex_match(v, email_re); }) >=
        0.8)
        return {{"type", "email"}, {"confidence", 0.95}};
    static const std::regex url_re(R"(^https?://[^\s<>"{}|\\^`\[\]]+$)");
    if (share([&](const std::string& v) { return fits(v) && std::regex_match(v, url_re); }) >= 0.8)
        return {{"type", "url"}, {"confidence", 0.95}};
    static const std::regex phone_re(R"(^(1[3-9]\d{9}|\+861[3-9]\d{9}|\(\d{3,4}\)\d{7,8})$)");
    if (share([&](const std::string& v) {
            std::string t;
            // Spaces and hyphens are removed first, so a number written in groups still matches
            // the pattern.
            for (char c : v)
                if (!std::isspace(static_cast<unsigned char>(c)) && c != '-') t += c;
            return fits(t) && std::regex_match(t, phone_re);
        }) >= 0.8)
        return {{"type", "phone"}, {"confidence", 0.9}};
    // Reads a number with its commas removed, so "1,234.5" is 1234.5. Text left over after the
    // number, as in "12kg", and hexadecimal forms mean it is not one.
    auto number_of = [](const std::string& v) {
        std::string t = v;
        t.erase(std::remove(t.begin(), t.end(), ','), t.end());
        const char* b = t.c_str();
        char* end = nullptr;
        const double d = std::strtod(b, &end);
        std::string rest = trim(std::string(end ? end : b));
        if (end == b || !rest.empty() || t.find_first_of("xX") != std::string::npos)
            return std::optional<double>();
        return std::optional<double>(d);
    };
    if (share([&](const std::string& v) { return number_of(v).has_value(); }) >= 0.9) {
        json r = {{"type", "number"}, {"confidence", 0.9}};
        // The share is taken over all values, not just the numeric ones. "3.0" counts as whole,
        // because the value is tested and not its spelling.
        if (share([&](const std::string& v) {
                auto d = number_of(v);
                return d && std::isfinite(*d) && *d == std::trunc(*d);
            }) >= 0.9)
            r["is_integer"] = true;
        return r;
    }
    if (share([](const std::string& v) {
            return v.find(',') != std::string::npos || v.find("，") != std::string::npos ||
                   v.find(';') != std::string::npos;
        }) >= 0.5)
        return {{"type", "multi_select"}, {"confidence", 0.7}};
    double length = 0;
    for (const auto& v : values) {
        // Counts characters, not bytes: in UTF-8 each byte after a character's first has the form
        // 10xxxxxx and is skipped, so a Chinese character of three bytes counts once.
        for (unsigned char c : v)
            if ((c & 0xC0) != 0x80) ++length;
    }
    // The average length is over the trimmed texts.
    if (length / total > 100) return {{"type", "long_text"}, {"confidence", 0.8}};
    std::set<std::string> distinct(values.begin(), values.end());
    // Few distinct texts that repeat suggest a fixed set of options. Ten values with 4 distinct
    // ones give 0.4 and pass; with 5 distinct ones the share is 0.5 and they do not.
    if (distinct.size() <= 10 && static_cast<double>(distinct.size()) / total < 0.5)
        return {{"type", "single_select"}, {"confidence", 0.7}};
    return {{"type", "single_line_text"}, {"confidence", 0.6}};
}

json ImportExportService::analyze_excel_for_table(const std::string& path) {
    Sheet sheet = read_sheet_for(path, "excel_read_failed_short", kMaxSheetRows);
    if (sheet.truncated)
        refuse("excel_read_failed_short", json::array({"The worksheet has too many rows"}));
    // A sheet with headings but no rows is refused, as there would be nothing to guess types from.
    if (sheet.rows.empty()) refuse("excel_file_empty_contains_no_data_rows");
    json columns = json::array();
    for (std::size_t c = 0; c < sheet.columns.size(); ++c) {
        std::vector<std::string> samples;
        for (const auto& row : sheet.rows) {
            if (row[c].empty()) continue;
            samples.push_back(cell_text(row[c]));
            // The guess rests on the first five filled cells of the column. With five samples one
            // may miss the 0.8 tests, but all five must be numbers to reach 0.9.
            if (samples.size() == 5) break;
        }
        json guess = detect_field_type(samples, sheet.columns[c]);
        json shown = json::array();
        // Shows three of the samples; the guess above has used them all.
        for (std::size_t i = 0; i < samples.size() && i < 3; ++i) shown.push_back(samples[i]);
        columns.push_back({{"name", sheet.columns[c]},
                           {"source_column", sheet.columns[c]},
                           {"suggested_type", guess["type"]},
                           {"confidence", guess["confidence"]},
                           {"sample_values", shown},
                           {"is_primary_candidate", c == 0}});
    }
    return {{"total_rows", sheet.rows.size()},
            {"total_columns", sheet.columns.size()},
            {"columns", columns},
            {"sheet_name", "Sheet1"}};
}

// ------------------------------------------------------------------ exports

ExportFile::~ExportFile() {
    // A descriptor of -1 means the file was moved from or released and now belongs to someone
    // else.
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so that of the two objects only one closes the descriptor.
ExportFile::ExportFile(ExportFile&& other) noexcept
    : filename(std::move(other.filename)), fd_(std::exchange(other.fd_, -1)) {}

ExportFile& ExportFile::operator=(ExportFile&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then go on holding its
    // number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        filename = std::move(other.filename);
    }
    return *this;
}

// Gives up ownership: the destructor will no longer close the descriptor, so the caller has to.
int ExportFile::release() {
    return std::exchange(fd_, -1);
}

ExportFile ImportExportService::export_to_excel(const std::string& table_id,
                                                const IdList& record_ids, const IdList& field_ids) {
    const ExportPlan plan = plan_export(table_id, record_ids, field_ids);
    XlsxExportWriter xlsx(sheet_name_for(table_name(plan)), plan.header);
    each_export_row(plan,
                    [&](const json&, const std::vector<ordered_json>& row) { xlsx.row(row); });
    // finish comes after the last row, and the descriptor it returns passes straight to the
    // ExportFile.
    return export_file(xlsx.finish(), plan, ".xlsx");
}

ExportFile ImportExportService::export_to_csv(const std::string& table_id, const IdList& record_ids,
                                              const IdList& field_ids) {
    const ExportPlan plan = plan_export(table_id, record_ids, field_ids);
    SpoolFile out;
    CsvExportWriter csv(out, plan.header);
    each_export_row(plan, [&](const json&, const std::vector<ordered_json>& row) { csv.row(row); });
    // Released only once each row has been written; from then on the ExportFile owns the
    // descriptor.
    return export_file(out.release(), plan, ".csv");
}

ExportFile ImportExportService::export_to_json(const std::string& table_id,
                                               const IdList& record_ids, const IdList& field_ids) {
    const ExportPlan plan = plan_export(table_id, record_ids, field_ids);
    SpoolFile out;
    // The bytes of the whole array dumped with an indent of two: each member is dumped as the
    // only member of an array, whose "[\n" and "\n]" are left out.
    bool first = true;
    each_export_row(plan, [&](const json& r, const std::vector<ordered_json>& row) {
        // An ordered object keeps its members as they are added: id first, then the fields in
        // header order, then the two times.
        ordered_json o = ordered_json::object();
        o["id"] = canonical(core::string_or_empty(r["id"]));
        for (std::size_t c = 0; c < plan.header.size(); ++c) o[plan.header[c]] = row[c];
        o["created_at"] = util::iso_from_db(
            r["created_at"].is_string() ? r["created_at"].get<std::string>() : "");
        o["updated_at"] = util::iso_from_db(
            r["updated_at"].is_string() ? r["updated_at"].get<std::string>() : "");
        ordered_json one = ordered_json::array();
        one.push_back(std::move(o));
        const std::string text = one.dump(2, ' ', false, ordered_json::error_handler_t::replace);
        // The separator is written ahead of each member and not after it, so no comma needs to be
        // taken back at the end.
        out.write(first ? "[\n" : ",\n");
        // Drops two characters at either end, the "[\n" and "\n]" of the one-member array. What
        // remains is the member, already indented as it would be inside the full array.
        out.write(std::string_view(text).substr(2, text.size() - 4));
        first = false;
    });
    // When no record was written, first is still true and the file holds just "[]", which is how
    // an empty array is dumped.
    out.write(first ? "[]" : "\n]");
    return export_file(out.release(), plan, ".json");
}

}  // namespace quorvel::imports
