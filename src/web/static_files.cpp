/*
 * Answers requests for files of a built frontend and of an upload folder, with cache validation
 * and single byte ranges. A request path is first resolved to a regular file that must lie inside
 * its folder, then the file is opened once to prove it readable, and then its status, headers and
 * the slice to send are worked out. The reply holds the file's path, offset and length rather than
 * its bytes, so no content is read here. The handler keeps no state between requests: the folder
 * is checked and the file's size and time are read afresh for each one.
 */
#include "web/static_files.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "util/media_types.h"
#include "util/text.h"

namespace quorvel::web {

namespace fs = std::filesystem;

namespace {

// Keeps the leading dot and lowers the case, so "A/Photo.PNG" gives ".png"; a name without an
// extension gives an empty string, which matches no entry in the tables below.
std::string extension_of(const std::string& path) {
    return util::ascii_lower(fs::path(path).extension().string());
}

// True when the comma-separated entity tags of If-None-Match or If-Range name `etag`; a weak
// tag matches by its opaque part, as the weak comparison of If-None-Match allows.
bool etag_listed(const std::string& header, const std::string& etag) {
    std::size_t i = 0;
    // With `<=` an empty header or a trailing comma yields one last empty tag, which equals no
    // quoted etag; then `i` becomes size + 1 and the loop ends.
    while (i <= header.size()) {
        std::size_t comma = header.find(',', i);
        if (comma == std::string::npos) comma = header.size();
        std::string tag = util::trim(std::string_view(header).substr(i, comma - i), " \t");
        // "*" matches whatever the current version is; the caller has already found that the file
        // exists.
        if (tag == "*") return true;
        if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
        if (tag == etag) return true;
        i = comma + 1;
    }
    return false;
}

// Returns seconds since 1970 in UTC, or nothing when neither the HTTP format nor Poco's own guess
// at the format can read the text.
std::optional<std::int64_t> parse_http_date(const std::string& text) {
    Poco::DateTime dt;
    int tz = 0;
    if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, util::trim(text, " \t"),
                                        dt, tz) &&
        !Poco::DateTimeParser::tryParse(util::trim(text, " \t"), dt, tz))
        return std::nullopt;
    // The parsed clock time is local to its zone and `tz` is that zone's offset in seconds, so
    // 12:00 +0100 becomes 11:00 UTC by taking off 3600.
    return dt.timestamp().epochTime() - tz;
}

bool parse_number(std::string_view s, std::int64_t& out) {
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the sum below cannot
    // overflow. Signs and blanks are refused too; after a failure `out` may hold a partial value.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// `first` and `last` are inclusive offsets and mean something only when the kind is Satisfiable.
// None leads to the whole file, Unsatisfiable to a 416.
struct ByteRange {
    enum Kind { None, Satisfiable, Unsatisfiable } kind = None;
    std::int64_t first = 0, last = 0;
};

// One range of a Range header against a file of `size` bytes. A header that is malformed or
// asks for several ranges is ignored (the whole file is sent).
ByteRange parse_range(const std::string& header, std::int64_t size) {
    ByteRange r;
    std::string h = util::trim(header, " \t");
    if (h.rfind("bytes=", 0) != 0) return r;
    std::string spec = util::trim(std::string_view(h).substr(6), " \t");
    if (spec.find(',') != std::string::npos) return r;
    auto dash = spec.find('-');
    if (dash == std::string::npos) return r;
    std::string a = util::trim(std::string_view(spec).substr(0, dash), " \t");
    std::string b = util::trim(std::string_view(spec).substr(dash + 1), " \t");
    std::int64_t first = 0, last = 0;
    if (a.empty()) {
        // A suffix: the last `b` bytes.
        if (!parse_number(b, last)) return r;
        if (last == 0 || size == 0) {
            r.kind = ByteRange::Unsatisfiable;
            return r;
        }
        r.kind = ByteRange::Satisfiable;
        // For 2000 bytes, "bytes=-500" gives 1500 to 1999; a suffix longer than the file, such as
        // 5000, starts at 0 and covers all of it.
        r.first = std::max<std::int64_t>(0, size - last);
        r.last = size - 1;
        return r;
    }
    if (!parse_number(a, first)) return r;
    if (b.empty()) {
        last = size - 1;
    } else {
        // The order is checked before the end is cut to the file's size. For 2000 bytes,
        // "bytes=3000-4000" must get past this test and end as unsatisfiable below; cut first, its
        // end of 1999 would make it look reversed and it would be ignored.
        if (!parse_number(b, last) || last < first) return r;
        last = std::min(last, size - 1);
    }
    // Also catches an empty file, where "bytes=0-" has first 0 and size 0.
    if (first >= size) {
        r.kind = ByteRange::Unsatisfiable;
        return r;
    }
    r.kind = ByteRange::Satisfiable;
    r.first = first;
    r.last = last;
    return r;
}

}  // namespace

