// Filling tables from spreadsheets, CSV files and JSON arrays (with a dry run), guessing field
// types for a table made from a spreadsheet, the process-wide table of import tasks, and the
// exports of a table as .xlsx, CSV or JSON.
//
//   json r = imports::ImportExportService::import_from_csv(path, table_id, mapping, user_id);
//   imports::ExportFile file = imports::ImportExportService::export_to_csv(table_id, {}, {});
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "imports/sheet.h"
#include "web/errors.h"

namespace quorvel::imports {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A refusal answered with 400 and the text (already translated), without error word.
class ImportError : public web::Refusal {
  public:
    explicit ImportError(const std::string& text) : web::Refusal(text, 400) {}
};

// A produced export: its bytes in a temporary file already removed from its folder, open until
// the object goes or gives the descriptor away, and its file name.
class ExportFile {
  public:
    ExportFile() = default;
    ExportFile(int fd, std::string filename) : filename(std::move(filename)), fd_(fd) {}
    ~ExportFile();
    ExportFile(ExportFile&& other) noexcept;
    ExportFile& operator=(ExportFile&& other) noexcept;
    int release();  // the open descriptor, now the caller's

    std::string filename;

  private:
    int fd_ = -1;
};

using IdList = std::optional<std::vector<std::string>>;

struct ImportExportService {
    static constexpr std::size_t MAX_IMPORT_ROWS = 10000;
    static constexpr std::size_t BATCH_SIZE = 500;

    // `mapping`: source column -> field id, in the order given. Results: the preview, the
    // refused import ({success false, message, total_rows, error_rows, errors}) or the done
    // import ({success true, task_id, imported_count, error_count}). ImportError for files that
    // do not read, too many rows and a missing table.
    static json import_from_excel(const std::string& path, const std::string& table_id,
                                  const ordered_json& mapping, const std::string& user_id,
                                  bool preview_only = false);
    static json import_from_csv(const std::string& path, const std::string& table_id,
                                const ordered_json& mapping, const std::string& user_id,
                                bool preview_only = false, char delimiter = ',');
    // A null mapping maps every key of the first item that names a field.
    static json import_from_json(const json& items, const std::string& table_id,
                                 const std::optional<ordered_json>& mapping,
                                 const std::string& user_id, bool preview_only = false);
    static json analyze_import_file(const std::string& path, const std::string& file_type);
    // The task object, or null.
    static json get_task(const std::string& task_id);

    static json _convert_value(const Cell& value, const json& field);

    // {type, confidence[, is_integer]} from a column's sample texts.
    static json detect_field_type(const std::vector<std::string>& samples,
                                  const std::string& column_name = "");
    static json analyze_excel_for_table(const std::string& path);

    // Exports: null or empty id lists take every record / field. Records are read a page at a
    // time and written to the file as they come.
    static ExportFile export_to_excel(const std::string& table_id, const IdList& record_ids,
                                      const IdList& field_ids);
    static ExportFile export_to_csv(const std::string& table_id, const IdList& record_ids,
                                    const IdList& field_ids);
    static ExportFile export_to_json(const std::string& table_id, const IdList& record_ids,
                                     const IdList& field_ids);

    // Task table internals.
    static std::string _generate_task_id();
    static std::string _create_task(const std::string& type, const std::string& table_id,
                                    const std::string& user_id);
    static void _update_task(const std::string& task_id, const json& changes);
};

// Reads the first worksheet for an import or analysis, answering the read failure as an
// ImportError with the catalogue text `key`.
Sheet read_sheet_for(const std::string& path, const char* key, std::size_t max_rows);

}  // namespace quorvel::imports
