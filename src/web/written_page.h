// A paged reply whose items are written straight into the body by the caller.
//
//   return web::paginated_written_response([&](std::string& out) { /* items, comma-separated */ },
//                                          total, page, per_page);
#pragma once

#include <functional>
#include <string>

#include "web/http.h"

namespace quorvel::web {

// paginated_response's reply with the items written by `write_items` (the compact JSON text of
// each item, separated by commas, as util::append_json writes documents).
Response paginated_written_response(const std::function<void(std::string&)>& write_items,
                                    long long total, long long page, long long per_page,
                                    const std::string& message = "fetch_success");

}  // namespace quorvel::web
