// The Engine.IO layer under hostile or silent clients: pings and their time-out, refused
// requests, size limits and the bounded send queue.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "realtime/engine.h"
#include "support/harness.h"
#include "web/server.h"

namespace quorvel::testing::realtime_tests {
namespace {

using namespace std::chrono_literals;
using realtime::EngineSettings;
using realtime::SocketIOServer;
using realtime::SocketPtr;

// A Socket.IO server alone, accepting every connection, on a free port.
struct EngineRig {
    explicit EngineRig(EngineSettings s) : io(std::make_shared<SocketIOServer>(s)) {
        io->on_connect([](const SocketPtr&) { return true; });
        io->on("join", [this](const SocketPtr& sock, const json&) { io->enter_room(sock, "r"); });
        io->start();
        web::ServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        auto server_io = io;
        http = std::make_unique<web::Server>(
            [server_io](web::Request& r) { return server_io->handle(r); }, o);
        http->start();
    }
    ~EngineRig() {
        http->stop();
        io->stop();
    }
    int port() const { return http->port(); }
    std::shared_ptr<SocketIOServer> io;
    std::unique_ptr<web::Server> http;
};

// A WebSocket client speaking Engine.IO by hand.
struct RawClient {
    explicit RawClient(int port)
        : session("127.0.0.1", static_cast<Poco::UInt16>(port)),
          request(Poco::Net::HTTPRequest::HTTP_GET, "/socket.io/?EIO=4&transport=websocket",
                  Poco::Net::HTTPMessage::HTTP_1_1),
          ws(session, request, response) {
        ws.setReceiveTimeout(Poco::Timespan(5, 0));
    }
    void send(const std::string& text) {
        ws.sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
    }
    // The next text frame; "" when the server closed the connection.
    std::string receive() {
        std::string buf(2 * 1024 * 1024, '\0');
        int flags = 0;
        int n = ws.receiveFrame(buf.data(), static_cast<int>(buf.size()), flags);
        if (n <= 0 || (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) ==
                          Poco::Net::WebSocket::FRAME_OP_CLOSE)
            return "";
        return buf.substr(0, static_cast<std::size_t>(n));
    }
    Poco::Net::HTTPClientSession session;
    Poco::Net::HTTPRequest request;
    Poco::Net::HTTPResponse response;
    Poco::Net::WebSocket ws;
};

TEST(EngineTest, PingsAreSentAndASilentClientIsClosed) {
    EngineSettings s;
    s.ping_interval_ms = 200;
    s.ping_timeout_ms = 300;
    s.workers = 2;
    EngineRig rig(s);
    RawClient answering(rig.port());
    RawClient silent(rig.port());
    json open = json::parse(answering.receive().substr(1));
    EXPECT_EQ(open["pingInterval"], 200);
    EXPECT_EQ(open["pingTimeout"], 300);
    EXPECT_EQ(open["maxPayload"], 1000000);
    EXPECT_EQ(open["upgrades"], json::array());
    EXPECT_GE(open["sid"].get<std::string>().size(), 21u);  // 128 random bits
    ASSERT_EQ(silent.receive()[0], '0');
    answering.send("40");
    EXPECT_EQ(answering.receive().substr(0, 2), "40");

    // The answering client answers every ping for a while, on a thread of its own.
    std::atomic<int> pings{0};
    std::thread answer([&] {
        auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            std::string m = answering.receive();
            if (m != "2") break;
            ++pings;
            answering.send("3");
        }
    });
    // The silent client gets its ping and, without a pong, is closed after the time-out.
    EXPECT_EQ(silent.receive(), "2");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.receive(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    answer.join();
    EXPECT_GE(pings.load(), 4);
    EXPECT_EQ(rig.io->connection_count(), 1u);
}

TEST(EngineTest, RefusedRequestsAndLimits) {
    EngineSettings s;
    s.max_payload = 1000;
    s.workers = 2;
    EngineRig rig(s);
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
        int code;
    };
    const std::string base = "/socket.io/?EIO=4&transport=polling";
    const Case cases[] = {
        {"GET", "/socket.io/?EIO=3&transport=polling", "", 400, 5},
        {"GET", "/socket.io/?transport=polling", "", 400, 5},
        {"GET", "/socket.io/?EIO=4&transport=flash", "", 400, 0},
        {"GET", base + "&sid=unknown", "", 400, 1},
        {"POST", base + "&sid=unknown", "40", 400, 1},
        {"POST", base, "40", 400, 2},
        {"GET", "/socket.io/?EIO=4&transport=websocket", "", 400, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply r = http_request(rig.port(), c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body_json()["code"], c.code);
    }

    // A polling session: packets joined by the record separator, any origin allowed.
    HttpReply open = http_request(rig.port(), "GET", base);
    ASSERT_EQ(open.status, 200);
    EXPECT_EQ(open.header("access-control-allow-origin"), "*");
    const std::string sid = json::parse(open.body.substr(1))["sid"];
    const std::string with_sid = base + "&sid=" + sid;
    // Broken packets are dropped; a foreign namespace is refused; "/" connects.
    HttpReply post = http_request(rig.port(), "POST", with_sid,
                                  "4\x1e"
                                  "42[\x1e"
                                  "4Zjunk\x1e"
                                  "9\x1e"
                                  "40/admin,\x1e"
                                  "40");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, "ok");
    std::string got;
    for (int i = 0; i < 20 && got.find("40{") == std::string::npos; ++i)
        got += http_request(rig.port(), "GET", with_sid).body + "\x1e";
    EXPECT_NE(got.find("44/admin,{\"message\":\"Invalid namespace\"}"), std::string::npos) << got;
    EXPECT_NE(got.find("40{\"sid\":"), std::string::npos) << got;
    // A body over maxPayload ends the session.
    HttpReply big = http_request(rig.port(), "POST", with_sid, "4" + std::string(2000, 'x'));
    EXPECT_EQ(big.status, 413);
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         rig.io->connection_count() > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(http_request(rig.port(), "GET", with_sid).body_json()["code"], 1);

