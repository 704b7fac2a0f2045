/*
 * Accepts uploaded files, keeps them in dated folders under the upload root and records them in
 * the attachments table. An upload passes checks of name, content and size before the file is
 * moved into place, a thumbnail is tried for images, and the row is inserted last; if that insert
 * fails, the files are removed again. Later lookups go from the row's stored name to a search of
 * the upload tree. The folder settings are shared state behind a mutex and must be configured
 * before a path is asked for.
 */
#include "files/attachment_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "files/thumbnail.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/media_types.h"
#include "util/storage_full.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::files {

namespace fs = std::filesystem;

namespace {

struct UploadSettings {
    std::string upload_folder;
    std::string program_folder;
};
// Guards g_settings, which stays empty until configure runs.
std::mutex g_mutex;
std::optional<UploadSettings> g_settings;

bool listed(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Files with these extensions are not compared with the signature table, since plain text has no
// fixed leading bytes.
const std::vector<std::string> kTextExtensions = {
    ".c",   ".go",  ".js",  ".md",  ".py",  ".rb",  ".rs",   ".ts",   ".cpp",  ".css",
    ".csv", ".php", ".sql", ".txt", ".xml", ".yml", ".html", ".java", ".json", ".yaml"};
const std::vector<std::string> kArchiveExtensions = {".7z", ".gz", ".bz2", ".rar", ".tar", ".zip"};
const std::vector<std::string> kOfficeExtensions = {".doc", ".odp",  ".ods",  ".odt", ".ppt",
                                                    ".xls", ".docx", ".pptx", ".xlsx"};
// Office Open XML files are ZIP containers and start with the same bytes as a plain archive, so
// these types are treated alike when content is checked.
const std::vector<std::string> kZipTypes = {
    "application/zip", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation"};
const std::vector<std::string> kArchiveTypes = {"application/zip", "application/x-rar-compressed",
                                                "application/x-7z-compressed", "application/x-tar",
                                                "application/gzip"};

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The id as the identifier columns take it, or nothing for a text that is no UUID.
std::optional<Value> id_value(const std::string& id) {
    auto canonical = util::canonical_uuid(id);
    if (!canonical) return std::nullopt;
    return Value(*canonical);
}

// A name that can only name a file directly inside a folder.
bool plain_file_name(const std::string& name) {
    // Two dots in a row are refused anywhere in the name, so "a..b.png" fails as well as "..".
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos &&
           name.find("..") == std::string::npos;
}

// With root /srv/up, the file /srv/up/2030/05/01/a.png becomes /uploads/2030/05/01/a.png. The path
// is worked out from the text alone, so both arguments must be written in the same form, as paths
// built from get_upload_path are.
std::string url_of(const fs::path& file, const fs::path& root) {
    return "/uploads/" + file.lexically_relative(root).generic_string();
}

// Moves the received file into place; a move across file systems copies it.
void place_file(const std::string& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        // Only a move between file systems falls through to copying; other failures are thrown
        // with both paths. A copy leaves the source in place, whereas a rename takes it away.
        if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move", from, to, ec);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
    // Readable as an ordinary stored file, whatever the temporary file's private mode was.
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

// Used while another failure is being handled, so a file system error here is dropped and cannot
// replace the first one. A missing file is no error.
void remove_quietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

// Gives no value when the column is not text or cannot be read as a time; the sort in
// get_base_attachments puts such rows last.
std::optional<util::TimePoint> created_time(const Value& row) {
    const Value& v = row["created_at"];
    if (!v.is_string()) return std::nullopt;
    return util::parse_time(v.get<std::string>());
}

// Attachment ids held by one attachment value: a list (or a single item) of objects with an
// `id`, or of id texts.
void collect_ids(const Value& value, std::set<std::string>& ids) {
    auto take = [&](const Value& item) {
        // Points at the item itself or at its "id" entry, so both shapes share the checks below.
        // Items without a usable id are skipped silently.
        const Value* id = &item;
        if (item.is_object()) {
            auto it = item.find("id");
            if (it == item.end()) return;
            id = &*it;
        }
        if (!id->is_string()) return;
        // The canonical form lets the set drop duplicates that differ only in spelling, such as
        // upper-case and lower-case digits.
        if (auto canonical = util::canonical_uuid(id->get<std::string>())) ids.insert(*canonical);
    };
    if (value.is_array())
        for (const Value& item : value) take(item);
    else
        take(value);
}

}  // namespace

// The media type decides first and the extension only after that. The categories differ from those
// of get_file_type: a PDF is a "document" here and "pdf" there, and .xlsx gives "other" here and
// "spreadsheet" there.
std::string detect_type(const std::string& mime_type, const std::string& file_name) {
    if (starts_with(mime_type, "image/")) return "image";
    if (starts_with(mime_type, "video/")) return "video";
    if (starts_with(mime_type, "audio/")) return "audio";
    const std::string ext = AttachmentService::extension_of(file_name);
    if (listed({".md", ".doc", ".odt", ".pdf", ".rtf", ".txt", ".docx"}, ext)) return "document";
    if (listed(kArchiveExtensions, ext)) return "archive";
    return "other";
}

// Extensions are lower case with their dot, as extension_of returns them. No extension appears in
// two categories, so get_file_type does not depend on the map's order.
const std::map<std::string, std::vector<std::string>>& AttachmentService::ALLOWED_EXTENSIONS() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"image", {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".tiff"}},
        {"document", {".doc", ".docx", ".odt", ".rtf", ".txt", ".md"}},
        {"spreadsheet", {".xls", ".xlsx", ".ods", ".csv"}},
        {"presentation", {".ppt", ".pptx", ".odp"}},
        {"pdf", {".pdf"}},
        {"video", {".mp4", ".avi", ".mov", ".wmv", ".flv", ".mkv", ".webm"}},
        {"audio", {".mp3", ".wav", ".ogg", ".flac", ".aac", ".m4a", ".wma"}},
        {"archive", {".zip", ".rar", ".7z", ".tar", ".gz", ".bz2"}},
        {"code",
         {".py", ".js", ".ts", ".html", ".css", ".java", ".cpp", ".c", ".go", ".rs", ".rb", ".php",
          ".json", ".xml", ".yaml", ".yml", ".sql"}},
    };
    return table;
}

