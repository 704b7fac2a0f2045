/*
 * Turns a multipart request body into at most one temporary file plus a map of text values, and
 * builds the header value for downloads. Upload's constructor does the reading: it checks the
 * content type and declared length, then Poco parses the body, either streamed through LimitedBuf
 * or already in memory. Poco passes parts that carry a filename to FileHandler and keeps the
 * others as form fields. The handler's path becomes Upload's once parsing succeeds, and the
 * destructor then removes the file; on failure the constructor removes it itself.
 */
#include "imports/upload.h"
#include "web/multipart.h"
#include "util/storage_full.h"
#include "util/temp_files.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/PartHandler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <streambuf>

namespace quorvel::imports {

namespace {

// Reads the request body from the server's stream, failing once more than `limit` bytes came.
class LimitedBuf : public std::streambuf {
  public:
    LimitedBuf(std::istream& in, std::int64_t limit) : in_(in), limit_(limit) {}

  protected:
    // Counts each block before setg exposes it, so the block that crosses the limit never reaches
    // the parser. A body of exactly `limit_` bytes passes; with a limit of 100000, a body of
    // 100001 comes as 65536 and 34465 bytes and throws on the second.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        in_.read(buf_, sizeof buf_);
        const auto n = in_.gcount();
        if (n <= 0) return traits_type::eof();
        seen_ += n;
        if (seen_ > limit_) throw web::HttpError(413, "413 Request Entity Too Large");
        setg(buf_, buf_, buf_ + n);
        return traits_type::to_int_type(*gptr());
    }

  private:
    std::istream& in_;
    std::int64_t limit_;
    std::int64_t seen_ = 0;
    char buf_[65536];
};

class FileHandler : public Poco::Net::PartHandler {
  public:
    bool got = false;
    std::string filename;
    std::string path;

    void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
        const Poco::Net::NameValueCollection params = web::part_parameters(header);
        // The first part named "file" wins; later ones are skipped, as are file parts with other
        // names.
        if (got || params.get("name", "") != "file") {
            web::skip_part(stream);
            return;
        }
        got = true;
        filename = params.get("filename", "");
        const int fd = util::make_temp_file("qv-upload-", path);
        if (fd < 0) {
            if (util::is_storage_full_errno(errno))
                util::note_storage_full(util::temp_base_folder());
            throw std::runtime_error("cannot create a temporary file");
        }
        FILE* out = fdopen(fd, "wb");
        if (!out) {
            close(fd);
            throw std::runtime_error("cannot open a temporary file");
        }
        char buf[65536];
        int error = 0;
        // The last, short read sets failbit yet leaves bytes in the buffer, hence the gcount test:
        // 70000 bytes come as 65536, then 4464. After a write error the part is still read to its
        // end, and the first error is kept.
        while (stream.read(buf, sizeof buf) || stream.gcount() > 0)
            if (!error && std::fwrite(buf, 1, static_cast<std::size_t>(stream.gcount()), out) !=
                              static_cast<std::size_t>(stream.gcount()))
                error = errno;
        // fclose flushes what stdio still buffers, so a full disk may show only here.
        if (std::fclose(out) != 0 && !error) error = errno ? errno : EIO;
        if (error) {
            if (util::is_storage_full_errno(error)) util::note_storage_full(path);
            throw std::runtime_error("cannot write a temporary file");
        }
    }
};

bool is_multipart(const std::string& content_type) {
    std::string t;
    for (char c : content_type.substr(0, content_type.find(';')))
        if (c != ' ' && c != '\t')
            t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == "multipart/form-data";
}

}  // namespace

Upload::Upload(web::Request& request) : request_(request) {
    if (!is_multipart(request.content_type())) return;
    if (request.content_length > request.max_content_length)
        throw web::HttpError(413, "413 Request Entity Too Large");
    Poco::Net::HTTPRequest head(Poco::Net::HTTPRequest::HTTP_POST, "/",
                                Poco::Net::HTTPMessage::HTTP_1_1);
    head.setContentType(request.content_type());
    FileHandler handler;
    Poco::Net::HTMLForm form;
    // Poco throws when a form exceeds this limit, which ends in the Poco::Exception branch below:
    // no file and no values.
    form.setFieldLimit(100);
    try {
        if (request.body_stream) {
            LimitedBuf buf(*request.body_stream, request.max_content_length);
            std::istream in(&buf);
            // Makes `in` rethrow what its buffer throws; by default a read on it would swallow
            // LimitedBuf's HttpError and only set badbit.
            in.exceptions(std::ios::badbit);
            form.load(head, in, handler);
        } else {
            std::istringstream in(request.body());
            form.load(head, in, handler);
        }
    } catch (const web::HttpError&) {
        // A constructor that throws never gets its destructor run, so the file must go here.
        if (!handler.path.empty()) std::remove(handler.path.c_str());
        throw;
    } catch (const Poco::Exception&) {
        // A body that is not a well-formed form holds no usable part: the routes answer it
        // as a request without a file.
        if (!handler.path.empty()) std::remove(handler.path.c_str());
        return;
    } catch (const std::ios::failure&) {
        if (!handler.path.empty()) std::remove(handler.path.c_str());
        return;
    } catch (...) {
        if (!handler.path.empty()) std::remove(handler.path.c_str());
        throw;
    }
    has_file_ = handler.got;
    filename_ = handler.filename;
    path_ = handler.path;
    for (const auto& [k, v] : form)
        if (!values_.count(k)) values_[k] = v;
}

Upload::~Upload() {
    if (!path_.empty()) std::remove(path_.c_str());
}

// A form value wins even when it is empty. The request is held by reference and must outlive this
// object.
std::optional<std::string> Upload::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it != values_.end()) return it->second;
    return request_.arg(name);
}

// Builds both names in one pass over the bytes: "é a.csv" gives "_ a.csv" and "%C3%A9%20a.csv".
std::string attachment_disposition(const std::string& filename) {
    std::string ascii;
    std::string encoded;
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < filename.size(); ++i) {
        const auto c = static_cast<unsigned char>(filename[i]);
        if (c >= 0x80) {
            // One "_" for each non-ASCII character (its lead byte).
            if ((c & 0xC0) != 0x80) ascii += '_';
        } else if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') {
            ascii += static_cast<char>(c);
        }
        // strchr also matches the terminating zero, so a NUL byte is ruled out first and becomes
        // %00.
        if (std::isalnum(c) || (c && std::strchr("-._~", c))) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    if (ascii.empty()) ascii = "download";
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace quorvel::imports
