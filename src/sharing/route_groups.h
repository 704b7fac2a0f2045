// The route groups of sharing, forms and dashboards.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::sharing {

void install_shares_routes(web::Router& router, const std::string& prefix);       // shares_bp
void install_form_shares_routes(web::Router& router, const std::string& prefix);  // form_shares_bp
void install_dashboards_routes(web::Router& router, const std::string& prefix);   // dashboards_bp
void install_dashboards_share_routes(web::Router& router,
                                     const std::string& prefix);  // dashboards_share_bp

}  // namespace quorvel::sharing
