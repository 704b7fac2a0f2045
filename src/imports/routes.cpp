// import_export_bp: imports into a table (spreadsheet, CSV, JSON) with their dry runs, file
// overviews, import tasks, exports, and tables made from a spreadsheet kept between two requests.
#include "imports/routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "access/guards.h"
#include "i18n/i18n.h"
#include "imports/import_export_service.h"
#include "imports/upload.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/field_service.h"
#include "tables/permissions.h"
#include "tables/table_service.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/temp_files.h"
#include "util/text.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/errors.h"
#include "web/guards.h"
#include "web/heavy_work.h"
#include "web/reply_files.h"
#include "web/route_kit.h"

namespace quorvel::imports {

namespace {

using web::Request;
using web::Response;
using web::route_kit::caller_id;
using web::route_kit::forbidden;
using web::route_kit::not_found;

Response bad(const std::string& text) {
    return web::error_response(text, 400);
}

// The same request id goes into the log line and the reply, so a user's report can be matched to
// the log. The exception's text and trace stay in the log; the caller gets only `key` and the id.
Response internal_error(const std::string& key, const std::exception& e) {
    const std::string rid = web::current_request_id();
    QV_ERROR("[" + rid + "] " + key + ": " + e.what() + "\n" + util::last_throw_trace());
    return web::error_response(key, 500, std::string("internal_server_error"), std::nullopt, rid);
}

// Runs a route's work: refusals (the services' ImportError among them) and the frame's own
// failures (body too large, malformed body) go to the frame, anything else is a 500 with `key`.
template <class F>
Response guarded(const char* key, F&& work) {
    // The specific handlers must stay ahead of the std::exception one: handlers are tried in
    // order, and a refusal caught by the last one would turn from its own status into a 500. The
    // bare `throw;` keeps the exception's real type for the frame.
    try {
        return work();
    } catch (const web::Refusal&) {
        throw;
    } catch (const web::HttpError&) {
        throw;
    } catch (const web::SchemaValidationError&) {
        throw;
    } catch (const std::exception& e) {
        return internal_error(key, e);
    }
}

// True when the caller holds `role` on the table. A malformed id counts as no permission, so
// routes answer it with 403 rather than a format error.
bool table_role(const std::string& table_id, const char* role) {
    // Has to come first: the next line dereferences the optional of canonical_uuid without
    // looking.
    if (!util::is_uuid(table_id)) return false;
    return tables::TableService::check_permission(*util::canonical_uuid(table_id), caller_id(),
                                                  role);
}

// The size test keeps the unsigned subtraction from wrapping: for "a" and ".csv", 1 - 4 would be a
// huge offset and compare would throw.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ------------------------------------------------------------------ spreadsheet and CSV imports

// The type of an uploaded file: the "file_type" form value, or else "excel" or "csv" after the
// file's name; "" when neither tells.
std::string upload_file_type(Upload& upload) {
    // A form value wins over the file name and is returned as sent, not lowercased or checked;
    // file_import compares it with the known types itself.
    std::string type = upload.value("file_type").value_or("");
    if (!type.empty()) return type;
    const std::string name = util::ascii_lower(upload.filename());
    if (ends_with(name, ".xlsx") || ends_with(name, ".xls")) return "excel";
    if (ends_with(name, ".csv")) return "csv";
    return "";
}

// Common body of the preview and the real import. The checks end at the first failure, and the
// editor role is tested before the mapping is parsed or the file is read. Only `preview` tells the
// two apart, in the service call and in the shape of the reply.
Response file_import(Request& request, bool preview) {
    Upload upload(request);
    if (!upload.has_file()) return bad("select_file_import");
    if (upload.filename().empty()) return bad("file_name_empty");
    const std::string table_id = upload.value("table_id").value_or("");
    if (table_id.empty()) return bad("specify_target_table_id");
    if (!table_role(table_id, "editor"))
        return forbidden("do_not_permission_import_data_into_table");
    std::string mapping_text = upload.value("field_mapping").value_or("");
    // A missing mapping is treated as an empty object, so it passes the parse below instead of
    // being refused as malformed.
    if (mapping_text.empty()) mapping_text = "{}";
    ordered_json mapping;
    if (util::parse_json(mapping_text, mapping) != util::JsonParse::Ok)
        return bad("invalid_field_mapping_format");
    // Valid JSON of another kind, such as `[1]` or `null`, becomes an empty mapping; only text
    // that does not parse is a 400.
    if (!mapping.is_object()) mapping = ordered_json::object();
    const std::string type = upload_file_type(upload);
    if (type.empty()) return bad("unsupported_file_type_upload_excel_csv_file");
    if (type != "excel" && type != "csv") return bad("unsupported_file_type");
    const std::string user = caller_id();
    json result = type == "excel" ? ImportExportService::import_from_excel(upload.path(), table_id,
                                                                           mapping, user, preview)
                                  : ImportExportService::import_from_csv(upload.path(), table_id,
                                                                         mapping, user, preview);
    // Must precede the success test: a preview result is sent with 200 whatever it found, while a
    // real import that was refused becomes a 400 carrying its row errors.
    if (preview) return web::success_response(result, "import_preview_succeeded");
    if (result.value("success", false) != true)
        return web::error_response(result.value("message", "data_validation_failed"), 400,
                                   std::nullopt, result["errors"]);
    return web::created_response(result, "data_imported_successfully");
}

Response import_preview(Request& request) {
    return guarded("failed_preview_import_try_again_later",
                   [&] { return file_import(request, true); });
}

Response import_data(Request& request) {
    return guarded("failed_import_data_try_again_later",
                   [&] { return file_import(request, false); });
}

// Same flow as file_import, but the rows come in the request body. An absent mapping stays
// nullopt, which lets the service derive one from the first item's keys, whereas a given object is
// used as it is.
Response import_json(Request& request) {
    return guarded("failed_import_data_try_again_later", [&] {
        const json& body = request.json_body();
        if (!body.is_null() && !body.is_object())
            throw web::HttpError(400, "The request body must be a JSON object");
        // An absent body becomes an empty object, so it ends in the missing table id reply below
        // instead of a type error from value().
        const json b = body.is_object() ? body : json::object();
        const json table = b.value("table_id", json());
        if (!table.is_string() || table.get<std::string>().empty())
            return bad("specify_target_table_id");
        const json data = b.value("data", json());
        if (!data.is_array() || data.empty()) return bad("provide_valid_json_data_array");
        const std::string table_id = table.get<std::string>();
        if (!table_role(table_id, "editor"))
            return forbidden("do_not_permission_import_data_into_table");
        std::optional<ordered_json> mapping;
        const json m = b.value("field_mapping", json());
        if (m.is_object())
            mapping = ordered_json::parse(m.dump());
        else if (!m.is_null())
            return bad("invalid_field_mapping_format");
        const json p = b.value("preview_only", json(false));
        // Accepts more than booleans: null, 0 and "" mean a real import, and any other value, such
        // as 1 or "yes", means a preview.
        const bool preview = p.is_boolean() ? p.get<bool>() : !(p.is_null() || p == 0 || p == "");
        // The body's own member order decides a mapping's order: read it again, ordered.
        if (mapping) {
            // The default json type keeps object keys sorted, so a mapping sent as {"b":…,"a":…}
            // reads back as a, b from `m`. Parsing the raw body as ordered_json restores b, a.
            // Should that second read not yield an object, the sorted mapping from above remains
            // in use.
            ordered_json ordered;
            if (util::parse_json(request.body(), ordered) == util::JsonParse::Ok &&
                ordered.is_object() && ordered.contains("field_mapping") &&
                ordered["field_mapping"].is_object())
                mapping = ordered["field_mapping"];
        }
        json result =
            ImportExportService::import_from_json(data, table_id, mapping, caller_id(), preview);
        if (preview) return web::success_response(result, "import_preview_succeeded");
        if (result.value("success", false) != true)
            return web::error_response(result.value("message", "data_validation_failed"), 400,
                                       std::nullopt, result["errors"]);
        return web::created_response(result, "data_imported_successfully");
    });
}

// Needs no table id and checks no role, as it works on the uploaded file alone and touches no
// table.
Response analyze_file(Request& request) {
    return guarded("failed_analyze_file_try_again_later", [&] {
        Upload upload(request);
        if (!upload.has_file()) return bad("select_file_analyze");
        if (upload.filename().empty()) return bad("file_name_empty");
        const std::string type = upload_file_type(upload);
        if (type.empty()) return bad("unsupported_file_type");
        return web::success_response(ImportExportService::analyze_import_file(upload.path(), type),
                                     "file_analysis_succeeded");
    });
}

// Task objects carry their starter's user id, and only that user may read them: an unknown id is a
// 404, somebody else's task a 403.
Response task_status(Request& request) {
    const json task = ImportExportService::get_task(request.params["task_id"]);
    if (task.is_null()) return not_found("task");
    if (task.value("user_id", std::string()) != caller_id())
        return forbidden("do_not_permission_view_task");
    return web::success_response(task, "fetched_task_status_successfully");
}

// ------------------------------------------------------------------ exports

IdList id_list(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& v : *it)
        if (v.is_string()) ids.push_back(v.get<std::string>());
    return ids;
}

// Serves the four export routes. `path_format` is set for those with the format in their path, and
// then a `format` in the body is ignored; nullopt leaves the choice to the body, with "excel" as
// the default.
Response export_with(Request& request, const std::optional<std::string>& path_format) {
    return guarded("failed_export_data_try_again_later", [&] {
        const json& body = request.json_body();
        if (!body.is_null() && !body.is_object())
            throw web::HttpError(400, "The request body must be a JSON object");
        const json b = body.is_object() ? body : json::object();
        const json table = b.value("table_id", json());
        if (!table.is_string() || table.get<std::string>().empty()) return bad("specify_table_id");
        const std::string table_id = table.get<std::string>();
        if (!table_role(table_id, "viewer"))
            return forbidden("do_not_permission_export_data_table");
        std::string format = "excel";
        if (path_format) {
            format = *path_format;
        } else if (b.contains("format") && !b["format"].is_null()) {
            // A format that is not text becomes "", which matches no branch below and ends as
            // unsupported_export_format. Lowercasing lets "CSV" pass as csv.
            format =
                b["format"].is_string() ? util::ascii_lower(b["format"].get<std::string>()) : "";
        }
        const IdList records = id_list(b, "record_ids");
        const IdList fields = id_list(b, "field_ids");
        // Filled by move assignment in one of the branches. Until release() it owns the
        // descriptor, so an exception on the way still closes the file.
        ExportFile file;
        std::string type;
        if (format == "excel") {
            file = ImportExportService::export_to_excel(table_id, records, fields);
            type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
        } else if (format == "csv") {
            file = ImportExportService::export_to_csv(table_id, records, fields);
            type = "text/csv";
        } else if (format == "json") {
            file = ImportExportService::export_to_json(table_id, records, fields);
            type = "application/json";
        } else {
            return bad("unsupported_export_format");
        }
        Response r;
        r.status = 200;
        r.content_type = type;
        // Sent from the temporary file, which is closed once the reply has ended.
        r.file_path = web::hold_for_reply(file.release());
        // Still readable here because release() gives away the descriptor only, not the name.
        r.set_header("Content-Disposition", attachment_disposition(file.filename));
        r.set_header("X-Content-Type-Options", "nosniff");
        return r;
    });
}

// ------------------------------------------------------------------ tables from spreadsheets

// Uploaded spreadsheets awaiting table creation: key -> file, bound to the uploader, kept in a
// private temporary folder and swept after a day.
struct KeptFile {
    // Path of the private copy, not of the upload, which belongs to the request that brought it.
    std::string path;
    std::string user_id;
    // Taken from the steady clock, so changes to the system time neither prolong nor shorten a
    // file's stay.
    std::chrono::steady_clock::time_point saved;
};
// Guards g_files, and is held as well while expired or forgotten files are removed, so an entry
// and its file go together. It is not recursive: a function holding it must not call another one
// here that locks it.
std::mutex g_files_mutex;
std::unordered_map<std::string, KeptFile> g_files;
constexpr auto kKeepFor = std::chrono::hours(24);

// The kept files live in this process's temporary folder: their keys die with the process, and
// so do they (the next start removes what a killed process left).
std::string kept_folder() { return util::process_temp_folder(); }

// Runs only when a new file is saved, so an expired entry can linger until then; kept_file_path
// therefore tests the age itself. An entry aged exactly 24 hours is still kept by both.
void sweep_kept_files() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(g_files_mutex);
    for (auto it = g_files.begin(); it != g_files.end();) {
        if (now - it->second.saved > kKeepFor) {
            std::remove(it->second.path.c_str());
            // erase() invalidates the current iterator and returns the next one, which is why the
            // loop header has no increment.
            it = g_files.erase(it);
        } else {
            ++it;
        }
    }
}

