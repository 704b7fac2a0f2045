/*
 * Writes the headers that limit what a browser may do with a reply: the content policy, the fixed
 * security group and the cross-origin permission. add_security_headers reads the framing header
 * left by the route before overwriting it, so it has to run after the route. apply_cors works
 * independently and grants nothing unless path, Origin header and configured list all agree.
 */
#include "web/security.h"

#include <algorithm>

namespace quorvel::web {

std::string get_csp_header(const std::string& nonce, const std::string& report_uri) {
    std::string script = "script-src 'self' 'unsafe-inline' 'unsafe-eval' blob: data:";
    // Browsers that understand nonces ignore 'unsafe-inline' once one is listed, so passing a
    // nonce also stops inline scripts that lack it.
    if (!nonce.empty()) script += " 'nonce-" + nonce + "'";
    std::vector<std::string> d = {"default-src 'self'",
                                  script,
                                  "style-src 'self' 'unsafe-inline'",
                                  "img-src 'self' data: blob: https:",
                                  "font-src 'self' data:",
                                  "connect-src 'self' ws: wss: blob:",
                                  "worker-src 'self' blob: data:",
                                  "object-src 'none'",
                                  "base-uri 'self'",
                                  "form-action 'self'",
                                  "frame-ancestors 'none'"};
    if (!report_uri.empty()) d.push_back("report-uri " + report_uri);
    std::string out;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i) out += "; ";
        out += d[i];
    }
    return out;
}

void add_security_headers(Response& r, const std::string&, bool debug, bool force_https) {
    // Built once and shared by all replies, hence without a nonce, which would have to differ per
    // reply.
    static const std::string csp = get_csp_header();
    // A route may let the page be framed by this origin (the plugin sandbox's pages and
    // files); it then brings its own policy or none. Any other framing value is replaced.
    const bool sandbox = r.header("X-Frame-Options") == std::optional<std::string>("SAMEORIGIN");
    r.set_header("X-Content-Type-Options", "nosniff");
    r.set_header("X-Frame-Options", sandbox ? "SAMEORIGIN" : "DENY");
    r.set_header("X-XSS-Protection", "1; mode=block");
    r.set_header("Referrer-Policy", "strict-origin-when-cross-origin");
    r.set_header("Permissions-Policy", "geolocation=(), microphone=(), camera=(), payment=(), usb=()");
    if (r.is_json()) {
        r.set_header("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
        r.set_header("Pragma", "no-cache");
        r.set_header("Expires", "0");
    }
    if (!debug && !sandbox) {
        r.set_header("Content-Security-Policy", csp);
        // Browsers remember this for 31536000 seconds (365 days), subdomains included. It is
        // nested here, so debug and sandbox replies go without it.
        if (force_https) r.set_header("Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload");
    }
}

bool is_cors_preflight(const Request& request) {
    // An OPTIONS request without this header is an ordinary request.
    return request.method == "OPTIONS" && request.headers.has("Access-Control-Request-Method");
}

void apply_cors(const Request& request, Response& response, const CorsOptions& options) {
    // The closing slash matters: "/api" and "/apix" get no headers.
    if (request.path.rfind("/api/", 0) != 0) return;
    auto origin = request.headers.get("Origin");
    if (!origin) return;
    // Origins are compared as exact text, scheme and port included; a "*" in the list is no
    // wildcard.
    if (std::find(options.origins.begin(), options.origins.end(), *origin) == options.origins.end()) return;
    // The origin is echoed because browsers reject "*" on requests with credentials. Vary then
    // keeps caches from giving one origin's reply to another.
    response.set_header("Access-Control-Allow-Origin", *origin);
    response.set_header("Access-Control-Allow-Credentials", "true");
    response.set_header("Vary", "Origin");
    if (is_cors_preflight(request)) {
        response.set_header("Access-Control-Allow-Methods", "DELETE, GET, OPTIONS, POST, PUT");
        if (auto h = request.headers.get("Access-Control-Request-Headers"))
            response.set_header("Access-Control-Allow-Headers", *h);
    } else {
        // Scripts of another origin cannot read this reply header unless it is exposed.
        response.set_header("Access-Control-Expose-Headers", "Authorization");
    }
}

}  // namespace quorvel::web
