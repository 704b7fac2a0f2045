/*
 * Checks and normalises what a route receives before its handler uses it: path ids, the JSON body,
 * the caller's id and text lengths. uuid_params wraps a handler and runs ahead of it, while the
 * other functions are called from inside one. Bad path ids and bodies end in a thrown HttpError,
 * but trim_name reports an overlong name by its result.
 */
#include "tables/route_util.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cctype>

#include "util/uuid.h"
#include "web/context.h"
#include "web/errors.h"

namespace quorvel::tables::detail {

namespace {
// 8-4-4-4-12 hexadecimal digits in any case.
bool hyphenated_uuid(const std::string& t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
            // isxdigit is undefined for negative values, so a byte above 127 must be cast first.
            return false;
        }
    }
    return true;
}
}  // namespace

web::Handler uuid_params(std::vector<std::string> names, web::Handler handler) {
    return [names = std::move(names), handler = std::move(handler)](web::Request& request) {
        for (const auto& n : names) {
            auto it = request.params.find(n);
            // The shape check comes first because the conversion below is dereferenced without a
            // test.
            if (it == request.params.end() || !hyphenated_uuid(it->second))
                throw web::HttpError(404, "404 Not Found");
            // Ids travel in canonical form from here on.
            it->second = *util::canonical_uuid(it->second);
        }
        return handler(request);
    };
}

web::json body_object(web::Request& request) {
    const web::json& body = request.json_body();
    if (body.is_null()) return web::json::object();
    if (!body.is_object()) throw web::HttpError(400, "The request body must be a JSON object");
    return body;
}

std::string caller_id() {
    auto* ctx = web::current_context();
    return ctx ? ctx->current_user_id : std::string();
}

std::string trim_text(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    // Indexes move by whole code points, so a surrogate pair is not split; " ab " ends with begin
    // 1 and end 3.
    int32_t begin = 0, end = u.length();
    while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
    while (end > begin) {
        int32_t prev = u.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(u.char32At(prev))) break;
        end = prev;
    }
    std::string out;
    u.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

std::size_t char_count(const std::string& text) {
    std::size_t n = 0;
    // UTF-8 continuation bytes are skipped: "é" is C3 A9 and counts once.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool trim_name(web::json& body) {
    if (!body.contains("name") || !body["name"].is_string()) return true;
    std::string name = trim_text(body["name"].get<std::string>());
    // Measured after trimming; on false the body keeps its untrimmed name.
    if (char_count(name) > 100) return false;
    body["name"] = name;
    return true;
}

}  // namespace quorvel::tables::detail
