// Documentation blocks of the table engine's route groups, attached after they are mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::table_routes {

void document_bases_routes(web::Router& router, const std::string& prefix);
void document_tables_routes(web::Router& router, const std::string& prefix);
void document_fields_routes(web::Router& router, const std::string& prefix);
void document_records_routes(web::Router& router, const std::string& prefix);
void document_views_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::table_routes
