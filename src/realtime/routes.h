// realtime_bp: whether real-time collaboration is on, and where clients connect.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::realtime {

void install_realtime_routes(web::Router& router, const std::string& prefix);  // /api

}  // namespace quorvel::realtime
