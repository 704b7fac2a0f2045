// approvals_bp: a user's approval tasks in a base, one task with its run, the actions on a task
// (approve, reject, transfer) and the approval history of a record.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::workflows {

void install_approval_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::workflows
