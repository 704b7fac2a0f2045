// The route group of the open API.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::open_api {

// open_api_bp at /api/open/v1: the open API of client applications.
void install_open_api_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::open_api
