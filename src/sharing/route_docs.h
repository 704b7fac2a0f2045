// Documentation blocks of the sharing route groups, attached after they are mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::sharing {

void document_dashboards_routes(web::Router& router, const std::string& prefix);
void document_dashboards_share_routes(web::Router& router, const std::string& prefix);
void document_shares_routes(web::Router& router, const std::string& prefix);
void document_form_shares_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::sharing