// Takes the type from the extension alone, never from the content; an unknown extension gives the
// generic binary type.
std::string frontend_mime_type(const std::string& path) {
    static const std::unordered_map<std::string, std::string> table = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".mjs", "application/javascript"},
        {".cjs", "application/javascript"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".bmp", "image/bmp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".pdf", "application/pdf"},
        {".xml", "application/xml"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    };
    auto it = table.find(extension_of(path));
    return it == table.end() ? "application/octet-stream" : it->second;
}

std::string upload_mime_type(const std::string& path) {
    return util::media_type_of_extension(extension_of(path)).value_or("application/octet-stream");
}

// Expects a bare type without parameters, since the names are compared whole. JSON types are left
// as they are.
std::string with_charset(const std::string& type) {
    const bool text = type.rfind("text/", 0) == 0 || type == "application/javascript" ||
                      type == "application/xml" || type == "image/svg+xml";
    return text ? type + "; charset=utf-8" : type;
}

// Picks the document types in which a browser may run embedded script; the upload route makes
// these downloads.
bool is_active_content(const std::string& path) {
    const std::string ext = extension_of(path);
    return ext == ".html" || ext == ".htm" || ext == ".svg" || ext == ".xml" || ext == ".xhtml";
}

// Gives the resolved path of a regular file below `folder`, or nothing for a missing file, a
// directory, an escape through ".." or a link, or a file system error.
std::optional<fs::path> contained_regular_file(const fs::path& folder,
                                               const std::string& relative) {
    // System calls end a path at the first NUL, so the name opened would differ from the name
    // checked.
    if (relative.find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    // Both sides are resolved the same way, so a folder reached through a link still compares
    // equal to the start of its files' paths.
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return std::nullopt;
    // An absolute `relative` replaces the folder in the join and so fails the containment.
    const fs::path resolved = fs::weakly_canonical(base / relative, ec);
    if (ec) return std::nullopt;
    // Compares whole components, not characters: with base "/data/up", the path "/data/upload/x"
    // is refused although its text starts the same.
    auto b = base.begin(), r = resolved.begin();
    for (; b != base.end(); ++b, ++r) {
        // A trailing empty component ("dir/") carries no name of its own.
        if (b->empty()) continue;
        if (r == resolved.end() || *r != *b) return std::nullopt;
    }
    if (r == resolved.end()) return std::nullopt;  // the folder itself
    if (!fs::is_regular_file(resolved, ec) || ec) return std::nullopt;
    return resolved;
}

// Adds one rule to the containment check: anything under the top-level "plugins" entry of the
// upload folder is reported as absent.
std::optional<fs::path> upload_file(const fs::path& upload_root, const std::string& relative) {
    auto file = contained_regular_file(upload_root, relative);
    if (!file) return std::nullopt;
    // Judged on the resolved path, so "./plugins", "a/../plugins" and links all count.
    std::error_code ec;
    const fs::path inside = file->lexically_relative(fs::weakly_canonical(upload_root, ec));
    // Only the first component is compared, and as a whole, so "plugins/a.js" is refused while
    // "plugins-old/a.js" and "img/plugins/a.js" pass.
    if (ec || inside.empty() || *inside.begin() == "plugins") return std::nullopt;
    return file;
}

// Builds the date from fixed English names, because HTTP dates must not change with the process's
// locale. 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::int64_t seconds) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// Works out the reply in order: validators, then a possible 304, then a possible range. A file
// that has gone since the caller's check ends as a 404.
Response file_response(const Request& request, const fs::path& file,
                       const std::string& content_type) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw HttpError(404, "404 Not Found");
    const std::int64_t size = st.st_size;
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    char tag[64];
    // Nanoseconds and size together tell apart two versions written within the same second. A time
    // of exactly 1 s and 4096 bytes give "3b9aca00-1000", quotes included.
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime_ns),
                  static_cast<unsigned long long>(size));
    const std::string etag = tag;
    const std::string last_modified = http_date(st.st_mtim.tv_sec);

    Response r;
    // Set before the branches so that 200, 206, 304 and 416 replies all carry them. "no-cache"
    // lets a browser store the file but makes it ask again before each use.
    r.set_header("Cache-Control", "no-cache");
    r.set_header("ETag", etag);
    r.set_header("Last-Modified", last_modified);
    r.set_header("Accept-Ranges", "bytes");

    const bool safe = request.method == "GET" || request.method == "HEAD";
    if (safe) {
        bool not_modified = false;
        // When If-None-Match is present it decides alone: a tag that differs sends the file even
        // if If-Modified-Since would have said unchanged.
        if (auto inm = request.headers.get("If-None-Match")) {
            not_modified = etag_listed(*inm, etag);
        } else if (auto ims = request.headers.get("If-Modified-Since")) {
            auto since = parse_http_date(*ims);
            // Compared in whole seconds, as HTTP dates carry no fractions. A date that cannot be
            // parsed counts as modified, so the file is sent.
            not_modified = since && st.st_mtim.tv_sec <= *since;
        }
        if (not_modified) {
            r.status = 304;
            return r;
        }
    }

    r.content_type = content_type;
    r.file_path = file.string();
    auto range_header = request.headers.get("Range");
    if (request.method == "GET" && range_header) {
        // A range whose If-Range names another version of the file is ignored.
        bool use_range = true;
        if (auto if_range = request.headers.get("If-Range")) {
            std::string v = util::trim(*if_range, " \t");
            // Compared exactly, so a weak tag or the same date written differently does not match.
            // The whole file then goes out, and the client cannot join pieces of two versions.
            use_range = v == etag || v == last_modified;
        }
        if (use_range) {
            ByteRange range = parse_range(*range_header, size);
            if (range.kind == ByteRange::Unsatisfiable) {
                r.status = 416;
                // The path and type were filled in above for a full reply; a 416 must not send the
                // file.
                r.file_path.clear();
                r.content_type.clear();
                r.set_header("Content-Range", "bytes */" + std::to_string(size));
                return r;
            }
            if (range.kind == ByteRange::Satisfiable) {
                r.status = 206;
                r.file_offset = range.first;
                // `last` is inclusive, hence the 1: "bytes=0-99" of a 2000-byte file sends 100
                // bytes with "bytes 0-99/2000".
                r.file_length = range.last - range.first + 1;
                r.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" +
                                                  std::to_string(size));
            }
        }
    }
    return r;
}

