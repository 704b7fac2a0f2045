// The HTTP server itself, spoken to over raw sockets: slow and idle clients, deadlines,
// keep-alive and pipelining, bodies (fixed, chunked, 100-continue), refused heads, the
// connection cap, status lines and shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/server.h"

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Reply {
    int status = 0;  // 0: the connection closed (or nothing came) before a reply
    std::string status_line;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class Client {
  public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "connect";
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }

    // Reads one reply (a 100 Continue is one), waiting at most `timeout` for each piece.
    Reply read(std::chrono::milliseconds timeout = 10s) {
        Reply r;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(timeout)) return r;
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        auto nl = head.find("\r\n");
        r.status_line = head.substr(0, nl);
        r.status = std::stoi(r.status_line.substr(9, 3));
        while (nl != std::string::npos) {
            auto next = head.find("\r\n", nl + 2);
            std::string line = head.substr(nl + 2, next - nl - 2);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            r.headers[name] = line.substr(colon + 2);
            nl = next;
        }
        std::size_t length =
            r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        if (head_request_) length = 0;
        while (buf_.size() < length)
            if (!fill(timeout)) return Reply{};
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }

    // True when the server closes the connection within `timeout`; what it sends first is kept.
    bool closed_within(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
        return false;
    }
    const std::string& pending() const { return buf_; }
    void expect_head_reply(bool yes) { head_request_ = yes; }

  private:
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string buf_;
    bool head_request_ = false;
};

// Requests to /hold wait until the test opens the gate.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int held = 0;
    std::multiset<std::string> holding;  // bodies of the /hold requests held now
    int let_through = 0;                 // holds that may end while the gate stays shut
    std::multiset<std::string> let_go;   // bodies of holds that may end while it stays shut
    std::vector<std::string> noted;      // bodies of /note requests, in the order they were served
};
Gate& gate() {
    static Gate g;
    return g;
}

// /echo answers the method, path, query and body; /ignore answers without reading the body;
// /status/N answers status N; /sleep/N answers after N milliseconds; /hold waits for the gate;
// /describe answers the body's length as the handler is told it, where the body lies and the
// body.
// /note notes its body in the gate. A request refused its turn answers "refused".
web::Response test_handler(web::Request& req) {
    try {
        if (req.turn_refused) return web::text_response("refused", 200, "text/plain");
        if (req.path == "/describe") {
            const bool in_file = req.body_file >= 0;
            return web::text_response(
                std::to_string(req.content_length) + (in_file ? " file " : " memory ") + req.body(),
                200, "text/plain");
        }
        if (req.path == "/hold") {
            const std::string body = req.body();
            Gate& g = gate();
            std::unique_lock lock(g.mu);
            ++g.held;
            g.holding.insert(body);
            g.cv.notify_all();
            g.cv.wait(lock, [&] { return g.open || g.let_through > 0 || g.let_go.count(body); });
            if (auto it = g.let_go.find(body); it != g.let_go.end())
                g.let_go.erase(it);
            else if (!g.open)
                --g.let_through;
            --g.held;
            g.holding.erase(g.holding.find(body));
            g.cv.notify_all();
            return web::text_response("held", 200, "text/plain");
        }
        if (req.path.rfind("/status/", 0) == 0)
            return web::text_response("x", std::stoi(req.path.substr(8)));
        if (req.path.rfind("/sleep/", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.path.substr(7))));
            return web::text_response("slept", 200, "text/plain");
        }
        if (req.path == "/ignore") return web::text_response("ignored", 200, "text/plain");
        if (req.path == "/note") {
            Gate& g = gate();
            std::lock_guard lock(g.mu);
            g.noted.push_back(req.body());
            return web::text_response("noted", 200, "text/plain");
        }
        return web::text_response(
            req.method + " " + req.path + "?" + req.query_string + "\n" + req.body(), 200,
            "text/plain");
    } catch (const web::HttpError& e) {
        return web::text_response(e.what(), e.status(), "text/plain");
    }
}

std::unique_ptr<web::Server> start_server(web::ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    auto server = std::make_unique<web::Server>(test_handler, options);
    server->start();
    return server;
}

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

TEST(HttpServer, FreshClientsAreAnsweredWhileHundredsOfConnectionsDawdle) {
    web::ServerOptions options;
    options.max_threads = 4;
    options.head_timeout = 30s;
    auto server = start_server(options);
    std::vector<std::unique_ptr<Client>> dawdlers;
    for (int i = 0; i < 300; ++i) {
        dawdlers.push_back(std::make_unique<Client>(server->port()));
        dawdlers.back()->send("GET /echo?slow HTTP/1.1\r\nHost: t\r\n");
    }
    Client kept(server->port());
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(700ms);
        for (auto& d : dawdlers) d->send("X-Line: " + std::to_string(round) + "\r\n");
        Client fresh(server->port());
        fresh.send(get("/echo?fresh"));
        EXPECT_EQ(fresh.read(2s).body, "GET /echo?fresh\n") << "round " << round;
        kept.send(get("/echo?kept"));
        EXPECT_EQ(kept.read(2s).status, 200) << "round " << round;
    }
    // A dawdler that finally ends its head is answered too.
    dawdlers.front()->send("\r\n");
    EXPECT_EQ(dawdlers.front()->read(2s).body, "GET /echo?slow\n");
}

