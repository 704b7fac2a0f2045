// The plugin routes: packages and their global status (administrators), installations and
// configurations in bases (base owners), script runs, endpoint calls and the outbound proxy
// (editors), run logs (base admins), and the signed sandbox pages, files and vendor scripts.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace quorvel::plugins {

void install_plugin_routes(web::Router& router, const std::string& prefix);

// Whether a request line ("POST /api/plugins/<id>/call/<endpoint> HTTP/1.1") asks for a plugin
// script run or endpoint call, which may wait long for run memory and then run for long.
bool is_plugin_run(std::string_view request_line);

}  // namespace quorvel::plugins