namespace {

// Throws std::system_error when a file that exists cannot be opened for reading, so that the
// route reports the failure instead of the reply turning into a bare 404 when it is sent.
void require_readable(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot read " + file.filename().string());
    ::close(fd);
}

}  // namespace

// Registers one handler for uploads, built frontend files and the fallback page.
void install_frontend_routes(Router& router, const fs::path& dist,
                             std::function<std::string()> upload_folder) {
    // Captured by value because the handler outlives this call. `upload_folder` is called on each
    // upload request, so a changed folder takes effect without registering again.
    auto serve_frontend = [dist, upload_folder](Request& req) -> Response {
        // The path as received, without its leading slash.
        const std::string path = req.path.empty() ? "" : req.path.substr(1);
        // Without this, an unknown API path would get the index page with status 200 instead of an
        // error.
        if (path.rfind("api/", 0) == 0) throw HttpError(404, "404 Not Found");
        if (path.rfind("uploads/", 0) == 0) {
            std::optional<fs::path> file;
            try {
                // 8 is the length of "uploads/", leaving the path relative to the upload folder.
                file = upload_file(upload_folder(), path.substr(8));
            } catch (const std::exception& e) {
                std::cout << "[Static Serving] ⚠️ uploads 文件服务失败: " << e.what()
                          << std::endl;
                throw HttpError(404, "404 Not Found");
            }
            if (!file) throw HttpError(404, "404 Not Found");
            try {
                require_readable(*file);
            } catch (const std::exception& e) {
                std::cout << "[Static Serving] ⚠️ uploads 文件服务失败: " << e.what()
                          << std::endl;
                throw HttpError(404, "404 Not Found");
            }
            // The type comes from the resolved file, so a link is served as the type of its
            // target.
            Response r = file_response(req, *file, with_charset(upload_mime_type(file->string())));
            // A stored page or drawing must not run script on this origin: it is downloaded.
            if (is_active_content(file->string())) {
                r.set_header("Content-Disposition", "attachment");
                // Keeps the browser from guessing another type from the content.
                r.set_header("X-Content-Type-Options", "nosniff");
            }
            return r;
        }
        if (!path.empty()) {
            // A file that cannot be read is an unexpected failure (500), not a missing one.
            if (auto file = contained_regular_file(dist, path)) {
                require_readable(*file);
                return file_response(req, *file, with_charset(frontend_mime_type(path)));
            }
        }
        // A path that names no frontend file gets the index page, so that addresses handled by the
        // page's own script still load when opened directly.
        std::error_code ec;
        const fs::path index = dist / "index.html";
        if (fs::is_regular_file(index, ec)) {
            require_readable(index);
            return file_response(req, index, "text/html; charset=utf-8");
        }
        throw HttpError(404, "404 Not Found");
    };
    // Both patterns share the handler, which reads `req.path` itself rather than a captured
    // parameter.
    router.get("/", serve_frontend);
    router.get("/<path:path>", serve_frontend);
}

}  // namespace quorvel::web