const std::vector<std::string>& AttachmentService::DANGEROUS_EXTENSIONS() {
    static const std::vector<std::string> list = {
        ".bat",    ".cmd",    ".com",    ".cpl",     ".exe",     ".hta",  ".inf",  ".jar",
        ".msh",    ".msi",    ".msp",    ".pif",     ".ps1",     ".ps2",  ".reg",  ".scr",
        ".svg",    ".vbs",    ".msh1",   ".msh2",    ".psc1",    ".psc2", ".svgz", ".gadget",
        ".mshxml", ".ps1xml", ".ps2xml", ".msh1xml", ".msh2xml", ".js"};
    return list;
}

// A row matches when one of its alternatives does, and an alternative matches when all its offset
// and byte pairs do: WebP needs "RIFF" at 0 and "WEBP" at 8. The first matching row wins, so order
// matters. M4A must precede MP4, whose "ftyp" at 4 would match it too, and ZIP-based content is
// reported as application/zip.
const std::vector<FileSignature>& AttachmentService::FILE_SIGNATURES() {
    using std::string;
    const string zip("PK\x03\x04", 4);
    const string ebml("\x1A\x45\xDF\xA3", 4);
    // Signatures containing NUL bytes carry an explicit length, because a bare literal would end
    // at the first NUL. The MP4 literals are split after the hex escape, since the "f" of "ftyp"
    // is itself a hex digit and would be read as part of the escape.
    static const std::vector<FileSignature> table = {
        {"image/jpeg", {{{0, "\xFF\xD8\xFF"}}}},
        {"image/png", {{{0, "\x89PNG\r\n\x1A\n"}}}},
        {"image/gif", {{{0, "GIF87a"}}, {{0, "GIF89a"}}}},
        {"image/webp", {{{0, "RIFF"}, {8, "WEBP"}}}},
        {"image/bmp", {{{0, "BM"}}}},
        {"image/tiff", {{{0, string("II*\0", 4)}}, {{0, string("MM\0*", 4)}}}},
        {"application/pdf", {{{0, "%PDF"}}}},
        {"application/zip", {{{0, zip}}}},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {{{0, zip}}}},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {{{0, zip}}}},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {{{0, zip}}}},
        {"application/x-rar-compressed", {{{0, "Rar!\x1A\x07"}}}},
        {"application/x-7z-compressed", {{{0, "7z\xBC\xAF\x27\x1C"}}}},
        {"application/x-tar", {{{257, "ustar"}}}},
        {"application/gzip", {{{0, "\x1F\x8B"}}}},
        {"audio/x-m4a", {{{4, "ftypM4A"}}}},
        {"video/mp4",
         {{{0, string("\0\0\0\x18"
                      "ftypmp42",
                      12)}},
          {{0, string("\0\0\0\x1C"
                      "ftypmp42",
                      12)}},
          {{4, "ftyp"}}}},
        {"video/avi", {{{0, "RIFF"}, {8, "AVI"}}}},
        {"video/quicktime", {{{4, "moov"}}, {{4, "mdat"}}}},
        {"video/x-matroska", {{{0, ebml}}}},
        {"video/webm", {{{0, ebml}}}},
        {"video/x-flv", {{{0, "FLV"}}}},
        {"audio/mpeg", {{{0, "\xFF\xFB"}}, {{0, "\xFF\xFA"}}, {{0, "ID3"}}}},
        {"audio/wav", {{{0, "RIFF"}, {8, "WAVE"}}}},
        {"audio/ogg", {{{0, "OggS"}}}},
        {"audio/flac", {{{0, "fLaC"}}}},
    };
    return table;
}

