// The route groups of the table engine.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::table_routes {

void install_bases_routes(web::Router& router, const std::string& prefix);   // bases_bp, /api/bases
void install_tables_routes(web::Router& router, const std::string& prefix);  // tables_bp, /api
void install_fields_routes(web::Router& router, const std::string& prefix);  // fields_bp, /api

}  // namespace quorvel::table_routes
