// attachments_bp: upload (signed in, or by a public form's visitor), metadata, download,
// preview, thumbnail, deletion by the uploader, a base's listing, and stored files by path.
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/PartHandler.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "access/guards.h"
#include "core/users.h"
#include "files/attachment_service.h"
#include "files/route_groups.h"
#include "sharing/form_shares.h"
#include "store/database.h"
#include "tables/permissions.h"
#include "util/content_disposition.h"
#include "util/log.h"
#include "util/media_types.h"
#include "util/stacktrace.h"
#include "util/storage_full.h"
#include "util/temp_files.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/guards.h"
#include "web/multipart.h"
#include "web/route_guards.h"
#include "web/route_kit.h"
#include "web/static_files.h"

namespace quorvel::files {

namespace {

namespace fs = std::filesystem;
using web::Request;
using web::Response;

// ------------------------------------------------------------------ the multipart body

// The request body as a stream that fails once more than `limit` bytes have come; the failure
// (and any failure of the connection's own stream) is kept for the caller, as the stream
// readers above it only see an early end.
class LimitedBody : public std::streambuf {
  public:
    // Keeps only a reference to `in`, so the source stream has to outlive this object; in
    // read_form both are locals or belong to the request.
    LimitedBody(std::istream& in, std::int64_t limit) : in_(in), limit_(limit) {}
    // Ask for this after the reader is done: to the istream on top, a body over the limit looks
    // just like one that ended normally.
    const std::optional<web::HttpError>& failure() const { return failure_; }

  protected:
    // Called by the stream whenever the buffer is used up. Bytes are counted before they are
    // handed on, so the chunk that crosses the limit is never seen by the reader. With a limit of
    // 100000, the first 65536 bytes pass; a second full chunk makes 131072 and ends the stream
    // with the 413.
    int_type underflow() override {
        if (failure_) return traits_type::eof();
        try {
            in_.read(buffer_, sizeof buffer_);
        } catch (const web::HttpError& e) {
            failure_ = e;
            return traits_type::eof();
        }
        // The last read usually comes up short and sets the stream's fail bit although it
        // delivered bytes, so the count decides here and not the stream state.
        const auto n = in_.gcount();
        if (n <= 0) return traits_type::eof();
        read_ += n;
        // A body of exactly `limit_` bytes still passes.
        if (read_ > limit_) {
            failure_ = web::HttpError(413, "413 Request Entity Too Large");
            return traits_type::eof();
        }
        // The first byte is returned but stays in the get area, as underflow must not consume it.
        // to_int_type keeps a 0xFF byte from being taken for end of file.
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(buffer_[0]);
    }