// Must run before any method that needs the upload folder; calling it again replaces both
// settings.
void AttachmentService::configure(std::string upload_folder, std::string program_folder) {
    std::lock_guard lock(g_mutex);
    g_settings = UploadSettings{std::move(upload_folder), std::move(program_folder)};
}

std::string AttachmentService::get_upload_path() {
    UploadSettings settings;
    {
        std::lock_guard lock(g_mutex);
        if (!g_settings) throw std::runtime_error("no application configuration");
        // Works on a copy so that the lock is not held during the file system calls below.
        settings = *g_settings;
    }
    fs::path folder =
        settings.upload_folder.empty() ? fs::path("uploads") : fs::path(settings.upload_folder);
    // A relative folder is taken from the program folder, not from the working directory:
    // "uploads" with /opt/app gives /opt/app/uploads.
    if (!folder.is_absolute()) folder = fs::path(settings.program_folder) / folder;
    folder = folder.lexically_normal();
    // A trailing slash leaves an empty last part, so "/srv/up/" is cut to "/srv/up". The root
    // folder itself is left alone.
    if (folder.filename().empty() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    if (!fs::exists(folder)) fs::create_directories(folder);
    return folder.string();
}

std::string AttachmentService::ensure_upload_dir() {
    // The folder follows the UTC date, so an upload near local midnight may be filed under the
    // neighbouring day.
    const fs::path folder =
        fs::path(get_upload_path()) / util::format_utc(util::now_utc(), "%Y/%m/%d");
    fs::create_directories(folder);  // a folder made meanwhile by another upload is no failure
    return folder.string();
}

std::string AttachmentService::extension_of(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    // A leading dot alone does not start an extension: ".profile" gives nothing, while "a.tar.GZ"
    // gives ".gz".
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = file_name.substr(dot);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool AttachmentService::is_allowed_file(const std::string& file_name) {
    const std::string ext = extension_of(file_name);
    // The dangerous list is tested first and overrides the categories: ".js" is listed under
    // "code" and is still refused.
    if (ext.empty() || listed(DANGEROUS_EXTENSIONS(), ext)) return false;
    for (const auto& [category, extensions] : ALLOWED_EXTENSIONS())
        if (listed(extensions, ext)) return true;
    return false;
}

std::string AttachmentService::get_file_type(const std::string& file_name) {
    const std::string ext = extension_of(file_name);
    for (const auto& [category, extensions] : ALLOWED_EXTENSIONS())
        if (!ext.empty() && listed(extensions, ext)) return category;
    return "other";
}

std::string AttachmentService::get_mime_type(const std::string& file_name) {
    return util::media_type_of_name(file_name);
}

// Returns the type expected from the name, not the detected one, and throws UploadRefused when the
// two conflict. Content that matches no signature is accepted under the expected type with a
// warning in the log. The stream is left at its start.
std::string AttachmentService::verify_file_content(std::istream& file,
                                                   const std::string& file_name) {
    // Builds the exception without throwing it, so the call sites have to write throw themselves.
    const auto refuse = [](const std::string& reason) {
        return UploadRefused(i18n::translate("file_validation_failed", Value::array({reason})));
    };
    const std::string expected = get_mime_type(file_name);
    // 512 bytes are enough for the whole table; the farthest signature, tar's "ustar" at 257, ends
    // at byte 262.
    std::string head(512, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, file.gcount())));
    // A file shorter than 512 bytes sets the end and fail flags, and seekg does nothing while the
    // fail flag is set.
    file.clear();
    file.seekg(0);
    if (head.empty()) throw refuse(i18n::translate("file_content_empty"));

    const std::string ext = extension_of(file_name);
    // Any bytes read as text (Latin-1 as the last resort), so every non-empty text file passes.
    if (listed(kTextExtensions, ext)) return expected;

    std::string detected;
    for (const FileSignature& row : FILE_SIGNATURES()) {
        const bool match =
            std::any_of(row.alternatives.begin(), row.alternatives.end(), [&](const auto& parts) {
                return std::all_of(parts.begin(), parts.end(), [&](const auto& part) {
                    // The length test keeps a short file from matching: "WEBP" at offset 8 needs
                    // at least 12 bytes.
                    return head.size() >= part.first + part.second.size() &&
                           head.compare(part.first, part.second.size(), part.second) == 0;
                });
            });
        if (match) {
            detected = row.mime_type;
            break;
        }
    }
    if (detected.empty()) {
        QV_WARNING("[AttachmentService] 无法识别文件签名: " + file_name + "，按扩展名类型 " +
                   expected + " 接受");
        return expected;
    }
    // Covers .docx, .xlsx and .pptx, whose content is detected as application/zip.
    if (listed(kZipTypes, detected) &&
        (listed(kOfficeExtensions, ext) || listed(kArchiveExtensions, ext)))
        return expected;
    // Archive kinds may stand in for one another, so gzip content in a file named .tar passes.
    if (listed(kArchiveTypes, detected) && listed(kArchiveExtensions, ext)) return expected;
    // The same broad kind is enough, because related formats share signatures: WebM content is
    // detected as Matroska, which comes first in the table.
    for (const char* kind : {"image/", "video/", "audio/"})
        if (starts_with(expected, kind) && starts_with(detected, kind)) return expected;
    if (expected == "application/pdf" && detected == "application/pdf") return expected;
    // What remains is a real conflict, such as PNG bytes in a file named report.pdf.
    throw refuse(i18n::translate("file_content_mismatch_extension", Value::array({detected})));
}

