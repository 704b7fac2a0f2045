// records_bp (/api): records with paging and search, batches, history, links, child records,
// formula preview and the linkable-record search.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::tables {

void install_records_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::tables