TEST(HttpServer, DeadlinesCloseSlowHeadsSlowBodiesAndIdleConnections) {
    web::ServerOptions options;
    options.head_timeout = 600ms;
    options.idle_timeout = 600ms;
    options.body_timeout = 600ms;
    auto server = start_server(options);

    // The head deadline holds for the whole head: a line now and then does not extend it.
    Client slow_head(server->port());
    auto start = Clock::now();
    slow_head.send("GET /echo HTTP/1.1\r\n");
    std::this_thread::sleep_for(300ms);
    slow_head.send("Host: t\r\n");
    std::this_thread::sleep_for(200ms);
    slow_head.send("X-More: 1\r\n");
    EXPECT_TRUE(slow_head.closed_within(3s));
    EXPECT_GE(Clock::now() - start, 550ms);
    EXPECT_EQ(slow_head.pending().rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u)
        << slow_head.pending();

    // A connection that sends nothing, and a kept-alive one left idle, are closed without a word.
    Client silent(server->port());
    Client idle(server->port());
    idle.send(get("/echo"));
    EXPECT_EQ(idle.read().status, 200);
    EXPECT_TRUE(silent.closed_within(3s));
    EXPECT_TRUE(idle.closed_within(3s));
    EXPECT_EQ(silent.pending(), "");
    EXPECT_EQ(idle.pending(), "");

    // A body that stops coming fails the request with 408 and closes the connection.
    Client slow_body(server->port());
    slow_body.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(slow_body.read(3s).status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(slow_body.closed_within(3s));
}

TEST(HttpServer, SlowBodiesWaitInTheEventLoopNotOnAWorker) {
    web::ServerOptions options;
    options.max_threads = 2;
    options.body_timeout = 1500ms;
    options.min_body_rate = 1000;  // bytes a second after the grace period
    auto server = start_server(options);
    // Far more trickling bodies than workers: nobody else notices them.
    std::vector<std::unique_ptr<Client>> trickles;
    auto started = Clock::now();
    for (int i = 0; i < 20; ++i) {
        trickles.push_back(std::make_unique<Client>(server->port()));
        trickles.back()->send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nx");
    }
    for (int round = 0; round < 3; ++round) {
        Client fresh(server->port());
        fresh.send(get("/echo?fresh"));
        EXPECT_EQ(fresh.read(2s).body, "GET /echo?fresh\n") << "round " << round;
        for (auto& t : trickles) t->send("y");
        std::this_thread::sleep_for(200ms);
    }
    // A body that keeps the minimum rate is served whole, in pieces as slow as the rate allows.
    Client steady(server->port());
    steady.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3000\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(300ms);
        steady.send(std::string(500, 'a' + i));
    }
    auto whole = steady.read(5s);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), std::string("POST /echo?\n").size() + 3000);
    // The trickles fall behind the minimum rate: 408 and closed, past the grace period.
    for (auto& t : trickles) {
        auto r = t->read(10s);
        EXPECT_EQ(r.status_line, "HTTP/1.1 408 Request Timeout");
        EXPECT_TRUE(t->closed_within(3s));
    }
    EXPECT_GE(Clock::now() - started, 1400ms);
}

// Descriptors of this process open on files of `dir` (a spill file has no name there, but its
// descriptor still names the folder).
int files_open_in(const std::string& dir) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0) ++n;
    }
    return n;
}

// Polls `done` for up to `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    for (auto until = Clock::now() + timeout; Clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

TEST(HttpServer, BodiesBeyondTheGatheringBudgetSpillToAFileAndAreServedWhole) {
    char dir_template[] = "/tmp/spill-test-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    web::ServerOptions options;
    options.max_gathered_bytes = 100;
    options.max_threads = 1;
    options.body_timeout = 1500ms;
    options.min_body_rate = 100;
    options.spill_dir = dir;
    auto server = start_server(options);

    // Bodies that pass the budget spill, a fixed-length one and a chunked one, each with a
    // request behind it on its connection.
    Client within(server->port()), fixed(server->port()), chunked(server->port());
    within.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 80\r\n\r\n" +
                std::string(40, 'w'));
    fixed.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 300\r\n\r\n" +
               std::string(150, 'f'));
    chunked.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n96\r\n" +
                 std::string(150, 'c') + "\r\n");
    ASSERT_TRUE(eventually([&] { return files_open_in(dir) >= 2; }));
    // They wait in the event loop: the only worker answers others meanwhile.
    for (int round = 0; round < 3; ++round) {
        Client fresh(server->port());
        fresh.send(get("/echo?fresh"));
        EXPECT_EQ(fresh.read(5s).body, "GET /echo?fresh\n") << "round " << round;
        fixed.send(std::string(50, 'F'));
        chunked.send("32\r\n" + std::string(50, 'C') + "\r\n");
        std::this_thread::sleep_for(100ms);
    }
    within.send(std::string(40, 'W'));
    fixed.send(get("/echo?after-fixed"));
    chunked.send("0\r\n\r\n" + get("/echo?after-chunked"));
    EXPECT_EQ(within.read(5s).body,
              "POST /echo?\n" + std::string(40, 'w') + std::string(40, 'W'));
    EXPECT_EQ(fixed.read(5s).body,
              "POST /echo?\n" + std::string(150, 'f') + std::string(150, 'F'));
    EXPECT_EQ(fixed.read(5s).body, "GET /echo?after-fixed\n");
    EXPECT_EQ(chunked.read(5s).body,
              "POST /echo?\n" + std::string(150, 'c') + std::string(150, 'C'));
    EXPECT_EQ(chunked.read(5s).body, "GET /echo?after-chunked\n");
    EXPECT_EQ(files_open_in(dir), 0);

    // A spilled body left unread by its handler, one cut off by its client and one that falls
    // behind the minimum rate: each file goes with its request.
    Client unread(server->port()), stalled(server->port());
    auto cut = std::make_unique<Client>(server->port());
    unread.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 200\r\n\r\n" +
                std::string(120, 'u'));
    cut->send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 200\r\n\r\n" +
              std::string(120, 'x'));
    stalled.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" +
                 std::string(120, 's'));
    ASSERT_TRUE(eventually([&] { return files_open_in(dir) == 3; }));
    unread.send(std::string(80, 'u') + get("/echo?after-unread"));
    EXPECT_EQ(unread.read(5s).body, "ignored");
    EXPECT_EQ(unread.read(5s).body, "GET /echo?after-unread\n");
    cut->send(std::string(10, 'x'));
    cut.reset();
    EXPECT_EQ(stalled.read(10s).status, 408);
    EXPECT_TRUE(eventually([&] { return files_open_in(dir) == 0; }));
    std::filesystem::remove_all(dir);
}