// Gives names like 20300501_093000_ followed by 16 hex digits and the extension. The extension
// keeps its case here, unlike in extension_of: "Photo.JPG" ends in ".JPG".
std::string AttachmentService::generate_stored_filename(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    const std::string ext =
        dot == std::string::npos || dot == 0 ? std::string() : file_name.substr(dot);
    std::string random = util::uuid4();
    random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
    // The 16 digits kept from the UUID include its fixed version digit, which leaves 15 random
    // ones to separate uploads made in the same second.
    return util::format_utc(util::now_utc(), "%Y%m%d_%H%M%S") + "_" + random.substr(0, 16) + ext;
}

// Searches the whole upload tree, because the stored name does not tell the dated folder; the cost
// grows with the number of files. Thumbnails are found this way too. Nothing is returned for a
// name that is not a plain file name.
std::optional<std::string> AttachmentService::get_file_path(const std::string& stored_name) {
    if (!plain_file_name(stored_name)) return std::nullopt;
    const fs::path root = get_upload_path();
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == stored_name && it->is_regular_file(ec))
            return it->path().string();
    }
    // Without a match the answer is a path directly under the root where no file may exist, so
    // callers test for the file before using it.
    return (root / stored_name).string();
}

std::string AttachmentService::get_file_url(const std::string& stored_name) {
    auto path = get_file_path(stored_name);
    std::error_code ec;
    if (path && fs::is_regular_file(*path, ec)) return url_of(*path, get_upload_path());
    return "/uploads/" + stored_name;
}

