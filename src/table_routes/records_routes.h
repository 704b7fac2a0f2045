// records_bp (/api): records with paging and search, batches, history, links, child records,
// formula preview and the linkable-record search.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace quorvel::table_routes {

void install_records_routes(web::Router& router, const std::string& prefix);

// Whether record listings write their pages straight from the stored values texts (the default)
// or build each record's document first; both write the same bytes (tests compare them).
void set_streamed_listing(bool on);

// Whether a request line ("GET /api/tables/<id>/records?search=... HTTP/1.1") asks for a search
// of a table's records: a listing with a search, or the linkable-record search with a keyword.
bool is_record_search(std::string_view request_line);

}  // namespace quorvel::table_routes
