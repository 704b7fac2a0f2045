/*
 * Builds the JSON replies, a success or error envelope whose `code` is also handed on as the
 * status, and shortens error bodies to a byte limit. The 400, 401, 403, 404 and 422 helpers go
 * through error_response, and messages are translated as the envelope is built. For the
 * shortening, bounded_error_text calls cut_to, which passes strings, objects and lists to their
 * own cutters; the last two call cut_to again for a member or entry that no longer fits. The two
 * bounds are shared atomics, set through set_error_bounds.
 */
#include "web/envelope.h"

#include <algorithm>
#include <atomic>

#include "i18n/i18n.h"
#include "util/json_writer.h"
#include "web/error_bounds.h"
#include "web/written_page.h"

namespace quorvel::web {

Response success_response(json data, const std::string& message, int code, const std::optional<json>& meta) {
    json body = {{"success", true}, {"code", code}, {"message", i18n::translate(message)}};
    body["data"] = std::move(data);
    if (meta) body["meta"] = *meta;
    return json_response(body, code);
}

Response created_response(json data, const std::string& message, int code) {
    return success_response(std::move(data), message, code);
}

json pagination_meta(long long total, long long page, long long per_page) {
    // Rounds up: 41 items at 20 a page give (41 + 19) / 20 = 3 pages. A per_page of zero or less
    // gives 0 pages instead of dividing by zero.
    long long total_pages = per_page > 0 ? (total + per_page - 1) / per_page : 0;
    return {{"pagination",
             {{"page", page},
              {"per_page", per_page},
              {"total", total},
              {"total_pages", total_pages},
              {"has_next", page < total_pages},
              {"has_prev", page > 1}}}};
}

Response paginated_response(json items, long long total, long long page, long long per_page,
                            const std::string& message) {
    return success_response(std::move(items), message, 200, pagination_meta(total, page, per_page));
}

// Writes the items one at a time straight into the reply's text, without first joining them into
// one JSON document.
Response paginated_response(const std::vector<json>& items, long long total, long long page,
                            long long per_page, const std::string& message) {
    return paginated_written_response(
        [&](std::string& out) {
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out.push_back(',');
                util::append_json(out, items[i]);
            }
        },
        total, page, per_page, message);
}

// `write_items` appends the elements with commas between them but without the brackets, which are
// added here; if it appends nothing, data is an empty list. The status and the written `code` are
// both fixed at 200 and have to change together.
Response paginated_written_response(const std::function<void(std::string&)>& write_items,
                                    long long total, long long page, long long per_page,
                                    const std::string& message) {
    // The members of the success envelope in their sorted order, as the one-document form
    // writes them: code, data, message, meta, success.
    Response r;
    r.status = 200;
    r.content_type = "application/json";
    std::string& out = r.body;
    out.append("{\"code\":200,\"data\":[");
    write_items(out);
    out.append("],\"message\":");
    util::append_json_string(out, i18n::translate(message));
    out.append(",\"meta\":");
    util::append_json(out, pagination_meta(total, page, per_page));
    out.append(",\"success\":true}\n");
    return r;
}

Response error_response(const std::string& message, int code, const std::optional<std::string>& error,
                        const std::optional<json>& details, const std::optional<std::string>& request_id) {
    json body = {{"success", false}, {"code", code}, {"message", i18n::translate(message)}};
    // An optional member that is not given is absent from the body, not null.
    if (error) body["error"] = *error;
    if (details) body["details"] = *details;
    if (request_id) body["request_id"] = *request_id;
    return json_response(body, code);
}

