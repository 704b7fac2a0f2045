// What the hooks and guards leave for the rest of a request, reachable from any code that
// runs on the request's thread.
#pragma once

#include <any>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::web {

class Request;

struct RequestContext {
    Request* request = nullptr;
    std::string request_id;
    std::string language = "zh-CN";
    bool debug = false;
    // Set by authentication.
    nlohmann::json current_user;      // the user's representation, null when none
    std::string current_user_id;      // the token's subject as text
    std::string user_id;
    std::string token_subject;        // subject of a token verified during this request
    // The outcome of the bearer token's verification, for the token kind and Authorization
    // header named by verified_token_key: guards that run one after another verify it once.
    std::string verified_token_key;
    std::any verified_token;
    // Open API.
    nlohmann::json oauth_app;
    std::string oauth_app_id;
    nlohmann::json oauth_scopes;
    bool is_service_account = false;
    // Values the login limiter leaves for record_login_attempt.
    nlohmann::json login;
    // The old value a route leaves for the operation log.
    nlohmann::json old_value;
};

// The calling thread's request context, or null outside a request.
RequestContext* current_context();

// Installs a context for the calling thread for the life of the scope.
class ContextScope {
public:
    explicit ContextScope(RequestContext& ctx);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    RequestContext* previous_;
};

// The current request id, or "" outside a request.
std::string current_request_id();

}  // namespace quorvel::web
