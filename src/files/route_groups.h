// The route groups of files, documents and region data.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::files {

void install_documents_routes(web::Router& router,
                              const std::string& prefix);  // documents_bp, /api
void install_document_versions_routes(web::Router& router,
                                      const std::string& prefix);  // document_versions_bp, /api
void install_geo_routes(web::Router& router, const std::string& prefix);  // geo_bp, /api
void install_attachments_routes(web::Router& router,
                                const std::string& prefix);  // attachments_bp, /api/attachments

}  // namespace quorvel::files
