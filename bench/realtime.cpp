// Real-time delivery, measured with C++ WebSocket clients speaking minimal Engine.IO/Socket.IO.
//
// (a) Room emits: N clients in one room, 10,000 emits from the server; messages delivered per
//     second, beside a bare Poco WebSocket server sending the same frames to N plain clients in
//     the same run.
// (b) Record creation: latency of POST /api/tables/<id>/records with 100 clients in the base's
//     room, beside the same server with real-time off.
//
//   bench/realtime [emits=10000] [clients...=100 1000] [records=1000]
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/ThreadPool.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "accounts/tokens.h"
#include "app/application.h"
#include "core/users.h"
#include "realtime/engine.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/libraries.h"
#include "web/server.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Poco::Net::WebSocket;

const json kData = {
    {"table_id", "5f0c6a1e-2a44-4d7b-9a51-0d6f3f8a9b10"},
    {"record",
     {{"id", "0b7d8c2e-1f7a-4c39-8e0b-7c2d5e6f1a23"}, {"values", {{"f1", "hello"}, {"f2", 42}}}}},
    {"changed_by", "9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d"},
    {"timestamp", "2026-12-15T02:00:00.123456+00:00"}};

std::unique_ptr<WebSocket> open_ws(int port, const std::string& path) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    auto ws = std::make_unique<WebSocket>(session, request, response);
    ws->setReceiveTimeout(Poco::Timespan(30, 0));
    return ws;
}

std::string receive_text(WebSocket& ws, std::string& buf) {
    int flags = 0;
    int n = ws.receiveFrame(buf.data(), static_cast<int>(buf.size()), flags);
    if (n <= 0) return "";
    return buf.substr(0, static_cast<std::size_t>(n));
}

void send_text(WebSocket& ws, const std::string& text) {
    ws.sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT);
}

// A Socket.IO client: opens the connection, connects to "/", then counts the events it gets
// (answering pings) until told to stop.
struct Client {
    std::unique_ptr<WebSocket> ws;
    std::atomic<long> events{0};
    std::thread reader;
    std::string buf = std::string(1 << 16, '\0');

    void open(int port, const std::string& token) {
        ws = open_ws(port, "/socket.io/?EIO=4&transport=websocket" +
                               (token.empty() ? std::string() : "&token=" + token));
        receive_text(*ws, buf);  // the open packet
        send_text(*ws, "40");
        while (receive_text(*ws, buf).rfind("40", 0) != 0) {
        }
    }
    void wait_event(const std::string& name) {
        while (true) {
            std::string m = receive_text(*ws, buf);
            if (m.empty()) return;
            if (m == "2") send_text(*ws, "3");
            if (m.rfind("42[\"" + name + "\"", 0) == 0) return;
        }
    }
    void finish() {
        try {
            ws->shutdown();
        } catch (...) {
        }
    }
};

// One thread reads every client's socket (as a client process would with its own event
// loop), counts the event frames and answers pings.
class Readers {
  public:
    explicit Readers(std::vector<std::unique_ptr<Client>>& clients) : clients_(clients) {
        ep_ = ::epoll_create1(0);
        bufs_.resize(clients.size());
        for (std::size_t i = 0; i < clients.size(); ++i) {
            int fd = clients[i]->ws->impl()->sockfd();
            int flags = ::fcntl(fd, F_GETFL, 0);
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~Readers() {
        stop_ = true;
        thread_.join();
        ::close(ep_);
    }

  private:
    void loop() {
        epoll_event events[256];
        char tmp[65536];
        while (!stop_) {
            int n = ::epoll_wait(ep_, events, 256, 50);
            for (int k = 0; k < n; ++k) {
                std::size_t i = events[k].data.u64;
                int fd = clients_[i]->ws->impl()->sockfd();
                while (true) {
                    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
                    if (r <= 0) break;
                    bufs_[i].append(tmp, static_cast<std::size_t>(r));
                }
                parse(i);
            }
        }
    }
    void parse(std::size_t i) {
        std::string& b = bufs_[i];
        std::size_t pos = 0;
        while (b.size() - pos >= 2) {
            auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos);
            std::uint64_t len = p[1] & 0x7F;
            std::size_t head = 2;
            if (len == 126) {
                if (b.size() - pos < 4) break;
                len = (std::uint64_t{p[2]} << 8) | p[3];
                head = 4;
            } else if (len == 127) {
                if (b.size() - pos < 10) break;
                len = 0;
                for (int j = 0; j < 8; ++j) len = (len << 8) | p[2 + j];
                head = 10;
            }
            if (b.size() - pos < head + len) break;
            const char* payload = b.data() + pos + head;
            if (len >= 2 && payload[0] == '4' && payload[1] == '2')
                clients_[i]->events.fetch_add(1, std::memory_order_relaxed);
            else if (len == 1 && payload[0] == '2')
                send_text(*clients_[i]->ws, "3");
            pos += head + len;
        }
        b.erase(0, pos);
    }
    std::vector<std::unique_ptr<Client>>& clients_;
    std::vector<std::string> bufs_;
    int ep_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ------------------------------------------------------------ (a) the bare Poco server

struct BareRegistry {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WebSocket*> sockets;
    bool done = false;
};

class BareHandler final : public Poco::Net::HTTPRequestHandler {
  public:
    explicit BareHandler(BareRegistry& r) : r_(r) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req,
                       Poco::Net::HTTPServerResponse& resp) override {
        WebSocket ws(req, resp);
        ws.setNoDelay(true);
        std::unique_lock lock(r_.mu);
        r_.sockets.push_back(&ws);
        r_.cv.notify_all();
        r_.cv.wait(lock, [&] { return r_.done; });
    }

  private:
    BareRegistry& r_;
};

class BareFactory final : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit BareFactory(BareRegistry& r) : r_(r) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        return new BareHandler(r_);
    }

  private:
    BareRegistry& r_;
};

