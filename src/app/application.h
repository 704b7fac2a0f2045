// The application: configuration, extensions, route groups, request hooks and the
// first-request services, built by `create_app`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "web/http.h"
#include "web/security.h"
#include "web/server.h"

namespace quorvel::app {

class Application {
public:
    std::string config_name;
    Config config;
    // Debug mode of requests: the configuration's flag until the entry program hands over its own.
    std::atomic<bool> debug{false};
    web::Router router;
    web::CorsOptions cors;
    bool socketio_ready = false;        // the Socket.IO server has its engine
    bool static_serving_installed = false;

    // Answers one request: hooks, route, error handlers, then the reply headers.
    web::Response handle(web::Request& request);

    // The largest body of the route that answers `method` and `target` (the request line's path
    // and query): its own bound, the small bound, or the request limit for routes that take
    // large bodies; a path that no route answers takes small ones.
    std::int64_t route_body_max(std::string_view method, std::string_view target) const;
    // The server's settings that come from the configuration (body limits, parse budget).
    void configure_server(web::ServerOptions& options) const;

    // The first-request flag; set once, atomically, by the first request.
    bool services_started() const { return first_request_.load(); }

private:
    friend std::shared_ptr<Application> create_app(const std::string&, bool, bool);
    void init_services();
    web::Response dispatch(web::Request& request);
    std::atomic<bool> first_request_{false};
};

// Builds one complete application. `serving`: this build serves requests (it binds the
// workflow execution engine and becomes the serving application).
std::shared_ptr<Application> create_app(const std::string& config_name = "default", bool enable_realtime = false,
                                        bool serving = true);

// Seeds the default e-mail templates, then the system workflow templates (each keeps what is
// there); a failure is printed and start-up goes on. Run after the schema work.
void seed_default_templates();
// Builds from now on leave the seeding to the caller, which runs seed_default_templates after
// its schema work (the entry program's start-up sequence and `migrate`).
void seed_after_schema_work();

// The application that serves requests, or null.
std::shared_ptr<Application> serving_app();

// The folder of the data shipped with the server (resources/ in the program folder).
std::string resources_folder();

// The route groups of every subsystem, in mounting order.
std::vector<web::RouteGroup> route_groups();

// Exit hooks run once, in the reverse order of registration.
void register_exit_hook(std::string name, std::function<void()> hook);
void run_exit_hooks();

// GET /api/health
web::Response health_check(web::Request& request);

}  // namespace quorvel::app
