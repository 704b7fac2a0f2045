#include "web/envelope.h"

#include "i18n/i18n.h"
#include "util/json_writer.h"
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
    if (error) body["error"] = *error;
    if (details) body["details"] = *details;
    if (request_id) body["request_id"] = *request_id;
    return json_response(body, code);
}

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

}  // namespace quorvel::web
