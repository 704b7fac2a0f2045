// Route groups of the mail subsystem.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::mail {

// The users' own notifications and the administrators' notification log and statistics.
void install_notification_routes(web::Router& router, const std::string& prefix);

// The administrators' templates, e-mail log and statistics (mounted under /api/admin/email).
void install_email_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::mail