// Gives one entry per field, in the order of `errors`, with the first message only: {"a": ["x",
// "y"]} becomes field a with message x. Anything but an object gives an empty list.
json validation_details(const nlohmann::ordered_json& errors) {
    json details = json::array();
    if (!errors.is_object()) return details;
    for (auto it = errors.begin(); it != errors.end(); ++it) {
        const auto& v = it.value();
        std::string message;
        if (v.is_array()) {
            if (!v.empty()) message = v.front().is_string() ? v.front().get<std::string>() : v.front().dump();
        } else if (v.is_string()) {
            message = v.get<std::string>();
        } else {
            // Nested errors (an object): the text of the first nested message.
            const nlohmann::ordered_json* cur = &v;
            while (cur->is_object() && !cur->empty()) cur = &cur->begin().value();
            while (cur->is_array() && !cur->empty()) cur = &cur->front();
            // For {"a": {"b": ["x"]}} the walk passes through b to x, while the field reported
            // stays a. An empty object or list, or an object inside a list, ends the walk and is
            // written out as JSON.
            message = cur->is_string() ? cur->get<std::string>() : cur->dump();
        }
        details.push_back({{"field", it.key()}, {"message", i18n::translate(message)}});
    }
    return details;
}

Response validation_error_response(const nlohmann::ordered_json& errors) {
    return error_response("validation_error", 422, std::string("validation_error"), validation_details(errors));
}

Response not_found_response(const std::string& resource) { return error_response(resource, 404, std::string("not_found")); }
Response unauthorized_response(const std::string& message) {
    return error_response(message, 401, std::string("unauthorized"));
}
Response forbidden_response(const std::string& message) { return error_response(message, 403, std::string("forbidden")); }
Response bad_request_response(const std::string& message) {
    return error_response(message, 400, std::string("bad_request"));
}

// ---------------------------------------------------------------- error bounds

namespace {

std::atomic<std::size_t> g_max_item_errors{kDefaultMaxItemErrors};
std::atomic<std::size_t> g_max_error_reply_bytes{kDefaultMaxErrorReplyBytes};

// Measures by writing the value out, so quotes and escapes are counted too.
std::size_t written_size(const json& v) {
    std::string out;
    util::append_json(out, v);
    return out.size();
}

// The first `bytes` bytes of `text`, never ending inside a UTF-8 character.
std::string utf8_prefix(const std::string& text, std::size_t bytes) {
    // Past this point text[bytes] is the first byte dropped; while it is a continuation byte the
    // cut moves back. Cutting "aé" (3 bytes) to 2 would split the é, so 1 byte is kept.
    if (bytes >= text.size()) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

// Room kept for a marker ("_cut" with a count, or a list's closing text) and its separator.
constexpr std::size_t kMarkerRoom = 40;
// Below this much room a member is left out rather than cut.
constexpr std::size_t kSmallestCut = 16;

json cut_to(const json& v, std::size_t budget, std::size_t size);

json cut_text(const std::string& text, std::size_t budget) {
    // Escapes make the written form longer than the text: shorten until it fits.
    std::size_t keep = std::min(text.size(), budget);
    for (;;) {
        json out = utf8_prefix(text, keep) + " [cut]";
        const std::size_t size = written_size(out);
        if (size <= budget || keep == 0) return out;
        const std::size_t over = size - budget;
        // With 100 plain letters and a budget of 50, the first try writes 50 + 8 = 58 bytes, so
        // keep falls to 42 and the second fits exactly. Keep shrinks on every round, and at 0 the
        // bare marker is returned even if it exceeds the budget.
        keep = keep > over ? keep - over : 0;
    }
}

json cut_object(const json& v, std::size_t budget) {
    struct Member {
        // The pointers refer into the object being cut, which has to stay unchanged while the
        // members are in use.
        const std::string* key;
        const json* value;
        std::size_t size;  // the written key, its colon and comma, and the written value
    };
    std::vector<Member> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it)
        members.push_back({&it.key(), &it.value(), written_size(it.key()) + 2 + written_size(it.value())});
    // The small members are kept whole; the first that does not fit is cut to the room left.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.size < b.size; });
    // The 2 is for the braces. The test keeps the unsigned subtraction from wrapping on a tiny
    // budget.
    const std::size_t room = budget > kMarkerRoom + 2 ? budget - kMarkerRoom - 2 : 0;
    json out = json::object();
    std::size_t used = 0, left_out = 0;
    for (const Member& m : members) {
        if (used + m.size <= room) {
            out[*m.key] = *m.value;
            used += m.size;
            continue;
        }
        const std::size_t key_size = written_size(*m.key) + 2;
        // This test also keeps the subtraction below from wrapping. Once a member is left out, the
        // later ones, which are no smaller, are left out as well.
        if (left_out == 0 && used + key_size + kSmallestCut <= room) {
            json part = cut_to(*m.value, room - used - key_size, m.size - key_size);
            used += key_size + written_size(part);
            out[*m.key] = std::move(part);
            continue;
        }
        ++left_out;
    }
    // Counts the members missing altogether; a member that was merely shortened is not included.
    if (left_out > 0) out["_cut"] = left_out;
    return out;
}

// Keeps entries from the front, since their order matters, and shortens at most one: the first
// that does not fit.
json cut_list(const json& v, std::size_t budget) {
    const std::size_t room = budget > kMarkerRoom + 2 ? budget - kMarkerRoom - 2 : 0;
    json out = json::array();
    std::size_t used = 0, i = 0;
    for (; i < v.size(); ++i) {
        const std::size_t size = written_size(v[i]) + 1;
        if (used + size <= room) {
            out.push_back(v[i]);
            used += size;
            continue;
        }
        if (used + kSmallestCut <= room) {
            out.push_back(cut_to(v[i], room - used - 1, size - 1));
            // Steps past the shortened entry so that it is not counted as missing: with 10
            // entries, 3 whole and the fourth shortened, the closing text says 6 more.
            ++i;
        }
        break;
    }
    if (i < v.size()) out.push_back("[" + std::to_string(v.size() - i) + " more entries cut]");
    return out;
}

// `v`, whose written form takes `size` bytes, written in at most about `budget` bytes.
json cut_to(const json& v, std::size_t budget, std::size_t size) {
    // `size` is taken as given, so a caller has to pass the written size of this very value; one
    // too small would let an oversized value through whole.
    if (size <= budget) return v;
    if (v.is_string()) return cut_text(v.get_ref<const std::string&>(), budget);
    if (v.is_object()) return cut_object(v, budget);
    if (v.is_array()) return cut_list(v, budget);
    return v;  // numbers, flags and null are small
}

}  // namespace

