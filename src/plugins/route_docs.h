// Documentation blocks of the plugin route group, attached after it is mounted.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::plugins {

void document_plugin_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::plugins
