// Attachments on local disk: upload checks by extension and by content signature, dated
// storage folders, JPEG thumbnails for images, finding stored files again and deleting them.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/model.h"
#include "web/errors.h"

namespace quorvel::files {

using core::Value;

// The kind of an attachment: "image", "document", "video", "audio", "archive" or "other".
// A MIME type beginning image/, video/ or audio/ gives that kind; otherwise the extension of
// the name decides.
std::string detect_type(const std::string& mime_type, const std::string& file_name);

// A refused upload: the text is the translated message answered to the client (400, without
// error word).
class UploadRefused : public web::Refusal {
  public:
    explicit UploadRefused(const std::string& text) : web::Refusal(text, 400) {}
};

// A received file: a private temporary file and the name the client gave it.
struct UploadedFile {
    std::string path;
    std::string filename;
};

// One row of the signature table: the detected type and its alternative signatures, each a
// list of byte strings that must stand at their offsets.
struct FileSignature {
    std::string mime_type;
    std::vector<std::vector<std::pair<std::size_t, std::string>>> alternatives;
};

class AttachmentService {
  public:
    static constexpr std::int64_t MAX_FILE_SIZE = 52428800;
    static constexpr int THUMBNAIL_WIDTH = 300;
    static constexpr int THUMBNAIL_HEIGHT = 300;

    // The accepted extensions by category, and those refused whatever the category says.
    static const std::map<std::string, std::vector<std::string>>& ALLOWED_EXTENSIONS();
    static const std::vector<std::string>& DANGEROUS_EXTENSIONS();
    // Tried in order; the first row with a matching signature is the detected type.
    static const std::vector<FileSignature>& FILE_SIGNATURES();

    // The application's upload folder and the program folder; handed over by the application
    // factory when it builds the application that serves requests.
    static void configure(std::string upload_folder, std::string program_folder);

    // The absolute folder of uploaded files, created with any missing parents when it does not
    // exist: the configured folder as it is when absolute, otherwise inside the program folder
    // (beside the executable in the packaged build). Throws std::filesystem::filesystem_error
    // when it cannot be made, and std::runtime_error before the application is configured.
    static std::string get_upload_path();
    // Today's (UTC) folder root/YYYY/MM/DD, created when missing.
    static std::string ensure_upload_dir();

    // The lower-cased part of the name from its last dot; "" when there is none (no dot, or
    // only a leading one).
    static std::string extension_of(const std::string& file_name);
    static bool is_allowed_file(const std::string& file_name);
    // The category of ALLOWED_EXTENSIONS that holds the extension, "other" when none does.
    static std::string get_file_type(const std::string& file_name);
    // The MIME type from the extension, "application/octet-stream" when none is known.
    static std::string get_mime_type(const std::string& file_name);
    // The expected MIME type when the content fits the name; otherwise throws UploadRefused
    // with the translated "file_validation_failed" and its reason. Reads the first 512 bytes
    // and rewinds the stream.
    static std::string verify_file_content(std::istream& file, const std::string& file_name);
    // "%Y%m%d_%H%M%S" of the UTC time, "_", 16 random hexadecimal digits and the extension as
    // the client wrote it.
    static std::string generate_stored_filename(const std::string& file_name);

    // Where the stored file lies: the first file of that name under the upload root, else the
    // root joined with the name. Nothing for a name holding "/", "\", NUL or "..".
    static std::optional<std::string> get_file_path(const std::string& stored_name);
    // "/uploads/" and the file's path under the root; "/uploads/<name>" when it is not found.
    static std::string get_file_url(const std::string& stored_name);

    // Checks and stores the file and inserts its row (committed); `data` may carry `filename`.
    // Refusals throw UploadRefused with the translated message; other failures propagate.
    static Value upload_attachment(const UploadedFile& file, const Value& data,
                                   const std::optional<std::string>& uploaded_by);
    // The thumbnail's URL, or nothing when none could be made (logged as a warning).
    static std::optional<std::string> generate_thumbnail(const std::string& image_path,
                                                         const std::string& stored_name);
    // Width and height of an image file, nothing when they cannot be read.
    static std::optional<std::pair<std::int64_t, std::int64_t>> get_image_dimensions(
        const std::string& path);

    // The row, or null (also for an id that is no UUID).
    static Value get_attachment(const std::string& attachment_id);
    // Sets `filename` and `original_name` from `data`; the changed row, or null when missing.
    static Value update_attachment(const std::string& attachment_id, const Value& data);
    // Deletes the row (committed first), then its file and thumbnail; false when the row is
    // missing or the deletion fails.
    static bool delete_attachment(const std::string& attachment_id);
    // (absolute path, original name) of an existing stored file, or nothing.
    static std::optional<std::pair<std::string, std::string>> get_attachment_file(
        const std::string& attachment_id);
    // The attachments listed in the attachment values of the records of the base's tables,
    // newest first: one page and the total. `file_type` (empty: any) keeps those of that kind.
    static std::pair<std::vector<Value>, std::int64_t> get_base_attachments(
        const std::string& base_id, const std::string& file_type = "", std::int64_t page = 1,
        std::int64_t per_page = 20);

    // "500.0 B", "1.5 KB", "50.0 MB".
    static std::string get_human_size(std::int64_t size);
    // The API representation of a row.
    static Value to_dict(const Value& row);
};

}  // namespace quorvel::files
