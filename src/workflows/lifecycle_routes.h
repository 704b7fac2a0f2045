// The workflow routes of listing, editing, deleting, snapshots, resuming, cloning and versions,
// and the administrators' statistics of the record-time scan.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::workflows {

void install_workflow_lifecycle_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::workflows