TEST(HttpServer, EachClientAddressGathersAtMostItsShareOfLargeBodies) {
    web::ServerOptions options;
    options.max_bodies_per_client = 2;
    options.retry_after_seconds = 7;
    options.io_threads = 1;  // input is taken in the order it came
    options.client_address = [](const std::string& peer, const web::Headers& headers) {
        return headers.value("X-Client", peer);
    };
    auto server = start_server(options);
    const std::string rest(2 << 20, '.');  // bodies over 1 MiB count
    auto head = [&](const std::string& client, std::size_t length) {
        return "POST /ignore HTTP/1.1\r\nHost: t\r\nX-Client: " + client +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    Client a1(server->port()), a2(server->port()), b1(server->port());
    a1.send(head("a", rest.size() + 2) + "a1");
    a2.send(head("a", rest.size() + 2) + "a2");
    b1.send(head("b", rest.size() + 2) + "b1");

    // A third large body of the same address is refused at once, in the error envelope, and its
    // connection closed; a chunked one too, once it has grown large.
    Client a3(server->port());
    a3.send(head("a", rest.size() + 2) + "a3");
    auto refused = a3.read(5s);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers["retry-after"], "7");
    EXPECT_EQ(refused.headers["connection"], "close");
    const auto envelope = nlohmann::json::parse(refused.body);
    EXPECT_EQ(envelope["error"], "too_many_requests") << refused.body;
    EXPECT_EQ(envelope["code"], 429) << refused.body;
    EXPECT_TRUE(a3.closed_within(5s));
    Client chunked(server->port());
    chunked.send("POST /ignore HTTP/1.1\r\nHost: t\r\nX-Client: a\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n200000\r\n" + rest);
    EXPECT_EQ(chunked.read(5s).status, 429);

    // Small bodies never count, nor do other addresses' bodies.
    Client small(server->port());
    small.send(head("a", 4) + "sm");
    small.send("al");
    EXPECT_EQ(small.read(5s).status, 200);
    Client b2(server->port());
    b2.send(head("b", rest.size() + 2) + "b2");

    // Once a body of the address has been served, its place is free again.
    a1.send(rest);
    EXPECT_EQ(a1.read(5s).body, "ignored");
    Client a4(server->port());
    a4.send(head("a", rest.size() + 2) + "a4");
    a4.send(rest);
    EXPECT_EQ(a4.read(5s).status, 200);
    for (Client* c : {&a2, &b1, &b2}) {
        c->send(rest);
        EXPECT_EQ(c->read(5s).status, 200);
    }
}

// Sends `head` and `body` whole on a connection of its own and reads until the server closes
// it: the reply, and whether the connection ended cleanly (no reset cut the reply off).
struct Exchange {
    int status = 0;
    std::string reply;
    bool clean = false;
};
Exchange exchange(int port, const std::string& head, const std::string& body) {
    Exchange out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return out;
    }
    bool sent = true;
    for (std::string_view part : {std::string_view(head), std::string_view(body)})
        while (sent && !part.empty()) {
            const ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            if (n <= 0)
                sent = false;
            else
                part.remove_prefix(static_cast<std::size_t>(n));
        }
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.reply.append(buf, static_cast<std::size_t>(n));
    out.clean = sent && n == 0;
    ::close(fd);
    if (out.reply.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(out.reply.substr(9, 3));
    return out;
}

// A chunked body gathered whole counts by the size of its data, as a body with a length does; one
// that went to a spill file is handed over as its data alone in that file, and what follows it
// on the connection is the next request.
TEST(HttpServer, ChunkedBodiesCountByTheirDataAndSpilledOnesLieWholeInTheirFile) {
    char dir_template[] = "/tmp/spill-test-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string head =
        "POST /describe HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* label;
        std::string first, rest;  // sent apart: the first part spills when it passes the budget
        std::string reply;
    } cases[] = {
        {"in memory", "3\r\nabc\r\n", "2;x=y\r\nde\r\n0\r\n\r\n", "5 memory abcde"},
        {"spilled", "96\r\n" + std::string(150, 'a') + "\r\n",
         "A;ext\r\n0123456789\r\n64\r\n" + std::string(100, 'b') + "\r\n0\r\nX-T: 1\r\n\r\n",
         "260 file " + std::string(150, 'a') + "0123456789" + std::string(100, 'b')},
        {"spilled, split inside a size line", "96\r\n" + std::string(150, 'c') + "\r\n1",
         "4\r\n" + std::string(20, 'd') + "\r\n0\r\n\r\n",
         "170 file " + std::string(150, 'c') + std::string(20, 'd')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool spills = std::string(c.label).starts_with("spilled");
        web::ServerOptions options;
        if (spills) options.max_gathered_bytes = 100;
        options.spill_dir = dir;
        auto server = start_server(options);
        Client client(server->port());
        client.send(head + c.first);
        if (spills) {
            ASSERT_TRUE(eventually([&] { return files_open_in(dir) == 1; }));
        }
        client.send(c.rest + get("/echo?next"));
        EXPECT_EQ(client.read(5s).body, c.reply);
        EXPECT_EQ(client.read(5s).body, "GET /echo?next\n");
        EXPECT_TRUE(eventually([&] { return files_open_in(dir) == 0; }));
    }
    std::filesystem::remove_all(dir);
}