// A thumbnail is optional: failures are logged and answered with no value, so the upload itself
// goes on.
std::optional<std::string> AttachmentService::generate_thumbnail(const std::string& image_path,
                                                                 const std::string& stored_name) {
    // Declared outside the try block so that the handler can remove a partly written file; it
    // stays empty if the failure came before the name was built.
    fs::path target;
    try {
        const fs::path folder = fs::path(image_path).parent_path() / "thumbnails";
        fs::create_directories(folder);
        const auto dot = stored_name.rfind('.');
        const std::string stem =
            dot == std::string::npos || dot == 0 ? stored_name : stored_name.substr(0, dot);
        // "a.png" gives "a_thumb.jpg" in a thumbnails folder beside the image, whatever the source
        // format.
        target = folder / (stem + "_thumb.jpg");
        std::string error;
        if (!write_thumbnail(image_path, target.string(), THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT,
                             error)) {
            remove_quietly(target);
            QV_WARNING("[AttachmentService] 生成缩略图失败: " + error);
            return std::nullopt;
        }
        return url_of(target, get_upload_path());
    } catch (const std::exception& e) {
        if (!target.empty()) remove_quietly(target);
        QV_WARNING(std::string("[AttachmentService] 生成缩略图失败: ") + e.what());
        return std::nullopt;
    }
}

