// The HTTP server: Poco's threaded server handing every request to one handler function.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "web/http.h"

namespace quorvel::web {

struct ServerOptions {
    std::string host = "0.0.0.0";
    int port = 5000;  // 0: any free port
    int max_threads = 64;
    std::int64_t max_content_length = 52428800;
};

class Server {
public:
    Server(std::function<Response(Request&)> handler, ServerOptions options);
    ~Server();
    void start();
    void stop();
    int port() const;  // the bound port

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::web
