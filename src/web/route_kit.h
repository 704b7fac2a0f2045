// The route kit: small helpers that the route groups of every feature share (path checks, body
// reading, member checks, the caller's id and the plain refusals).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "util/json_values.h"
#include "web/envelope.h"
#include "web/http.h"

namespace quorvel::web::route_kit {

// Refuses with the frame's 404 a request whose named path values are not UUID texts, as a
// route whose pattern does not match.
web::Handler uuid_params(std::vector<std::string> names, web::Handler handler);
// The request's JSON body as an object; null or a missing body counts as empty; any other kind
// of value is a malformed request.
web::json body_object(web::Request& request);
// The signed-in caller's id.
std::string caller_id();
// A whole-number query argument (up to 18 digits, blanks around it allowed), or `fallback` when
// it is missing or no such number.
long long int_arg(const web::Request& r, const std::string& name, long long fallback);
// White space trimmed at both ends (Unicode white space) and the number of characters.
std::string trim_text(const std::string& text);
std::size_t char_count(const std::string& text);
// Trims the body's text `name` in place; false when it is longer than 100 characters.
bool trim_name(web::json& body);
// The text cut to at most `max_chars` characters (never inside a character).
std::string cut_text(const std::string& text, std::size_t max_chars);

// How a route reads a body member. A member of another kind, text holding U+0000 (which
// PostgreSQL cannot store, while SQLite would keep it) or text longer than its column is
// refused before anything is written, with the frame's 422 "validation_error" and one
// `details` entry per member. Null and absent members pass: the route decides what they mean.
enum class Expect {
    Text,      // a string
    Flag,      // true or false
    Settings,  // a JSON object, stored as given
    Any        // any JSON value, stored as given
};
struct Member {
    const char* name;
    Expect kind;
    std::size_t max_chars = 0;  // Text: the column's length in characters; 0: no limit
};
void check_members(const web::json& body, std::initializer_list<Member> members);
// The `orders` list of a reorder body: objects whose `id_key` is UUID text and whose `order` is
// a whole number the order column holds (either may be null or absent: that entry is skipped).
// A list that is empty or absent passes to the route's own refusal.
void check_orders(const web::json& body, const char* id_key);
// The text of a JSON text value; "" for any other kind.
using util::string_or_empty;

inline web::Response forbidden(const std::string& key) {
    return web::error_response(key, 403, std::string("forbidden"));
}
inline web::Response not_found(const std::string& key) {
    return web::error_response(key, 404, std::string("not_found"));
}
// A route's own 404: neither an error word nor a request id.
inline web::Response plain_not_found(const std::string& key) {
    return web::error_response(key, 404);
}
inline web::Response bad_request(const std::string& key) {
    return web::error_response(key, 400);
}
inline web::Response server_error(const std::string& key) {
    return web::error_response(key, 500);
}

}  // namespace quorvel::web::route_kit