// The bytes one client address has in spill files at once have a total: a body that would pass
// it is refused in the error envelope (503 with Retry-After while the address's other bodies
// hold the room, 413 when it alone is larger) and its client reads the refusal; other addresses
// are not held back, and the room comes back as bodies end.
TEST(HttpServer, EachClientAddressSpillsAtMostItsTotal) {
    char dir_template[] = "/tmp/spill-test-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    web::ServerOptions options;
    options.max_gathered_bytes = 100;
    options.spill_dir = dir;
    options.max_spilled_per_client = 1000;
    options.retry_after_seconds = 7;
    options.body_timeout = 60s;  // the first body waits, half sent, while the others are tried
    options.client_address = [](const std::string& peer, const web::Headers& headers) {
        return headers.value("X-Client", peer);
    };
    auto server = start_server(options);
    auto head = [](const std::string& client, std::size_t length) {
        return "POST /ignore HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Client: " + client +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    Client a1(server->port());
    a1.send(head("a", 800) + std::string(600, 'x'));
    ASSERT_TRUE(eventually([&] { return files_open_in(dir) == 1; }));

    struct Case {
        const char* label;
        std::size_t length;
        int status;
        const char* error;
        const char* message;  // in the default language: the head names none
        const char* retry_after;
    } cases[] = {
        {"fits beside the first body only in part", 700, 503, "service_unavailable",
         "服务器繁忙，请 7 秒后重试", "7"},
        {"larger than the whole total", 1500, 413, "http_error", "请求体超过 1000 B 的大小上限",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Its first part spills beside the first body's; the rest would pass the total.
        Client client(server->port());
        client.send(head("a", c.length) + std::string(300, 'y'));
        ASSERT_TRUE(eventually([&] { return files_open_in(dir) == 2; }));
        client.send(std::string(c.length - 300, 'y'));
        Reply r = client.read(5s);
        EXPECT_EQ(r.status, c.status) << r.body;
        const auto envelope = nlohmann::json::parse(r.body, nullptr, false);
        EXPECT_EQ(envelope.is_object() ? envelope["error"] : nlohmann::json(), c.error) << r.body;
        EXPECT_EQ(envelope.is_object() ? envelope["message"] : nlohmann::json(), c.message)
            << r.body;
        EXPECT_EQ(r.headers["retry-after"], c.retry_after);
        EXPECT_TRUE(client.closed_within(10s));
        EXPECT_TRUE(eventually([&] { return files_open_in(dir) == 1; }));
    }
    // Another address spills as much beside it.
    EXPECT_EQ(exchange(server->port(), head("b", 900), std::string(900, 'b')).status, 200);
    // Once the first body has been served its room is free again.
    a1.send(std::string(200, 'x'));
    EXPECT_EQ(a1.read(5s).body, "ignored");
    EXPECT_EQ(exchange(server->port(), head("a", 900), std::string(900, 'a')).status, 200);
    EXPECT_TRUE(eventually([&] { return files_open_in(dir) == 0; }));
    std::filesystem::remove_all(dir);
}

// The minimum rate holds over every window too: a body that sent much at once and then stops is
// dropped a window after it last kept up, long before the rate over the whole body would drop
// it, while one that keeps coming at the rate is served.
TEST(HttpServer, ABodyThatStopsIsDroppedWithinAWindow) {
    char dir_template[] = "/tmp/spill-test-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    web::ServerOptions options;
    options.body_timeout = 500ms;
    options.min_body_rate = 1000;
    options.body_rate_window = 2s;
    options.spill_dir = dir;
    auto server = start_server(options);
    // Over the whole body, 2 MB at once would buy it more than half an hour of silence.
    Client stalled(server->port());
    stalled.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n" +
                 std::string(2000000, 's'));
    ASSERT_TRUE(eventually([&] { return files_open_in(dir) == 1; }));
    const auto stopped = Clock::now();
    Client steady(server->port());
    steady.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 20000\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(200ms);
        steady.send(std::string(1000, 'a'));
    }
    const Reply whole = steady.read(10s);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), std::string("POST /echo?\n").size() + 20000);
    EXPECT_EQ(stalled.read(30s).status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(stalled.closed_within(5s));
    // A window after it stopped, give or take the sweeper's round.
    EXPECT_GE(Clock::now() - stopped, 1500ms);
    EXPECT_TRUE(eventually([&] { return files_open_in(dir) == 0; }));
    std::filesystem::remove_all(dir);
}

