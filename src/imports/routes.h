// The route group of imports, exports and tables made from spreadsheets.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::imports {

void install_import_export_routes(web::Router& router,
                                  const std::string& prefix);  // import_export_bp, /api

}  // namespace quorvel::imports
