// Small helpers shared by the table engine's routes.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "core/model.h"
#include "web/envelope.h"
#include "web/http.h"

namespace quorvel::tables::detail {

// Refuses with the frame's 404 a request whose named path values are not UUID texts, as a
// route whose pattern does not match.
web::Handler uuid_params(std::vector<std::string> names, web::Handler handler);
// The request's JSON body as an object; null or a missing body counts as empty; any other kind
// of value is a malformed request.
web::json body_object(web::Request& request);
// The signed-in caller's id.
std::string caller_id();
// White space trimmed at both ends (Unicode white space) and the number of characters.
std::string trim_text(const std::string& text);
std::size_t char_count(const std::string& text);
// Trims the body's text `name` in place; false when it is longer than 100 characters.
bool trim_name(web::json& body);
// The text of a JSON text value; "" for any other kind.
using core::string_or_empty;
inline std::string text_of(const web::json& v) { return string_or_empty(v); }

inline web::Response forbidden(const std::string& key) {
    return web::error_response(key, 403, std::string("forbidden"));
}
inline web::Response not_found(const std::string& key) {
    return web::error_response(key, 404, std::string("not_found"));
}
inline web::Response bad_request(const std::string& key) {
    return web::error_response(key, 400);
}
inline web::Response server_error(const std::string& key) {
    return web::error_response(key, 500);
}

}  // namespace quorvel::tables::detail
