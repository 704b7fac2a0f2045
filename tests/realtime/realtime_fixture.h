// Shared set-up of the real-time tests: an application with real-time on over a fresh
// database, served on a free port; users signed in with access tokens; and a Node program
// that drives npm socket.io-client connections as a real peer (JSON lines in and out).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/redis.h"
#include "store/database.h"
#include "support/harness.h"

namespace quorvel::testing::realtime_tests {

struct User {
    std::string id;
    std::string email;
    std::string token;
    std::string name;
};

// An application built with real-time on (or off), served on a free loopback port.
class RealtimeServer {
  public:
    explicit RealtimeServer(Env env = {}, bool realtime = true);
    ~RealtimeServer();
    app::Application& app() { return *app_; }
    int port() const { return server_->port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    HttpReply request(const std::string& method, const std::string& path,
                      const std::string& body = "",
                      const std::map<std::string, std::string>& headers = {});

  private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> env_;
    std::shared_ptr<app::Application> app_;
    std::unique_ptr<web::Server> server_;
};

// A user created directly, with an access token.
User make_user(const std::string& stem = "rt");
// Calls the API as `who` (no token when empty) and checks the status; answers the JSON.
json api(RealtimeServer& server, const User& who, const std::string& method,
         const std::string& path, const json& body = nullptr, int status = 200);

// The Node peer. Reports are kept in arrival order; each wait takes the first report not taken
// yet that matches.
class NodePeer {
  public:
    NodePeer();
    ~NodePeer();
    void send(const json& command);
    void connect(const std::string& id, const std::string& url,
                 const json& options = json::object());
    void emit(const std::string& id, const std::string& event, const json& data);
    void emit_bare(const std::string& id, const std::string& event);
    void close(const std::string& id);
    std::optional<json> wait(const std::function<bool(const json&)>& match,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The data of the next `event` received by connection `id`; fails the test on a time-out.
    json event(const std::string& id, const std::string& name,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<json> maybe_event(const std::string& id, const std::string& name,
                                    std::chrono::milliseconds timeout);
    // Reports of `id` not taken yet (events named `name`, or all when empty).
    std::vector<json> pending(const std::string& id, const std::string& name = "");

  private:
    void read_loop();
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<json, bool>> reports_;  // report, taken
};

// True when node can run the peer (installing its package with npm ci when missing).
bool node_available();

// One application with real-time on and one Node peer for a suite.
class RealtimeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!node_available()) return;
        server_ = new RealtimeServer();
        peer_ = new NodePeer();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "node and socket.io-client are not available";
    }
    void TearDown() override { store::end_session(); }

    static std::string next_id() {
        static int n = 0;
        return "c" + std::to_string(++n);
    }
    // A connection authenticated by its query token; answers its id once connect_ack came.
    static std::string connect(const User& u, const json& options = json::object()) {
        std::string id = next_id();
        json o = options;
        if (!o.contains("query")) o["query"] = {{"token", u.token}};
        peer_->connect(id, server_->url(), o);
        json ack = peer_->event(id, "connect_ack");
        EXPECT_EQ(ack["status"], "ok");
        return id;
    }
    static std::string create_base(const User& owner) {
        return api(*server_, owner, "POST", "/api/bases", {{"name", "Live"}}, 201)["data"]["id"];
    }
    static void add_member(const User& owner, const std::string& base, const User& u,
                           const std::string& role = "viewer") {
        api(*server_, owner, "POST", "/api/bases/" + base + "/members",
            {{"email", u.email}, {"role", role}}, 201);
    }
    static std::shared_ptr<cache::RedisClient> redis() { return cache::redis_client(); }

    static RealtimeServer* server_;
    static NodePeer* peer_;
};
inline RealtimeServer* RealtimeTest::server_ = nullptr;
inline NodePeer* RealtimeTest::peer_ = nullptr;

}  // namespace quorvel::testing::realtime_tests
