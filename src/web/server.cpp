#include "web/server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <fstream>

#include "util/thread.h"

namespace quorvel::web {
namespace {

class RequestHandler final : public Poco::Net::HTTPRequestHandler {
public:
    RequestHandler(const std::function<Response(Request&)>& handler, std::int64_t max_len)
        : handler_(handler), max_len_(max_len) {}

    void handleRequest(Poco::Net::HTTPServerRequest& in, Poco::Net::HTTPServerResponse& out) override {
        Request req;
        req.method = in.getMethod();
        const std::string& uri = in.getURI();
        auto q = uri.find('?');
        std::string raw_path = uri.substr(0, q);
        try {
            Poco::URI::decode(raw_path, req.path);
        } catch (...) {
            req.path = raw_path;
        }
        if (q != std::string::npos) {
            req.query_string = uri.substr(q + 1);
            req.query = parse_query(req.query_string);
        }
        req.headers.items.reserve(in.size());
        for (const auto& [k, v] : in) req.headers.items.emplace_back(k, v);
        req.peer_address = in.clientAddress().host().toString();
        // Without a length or chunked encoding the body is empty (reading would wait for the
        // client to close the connection).
        req.body_stream = (in.hasContentLength() || in.getChunkedTransferEncoding()) ? &in.stream() : nullptr;
        req.content_length = in.hasContentLength() ? in.getContentLength64() : -1;
        req.max_content_length = max_len_;

        Response resp = handler_(req);

        // An unread body must not be taken for the next request on this connection.
        if (req.content_length > max_len_) {
            out.setKeepAlive(false);
        } else {
            try {
                req.body();
            } catch (...) {
                out.setKeepAlive(false);
            }
        }

        out.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(resp.status));
        if (!resp.content_type.empty()) out.setContentType(resp.content_type);
        for (const auto& [k, v] : resp.headers) out.set(k, v);
        const bool head = req.method == "HEAD";
        if (!resp.file_path.empty()) {
            std::ifstream file(resp.file_path, std::ios::binary);
            file.seekg(0, std::ios::end);
            auto size = static_cast<std::streamsize>(file.tellg());
            file.seekg(0);
            out.setContentLength64(size);
            std::ostream& os = out.send();
            if (!head) Poco::StreamCopier::copyStream(file, os);
            return;
        }
        // The header and the whole body go out in two writes, sent at once (no waiting for the
        // peer's acknowledgement of the header before the body leaves).
        static_cast<Poco::Net::HTTPServerRequestImpl&>(in).socket().setNoDelay(true);
        out.setContentLength64(static_cast<Poco::Int64>(resp.body.size()));
        if (head) {
            out.send();
            return;
        }
        out.sendBuffer(resp.body.data(), resp.body.size());
    }

private:
    const std::function<Response(Request&)>& handler_;
    std::int64_t max_len_;
};

class Factory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Factory(const std::function<Response(Request&)>& handler, std::int64_t max_len)
        : handler_(handler), max_len_(max_len) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new RequestHandler(handler_, max_len_);
    }

private:
    const std::function<Response(Request&)>& handler_;
    std::int64_t max_len_;
};

}  // namespace

struct Server::Impl {
    std::function<Response(Request&)> handler;
    ServerOptions options;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    int port = 0;
};

Server::Server(std::function<Response(Request&)> handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    Poco::Net::SocketAddress addr(impl_->options.host, static_cast<Poco::UInt16>(impl_->options.port));
    Poco::Net::ServerSocket socket;
    socket.bind(addr, true);
    socket.listen(256);
    impl_->port = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(impl_->options.max_threads);
    params->setMaxQueued(1024);
    params->setKeepAlive(true);
    params->setMaxKeepAliveRequests(0);
    params->setKeepAliveTimeout(Poco::Timespan(15, 0));
    params->setTimeout(Poco::Timespan(60, 0));
    params->setThreadIdleTime(Poco::Timespan(30, 0));
    impl_->pool = std::make_unique<Poco::ThreadPool>("http", 4, impl_->options.max_threads + 4, 60);
    impl_->server = std::make_unique<Poco::Net::HTTPServer>(
        new Factory(impl_->handler, impl_->options.max_content_length), *impl_->pool, socket, params);
}

Server::~Server() { stop(); }

void Server::start() { impl_->server->start(); }

void Server::stop() {
    if (impl_->server) {
        impl_->server->stopAll(true);
        impl_->server.reset();
    }
    if (impl_->pool) {
        impl_->pool->joinAll();
        impl_->pool.reset();
    }
}

int Server::port() const { return impl_->port; }

}  // namespace quorvel::web
