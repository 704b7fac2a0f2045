// The route groups of sharing, forms and dashboards, and the checks their routes share.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "web/errors.h"
#include "web/http.h"

namespace quorvel::sharing {

void install_shares_routes(web::Router& router, const std::string& prefix);       // shares_bp
void install_form_shares_routes(web::Router& router, const std::string& prefix);  // form_shares_bp
void install_dashboards_routes(web::Router& router, const std::string& prefix);   // dashboards_bp
void install_dashboards_share_routes(web::Router& router,
                                     const std::string& prefix);  // dashboards_share_bp

// Refuses a request body whose member `name` is not valid: a 400 naming the member and `text`.
[[noreturn]] inline void refuse_member(const char* name, const char* text) {
    using Errors = nlohmann::ordered_json;
    throw web::SchemaValidationError(Errors{{name, Errors::array({text})}});
}

}  // namespace quorvel::sharing