void set_error_bounds(std::size_t max_item_errors, std::size_t max_error_reply_bytes) {
    // Both bounds have a floor, so a setting of 0 still lets one item error through.
    g_max_item_errors = std::max<std::size_t>(1, max_item_errors);
    g_max_error_reply_bytes = std::max(kMinErrorReplyBytes, max_error_reply_bytes);
}
// Relaxed order is enough because the number stands alone and publishes no other data.
std::size_t max_item_errors() { return g_max_item_errors.load(std::memory_order_relaxed); }
std::size_t max_error_reply_bytes() {
    return g_max_error_reply_bytes.load(std::memory_order_relaxed);
}

std::string ItemErrorBound::summary_text(std::size_t further) {
    return std::to_string(further) + (further == 1 ? " more item has errors." : " more items have errors.");
}

std::string bounded_error_text(const json& body, std::size_t limit) {
    // The room of each level is counted with a little slack; should the written form still pass
    // the limit, it is cut again to a smaller share.
    const std::size_t size = written_size(body);
    // One byte is set aside for the closing newline.
    std::size_t budget = limit > 1 ? limit - 1 : 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string out;
        // Each attempt cuts the full body afresh, so `size` stays valid and markers do not pile
        // up. For a limit of 1000 the budgets run 999, 749, 561 and so on; a body that already
        // fits comes back whole at the first attempt.
        util::append_json(out, cut_to(body, budget, size));
        out += '\n';
        if (out.size() <= limit) return out;
        budget = budget * 3 / 4;
    }
    // The last resort after eight attempts drops the content and keeps the number of members, plus
    // `code` when it is a number.
    json bare = {{"success", false}, {"_cut", body.is_object() ? body.size() : 1}};
    if (body.is_object() && body.contains("code") && body["code"].is_number()) bare["code"] = body["code"];
    return bare.dump() + "\n";
}

}  // namespace quorvel::web
