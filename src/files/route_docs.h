// Documentation blocks of the attachment, document and geodata route groups, attached after
// they are mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::files {

void document_attachments_routes(web::Router& router, const std::string& prefix);
void document_documents_routes(web::Router& router, const std::string& prefix);
void document_document_versions_routes(web::Router& router, const std::string& prefix);
void document_geo_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::files
