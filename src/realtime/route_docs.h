// Documentation block of the real-time status route, attached after it is mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::realtime {

void document_realtime_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::realtime
