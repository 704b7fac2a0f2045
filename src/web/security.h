// Headers every reply leaves with: the security group, no-cache for JSON, the
// Content-Security-Policy outside debug mode, and cross-origin permission for /api/*. A reply
// whose route set X-Frame-Options "SAMEORIGIN" keeps it and gets no policy from the frame.
#pragma once

#include <string>
#include <vector>

#include "web/http.h"

namespace quorvel::web {

std::string get_csp_header(const std::string& nonce = "", const std::string& report_uri = "");
void add_security_headers(Response& response, const std::string& path, bool debug, bool force_https);

struct CorsOptions {
    std::vector<std::string> origins;
};
// Adds cross-origin headers for an allowed origin on paths under /api/; answers whether the
// request is a preflight that the caller should answer without running a route.
bool is_cors_preflight(const Request& request);
void apply_cors(const Request& request, Response& response, const CorsOptions& options);

}  // namespace quorvel::web
