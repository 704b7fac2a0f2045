// File replies and the pieces that the front-end and upload routes share: content types by
// extension, containment of a requested path inside its folder, and conditional and byte-range
// answers streamed from disk.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "web/http.h"

namespace quorvel::web {

// Content type of a front-end file by its extension (lower case); "application/octet-stream"
// for any other.
std::string frontend_mime_type(const std::string& path);
// Content type of an uploaded file from the compiled media-type table (util/media_types.h);
// "application/octet-stream" when the table has none.
std::string upload_mime_type(const std::string& path);
// Types that are text get "; charset=utf-8".
std::string with_charset(const std::string& type);
// Uploaded file types that a browser would run as a page on this origin.
bool is_active_content(const std::string& path);

// `relative` joined to `folder` and resolved with symbolic links, when the result lies inside
// the resolved folder (compared component by component) and is a regular file. A NUL byte, an
// absolute `relative` or any way out of the folder answers nothing.
std::optional<std::filesystem::path> contained_regular_file(const std::filesystem::path& folder,
                                                            const std::string& relative);

// A stored upload under the upload root: contained_regular_file, except that the plugin packages
// kept in the root's "plugins" folder are never served from it.
std::optional<std::filesystem::path> upload_file(const std::filesystem::path& upload_root,
                                                 const std::string& relative);

// A file reply: Cache-Control "no-cache", a strong entity tag from size and modification time,
// Last-Modified; If-None-Match (or, without it, If-Modified-Since) answers 304; one byte range
// answers 206 with Content-Range, or 416 when it lies beyond the file. Throws HttpError 404 when
// the file cannot be read.
Response file_response(const Request& request, const std::filesystem::path& file,
                       const std::string& content_type);

// HTTP date text of a time in seconds since the epoch ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::int64_t seconds);

// The catch-all front-end route on "/" and "/<path:path>" (GET): files of `dist`, "index.html"
// for any other path, 404 under "api/", and the uploaded files under "uploads/" from the folder
// that `upload_folder` answers (it may throw; the failure is printed and answered 404).
void install_frontend_routes(Router& router, const std::filesystem::path& dist,
                             std::function<std::string()> upload_folder);

}  // namespace quorvel::web
