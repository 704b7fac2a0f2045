// The plugin routes: packages and their global status (administrators), installations and
// configurations in bases (base owners), script runs, endpoint calls and the outbound proxy
// (editors), run logs (base admins), and the signed sandbox pages, files and vendor scripts.
#pragma once

#include <string>

#include "web/http.h"

namespace quorvel::plugins {

void install_plugin_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::plugins
