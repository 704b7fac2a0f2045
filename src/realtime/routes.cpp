#include "realtime/routes.h"

#include "core/server_config.h"
#include "web/envelope.h"

namespace quorvel::realtime {

namespace {

// GET /api/realtime/status: public. The address's host and port settings (SOCKET_HOST, HOST,
// SOCKET_PORT, PORT) are set by no configuration, so it is the local host on port 5000.
web::Response status(web::Request&) {
    auto config = core::server_config();
    const bool enabled = config && config->realtime_enabled;
    web::json data{{"enabled", enabled},
                   {"socket_url", enabled ? web::json("ws://localhost:5000") : web::json(nullptr)}};
    return web::success_response(data);
}

}  // namespace

void install_realtime_routes(web::Router& router, const std::string& prefix) {
    router.get(prefix + "/realtime/status", status);
}

}  // namespace quorvel::realtime