  private:
    std::istream& in_;
    std::int64_t limit_;
    // Running total over all chunks, including the one just read.
    std::int64_t read_ = 0;
    char buffer_[65536];
    std::optional<web::HttpError> failure_;
};

// The first part named `file` is written to a private temporary file; every other file part is
// read past.
class FilePart : public Poco::Net::PartHandler {
  public:
    // The temporary file lives only as long as this object, so whoever needs the content has to
    // take it before then.
    ~FilePart() override {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool received() const { return received_; }
    // Forgets a file whose body may have been cut short.
    void discard() {
        // Clearing the path keeps the destructor from unlinking the name again. `filename_` stays
        // set, but with `received_` false the upload route answers as if no file had come.
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
        received_ = false;
    }
    const std::string& filename() const { return filename_; }
    const std::string& path() const { return path_; }

    // HTMLForm calls this during load for each part that carries a filename; the content streams
    // to disk in 64 KiB pieces, so a large upload is not held in memory here.
    void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
        const Poco::Net::NameValueCollection params = web::part_parameters(header);
        // `received_` is set by the first match, so a second part named `file` is skipped and
        // cannot replace the first.
        if (received_ || params.get("name", "") != "file") {
            web::skip_part(stream);
            return;
        }
        received_ = true;
        filename_ = params.get("filename", "");
        // Fills in `path_` and returns an open descriptor, which this method has to close itself.
        const int fd = util::make_temp_file("quorvel-upload-", path_);
        if (fd < 0) {
            // Saved at once, since the calls that follow may overwrite errno.
            const int error = errno;
            if (util::is_storage_full_errno(error))
                util::note_storage_full(util::temp_base_folder());
            throw std::runtime_error("cannot make a temporary file: " +
                                     std::string(std::strerror(error)));
        }
        bool written = true;
        char buffer[65536];
        // The final read usually fails for lack of a full buffer yet still leaves bytes, hence the
        // second condition. A file of 150000 bytes comes as 65536, 65536 and then 18928.
        while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
            const char* p = buffer;
            auto left = static_cast<std::size_t>(stream.gcount());
            while (written && left > 0) {
                // write may take fewer bytes than asked, so the loop goes on from where it
                // stopped; an interrupted call is simply repeated.
                const ssize_t n = ::write(fd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    written = false;
                    break;
                }
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        const int error = written ? 0 : errno;
        ::close(fd);
        if (!written && util::is_storage_full_errno(error)) util::note_storage_full(path_);
        // `path_` is already set, so the destructor removes the partial file. A runtime_error is
        // no Poco::Exception and so passes through the handler in read_form.
        if (!written)
            throw std::runtime_error("cannot write the temporary file: " +
                                     std::string(std::strerror(error)));
    }

  private:
    bool received_ = false;
    std::string filename_;
    std::string path_;
};

// One request's parsed body: plain fields in `values`, the upload in `file`. It has to stay alive
// until the file is stored, as destroying it deletes the temporary file.
struct UploadForm {
    Poco::Net::HTMLForm values;
    FilePart file;
};

// Compares the media type without its parameters, letter case or surrounding blanks:
// "Multipart/Form-Data ; boundary=x" is accepted. A missing type gives false.
bool is_multipart(const Request& request) {
    std::string type = request.content_type().substr(0, request.content_type().find(';'));
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto b = type.find_first_not_of(" \t"), e = type.find_last_not_of(" \t");
    return b != std::string::npos && type.substr(b, e - b + 1) == "multipart/form-data";
}

// Reads a multipart body. A body too large, or a broken connection, fails as the frame answers
// them; a malformed body keeps the plain values read before the fault but no file, as the file
// may be cut short.
void read_form(Request& request, UploadForm& form) {
    // Any other body leaves the form empty; values may then still come from the query, but no file
    // is received.
    if (!is_multipart(request)) return;
    // A declared length over the limit is refused before a byte is read; LimitedBody counts the
    // bytes that really arrive.
    if (request.content_length > request.max_content_length)
        throw web::HttpError(413, "413 Request Entity Too Large");
    // Declared out here because `source` may point to it until the parse is over. It is used when
    // the request has no stream and the body is already in memory.
    std::istringstream held;
    std::istream* source = request.body_stream;
    if (!source) {
        held.str(request.body());
        source = &held;
    }
    LimitedBody limited(*source, request.max_content_length);
    std::istream body(&limited);
    // HTMLForm takes its parsing mode from a request's method and the multipart boundary from its
    // content type, so a stand-alone POST head is built to carry both.
    Poco::Net::HTTPRequest head(Poco::Net::HTTPRequest::HTTP_POST, "/",
                                Poco::Net::HTTPMessage::HTTP_1_1);
    head.setContentType(request.content_type());
    try {
        // Drives the whole parse: bytes are pulled through LimitedBody, plain fields land in
        // `values`, and file parts go to FilePart::handlePart.
        form.values.load(head, body, form.file);
    } catch (const Poco::Exception& e) {
        // A body cut off by the limit can look malformed to the parser, so the kept failure takes
        // precedence over the parser's own complaint.
        if (limited.failure()) throw *limited.failure();
        QV_WARNING("[Attachment] 无法读取上传请求体: " + e.displayText());
        form.file.discard();
    }
    // The parser may also accept an early end without throwing, so the failure is looked at again
    // here.
    if (limited.failure()) throw *limited.failure();
}

// A form value, else the query value of that name.
std::string form_or_query(Request& request, const UploadForm& form, const std::string& name) {
    // An empty form value counts as missing, so a blank `base_id` field still lets `?base_id=`
    // apply.
    const std::string value = form.values.get(name, "");
    if (!value.empty()) return value;
    return request.arg(name).value_or("");
}

// The uploader named by a valid access token of an existing, active user; "" for none.
std::string token_identity(Request& request) {
    const std::string subject = access::token_subject(request);
    // The is_uuid test must come first, because the next statement dereferences the optional from
    // canonical_uuid.
    if (subject.empty() || !util::is_uuid(subject)) return "";
    auto user = core::find_user(store::session(), Value(*util::canonical_uuid(subject)));
    // An unknown or inactive user is treated like a request without a token, which leaves upload
    // to ask for a form share token.
    if (!user || !core::is_active(*user)) return "";
    return subject;
}

// Carries the request id that upload also writes to the log, so a client's report can be matched
// to its log lines.
Response internal_error(const std::string& key) {
    return web::error_response(key, 500, std::string("internal_server_error"), std::nullopt,
                               web::current_request_id());
}

// ------------------------------------------------------------------ routes

Response upload(Request& request) {
    // Lives until the handler returns, so the temporary file is removed on every way out, errors
    // included.
    UploadForm form;
    // Read before the caller is identified, because a visitor's `form_share_token` may be a field
    // of the body itself.
    read_form(request, form);

    std::string uploader = token_identity(request);
    const bool anonymous = uploader.empty();
    if (anonymous) {
        const std::string token = form_or_query(request, form, "form_share_token");
        if (token.empty()) return web::unauthorized_response("log_first");
        Value shared_form = sharing::FormShareService::require_form_share(token);
        if (shared_form["allow_anonymous"] != true)
            return web::forbidden_response("form_does_not_allow_anonymous_file_uploads");
        // The visitor has no account, so the share's creator is passed on as the uploader, the
        // identity that `remove` compares later.
        uploader = core::string_or_empty(shared_form["created_by"]);
    }
    // Also reached when read_form dropped the file of a malformed body.
    if (!form.file.received()) return web::error_response("select_file_upload", 400);
    // Browsers send a file field with nothing chosen as a part whose filename is empty.
    if (form.file.filename().empty()) return web::error_response("file_name_empty", 400);

    // Used for the permission check alone; it is not handed on to upload_attachment.
    const std::string base_id = form_or_query(request, form, "base_id");
    if (!anonymous && !base_id.empty()) {
        // A text that is no UUID names no base the uploader may write to.
        auto base = util::canonical_uuid(base_id);
        if (!base || !tables::PermissionService::check_permission(*base, uploader, "editor"))
            return web::forbidden_response("do_not_permission_upload_files_base");
    }

    // Handlers are tried in order: UploadRefused is caught first and keeps its 400, while other
    // standard exceptions are logged and become a 500.
    try {
        Value row = AttachmentService::upload_attachment(
            {form.file.path(), form.file.filename()}, Value::object(),
            uploader.empty() ? std::nullopt : std::optional<std::string>(uploader));
        return web::created_response({{"attachment", AttachmentService::to_dict(row)}},
                                     "file_uploaded_successfully");
    } catch (const UploadRefused&) {
        throw;  // answered as refused (400 with its text)
    } catch (const std::exception& e) {
        const std::string rid = web::current_request_id();
        QV_ERROR("[" + rid + "] 上传文件失败: " + e.what());
        QV_ERROR("[" + rid + "] " + util::last_throw_trace());
        return internal_error("failed_upload_file_try_again_later");
    }
}

Response metadata(Request& request) {
    Value row = AttachmentService::get_attachment(request.params["attachment_id"]);
    if (row.is_null()) return web::not_found_response("attachment");
    return web::success_response(AttachmentService::to_dict(row),
                                 "fetched_attachment_successfully");
}

// Kinds a browser shows without running anything of the file on this origin.
bool shown_inline(const std::string& mime_type) {
    // SVG is left out of the images because it can carry script. "image/png" gives true,
    // "image/svg+xml" and "text/html" give false.
    if (mime_type.rfind("image/", 0) == 0) return mime_type.rfind("image/svg", 0) != 0;
    return mime_type == "application/pdf" || mime_type.rfind("audio/", 0) == 0 ||
           mime_type.rfind("video/", 0) == 0 || mime_type == "text/plain";
}

Response send_file(Request& request, const std::string& path, const std::string& mime_type,
                   const std::string& disposition, const std::string& name) {
    Response r = web::file_response(request, path, web::with_charset(mime_type));
    r.set_header("Content-Disposition", util::content_disposition(disposition, name));
    // Holds the browser to the declared type instead of letting it guess another from the content.
    r.set_header("X-Content-Type-Options", "nosniff");
    return r;
}

// Shared by both routes; `preview` selects the type check, the disposition and the failure
// message. The message is chosen outside the try block so that the handler can use it.
Response download_or_preview(Request& request, bool preview) {
    const char* failure =
        preview ? "failed_preview_file_try_again_later" : "failed_download_file_try_again_later";
    try {
        Value row = AttachmentService::get_attachment(request.params["attachment_id"]);
        if (row.is_null()) return web::not_found_response("attachment");
        const std::string mime = core::string_or_empty(row["mime_type"]);
        if (preview && mime.rfind("image/", 0) != 0 && mime != "application/pdf" &&
            mime.rfind("audio/", 0) != 0 && mime.rfind("video/", 0) != 0 && mime != "text/plain")
            return web::error_response("file_type_does_not_support_preview", 400);
        // The row can outlive its file, so a found row may still end in a 404 here.
        auto file = AttachmentService::get_attachment_file(core::string_or_empty(row["id"]));
        if (!file) return web::error_response("file_does_not_exist_been_deleted", 404);
        return send_file(request, file->first, mime, preview ? "inline" : "attachment",
                         file->second);
    } catch (const std::exception& e) {
        QV_ERROR("[" + web::current_request_id() + "] " +
                 (preview ? "预览文件失败: " : "下载文件失败: ") + e.what());
        return web::error_response(failure, 500);
    }
}

Response download(Request& request) {
    return download_or_preview(request, false);
}

Response preview(Request& request) {
    return download_or_preview(request, true);
}

Response thumbnail(Request& request) {
    try {
        Value row = AttachmentService::get_attachment(request.params["attachment_id"]);
        if (row.is_null()) return web::not_found_response("attachment");
        const std::string url = core::string_or_empty(row["thumbnail_url"]);
        if (url.empty()) return web::error_response("file_no_thumbnail", 404);
        // The stored name is the last segment of the URL: "/uploads/YYYY/MM/DD/a.jpg" gives
        // "a.jpg". Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the
        // whole text.
        const std::string name = url.substr(url.rfind('/') + 1);
        auto path = AttachmentService::get_file_path(name);
        std::error_code ec;
        // get_file_path returns the root joined with the name even when it finds nothing, so a
        // path alone does not prove that the file exists.
        if (!path || !fs::is_regular_file(*path, ec))
            return web::error_response("thumbnail_does_not_exist", 404);
        return send_file(request, *path, "image/jpeg", "inline", name);
    } catch (const std::exception& e) {
        QV_ERROR("[" + web::current_request_id() + "] 获取缩略图失败: " + e.what());
        return web::error_response("failed_fetch_thumbnail", 500);
    }
}

Response remove(Request& request) {
    Value row = AttachmentService::get_attachment(request.params["attachment_id"]);
    if (row.is_null()) return web::not_found_response("attachment");
    if (core::string_or_empty(row["uploaded_by"]) != web::route_kit::caller_id())
        return web::forbidden_response("do_not_permission_delete_attachment");
    // False also covers a row that another request deleted since the lookup above; that case is
    // answered with the same 500.
    if (!AttachmentService::delete_attachment(core::string_or_empty(row["id"])))
        return web::error_response("deletion_failed_try_again_later", 500);
    return web::success_response(nullptr, "attachment_deleted_successfully");
}

// A whole number of the query, or the fallback when it is missing or not one.
std::int64_t whole_arg(Request& request, const char* name, std::int64_t fallback) {
    auto text = request.arg(name);
    if (!text) return fallback;
    std::int64_t n = 0;
    const char* b = text->data();
    const char* e = b + text->size();
    // from_chars accepts a minus sign but no plus, so a leading plus is stepped over by hand.
    if (b != e && *b == '+') ++b;
    auto [end, ec] = std::from_chars(b, e, n);
    // "20" gives 20; "20x" stops before the end, "" holds no digits and a number beyond 64 bits is
    // out of range, so these give the fallback.
    if (ec != std::errc() || end != e) return fallback;
    return n;
}

Response base_listing(Request& request) {
    const std::string base_id = request.params["base_id"];
    if (!tables::PermissionService::check_permission(base_id, web::route_kit::caller_id(),
                                                     "viewer"))
        return web::forbidden_response("no_permission_access_base");
    std::int64_t page = whole_arg(request, "page", 1);
    std::int64_t per_page = whole_arg(request, "per_page", 20);
    // Out-of-range numbers are corrected, not refused: page 0 becomes 1, per_page 0 becomes 20 and
    // per_page 500 becomes 100. The corrected values also go into the answer.
    if (page < 1) page = 1;
    if (per_page < 1) per_page = 20;
    if (per_page > 100) per_page = 100;
    auto [rows, total] = AttachmentService::get_base_attachments(
        base_id, request.arg("file_type").value_or(""), page, per_page);
    std::vector<web::json> items;
    items.reserve(rows.size());
    for (const Value& row : rows) items.push_back(AttachmentService::to_dict(row));
    return web::paginated_response(items, total, page, per_page,
                                   "fetched_attachment_list_successfully");
}

// Whether `inner` is `root` itself or lies below it, compared by whole path components.
bool inside(const fs::path& root, const fs::path& inner) {
    auto r = root.begin(), i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (r->empty()) continue;  // the empty name of a trailing separator
        // Whole components matter: "/srv/up" is a text prefix of "/srv/upload/x", but "up" and
        // "upload" differ, so that path is outside. An inner path shorter than the root fails as
        // well.
        if (i == inner.end() || *i != *r) return false;
    }
    return true;
}

Response serve_uploaded_file(Request& request) {
    const std::string relative = request.params["path"];
    try {
        // System file calls end a path at NUL, so the name checked and the name opened could
        // otherwise differ.
        if (relative.find('\0') != std::string::npos)
            return web::error_response("invalid_file_path", 403);
        std::error_code ec;
        // Both paths are resolved, symbolic links included, so that they can be compared. A
        // failure on the root throws and ends as a 500; one on the requested path sets `ec` and
        // gives a 403. "../x" resolves beside the root and is refused.
        const fs::path root = fs::weakly_canonical(AttachmentService::get_upload_path());
        // An absolute path replaces the root in the join and so fails the containment.
        const fs::path target = fs::weakly_canonical(root / relative, ec);
        if (ec || !inside(root, target)) return web::error_response("invalid_file_path", 403);
        // Plugin packages share the upload root but are never served as uploads.
        const fs::path within = target.lexically_relative(root);
        // Only the first component below the root is compared: "plugins/a.zip" is answered like a
        // missing file, "docs/plugins/a.txt" is not affected.
        if (!fs::is_regular_file(target, ec) || within.empty() || *within.begin() == "plugins")
            return web::error_response("file_does_not_exist", 404);
        // No database row is read on this route, so the type comes from the file name alone.
        const std::string mime = util::media_type_of_name(target.filename().string());
        Response r = web::file_response(request, target, web::with_charset(mime));
        r.set_header("X-Content-Type-Options", "nosniff");
        // Kinds outside the inline list are offered as a download under their stored name.
        if (!shown_inline(mime))
            r.set_header("Content-Disposition",
                         util::content_disposition("attachment", target.filename().string()));
        return r;
    } catch (const std::exception& e) {
        QV_ERROR("[" + web::current_request_id() + "] 文件访问失败: " + e.what());
        return web::error_response("file_access_failed", 500);
    }
}

}  // namespace

// In the upload route token_optional is the outer wrapper, around the rate limit and the handler;
// upload then works out the identity itself. The uuid placeholders keep "bases" and "uploads" from
// being taken for an attachment id.
void install_attachments_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    // Signed in, or a public form's visitor with its token.
    router.post(prefix + "/upload", web::token_optional(web::upload_rate_limit(upload)));
    router.get(prefix + "/<uuid:attachment_id>", jwt_required(metadata));
    router.get(prefix + "/<uuid:attachment_id>/download", jwt_required(download));
    router.get(prefix + "/<uuid:attachment_id>/preview", jwt_required(preview));
    router.get(prefix + "/<uuid:attachment_id>/thumbnail", jwt_required(thumbnail));
    router.del(prefix + "/<uuid:attachment_id>", jwt_required(remove));
    router.get(prefix + "/bases/<uuid:base_id>", jwt_required(base_listing));
    // Takes no token guard; the handler decides by path what it serves. The path placeholder spans
    // several segments, as stored files lie in dated subfolders.
    router.get(prefix + "/uploads/<path:path>", serve_uploaded_file);
}

}  // namespace quorvel::files