// Copies an upload into the kept folder and returns the key under which its uploader can find it
// again. The entry is added only after the copy succeeded, so no key is handed out for a file that
// was never written.
std::string save_kept_file(const std::string& from, const std::string& filename,
                           const std::string& user) {
    // Before the lock below, as the sweep takes the same mutex itself.
    sweep_kept_files();
    std::string hex = util::uuid4();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    // A version 4 UUID without dashes has 32 hex digits; the first 16 make the key, for example
    // "excel_" followed by "3f2a9c0d1b4e4f6a".
    const std::string key = "excel_" + hex.substr(0, 16);
    // A name ending in ".xlsx" does not end in ".xls", so the one test tells the two apart.
    // excel_analyze has already turned away other extensions.
    const std::string ext = ends_with(util::ascii_lower(filename), ".xls") ? ".xls" : ".xlsx";
    const std::string path = kept_folder() + "/" + key + ext;
    // Throws when the target exists or the copy fails; it never overwrites. The caller's guarded()
    // turns that into a 500.
    std::filesystem::copy_file(from, path);
    ::chmod(path.c_str(), 0600);
    std::lock_guard lock(g_files_mutex);
    g_files[key] = {path, user, std::chrono::steady_clock::now()};
    return key;
}

// An unknown key is no error, so it may be called for a file that the sweep has already taken.
void forget_kept_file(const std::string& key) {
    std::lock_guard lock(g_files_mutex);
    auto it = g_files.find(key);
    if (it == g_files.end()) return;
    std::remove(it->second.path.c_str());
    g_files.erase(it);
}

