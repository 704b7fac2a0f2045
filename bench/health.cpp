// Drives GET /api/health over loopback with many keep-alive connections and prints
// requests per second, beside a bare Poco handler measured the same way in the same run.
//
//   bench/health [connections=32] [seconds=5]
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "store/database.h"
#include "util/libraries.h"
#include "web/server.h"

namespace {

class BareHandler final : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& out) override {
        // Built on the first request and then reused, so the baseline spends nothing on composing
        // JSON.
        static const std::string body = R"({"service":"quorvel","status":"healthy","timestamp":"2026-01-01T00:00:00.000000"})";
        out.setContentType("application/json");
        // drive finds the end of a response by its Content-Length. Without this header it would
        // take the length as 0 and count the response before its body had been read.
        out.setContentLength64(static_cast<Poco::Int64>(body.size()));
        out.send() << body;
    }
};

class BareFactory final : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // The server calls this for each request and deletes the handler afterwards, so it must be
        // a fresh heap object.
        return new BareHandler;
    }
};

// Sends requests on `connections` keep-alive connections for `seconds`; answers requests/s.
double drive(int port, int connections, int seconds) {
    // The threads capture these locals by reference, which holds only because every thread is
    // joined before the function returns.
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Language: en-US\r\n\r\n";
    for (int c = 0; c < connections; ++c) {
        // Each thread owns one connection and sends its next request only after the previous
        // response is complete, so at most `connections` requests are in flight.
        threads.emplace_back([&] {
            Poco::Net::StreamSocket sock(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
            // Turns off Nagle's algorithm, so small requests are not held back waiting for an
            // acknowledgement.
            sock.setNoDelay(true);
            std::string buf;
            char chunk[8192];
            // Relaxed order is enough because the flag guards no other data; a thread that sees it
            // late just completes another request.
            while (!stop.load(std::memory_order_relaxed)) {
                sock.sendBytes(request.data(), static_cast<int>(request.size()));
                // Nothing is pipelined, so no bytes of a later response can be lost by clearing
                // here.
                buf.clear();
                std::size_t need = std::string::npos;
                while (true) {
                    int n = sock.receiveBytes(chunk, sizeof chunk);
                    // Zero means the peer closed the connection. This thread ends without counting
                    // the partial response, while the others carry on.
                    if (n <= 0) return;
                    buf.append(chunk, static_cast<std::size_t>(n));
                    // The headers may arrive over several reads, so the total size stays unknown
                    // until the blank line is found.
                    if (need == std::string::npos) {
                        auto end = buf.find("\r\n\r\n");
                        if (end == std::string::npos) continue;
                        auto cl = buf.find("Content-Length: ");
                        // The 16 skips the header name, colon and space, leaving strtoul at the
                        // digits; it stops at the carriage return.
                        std::size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
                        // Headers ending at offset 120 with a length of 90 give 120 + 4 + 90 = 214
                        // bytes in all, the 4 being the blank line's own characters.
                        need = end + 4 + len;
                    }
                    if (buf.size() >= need) break;
                }
                done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    // The count is taken before joining, so responses that finish while the threads wind down are
    // not added to a period that has already ended.
    long count = done.load();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : threads) t.join();
    return static_cast<double>(count) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    // Being declared first in main, it is also destroyed last, after both servers and the pool.
    quorvel::util::Libraries libraries;  // before any thread starts
    const int connections = argc > 1 ? std::atoi(argv[1]) : 32;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    // Both servers get the same thread limit, so the comparison does not rest on different pool
    // sizes.
    const int threads = 64;

    // The process id keeps runs that overlap in separate directories.
    auto dir = std::filesystem::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()));
    // Both variables must be set before create_app runs. With an absolute temporary path the
    // database URL has four slashes, the last one starting the path.
    std::filesystem::create_directories(dir);
    ::setenv("DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("TEST_DATABASE_URL", ("sqlite:///" + (dir / "bench.db").string()).c_str(), 1);
    auto application = quorvel::app::create_app("testing", false);
    application->debug = false;
    quorvel::web::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is why drive is given server.port() after
    // start.
    options.port = 0;
    options.max_threads = threads;
    quorvel::web::Server server([application](quorvel::web::Request& r) { return application->handle(r); }, options);
    server.start();

    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    socket.listen(256);
    // The params object is reference counted and the server takes a share, so it is not deleted
    // here; the factory passed below is owned by the server too.
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(threads);
    params->setMaxQueued(1024);
    params->setKeepAlive(true);
    // Zero means no limit on requests per connection, so the server does not close a connection
    // midway through a run.
    params->setMaxKeepAliveRequests(0);
    Poco::ThreadPool pool("bare", 4, threads + 4, 60);
    Poco::Net::HTTPServer bare(new BareFactory, pool, socket, params);
    bare.start();

    drive(server.port(), connections, 1);  // warm-up (also starts the first-request services)
    // The bare handler is measured before and after the health run, so a steady drift in machine
    // speed affects both sides alike. Runs of 50000 and 54000 average 52000, and a health rate of
    // 39000 then prints as 75.0 %.
    double bare_rps = drive(socket.address().port(), connections, seconds);
    double health_rps = drive(server.port(), connections, seconds);
    double bare_rps2 = drive(socket.address().port(), connections, seconds);
    double bare_avg = (bare_rps + bare_rps2) / 2;

    std::printf("connections: %d, seconds per run: %d\n", connections, seconds);
    std::printf("bare Poco handler:  %10.0f requests/s\n", bare_avg);
    std::printf("GET /api/health:    %10.0f requests/s\n", health_rps);
    std::printf("ratio:              %10.1f %%\n", 100.0 * health_rps / bare_avg);

    // Both servers stop before the exit hooks and the session end, and the directory goes last
    // because the database path lies inside it.
    bare.stopAll(true);
    server.stop();
    quorvel::app::run_exit_hooks();
    quorvel::store::end_session();
    std::filesystem::remove_all(dir);
    return 0;
}
