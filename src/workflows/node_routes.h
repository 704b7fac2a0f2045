// Workflow routes that front the node services: the test run of a script node and the webhook
// deliveries of one run.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::workflows {

void install_workflow_node_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::workflows
