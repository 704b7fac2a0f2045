// Documentation blocks of the e-mail and notification route groups, attached after they are
// mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::mail {

void document_email_routes(web::Router& router, const std::string& prefix);
void document_notification_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::mail
