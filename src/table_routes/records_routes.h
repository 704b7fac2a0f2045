// records_bp (/api): records with paging and search, batches, history, links, child records,
// formula preview and the linkable-record search.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::table_routes {

void install_records_routes(web::Router& router, const std::string& prefix);

// Whether record listings write their pages straight from the stored values texts (the default)
// or build each record's document first; both write the same bytes (tests compare them).
void set_streamed_listing(bool on);

}  // namespace quorvel::table_routes