// Reads the size from the image header without decoding the picture. No value means the file could
// not be opened or its header was not understood.
std::optional<std::pair<std::int64_t, std::int64_t>> AttachmentService::get_image_dimensions(
    const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Header sizes sit near the start; a JPEG's frame may follow long metadata.
    std::string head(256 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file smaller than the buffer is cut to the bytes actually read, so the parser does not see
    // the zero filling.
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    auto size = image_header_size(head);
    if (!size) return std::nullopt;
    return std::make_pair(size->width, size->height);
}

Value AttachmentService::upload_attachment(const UploadedFile& file, const Value& data,
                                           const std::optional<std::string>& uploaded_by) {
    // The name given in the data wins over the one sent with the file. The fallback "unnamed" has
    // no extension, so the check below refuses it.
    std::string name;
    if (data.is_object() && data.contains("filename") && data["filename"].is_string() &&
        !data["filename"].get<std::string>().empty())
        name = data["filename"].get<std::string>();
    else if (!file.filename.empty())
        name = file.filename;
    else
        name = "unnamed";

    if (!is_allowed_file(name))
        throw UploadRefused(i18n::translate("file_type_unsupported_detail", Value::array({name})));

    std::ifstream in(file.path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the received file");
    // Called for its exception; the returned type is not needed here.
    verify_file_content(in, name);
    in.close();

    const auto size = static_cast<std::int64_t>(fs::file_size(file.path));
    // A file of exactly the limit is accepted. The message shows the limit in units of 1048576
    // bytes.
    if (size > MAX_FILE_SIZE)
        throw UploadRefused(
            i18n::translate("file_size_exceed_limit",
                            Value::array({static_cast<double>(MAX_FILE_SIZE) / 1048576})));

    const std::string stored = generate_stored_filename(name);
    // Stays empty if making the dated folder fails, and the handlers test that before removing
    // anything.
    fs::path target;
    try {
        target = fs::path(ensure_upload_dir()) / stored;
        place_file(file.path, target);
    } catch (const fs::filesystem_error& e) {
        if (!target.empty()) remove_quietly(target);
        if (util::is_storage_full_errno(e.code().value())) {
            // A full disk is the server's failure, not the upload's: answered as such.
            util::note_storage_full(target.empty() ? e.path1().string() : target.string());
            // Rethrown unchanged so that the caller can tell a full disk from a refused upload;
            // other failures become UploadRefused.
            throw;
        }
        throw UploadRefused(i18n::translate("file_save_failed", Value::array({e.what()})));
    } catch (const std::exception& e) {
        if (!target.empty()) remove_quietly(target);
        throw UploadRefused(i18n::translate("file_save_failed", Value::array({e.what()})));
    }

    const std::string mime = get_mime_type(name);
    std::optional<std::string> thumbnail;
    if (detect_type(mime, name) == "image") thumbnail = generate_thumbnail(target.string(), stored);

    const fs::path root = get_upload_path();
    try {
        // The insert comes after the files are in place, so a stored row does not point to a file
        // still to be written.
        return store::write_unit([&](store::Session& s) {
            return store::insert_row(
                s, "attachments",
                {{"filename", stored},
                 {"original_name", name},
                 {"file_size", size},
                 {"mime_type", mime},
                 {"storage_type", "local"},
                 {"storage_path", target.string()},
                 {"url", url_of(target, root)},
                 {"thumbnail_url", thumbnail ? Value(*thumbnail) : Value()},
                 {"uploaded_by", uploaded_by ? Value(*uploaded_by) : Value()}});
        });
    } catch (...) {
        // No row, so nothing may stay on disk for it.
        remove_quietly(target);
        // Dropping the 9 characters of "/uploads/" turns the URL into a path relative to the root.
        // With its leading slash kept, joining would discard the root.
        if (thumbnail) remove_quietly(root / fs::path(thumbnail->substr(9)));
        throw;
    }
}

Value AttachmentService::get_attachment(const std::string& attachment_id) {
    auto id = id_value(attachment_id);
    // A malformed id gives the same null as an unknown one, without a query.
    if (!id) return nullptr;
    return store::find_row(store::session(), "attachments", *id);
}

// Takes over two name columns when they are text and ignores other keys. With nothing to change,
// the row is returned without a write.
Value AttachmentService::update_attachment(const std::string& attachment_id, const Value& data) {
    Value row = get_attachment(attachment_id);
    if (row.is_null()) return row;
    Value changes = Value::object();
    for (const char* key : {"filename", "original_name"})
        if (data.is_object() && data.contains(key) && data[key].is_string())
            changes[key] = data[key];
    if (changes.empty()) return row;
    store::write_unit(
        [&](store::Session& s) { store::update_row(s, "attachments", row["id"], changes); });
    // Read again so that the answer shows the row as it now stands in the store.
    return get_attachment(attachment_id);
}

// The row goes first and the files after it. False means that there was no such row or that the
// database failed; true is returned even if a file could not be removed.
bool AttachmentService::delete_attachment(const std::string& attachment_id) {
    Value row;
    try {
        row = get_attachment(attachment_id);
        if (row.is_null()) return false;
        store::write_unit([&](store::Session& s) {
            s.execute("DELETE FROM attachments WHERE id = ?", {row["id"]});
        });
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[AttachmentService] 删除附件失败: ") + e.what());
        return false;
    }
    // The row is gone for good; files that cannot be removed now are only logged.
    try {
        auto file = get_file_path(core::string_or_empty(row["filename"]));
        std::error_code ec;
        // The throwing form of remove is used here, so a failure reaches the handler below and is
        // logged.
        if (file && fs::is_regular_file(*file, ec)) fs::remove(*file);
        const std::string thumb = core::string_or_empty(row["thumbnail_url"]);
        if (!thumb.empty()) {
            // The last part of the URL is the thumbnail's file name, for example "a_thumb.jpg",
            // which is then searched for like any stored name.
            auto path = get_file_path(thumb.substr(thumb.rfind('/') + 1));
            if (path && fs::is_regular_file(*path, ec)) fs::remove(*path);
        }
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[AttachmentService] 删除附件文件失败: ") + e.what());
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> AttachmentService::get_attachment_file(
    const std::string& attachment_id) {
    Value row = get_attachment(attachment_id);
    if (row.is_null()) return std::nullopt;
    auto path = get_file_path(core::string_or_empty(row["filename"]));
    std::error_code ec;
    // Needed because get_file_path answers with a path even when its search found nothing.
    if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
    return std::make_pair(*path, core::string_or_empty(row["original_name"]));
}

// Collects ids, loads their rows in batches, filters, sorts and then cuts out one page. Filtering
// and sorting happen in memory over the base's whole set, so asking for a small page does not make
// the work smaller. The total counts the rows left after the filter.
std::pair<std::vector<Value>, std::int64_t> AttachmentService::get_base_attachments(
    const std::string& base_id, const std::string& file_type, std::int64_t page,
    std::int64_t per_page) {
    auto base = id_value(base_id);
    if (!base) return {{}, 0};
    auto& s = store::session();
    // The ids held by the attachment fields of the base's records, from the index of them that
    // the database keeps with every record write (store/record_upkeep.h): the base's records
    // themselves are not read.
    std::set<std::string> ids;
    const auto held = s.execute(
        "SELECT DISTINCT ra.attachment_id FROM tables t JOIN fields f ON f.table_id = t.id "
        "JOIN record_attachments ra ON ra.field_id = f.id WHERE t.base_id = ? AND f.type = ?",
        {*base, "attachment"});
    for (const auto& row : held.rows) collect_ids(row[0], ids);

    std::vector<Value> rows;
    const std::vector<std::string> all(ids.begin(), ids.end());
    constexpr std::size_t kChunk = 500;
    // Batches keep the number of placeholders per statement bounded: 1200 ids take three queries
    // of 500, 500 and 200.
    for (std::size_t at = 0; at < all.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, all.size() - at);
        std::string marks;
        store::Params params;
        for (std::size_t i = 0; i < n; ++i) {
            marks += i ? ",?" : "?";
            params.push_back(all[at + i]);
        }
        for (Value& row : store::select_rows(s, "attachments", "id IN (" + marks + ")", params)) {
            // An empty file_type keeps all rows. Otherwise it must be one of detect_type's
            // answers, which are not the categories of get_file_type.
            if (!file_type.empty() &&
                detect_type(core::string_or_empty(row["mime_type"]),
                            core::string_or_empty(row["original_name"])) != file_type)
                continue;
            rows.push_back(std::move(row));
        }
    }
    // Newest first. Equal times are ordered by id, so rows do not jump between pages from one call
    // to the next.
    std::sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
        const auto ta = created_time(a), tb = created_time(b);
        if (ta != tb) return ta > tb;
        return core::string_or_empty(a["id"]) > core::string_or_empty(b["id"]);
    });
    const auto total = static_cast<std::int64_t>(rows.size());
    page = std::max<std::int64_t>(1, page);
    // Values below 1 are raised to 1, which also prevents a division by zero below.
    per_page = std::max<std::int64_t>(1, per_page);
    std::vector<Value> out;
    // Stops a huge page number before the multiplication could overflow. With 45 rows and 20 per
    // page, 45 / 20 + 1 is 3, so pages 1 to 3 pass and page 4 is empty.
    if ((page - 1) < total / per_page + 1) {
        const std::int64_t first = (page - 1) * per_page;
        for (std::int64_t i = first; i < total && i < first + per_page; ++i)
            out.push_back(std::move(rows[static_cast<std::size_t>(i)]));
    }
    return {std::move(out), total};
}

// Divides by 1024 until the value fits the unit: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
std::string AttachmentService::get_human_size(std::int64_t size) {
    double value = static_cast<double>(size);
    char buf[64];
    for (const char* unit : {"B", "KB", "MB", "GB"}) {
        if (value < 1024) {
            std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
            return buf;
        }
        value /= 1024;
    }
    // Terabytes are the last unit, so larger sizes simply show a larger number.
    std::snprintf(buf, sizeof buf, "%.1f TB", value);
    return buf;
}

// The storage type and the path on disk are left out of the API form. A file size that is not a
// number is shown as 0 and "0.0 B".
Value AttachmentService::to_dict(const Value& row) {
    const std::int64_t size =
        row["file_size"].is_number() ? row["file_size"].get<std::int64_t>() : 0;
    return {{"id", row["id"]},
            {"record_id", row["record_id"]},
            {"field_id", row["field_id"]},
            {"filename", row["filename"]},
            {"original_name", row["original_name"]},
            {"file_size", size},
            {"human_size", get_human_size(size)},
            {"mime_type", row["mime_type"]},
            {"url", row["url"]},
            {"thumbnail_url", row["thumbnail_url"]},
            {"uploaded_by", row["uploaded_by"]},
            {"created_at", core::iso_time(row["created_at"])}};
}

}  // namespace quorvel::files
