// Route groups of the accounts subsystem.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::accounts {

// auth_bp at /api/auth: sign-up, sign-in, tokens, profile, password and e-mail routes.
void install_auth_routes(web::Router& router, const std::string& prefix);
// auth_captcha_bp at /api: GET {prefix}/auth/captcha.
void install_auth_captcha_routes(web::Router& router, const std::string& prefix);
// users_bp at /api: the user directory.
void install_users_routes(web::Router& router, const std::string& prefix);
// admin_bp at /api/admin: the administrator console.
void install_admin_routes(web::Router& router, const std::string& prefix);
// oauth_bp at /api/oauth: client applications and the client-credentials token endpoint.
void install_oauth_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::accounts