double wait_all(std::vector<std::unique_ptr<Client>>& clients, long expected,
                Clock::time_point start) {
    while (true) {
        bool all = true;
        for (auto& c : clients)
            if (c->events.load(std::memory_order_relaxed) < expected) {
                all = false;
                break;
            }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (Clock::now() - start > std::chrono::seconds(300)) {
            std::fprintf(stderr, "deliveries incomplete after 300 s\n");
            break;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double bare_rate(int n, int emits, const std::string& packet) {
    BareRegistry registry;
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    socket.listen(1024);
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(n + 8);
    params->setMaxQueued(n + 8);
    Poco::ThreadPool pool("bare", 4, n + 16, 60);
    Poco::Net::HTTPServer server(new BareFactory(registry), pool, socket, params);
    server.start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
        auto c = std::make_unique<Client>();
        c->ws = open_ws(socket.address().port(), "/bare");
        clients.push_back(std::move(c));
    }
    {
        std::unique_lock lock(registry.mu);
        registry.cv.wait(lock, [&] { return static_cast<int>(registry.sockets.size()) == n; });
    }
    Readers readers(clients);
    auto start = Clock::now();
    for (int i = 0; i < emits; ++i)
        for (WebSocket* ws : registry.sockets)
            ws->sendFrame(packet.data(), static_cast<int>(packet.size()), WebSocket::FRAME_TEXT);
    double seconds = wait_all(clients, emits, start);
    for (auto& c : clients) c->finish();
    {
        std::lock_guard lock(registry.mu);
        registry.done = true;
    }
    registry.cv.notify_all();
    server.stopAll(true);
    return static_cast<double>(n) * emits / seconds;
}

double socketio_rate(int n, int emits) {
    quorvel::realtime::EngineSettings s;
    auto io = std::make_shared<quorvel::realtime::SocketIOServer>(s);
    io->on_connect([](const quorvel::realtime::SocketPtr&) { return true; });
    io->on("join", [&io](const quorvel::realtime::SocketPtr& sock, const json&) {
        io->enter_room(sock, "bench");
    });
    io->start();
    quorvel::web::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.max_connections = n + 64;
    quorvel::web::Server http([io](quorvel::web::Request& r) { return io->handle(r); }, o);
    http.start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
        auto c = std::make_unique<Client>();
        c->open(http.port(), "");
        send_text(*c->ws, "42[\"join\"]");
        clients.push_back(std::move(c));
    }
    while (static_cast<int>(io->room_size("bench")) < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Readers readers(clients);
    auto start = Clock::now();
    for (int i = 0; i < emits; ++i) io->emit("data:record_created", kData, "bench");
    double seconds = wait_all(clients, emits, start);
    for (auto& c : clients) c->finish();
    http.stop();
    io->stop();
    return static_cast<double>(n) * emits / seconds;
}

// ------------------------------------------------------------ (b) record-creation latency

struct Latency {
    double median_ms = 0, p95_ms = 0;
};

Latency record_latency(bool realtime, int clients_in_room, int records) {
    auto dir = std::filesystem::temp_directory_path() /
               ("quorvel-bench-rt-" + std::to_string(::getpid()) + (realtime ? "-on" : "-off"));
    std::filesystem::create_directories(dir);
    ::setenv("DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("SECRET_KEY", "bench-secret", 1);
    ::setenv("JWT_SECRET_KEY", "bench-jwt-secret", 1);
    ::setenv("TEST_DATABASE_URL", ("sqlite:///" + (dir / "bench.db").string()).c_str(), 1);
    auto application = quorvel::app::create_app("testing", realtime);
    application->debug = false;
    quorvel::store::create_all(quorvel::store::session());
    quorvel::store::end_session();
    quorvel::web::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    quorvel::web::Server server(
        [application](quorvel::web::Request& r) { return application->handle(r); }, o);
    server.start();

    // Writers: each user may create 100 records a minute, so the load is spread over several.
    const int writers = (records + 79) / 80;
    std::vector<std::string> ids, tokens;
    auto& s = quorvel::store::session();
    for (int i = 0; i < writers; ++i) {
        s.begin();
        auto u = quorvel::core::create_user(
            s, quorvel::core::NewUser{"w" + std::to_string(i) + "@bench.io", "Passw0rd!", "W"});
        s.commit();
        ids.push_back(u["id"]);
        tokens.push_back(
            quorvel::accounts::create_token(ids.back(), "access", 3600, {{"token_version", 0}}));
    }
    quorvel::store::end_session();
    auto call = [&](int who, const std::string& method, const std::string& path, const json& body,
                    int n) {
        Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(server.port()));
        Poco::Net::HTTPRequest req(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
        req.set("Authorization", "Bearer " + tokens[who]);
        req.set("X-Forwarded-For",
                "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
        req.setContentType("application/json");
        std::string text = body.dump();
        req.setContentLength(static_cast<std::streamsize>(text.size()));
        session.sendRequest(req) << text;
        Poco::Net::HTTPResponse resp;
        std::string out(std::istreambuf_iterator<char>(session.receiveResponse(resp)), {});
        return json::parse(out, nullptr, false);
    };
    const std::string base = call(0, "POST", "/api/bases", {{"name", "Bench"}}, 0)["data"]["id"];
    for (int i = 1; i < writers; ++i)
        call(0, "POST", "/api/bases/" + base + "/members",
             {{"email", "w" + std::to_string(i) + "@bench.io"}, {"role", "editor"}}, i);
    const std::string table =
        call(0, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}}, 0)["data"]["id"];

    std::vector<std::unique_ptr<Client>> clients;
    if (realtime) {
        for (int i = 0; i < clients_in_room; ++i) {
            auto c = std::make_unique<Client>();
            c->open(server.port(), tokens[0]);
            send_text(*c->ws, "42[\"room:join\",{\"base_id\":\"" + base + "\"}]");
            c->wait_event("room:joined");
            clients.push_back(std::move(c));
        }
    }
    std::unique_ptr<Readers> readers;
    if (realtime) readers = std::make_unique<Readers>(clients);
    for (int i = 0; i < 20; ++i)  // warm-up
        call(i % writers, "POST", "/api/tables/" + table + "/records", {{"values", json::object()}},
             1000 + i);
    std::vector<double> ms;
    for (int i = 0; i < records; ++i) {
        auto t0 = Clock::now();
        call(i % writers, "POST", "/api/tables/" + table + "/records", {{"values", json::object()}},
             2000 + i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    readers.reset();
    for (auto& c : clients) c->finish();
    server.stop();
    quorvel::app::run_exit_hooks();
    quorvel::store::end_session();
    std::filesystem::remove_all(dir);
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::util::Libraries libraries;  // before any thread starts
    std::signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 16384) {
        lim.rlim_cur = std::min<rlim_t>(16384, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    const int emits = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::vector<int> sizes;
    for (int i = 2; i < argc - (argc > 3 ? 1 : 0); ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {100, 1000};
    const int records = argc > 3 ? std::atoi(argv[argc - 1]) : 1000;

    const std::string packet = "42" + json::array({"data:record_created", kData}).dump();
    std::printf("(a) room emits: %d emits of %zu bytes\n", emits, packet.size());
    for (int n : sizes) {
        double bare = bare_rate(n, emits, packet);
        double ours = socketio_rate(n, emits);
        std::printf(
            "  N=%-5d bare Poco WebSocket: %12.0f msg/s   Socket.IO server: %12.0f msg/s   ratio "
            "%5.1f %%\n",
            n, bare, ours, 100.0 * ours / bare);
    }
    std::printf("(b) record creation, %d requests\n", records);
    Latency off = record_latency(false, 0, records);
    Latency on = record_latency(true, 100, records);
    std::printf("  real-time off:              median %7.3f ms   p95 %7.3f ms\n", off.median_ms,
                off.p95_ms);
    std::printf("  real-time on, 100 in room:  median %7.3f ms   p95 %7.3f ms\n", on.median_ms,
                on.p95_ms);
    std::printf("  ratio:                      median %7.2f x    p95 %7.2f x\n",
                on.median_ms / off.median_ms, on.p95_ms / off.p95_ms);
    return 0;
}
