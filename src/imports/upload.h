// Multipart form reading for the import routes: the part named "file" is streamed into a
// private temporary file (removed with the object), the other parts become form values.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "web/http.h"

namespace quorvel::imports {

class Upload {
  public:
    // Reads a multipart/form-data body; any other body, or a malformed one, gives no file and
    // no form values. A body above the size limit fails with web::HttpError 413.
    explicit Upload(web::Request& request);
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    bool has_file() const { return has_file_; }
    const std::string& filename() const { return filename_; }
    const std::string& path() const { return path_; }
    // The form value, else the query value.
    std::optional<std::string> value(const std::string& name) const;

  private:
    web::Request& request_;
    bool has_file_ = false;
    std::string filename_;
    std::string path_;
    std::map<std::string, std::string> values_;
};

// The Content-Disposition value of a download: an ASCII fallback name without quotes,
// backslashes or control characters, and the UTF-8 name percent-encoded.
std::string attachment_disposition(const std::string& filename);

}  // namespace quorvel::imports