// The kept file's path for its uploader, or nothing.
std::optional<std::string> kept_file_path(const std::string& key, const std::string& user) {
    // An unknown key, another user's key, an expired file and a vanished one all give nullopt, so
    // the caller sees one and the same answer for them. The path is returned as a copy and stays
    // valid after the entry is erased.
    std::lock_guard lock(g_files_mutex);
    auto it = g_files.find(key);
    if (it == g_files.end() || it->second.user_id != user) return std::nullopt;
    if (std::chrono::steady_clock::now() - it->second.saved > kKeepFor) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(it->second.path, ec)) return std::nullopt;
    return it->second.path;
}

// First of two requests: it keeps a copy of the spreadsheet and returns the suggested fields with
// a `file_key`, which excel_create_table later takes to find the copy.
Response excel_analyze(Request& request) {
    return guarded("failed_analyze_file_try_again_later", [&] {
        Upload upload(request);
        if (!upload.has_file()) return bad("select_file_upload");
        if (upload.filename().empty()) return bad("file_name_empty");
        const std::string name = util::ascii_lower(upload.filename());
        if (!ends_with(name, ".xlsx") && !ends_with(name, ".xls"))
            return bad("upload_excel_file_xlsx_xls_format");
        const std::string key = save_kept_file(upload.path(), upload.filename(), caller_id());
        json analysis;
        try {
            analysis = ImportExportService::analyze_excel_for_table(upload.path());
        } catch (...) {
            // Without a reply the client never learns the key, so the copy would sit unused until
            // a sweep. The rethrow leaves the choice of answer to guarded().
            forget_kept_file(key);
            throw;
        }
        analysis["file_key"] = key;
        analysis["original_filename"] = upload.filename();
        return web::success_response(analysis, "file_analysis_succeeded");
    });
}