TEST(HttpServer, RoutesOfSmallBodiesRefuseLargerOnesBeforeReadingThem) {
    web::ServerOptions options;
    options.small_body_max = 1000;
    std::atomic<int> asked{0};
    options.route_body_max = [&](std::string_view method, std::string_view target) {
        ++asked;
        if (method == "POST" && target.starts_with("/echo/own")) return std::int64_t{3000};
        return method == "POST" && target.starts_with("/echo/large") ? options.max_content_length
                                                                     : std::int64_t{1000};
    };
    auto server = start_server(options);
    const int port = server->port();

    // Declared past the bound: answered 413 with nothing of the body sent.
    Client early(port);
    early.send("POST /echo/small HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\n\r\n");
    Reply refused = early.read(5s);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.headers["connection"], "close");

    // Bodies sent whole at full speed: one past the bound is refused, and what follows its
    // head is read and dropped so that its client reads the answer and a clean end; bodies
    // within their route's bound are served.
    const std::string big(5000000, 'x');
    struct Case {
        std::string target, body;
        int status;
    };
    const std::vector<Case> cases = {
        {"/echo/small", big, 413},
        {"/echo/small?x=1", std::string(1000, 's'), 200},
        {"/echo/large", big, 200},
        {"/echo/large", std::string(1001, 'l'), 200},
        {"/echo/own", std::string(3000, 'o'), 200},
        {"/echo/own", std::string(3001, 'o'), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + std::to_string(c.body.size()));
        const Exchange e = exchange(
            port,
            "POST " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                std::to_string(c.body.size()) + "\r\n\r\n",
            c.body);
        EXPECT_EQ(e.status, c.status);
        EXPECT_TRUE(e.clean);
        if (c.status == 200) {
            EXPECT_TRUE(e.reply.ends_with("?\n" + c.body) || e.reply.ends_with("x=1\n" + c.body));
        }
    }
    // A chunked body is refused as soon as its bytes pass the bound, the small one or a route's
    // own one (within the request limit).
    for (const auto& [target, chunk] : {std::pair{"/echo/small", "7d0\r\n" + std::string(2000, 'c')},
                                        std::pair{"/echo/own", "fa0\r\n" + std::string(4000, 'c')}}) {
        Client chunked(port);
        chunked.send(std::string("POST ") + target +
                     " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
                     "\r\n");
        EXPECT_EQ(chunked.read(5s).status, 413) << target;
    }
    // Small bodies never ask which route takes them.
    const int before = asked.load();
    Client small(port);
    small.send(post("/echo/small", std::string(900, 'a')));
    EXPECT_EQ(small.read(5s).status, 200);
    EXPECT_EQ(asked.load(), before);
}

TEST(HttpServer, ARequestWaitingTooLongForAWorkerIsAnswered503NotTimedOut) {
    web::ServerOptions options;
    options.max_threads = 1;
    options.queue_timeout = 300ms;
    options.retry_after_seconds = 7;
    options.io_threads = 1;  // input is taken in the order it came
    auto server = start_server(options);
    Client busy(server->port());
    busy.send(get("/sleep/4000"));
    std::this_thread::sleep_for(200ms);  // the one worker is taken
    Client waiting(server->port());
    waiting.send(post("/echo", "payload", "Accept-Language: en-US\r\n") + get("/echo?then"));
    auto r = waiting.read(10s);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.headers["retry-after"], "7");
    EXPECT_NE(r.body.find("\"error\":\"service_unavailable\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"code\":503"), std::string::npos) << r.body;
    // The connection goes on: the next request is served normally.
    EXPECT_EQ(waiting.read(10s).body, "GET /echo?then\n");
    EXPECT_EQ(busy.read(10s).body, "slept");
}

// Writes, the reads the server is told to pace, and the runs it is told apart, each take at most
// their share of the workers; runs count apart from the writes.
enum class LaneKind { Writes, Paced, Runs };
class BoundedLane : public ::testing::TestWithParam<LaneKind> {};

TEST_P(BoundedLane, TakesAtMostItsShareOfTheWorkers) {
    const LaneKind kind = GetParam();
    web::ServerOptions options;
    options.max_threads = 3;
    if (kind == LaneKind::Writes) options.max_writing = 2;
    if (kind == LaneKind::Paced) options.max_paced = 2;
    if (kind == LaneKind::Runs) options.max_running = 2, options.max_writing = 1;
    options.max_per_owner = 2;  // the requests all come from one address
    options.paced = [](std::string_view line) { return line.starts_with("GET /hold?"); };
    options.runs = [](std::string_view line) { return line.starts_with("POST /hold?run"); };
    // Long enough that the read below finds the free worker well within it on a loaded machine.
    options.queue_timeout = 3s;
    auto server = start_server(options);
    Gate& g = gate();
    // Three requests that do not end until the gate opens: two take workers, the third waits.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        clients.push_back(std::make_unique<Client>(server->port()));
        clients.back()->send(kind == LaneKind::Paced  ? get("/hold?" + n)
                             : kind == LaneKind::Runs ? post("/hold?run" + n, "x")
                                                      : post("/hold", "x"));
    }
    {
        std::unique_lock lock(g.mu);
        ASSERT_TRUE(g.cv.wait_for(lock, 30s, [&] { return g.held == 2; }));
    }
    if (kind == LaneKind::Runs) {
        // The one write worker is still free for writes.
        Client writer(server->port());
        writer.send(post("/echo?write", "w"));
        EXPECT_EQ(writer.read(30s).body, "POST /echo?write\nw");
    }
    // A read still finds the third worker, and the request left waiting is told to come back
    // later instead of holding it.
    Client reader(server->port());
    reader.send(get("/echo?read"));
    EXPECT_EQ(reader.read(30s).body, "GET /echo?read\n");
    std::vector<bool> refused(clients.size(), false);
    const auto deadline = Clock::now() + 30s;
    while (std::count(refused.begin(), refused.end(), true) == 0 && Clock::now() < deadline)
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (clients[i]->read(100ms).status == 503) refused[i] = true;
    EXPECT_EQ(std::count(refused.begin(), refused.end(), true), 1);
    {
        std::lock_guard lock(g.mu);
        EXPECT_EQ(g.held, 2);
        g.open = true;
    }
    g.cv.notify_all();
    for (std::size_t i = 0; i < clients.size(); ++i)
        if (!refused[i]) {
            EXPECT_EQ(clients[i]->read(30s).body, "held");
        }
    std::lock_guard lock(g.mu);
    g.open = false;
}

INSTANTIATE_TEST_SUITE_P(HttpServer, BoundedLane,
                         ::testing::Values(LaneKind::Writes, LaneKind::Paced, LaneKind::Runs),
                         [](const auto& info) {
                             return info.param == LaneKind::Paced  ? "Paced"
                                    : info.param == LaneKind::Runs ? "Runs"
                                                                   : "Writes";
                         });

