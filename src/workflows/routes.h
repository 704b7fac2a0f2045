// workflows_bp: creating, reading, publishing and pausing workflows, their nodes, trigger and
// runs, and the manual trigger of workflows on a record.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::workflows {

void install_workflow_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::workflows