// A missing member and one of another type both read as "", so callers need a single emptiness
// test.
std::string text_member(const json& o, const char* name) {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// `fallback` stands in for a missing or null member only. Otherwise false, 0, "", [] and {} are
// false and everything else is true.
bool flag_member(const json& o, const char* name, bool fallback) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    return !(*it == 0 || *it == "" || (it->is_array() && it->empty()) ||
             (it->is_object() && it->empty()));
}

// The choices of a select field made from a sheet column: its first 20 distinct texts (for a
// multiple select, the comma-separated parts of text cells), each with a colour of the palette.
json choices_from_column(const Sheet& sheet, std::size_t c, const std::string& type) {
    std::vector<std::string> kept;
    // Drops empty texts and repeats and keeps the order of first appearance. The linear search
    // stays cheap because the list never exceeds 20 entries.
    auto keep = [&](const std::string& t) {
        if (t.empty() || kept.size() >= 20) return;
        if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(t);
    };
    for (const auto& row : sheet.rows) {
        const Cell& cell = row[c];
        if (cell.empty()) continue;
        if (type == "multi_select" && cell.kind == Cell::Kind::Text) {
            // Splits at commas and trims each part: " a, b,,a" gives "a", "b", "" and "a", of
            // which keep() retains a and b. After the last comma find() returns npos, so the rest
            // of the text is taken and the loop ends.
            std::size_t from = 0;
            for (;;) {
                const auto comma = cell.text.find(',', from);
                std::string part = cell.text.substr(
                    from, comma == std::string::npos ? std::string::npos : comma - from);
                const auto b = part.find_first_not_of(" \t\r\n");
                part = b == std::string::npos
                           ? ""
                           : part.substr(b, part.find_last_not_of(" \t\r\n") - b + 1);
                keep(part);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else {
            keep(cell_text(cell));
        }
        // Ends the walk over the rows once the list is full, as further cells could add nothing.
        if (kept.size() >= 20) break;
    }
    static const char* palette[] = {"#5470c6", "#91cc75", "#fac858", "#ee6666", "#73c0de",
                                    "#3ba272", "#fc8452", "#9a60b4", "#ea7ccc"};
    json choices = json::array();
    // The cell's text serves as both id and name; this holds because keep() lets no text in twice.
    // Colours repeat after nine: choice 9 gets the first one again.
    for (std::size_t k = 0; k < kept.size(); ++k)
        choices.push_back({{"id", kept[k]}, {"name", kept[k]}, {"color", palette[k % 9]}});
    return choices;
}

// The body of the field that the `i`-th entry of the request's field list creates; a select
// field whose column is in the sheet gets that column's values as choices.
json import_field_body(const json& entry, std::size_t i, const Sheet& sheet) {
    const std::string source = text_member(entry, "source_column");
    // A `name` that is present is used even when empty; without one the source column's name is
    // taken, and without that a numbered name, so the third entry (i = 2) becomes "字段3".
    std::string name = entry.contains("name")            ? text_member(entry, "name")
                       : entry.contains("source_column") ? source
                                                         : "字段" + std::to_string(i + 1);
    const std::string type =
        entry.contains("type") ? text_member(entry, "type") : "single_line_text";
    // `order` is the position in the request's list, so excluded entries leave gaps: with the
    // second of three left out, the fields get 0 and 2.
    json field_body = {{"name", name},
                       {"type", type},
                       {"description", text_member(entry, "description")},
                       {"is_primary", flag_member(entry, "is_primary", false)},
                       {"order", i}};
    // The column is matched by its exact header text. A source that is not in the sheet still
    // yields a field, only without choices.
    auto col = std::find(sheet.columns.begin(), sheet.columns.end(), source);
    if ((type == "single_select" || type == "multi_select") && !source.empty() &&
        col != sheet.columns.end()) {
        const std::size_t c = static_cast<std::size_t>(col - sheet.columns.begin());
        field_body["options"] = {{"choices", choices_from_column(sheet, c, type)}};
    }
    return field_body;
}

// The fields an import created: sheet column -> field id, the primary field, how many.
struct ImportedFields {
    // Keyed by sheet column, so when two entries name the same column the later field receives the
    // data.
    ordered_json mapping = ordered_json::object();
    // Stays empty when no primary field was settled; excel_create_table then leaves the table's
    // own setting alone.
    std::string primary;
    std::size_t created = 0;
};

// Creates the included fields of the request's list in the new table; a field refused or
// failing is logged and skipped.
ImportedFields create_import_fields(const std::string& table_id, const json& fields,
                                    const Sheet& sheet, const std::string& user) {
    ImportedFields out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const json& entry = fields[i];
        // Entries take part unless `included` says otherwise; a missing or null flag counts as
        // included.
        if (!entry.is_object() || !flag_member(entry, "included", true)) continue;
        const std::string source = text_member(entry, "source_column");
        const bool is_primary = flag_member(entry, "is_primary", false);
        json made;
        // Covers a single entry, so one bad field does not stop the others or undo those already
        // made. The count in the reply shows how many succeeded.
        try {
            made = tables::FieldService::create_field(table_id, import_field_body(entry, i, sheet),
                                                      user);
        } catch (const web::Refusal& e) {
            QV_ERROR("[ImportExport] field creation refused: " + e.message());
            continue;
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[ImportExport] field creation failed: ") + e.what());
            continue;
        }
        ++out.created;
        const std::string field_id = made["id"].get<std::string>();
        // A field without a source column is created and counted, but it stays out of the mapping
        // and gets no data from the sheet.
        if (!source.empty()) out.mapping[source] = field_id;
        // The first entry is primary by default and a flagged one replaces it: with the flag on
        // entry 2, entry 0 is taken first and then overwritten. Among several flagged entries the
        // last wins. If entry 0 was skipped and none is flagged, `primary` stays empty.
        if (is_primary || (out.primary.empty() && i == 0)) out.primary = field_id;
    }
    return out;
}

void set_primary_field(const std::string& table_id, const std::string& primary) {
    // The unit asks to be retried on a conflict; it writes one fixed value, so running it again
    // ends in the same state.
    store::write_unit(
        [&](store::Session& s) {
            store::update_row(s, "tables", table_id, {{"primary_field_id", primary}});
        },
        store::Retry::OnConflict, store::Begin::Deferred);
    QV_INFO("[ImportExport] primary field of table " + table_id + " set to " + primary);
}

// Imports the sheet's rows into the new table and tells the outcome in `answer`.
void import_sheet_rows(json& answer, const std::string& path, const std::string& table_id,
                       const ordered_json& mapping, const std::string& user) {
    // Reads the file again from `path` instead of using the sheet already in memory, as the
    // service takes a path. An ImportError thrown here passes through to excel_create_table, which
    // then deletes the new table.
    json result = ImportExportService::import_from_excel(path, table_id, mapping, user, false);
    if (result.value("success", false) == true) {
        answer["imported_rows"] = result["imported_count"];
        answer["failed_rows"] = result["error_count"];
        answer["task_id"] = result["task_id"];
    } else {
        // Refused rows do not undo the table: it stays with its fields, `imported_rows` keeps the
        // 0 set by the caller, and the errors are reported inside a successful reply.
        answer["failed_rows"] = result["error_rows"];
        answer["import_errors"] = result["errors"];
    }
}

// Second of the two requests. It finds the kept file, creates the table, its fields and the
// primary field, and imports the rows if asked. The steps are not one transaction, so a failure
// after the table was created is undone by deleting it.
Response excel_create_table(Request& request) {
    const json& raw = request.json_body();
    if (!raw.is_null() && !raw.is_object())
        throw web::HttpError(400, "The request body must be a JSON object");
    const json body = raw.is_object() ? raw : json::object();
    using web::route_kit::Expect;
    web::route_kit::check_members(body, {{"base_id", Expect::Text},
                                         {"table_name", Expect::Text, 100},
                                         {"description", Expect::Text},
                                         {"file_key", Expect::Text},
                                         {"import_data", Expect::Flag}});
    const std::string base_id = text_member(body, "base_id");
    if (base_id.empty()) return bad("specify_base_id");
    const std::string table_name = text_member(body, "table_name");
    if (table_name.empty()) return bad("enter_data_table_name");
    const std::string file_key = text_member(body, "file_key");
    if (file_key.empty()) return bad("provide_file_id");
    const json fields = body.value("fields", json());
    if (!fields.is_array() || fields.empty()) return bad("select_least_one_field");
    const std::string user = caller_id();
    // The uuid test comes first so that short-circuiting protects the dereference of
    // canonical_uuid.
    if (!util::is_uuid(base_id) || !tables::PermissionService::check_permission(
                                       *util::canonical_uuid(base_id), user, "editor"))
        return forbidden("do_not_permission_create_data_table_base");
    const auto path = kept_file_path(file_key, user);
    if (!path) return bad("file_expired_upload_again");

    // Empty until the table exists; the handlers below use it to tell whether there is something
    // to remove.
    std::string table_id;
    try {
        // Read before the table is created, so a file that cannot be read leaves no table behind.
        Sheet sheet = read_sheet_for(*path, "excel_read_failed", kMaxSheetRows);
        const json table = tables::TableService::create_table(
            *util::canonical_uuid(base_id),
            {{"name", table_name}, {"description", text_member(body, "description")}}, false);
        if (!table.is_object() || !table.contains("id"))
            return web::error_response("failed_create_data_table", 500);
        table_id = table["id"].get<std::string>();

        const ImportedFields made = create_import_fields(table_id, fields, sheet, user);
        if (!made.primary.empty()) set_primary_field(table_id, made.primary);
        json answer = {{"table_id", table_id},
                       {"table_name", table_name},
                       {"created_fields_count", made.created},
                       {"imported_rows", 0},
                       {"failed_rows", 0}};
        // An empty mapping means that no created field has a source column, so there would be
        // nothing to import.
        if (flag_member(body, "import_data", false) && !made.mapping.empty())
            import_sheet_rows(answer, *path, table_id, made.mapping, user);
        // Done only on success: after a failure the file stays kept, and the client can try again
        // with the same key until it expires.
        forget_kept_file(file_key);
        return web::created_response(answer, "data_table_created_successfully");
    } catch (const ImportError&) {
        // Deletes the table first, then lets the frame answer with the ImportError's own 400 and
        // text instead of the general 500 below.
        if (!table_id.empty()) tables::TableService::delete_table(table_id);
        throw;
    } catch (const std::exception& e) {
        if (!table_id.empty()) {
            try {
                // The failure may have left a transaction open on the session; rolling it back
                // first keeps the deletion from running inside it.
                store::session().rollback();
                tables::TableService::delete_table(table_id);
            } catch (const std::exception& d) {
                // Logged and swallowed, so the reply still reports the original failure `e` and
                // not the one from cleaning up.
                QV_ERROR(std::string("[ImportExport] removing the half-made table failed: ") +
                         d.what());
            }
        }
        return internal_error("creation_failed_try_again_later", e);
    }
}

}  // namespace