    // A WebSocket message over maxPayload closes the connection.
    RawClient ws(rig.port());
    ASSERT_EQ(ws.receive()[0], '0');
    ws.send("4" + std::string(5000, 'y'));
    EXPECT_EQ(ws.receive(), "");
}

TEST(EngineTest, AClientThatStopsReadingIsClosedAtTheQueueLimit) {
    using Clock = std::chrono::steady_clock;
    EngineSettings s;
    s.max_queue = 20;
    s.workers = 2;
    EngineRig rig(s);
    RawClient reader(rig.port());
    RawClient stalled(rig.port());
    for (RawClient* c : {&reader, &stalled}) {
        ASSERT_EQ(c->receive()[0], '0');
        c->send("40");
        EXPECT_EQ(c->receive().substr(0, 2), "40");
        c->send("42[\"join\"]");
    }
    for (auto deadline = Clock::now() + 30s; rig.io->room_size("r") < 2 && Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rig.io->room_size("r"), 2u);
    // The reader takes everything; the stalled client never reads, so once its socket's
    // buffers are full its queue fills up and it is closed.
    std::atomic<bool> reading{true};
    std::atomic<int> received{0};
    std::thread drain([&] {
        while (reading) {
            try {
                const std::string m = reader.receive();
                if (m.empty()) return;
                if (m.rfind("42[\"bulk\"", 0) == 0) ++received;
            } catch (const Poco::TimeoutException&) {
                // Nothing sent for a while (a slow machine); keep reading.
            } catch (...) {
                return;  // the connection failed; the checks below tell
            }
        }
    });
    // Each message goes out only when the reader has taken all but a few of the earlier ones,
    // so however slowly the reader's thread runs, its own queue stays far below the limit.
    const json chunk = std::string(64 * 1024, 'z');
    int sent = 0;
    for (auto deadline = Clock::now() + 120s;
         rig.io->room_size("r") == 2 && sent < 5000 && Clock::now() < deadline;) {
        if (sent - received.load() >= 4) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        rig.io->emit("bulk", chunk, "r");
        ++sent;
    }
    for (auto deadline = Clock::now() + 30s;
         rig.io->connection_count() > 1 && Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.io->room_size("r"), 1u);
    EXPECT_EQ(rig.io->connection_count(), 1u);
    reading = false;
    rig.io->emit("bulk", "last", "r");
    drain.join();
}

}  // namespace
}  // namespace quorvel::testing::realtime_tests
