// The reply envelope every JSON route answers with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/http.h"

namespace quorvel::web {

// The data is taken by value: a reply built for the response is moved in, not copied.
Response success_response(json data = nullptr, const std::string& message = "operation_success",
                          int code = 200, const std::optional<json>& meta = std::nullopt);
Response created_response(json data = nullptr, const std::string& message = "resource_created",
                          int code = 201);
Response paginated_response(json items, long long total, long long page, long long per_page,
                            const std::string& message = "fetch_success");
// The same reply written item by item, without gathering the items into one document first.
Response paginated_response(const std::vector<json>& items, long long total, long long page,
                            long long per_page, const std::string& message = "fetch_success");
Response error_response(const std::string& message = "operation_failed", int code = 400,
                        const std::optional<std::string>& error = std::nullopt,
                        const std::optional<json>& details = std::nullopt,
                        const std::optional<std::string>& request_id = std::nullopt);
// errors: an object (insertion order kept) from field name to a list of messages or one message.
Response validation_error_response(const nlohmann::ordered_json& errors);
Response not_found_response(const std::string& resource = "resource_not_found");
Response unauthorized_response(const std::string& message = "unauthorized_access");
Response forbidden_response(const std::string& message = "forbidden");
Response bad_request_response(const std::string& message = "param_error");

// The pagination member of a paginated reply.
json pagination_meta(long long total, long long page, long long per_page);
// One `details` entry per field, in the given order, with the field's first message translated.
json validation_details(const nlohmann::ordered_json& errors);

}  // namespace quorvel::web
