// Documentation block of the open API's route group, attached after the group is mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::open_api {

void document_open_api_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::open_api
