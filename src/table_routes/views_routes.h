// views_bp: the views of a table, their order and default flag, the view-type catalogue, the
// record tree of a view with a parent field, and the creation of that parent field.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::table_routes {

void install_views_routes(web::Router& router, const std::string& prefix);  // views_bp, /api

// The view-type catalogue answered by GET /views/types.
web::json view_type_catalogue();

}  // namespace quorvel::table_routes
