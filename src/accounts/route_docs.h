// Documentation blocks of the account route groups, attached after the groups are mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::accounts {

void document_auth_routes(web::Router& router, const std::string& prefix);
void document_auth_captcha_routes(web::Router& router, const std::string& prefix);
void document_users_routes(web::Router& router, const std::string& prefix);
void document_admin_routes(web::Router& router, const std::string& prefix);
void document_oauth_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::accounts
