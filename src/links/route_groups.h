// The route groups of link fields and lookup fields.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::links {

// POST /fields/link, PUT and DELETE /fields/<field_id>/link, GET /tables/<table_id>/links
// (mounted under /api beside fields_bp).
void install_link_field_routes(web::Router& router, const std::string& prefix);
// lookup_bp, /api: the lookup field's creation, update and preview.
void install_lookup_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::links