// Writes are taken in their owners' turns, and an owner holds at most its share of the write
// workers at once (2 of 4 here), alone or not: its further writes wait while workers are free,
// others' writes take those workers at once, and its next write is taken when one of its own
// writes ends. Of the writes waiting for a worker, the one whose owner holds the fewest goes
// first, whichever came first.
TEST(HttpServer, WritesAreServedInOwnerTurns) {
    web::ServerOptions options;
    options.max_threads = 8;
    options.max_writing = 4;
    options.queue_timeout = 30s;
    options.io_threads = 1;  // input is taken in the order it came
    options.owner_of = [](const std::string&, const web::Headers& headers) {
        return headers.value("X-Owner");
    };
    auto server = start_server(options);
    const int port = server->port();
    Gate& g = gate();
    {
        std::lock_guard lock(g.mu);
        g.noted.clear();
    }
    std::map<std::string, std::unique_ptr<Client>> holds;
    // A /hold of the owner its body starts with ("a1": owner a).
    auto hold = [&](const std::string& body) {
        holds[body] = std::make_unique<Client>(port);
        holds[body]->send(post("/hold", body, "X-Owner: " + body.substr(0, 1) + "\r\n"));
    };
    auto note = [&](Client& c, const std::string& owner) {
        c.send(post("/note", owner, "X-Owner: " + owner + "\r\n"));
    };
    auto holding = [&](const std::multiset<std::string>& bodies) {
        std::unique_lock lock(g.mu);
        return g.cv.wait_for(lock, 30s, [&] { return g.holding == bodies; });
    };
    // Once a read sent after them is answered, the requests sent before it have been read and
    // wait for a worker (or have one).
    auto read_in = [&] {
        Client read(port);
        read.send(get("/echo?after"));
        return read.read(30s).body == "GET /echo?after\n";
    };

    hold("a1");
    hold("a2");
    ASSERT_TRUE(holding({"a1", "a2"}));
    hold("a3");
    ASSERT_TRUE(read_in());
    Client b(port);
    note(b, "b");
    EXPECT_EQ(b.read(30s).body, "noted");
    // The two free workers go to b's holds, not to a's third.
    hold("b1");
    hold("b2");
    EXPECT_TRUE(holding({"a1", "a2", "b1", "b2"}));
    {
        std::lock_guard lock(g.mu);
        g.let_go = {"a1", "a2"};
    }
    g.cv.notify_all();
    EXPECT_TRUE(holding({"a3", "b1", "b2"}));
    EXPECT_EQ(holds["a1"]->read(30s).body, "held");
    EXPECT_EQ(holds["a2"]->read(30s).body, "held");

    // The lane full (a and d hold one worker each, b two): a's write came first, but c's, whose
    // owner holds none, goes first whichever worker comes free.
    hold("d1");
    ASSERT_TRUE(holding({"a3", "b1", "b2", "d1"}));
    Client a(port), c(port);
    note(a, "a");
    ASSERT_TRUE(read_in());
    note(c, "c");
    ASSERT_TRUE(read_in());
    {
        std::lock_guard lock(g.mu);
        EXPECT_EQ(g.noted, std::vector<std::string>{"b"});  // both wait: the lane is full
        g.let_through = 1;
    }
    g.cv.notify_all();
    EXPECT_EQ(c.read(30s).body, "noted");
    EXPECT_EQ(a.read(30s).body, "noted");
    {
        std::lock_guard lock(g.mu);
        EXPECT_EQ(g.noted, (std::vector<std::string>{"b", "c", "a"}));
        g.open = true;
    }
    g.cv.notify_all();
    for (const auto& [body, h] : holds) {
        if (body != "a1" && body != "a2") {
            EXPECT_EQ(h->read(30s).body, "held") << body;
        }
    }
    std::lock_guard lock(g.mu);
    g.open = false;
    g.let_through = 0;
    g.noted.clear();
}

// A write of an owner at its share that waits past the queue's wait is answered 503 as any
// other, though the lane has workers free; and the next request on its connection waits its turn
// rather than be served by the worker that answered it.
TEST(HttpServer, ACappedOwnersWriteWaitingPastTheQueueWaitIsAnswered503) {
    web::ServerOptions options;
    options.max_threads = 8;
    options.max_writing = 4;
    // Long enough that the holds find their free workers well within it on a loaded machine.
    options.queue_timeout = 2s;
    options.retry_after_seconds = 7;
    options.owner_of = [](const std::string&, const web::Headers& headers) {
        return headers.value("X-Owner");
    };
    auto server = start_server(options);
    Gate& g = gate();
    {
        std::lock_guard lock(g.mu);
        g.noted.clear();
    }
    std::vector<std::unique_ptr<Client>> holds;
    for (const char* body : {"a1", "a2"}) {
        holds.push_back(std::make_unique<Client>(server->port()));
        holds.back()->send(post("/hold", body, "X-Owner: a\r\n"));
    }
    {
        std::unique_lock lock(g.mu);
        ASSERT_TRUE(g.cv.wait_for(lock, 30s, [&] { return g.held == 2; }));
    }
    Client third(server->port());
    third.send(post("/hold", "a3", "X-Owner: a\r\n") + post("/note", "a", "X-Owner: a\r\n"));
    Reply r = third.read(30s);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.headers["retry-after"], "7");
    EXPECT_EQ(third.read(30s).status, 503);
    {
        std::lock_guard lock(g.mu);
        EXPECT_EQ(g.holding, (std::multiset<std::string>{"a1", "a2"}));
        EXPECT_TRUE(g.noted.empty());
        g.open = true;
    }
    g.cv.notify_all();
    for (auto& h : holds) EXPECT_EQ(h->read(30s).body, "held");
    std::lock_guard lock(g.mu);
    g.open = false;
}

