// webhooks_bp: a base's webhook configurations (list, create, read, change, references,
// delete), test sends, delivery rows and redelivery.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::workflows {

void install_webhook_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::workflows
