// Two server processes on one Redis and one database, with the message queue: room emits of
// one process reach the clients of the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "realtime/realtime_fixture.h"

namespace quorvel::testing::realtime_tests {
namespace {

using namespace std::chrono_literals;

// The quorvel program serving with real-time on, in a process of its own.
class ServerProcess {
  public:
    // Forks and replaces the child with the server program. The environment is set in the child
    // alone, so this process, which runs a server of its own, keeps its variables. The child works
    // in a temporary directory of its own.
    ServerProcess(const std::map<std::string, std::string>& env, int port) : port_(port) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            if (::chdir(dir_.path().c_str()) != 0) _exit(127);
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            const std::string program = program_path();
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit ends the child at once, without the exit
            // handlers and static destructors it inherited from the test process.
            _exit(127);
        }
    }
    // Asks the server to stop, checks up to 100 times at 50 ms intervals, about 5 seconds, and
    // then kills it. Either way waitpid collects the child, so no zombie is left. The directory
    // member is destroyed after this body, so it outlives the process using it.
    ~ServerProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool wait_ready() {
        for (auto deadline = std::chrono::steady_clock::now() + 120s;
             std::chrono::steady_clock::now() < deadline;) {
            // Until the server listens, the request throws, which here just means not ready yet. A
            // status other than 200 is retried in the same way until the deadline.
            try {
                if (http_request(port_, "GET", "/api/health").status == 200) return true;
            } catch (...) {
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    int port() const { return port_; }

  private:
    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

TEST(ScaleOutTest, RoomEmitsCrossProcessesThroughTheMessageQueue) {
    if (!node_available()) GTEST_SKIP() << "node and socket.io-client are not available";
    const char* redis_url = std::getenv("REDIS_URL");
    if (!redis_url) GTEST_SKIP() << "REDIS_URL names no Redis server";
    // Declared before the second server, so it is destroyed after it: B has stopped before this
    // server goes.
    RealtimeServer a(Env{{"DOCKER_ENV", "true"}});
    const std::string database = a.app().config.database_url;
    TempDir data;
    const int port_b = free_port();
    // B must share the database, Redis and the signing keys with A. The tokens used on both
    // servers come from this process, so a different key would make B refuse them.
    ServerProcess b({{"FLASK_ENV", "testing"},
                     {"FLASK_PORT", std::to_string(port_b)},
                     {"FLASK_HOST", "127.0.0.1"},
                     {"DATA_DIR", data.path()},
                     {"DATABASE_URL", database},
                     {"TEST_DATABASE_URL", database},
                     {"REDIS_URL", redis_url},
                     {"SECRET_KEY", "test-secret-key"},
                     {"JWT_SECRET_KEY", "test-jwt-secret-key"},
                     {"ENABLE_REALTIME", "true"},
                     {"DOCKER_ENV", "true"}},
                    port_b);
    ASSERT_TRUE(b.wait_ready());
    const std::string url_b = "http://127.0.0.1:" + std::to_string(port_b);

    User owner = make_user("scale");
    User mate = make_user("mate");
    const std::string base =
        api(a, owner, "POST", "/api/bases", {{"name", "Both"}}, 201)["data"]["id"];
    // Membership is needed for the mate's room:join on B; without it the join would be refused.
    api(a, owner, "POST", "/api/bases/" + base + "/members",
        {{"email", mate.email}, {"role", "editor"}}, 201);
    const std::string table =
        api(a, owner, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}}, 201)["data"]["id"];

    NodePeer peer;
    peer.connect("on-a", a.url(), {{"query", {{"token", owner.token}}}});
    peer.event("on-a", "connect_ack");
    peer.emit("on-a", "room:join", {{"base_id", base}});
    peer.event("on-a", "room:joined");

    // A write through B reaches the client on A.
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + owner.token},
                                               {"Content-Type", "application/json"}};
    // B is a separate process with no server object here, so the request is built by hand with the
    // bearer header.
    HttpReply created = http_request(port_b, "POST", "/api/tables/" + table + "/records",
                                     json{{"values", json::object()}}.dump(), headers);
    ASSERT_EQ(created.status, 201) << created.body;
    json m = peer.event("on-a", "data:record_created");
    EXPECT_EQ(m["record"]["id"], created.body_json()["data"]["id"]);

    // A join on B is announced to the client on A, and not twice.
    peer.connect("on-b", url_b, {{"query", {{"token", mate.token}}}});
    peer.event("on-b", "connect_ack");
    peer.emit("on-b", "room:join", {{"base_id", base}});
    peer.event("on-b", "room:joined");
    json joined = peer.event("on-a", "presence:user_joined");
    EXPECT_EQ(joined["user_id"], mate.id);
    EXPECT_EQ(joined["online_users"].size(), 2u);
    // A second copy would mean the announcement was delivered both directly and through the queue,
    // so half a second is allowed for it to turn up.
    EXPECT_FALSE(peer.maybe_event("on-a", "presence:user_joined", 500ms).has_value());
    // B must not hear its own join. The wait above has already given such an event time to arrive,
    // so 10 ms is enough.
    EXPECT_FALSE(peer.maybe_event("on-b", "presence:user_joined", 10ms).has_value());

    // And the other way: a lock taken on A is heard on B.
    json cell{{"base_id", base}, {"table_id", table}, {"record_id", "r"}, {"field_id", "f"}};
    peer.emit("on-a", "lock:acquire", cell);
    // The holder's answer comes from its own server, while the announcement has to cross to the
    // other process. The plain "r" and "f" are accepted as ids.
    EXPECT_EQ(peer.event("on-a", "lock_result")["success"], true);
    EXPECT_EQ(peer.event("on-b", "lock:acquired")["user_id"], owner.id);
    peer.close("on-a");
    peer.close("on-b");
}

}  // namespace
}  // namespace quorvel::testing::realtime_tests