// A run that the lane's admission check refuses is answered at once by its handler, told so,
// though every worker of the lane is held; each run let in gives its place back once answered:
// served, answered 503 after waiting past the queue's wait, or following another run on its
// connection (checked again as it joins the lane).
TEST(HttpServer, RunsRefusedAdmissionAreAnsweredAtOnceAndGiveTheirPlacesBack) {
    struct Places {
        std::mutex mu;
        std::map<std::string, int> held;
        int entered = 0, refused = 0, left = 0;
    } places;
    web::ServerOptions options;
    options.max_threads = 4;
    options.max_running = 2;
    // Long enough that the refused run finds a free worker well within it on a loaded machine.
    options.queue_timeout = 2s;
    options.owner_of = [](const std::string&, const web::Headers& headers) {
        return headers.value("X-Owner");
    };
    options.runs = [](std::string_view line) {
        return line.starts_with("POST /hold?run") || line.starts_with("POST /echo?run");
    };
    // One run at a time per owner.
    options.run_admission.enter = [&places](const std::string& owner) {
        std::lock_guard lock(places.mu);
        if (places.held[owner] >= 1) {
            ++places.refused;
            return false;
        }
        ++places.held[owner];
        ++places.entered;
        return true;
    };
    options.run_admission.leave = [&places](const std::string& owner) {
        std::lock_guard lock(places.mu);
        --places.held[owner];
        ++places.left;
    };
    auto server = start_server(options);
    const int port = server->port();
    Gate& g = gate();
    auto run = [](const std::string& path, const std::string& owner) {
        return post(path, owner, "X-Owner: " + owner + "\r\n");
    };
    Client a(port), b(port);
    a.send(run("/hold?run", "a"));
    b.send(run("/hold?run", "b"));
    {
        std::unique_lock lock(g.mu);
        ASSERT_TRUE(g.cv.wait_for(lock, 30s, [&] { return g.held == 2; }));
    }
    Client a2(port);
    a2.send(run("/hold?run", "a"));
    EXPECT_EQ(a2.read(30s).body, "refused");
    Client c(port);
    c.send(run("/echo?run", "c"));
    EXPECT_EQ(c.read(30s).status, 503);
    {
        std::lock_guard lock(places.mu);
        EXPECT_EQ(places.held, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 0}}));
        g.open = true;
    }
    g.cv.notify_all();
    EXPECT_EQ(a.read(30s).body, "held");
    EXPECT_EQ(b.read(30s).body, "held");
    Client d(port);
    d.send(run("/echo?run", "d") + run("/echo?run", "d"));
    EXPECT_EQ(d.read(30s).body, "POST /echo?run\nd");
    EXPECT_EQ(d.read(30s).body, "POST /echo?run\nd");
    {
        std::lock_guard lock(places.mu);
        EXPECT_EQ(places.entered, 5);
        EXPECT_EQ(places.refused, 1);
        EXPECT_EQ(places.left, 5);
        for (const auto& [owner, held] : places.held) EXPECT_EQ(held, 0) << owner;
    }
    std::lock_guard lock(g.mu);
    g.open = false;
}

TEST(HttpServer, KeepAliveAndPipelinedRequests) {
    auto server = start_server();
    Client c(server->port());
    // Three requests in one write, answered in order on the one connection.
    c.send(get("/echo?a=1") + post("/echo", "hello") + get("/echo/%C3%A9"));
    EXPECT_EQ(c.read().body, "GET /echo?a=1\n");
    EXPECT_EQ(c.read().body, "POST /echo?\nhello");
    EXPECT_EQ(c.read().body, "GET /echo/\xC3\xA9?\n");
    // The connection is kept between requests; a body the handler did not read is skipped.
    std::this_thread::sleep_for(100ms);
    c.send(post("/ignore", "abcde") + get("/echo?after"));
    EXPECT_EQ(c.read().body, "ignored");
    EXPECT_EQ(c.read().body, "GET /echo?after\n");
    // HEAD: the length of the body a GET would get, and no body.
    c.send("HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n" + get("/echo?next"));
    c.expect_head_reply(true);
    auto head = c.read();
    c.expect_head_reply(false);
    EXPECT_EQ(head.headers["content-length"], "12");  // "HEAD /echo?\n"
    EXPECT_EQ(c.read().body, "GET /echo?next\n");

    struct Case {
        std::string request;
        std::string connection;  // the reply's Connection header
        bool kept;
    };
    for (const auto& k : std::vector<Case>{
             {get("/echo", "Connection: close\r\n"), "close", false},
             {"GET /echo HTTP/1.0\r\n\r\n", "close", false},
             {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
             {get("/echo"), "", true}}) {
        Client one(server->port());
        one.send(k.request);
        auto r = one.read();
        EXPECT_EQ(r.status, 200) << k.request;
        EXPECT_EQ(r.headers["connection"], k.connection) << k.request;
        EXPECT_EQ(one.closed_within(300ms), !k.kept) << k.request;
        EXPECT_TRUE(r.headers.count("date"));
    }
}

TEST(HttpServer, ChunkedBodiesAndContinue) {
    web::ServerOptions options;
    options.max_content_length = 64;
    auto server = start_server(options);

    Client c(server->port());
    c.send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
        "chunked\r\n\r\n5;note=1\r\nhello\r\n");
    std::this_thread::sleep_for(100ms);
    c.send("6\r\n world\r\n0\r\nX-Trailer: yes\r\n\r\n" + get("/echo?after"));
    EXPECT_EQ(c.read().body, "POST /echo?\nhello world");
    EXPECT_EQ(c.read().body, "GET /echo?after\n");

    // 100 Continue is sent as soon as the head is in: the body is gathered before the handler
    // runs, whether it reads it or not.
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.read().status_line, "HTTP/1.1 100 Continue");
    c.send("body");
    EXPECT_EQ(c.read().body, "POST /echo?\nbody");
    Client unread(server->port());
    unread.send(
        "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(unread.read().status_line, "HTTP/1.1 100 Continue");
    unread.send("body" + get("/echo?next"));
    EXPECT_EQ(unread.read().body, "ignored");
    EXPECT_EQ(unread.read().body, "GET /echo?next\n");

    // A chunked body over the limit answers 413; a malformed chunk 400; both close.
    std::string big = "186a0\r\n" + std::string(100000, 'x') + "\r\n0\r\n\r\n";
    for (const auto& [body, status] :
         std::vector<std::pair<std::string, int>>{{big, 413}, {"zz\r\nhello\r\n", 400}}) {
        Client bad(server->port());
        bad.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
        EXPECT_EQ(bad.read().status, status) << body.substr(0, 10);
        EXPECT_TRUE(bad.closed_within(3s)) << body.substr(0, 10);
    }
}

