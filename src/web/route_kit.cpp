/*
 * Checks and reshapes request input before a handler uses it: path ids, query numbers, JSON bodies
 * and the text in them. A bad path id, body or member ends the request with an exception, while
 * int_arg falls back to its default and trim_name answers false for the route to handle. The
 * length limits here count UTF-8 characters rather than bytes, and cut_text counts the same way as
 * char_count, so a text cut to a limit also passes a check against it.
 */
#include "web/route_kit.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>

#include "util/uuid.h"
#include "web/context.h"
#include "web/error_bounds.h"
#include "web/errors.h"

namespace quorvel::web::route_kit {

web::Handler uuid_params(std::vector<std::string> names, web::Handler handler) {
    return [names = std::move(names), handler = std::move(handler)](web::Request& request) {
        for (const auto& n : names) {
            auto it = request.params.find(n);
            // A name that the route's pattern does not supply answers the same 404 as a malformed
            // id, so a misspelt entry in `names` refuses every request.
            if (it == request.params.end() || !util::is_hyphenated_uuid(it->second))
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

long long int_arg(const web::Request& r, const std::string& name, long long fallback) {
    auto v = r.arg(name);
    if (!v) return fallback;
    // Eighteen digits stay below the limit of long long (about 9.2e18), so stoll cannot overflow
    // and throw. Matching the whole text sends "12abc" to the fallback, where stoll alone would
    // read 12.
    static const std::regex whole(R"(^\s*[+-]?\d{1,18}\s*$)");
    if (!std::regex_match(*v, whole)) return fallback;
    return std::stoll(*v);
}

std::string trim_text(const std::string& text) {
    // Indexes count UTF-16 units, so both loops step with moveIndex32 to keep surrogate pairs
    // whole. Malformed UTF-8 becomes U+FFFD in this conversion, so the result can differ from the
    // input in more than its ends.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    int32_t begin = 0, end = u.length();
    while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
    // For a text of white space alone `begin` has already reached `end`; this loop is skipped and
    // the result is empty.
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
    // Bytes of the form 10xxxxxx continue a character, so only first bytes count: "é" is two bytes
    // but one character.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string cut_text(const std::string& text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // `chars` is compared before it grows, so it holds the number of characters ahead of this
        // one. With a maximum of 2, "aéb" is cut at byte 3, where "b" starts, giving "aé"; a text
        // of exactly 2 characters never gets here and is returned whole.
        if (chars++ == max_chars) return text.substr(0, i);
    }
    return text;
}

namespace {

using Errors = nlohmann::ordered_json;

bool holds_nul(const web::json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (v.is_array()) {
        for (const auto& item : v)
            if (holds_nul(item)) return true;
    } else if (v.is_object()) {
        // Keys are searched too, because an object is stored with them.
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it.key().find('\0') != std::string::npos || holds_nul(it.value())) return true;
    }
    return false;
}

// The refusal of one member's value, or "" when it is fine.
std::string member_refusal(const web::json& v, const Member& m) {
    if (v.is_null()) return "";
    switch (m.kind) {
        case Expect::Text:
            if (!v.is_string()) return "Not a valid string.";
            if (m.max_chars && char_count(v.get_ref<const std::string&>()) > m.max_chars)
                return "Longer than maximum length " + std::to_string(m.max_chars) + ".";
            break;
        case Expect::Flag:
            if (!v.is_boolean()) return "Not a valid boolean.";
            break;
        case Expect::Settings:
            if (!v.is_object()) return "Not a valid mapping type.";
            break;
        case Expect::Any:
            break;
    }
    return holds_nul(v) ? "Null characters are not allowed." : "";
}

// An order as the order column holds it (a 32-bit integer on PostgreSQL).
bool storable_order(const web::json& v) {
    double d = 0;
    if (v.is_number_integer()) {
        // Large unsigned values are compared in their own type: cast to a signed 64-bit integer,
        // 18446744073709551615 would become -1 and pass as in range.
        if (v.is_number_unsigned())
            return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
        d = static_cast<double>(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
        d = v.get<double>();
        // 3.0 passes as a whole number; 3.5, infinities and NaN do not.
        if (!std::isfinite(d) || d != std::floor(d)) return false;
    } else {
        return false;
    }
    return d >= std::numeric_limits<std::int32_t>::min() &&
           d <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

void check_members(const web::json& body, std::initializer_list<Member> members) {
    Errors errors = Errors::object();
    for (const Member& m : members) {
        // The const operator[] used below must not be given an absent key, so this test has to
        // come first.
        if (!body.contains(m.name)) continue;
        const std::string refusal = member_refusal(body[m.name], m);
        if (!refusal.empty()) errors[m.name] = Errors::array({refusal});
    }
    // Thrown only after the loop, so one reply names every refused member, in the order of
    // `members`.
    if (!errors.empty()) throw web::SchemaValidationError(errors);
}

void check_orders(const web::json& body, const char* id_key) {
    // `body` must already be an object, as body_object returns it, because value() throws on any
    // other kind.
    const web::json orders = body.value("orders", web::json());
    if (orders.is_null()) return;
    if (!orders.is_array()) {
        if (util::is_empty_value(orders)) return;
        throw web::SchemaValidationError(Errors{{"orders", Errors::array({"Not a valid list."})}});
    }
    Errors items = Errors::object();
    web::ItemErrorBound bound;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const web::json& entry = orders[i];
        Errors item = Errors::object();
        if (!entry.is_object()) {
            if (bound.take()) items[std::to_string(i)] = Errors::array({"Not a valid mapping type."});
            continue;
        }
        const web::json id = entry.value(id_key, web::json());
        // An empty id passes like null; other text must be a UUID.
        if (!id.is_null() && !(id.is_string() && (id.get_ref<const std::string&>().empty() ||
                                                  util::is_uuid(id.get<std::string>()))))
            item[id_key] = Errors::array({"Not a valid UUID."});
        const web::json order = entry.value("order", web::json());
        if (!order.is_null() && !storable_order(order))
            item["order"] = Errors::array({"Not a valid integer."});
        // Errors are keyed by the entry's position as text, such as {"2": {"order": [...]}} for
        // the third entry. The bound is asked only about entries that have errors.
        if (!item.empty() && bound.take()) items[std::to_string(i)] = item;
    }
    bound.summarise(items);
    if (!items.empty()) throw web::SchemaValidationError(Errors{{"orders", items}});
}

bool trim_name(web::json& body) {
    if (!body.contains("name") || !body["name"].is_string()) return true;
    std::string name = trim_text(body["name"].get<std::string>());
    // The length is taken after trimming, so 100 characters with blanks around them pass. On false
    // the body keeps its untrimmed name; a missing or non-text name answers true and is left for
    // other checks.
    if (char_count(name) > 100) return false;
    body["name"] = name;
    return true;
}

}  // namespace quorvel::web::route_kit