void install_import_export_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    using web::heavy_work;
    // Imports and exports read or write whole tables: they run in heavy-work slots, and
    // exports count against a per-user limit as well. An export holds its slot while it reads
    // the table and writes its temporary file; the file is then sent from disk.
    auto exports = [](std::optional<std::string> format) {
        // The sign-in check is outermost and the slot innermost, so a request without a valid
        // token or over the limit is turned away before it takes a heavy-work slot. `format` is
        // captured by value because the handler outlives this function.
        return jwt_required(
            web::api_rate_limit(heavy_work([format](Request& r) { return export_with(r, format); }),
                                {10, 60, "export", true, false}));
    };
    router.post(prefix + "/import/preview", jwt_required(heavy_work(import_preview)));
    router.post(prefix + "/import", jwt_required(heavy_work(import_data)));
    router.post(prefix + "/import/json", jwt_required(heavy_work(import_json)));
    router.post(prefix + "/import/analyze", jwt_required(heavy_work(analyze_file)));
    // The one route without a heavy-work slot: it only looks up a task, so progress can be read
    // while imports fill the slots.
    router.get(prefix + "/import/<task_id>", jwt_required(task_status));
    // nullopt lets the body choose the format; the three routes below fix it.
    router.post(prefix + "/export", exports(std::nullopt));
    router.post(prefix + "/export/excel", exports("excel"));
    router.post(prefix + "/export/csv", exports("csv"));
    router.post(prefix + "/export/json", exports("json"));
    router.post(prefix + "/import/excel/analyze", jwt_required(heavy_work(excel_analyze)));
    router.post(prefix + "/import/excel/create-table",
                jwt_required(heavy_work(excel_create_table)));
}

}  // namespace quorvel::imports