TEST(HttpServer, MalformedOrOversizedHeadsAreRefusedAndClosed) {
    auto server = start_server();
    struct Case {
        std::string request;
        int status;
    };
    for (const auto& k : std::vector<Case>{
             {"GET /\r\n\r\n", 400},
             {"GET /a b HTTP/1.1\r\n\r\n", 400},
             {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
             {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400},
             {"GET / HTTP/1.1\r\nBad Name: a\r\n\r\n", 400},
             {"POST / HTTP/1.1\r\nContent-Length: 1, 2\r\n\r\n", 400},
             {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 400},
             {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
             {"GET / HTTP/1.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
             {"GET /" + std::string(40000, 'a'), 414}}) {
        Client c(server->port());
        c.send(k.request);
        auto r = c.read();
        EXPECT_EQ(r.status, k.status) << k.request.substr(0, 60);
        EXPECT_EQ(r.headers["connection"], "close");
        EXPECT_TRUE(c.closed_within(3s)) << k.request.substr(0, 60);
    }
}

TEST(HttpServer, StatusLinesCarryTheirReasonPhrases) {
    auto server = start_server();
    Client c(server->port());
    for (const auto& [status, line] :
         std::vector<std::pair<int, std::string>>{{200, "HTTP/1.1 200 OK"},
                                                  {201, "HTTP/1.1 201 Created"},
                                                  {204, "HTTP/1.1 204 No Content"},
                                                  {400, "HTTP/1.1 400 Bad Request"},
                                                  {401, "HTTP/1.1 401 Unauthorized"},
                                                  {403, "HTTP/1.1 403 Forbidden"},
                                                  {404, "HTTP/1.1 404 Not Found"},
                                                  {405, "HTTP/1.1 405 Method Not Allowed"},
                                                  {409, "HTTP/1.1 409 Conflict"},
                                                  {413, "HTTP/1.1 413 Content Too Large"},
                                                  {415, "HTTP/1.1 415 Unsupported Media Type"},
                                                  {422, "HTTP/1.1 422 Unprocessable Content"},
                                                  {429, "HTTP/1.1 429 Too Many Requests"},
                                                  {500, "HTTP/1.1 500 Internal Server Error"},
                                                  {503, "HTTP/1.1 503 Service Unavailable"}}) {
        c.send(get("/status/" + std::to_string(status)));
        auto r = c.read();
        EXPECT_EQ(r.status_line, line);
        // 204 has no body, so no length either.
        EXPECT_EQ(r.headers.count("content-length"), status == 204 ? 0u : 1u) << status;
    }
}

TEST(HttpServer, ConnectionCapMakesRoomFromIdleConnectionsOrAnswers503) {
    web::ServerOptions options;
    options.max_connections = 16;
    auto server = start_server(options);
    // Idle kept-alive connections give way to a newcomer, the longest idle first.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<Client>(server->port()));
        idle.back()->send(get("/echo"));
        EXPECT_EQ(idle.back()->read().status, 200);
        if (i == 0) std::this_thread::sleep_for(100ms);
    }
    {
        Client newcomer(server->port());
        newcomer.send(get("/echo?new"));
        EXPECT_EQ(newcomer.read().body, "GET /echo?new\n");
        EXPECT_TRUE(idle.front()->closed_within(3s));
    }
    // Connections in the middle of a head are not dropped for one: the newcomer is refused.
    std::vector<std::unique_ptr<Client>> busy;
    idle.clear();
    std::this_thread::sleep_for(1500ms);  // room for the server to see the closes on a loaded machine
    for (int i = 0; i < 16; ++i) {
        busy.push_back(std::make_unique<Client>(server->port()));
        busy.back()->send("GET /echo HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(1000ms);
    Client refused(server->port());
    EXPECT_EQ(refused.read().status_line, "HTTP/1.1 503 Service Unavailable");
}

TEST(HttpServer, StopClosesEveryConnectionPromptly) {
    web::ServerOptions options;
    options.body_timeout = 30s;
    options.head_timeout = 30s;
    auto server = start_server(options);
    Client reading(server->port());  // its handler waits for the rest of the body
    reading.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nx");
    Client dawdling(server->port());
    dawdling.send("GET /echo HTTP/1.1\r\n");
    Client idle(server->port());
    idle.send(get("/echo"));
    EXPECT_EQ(idle.read().status, 200);
    std::this_thread::sleep_for(100ms);
    auto start = Clock::now();
    server->stop();
    EXPECT_LT(Clock::now() - start, 5s);
    for (Client* c : {&reading, &dawdling, &idle}) EXPECT_TRUE(c->closed_within(3s));
    server->stop();  // a second stop does nothing
}

}  // namespace
