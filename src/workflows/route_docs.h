// Documentation blocks of the workflow route groups, attached after they are mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::workflows {

void document_workflow_routes(web::Router& router, const std::string& prefix);
void document_workflow_template_routes(web::Router& router, const std::string& prefix);
void document_approval_routes(web::Router& router, const std::string& prefix);
void document_webhook_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::workflows
