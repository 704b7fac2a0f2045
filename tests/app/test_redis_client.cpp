// The Redis client's wire protocol against a scripted server on a loopback socket (replies cut
// into small pieces, error replies, a connection the server closes, a server that never
// answers), and scripts on the real server when REDIS_URL names one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cache/redis.h"
#include "util/uuid.h"

using namespace quorvel;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string request_bytes(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// One request the scripted server expects and the reply it writes, `chunk` bytes at a time.
struct Step {
    std::string request;
    std::string reply;
    std::size_t chunk = 1;
};

// A server on a loopback port that plays one list of steps per accepted connection, in order,
// and closes each connection after its steps. It records what it received.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<std::vector<Step>> connections, bool serve = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(addr.sin_port);
        if (serve) thread_ = std::thread([this, c = std::move(connections)] { run(c); });
    }
    ~ScriptedServer() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
    // How many connections the server has closed so far.
    int closed() const { return closed_.load(); }
    // Waits for the server to finish its script; what each connection received, in order.
    std::vector<std::string> received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    void run(const std::vector<std::vector<Step>>& connections) {
        // A client that stops early leaves the server waiting 5 s at most.
        const timeval limit{5, 0};
        for (const auto& steps : connections) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string got;
            for (const Step& step : steps) {
                std::string request;
                char buf[4096];
                while (request.size() < step.request.size()) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                }
                got += request;
                for (std::size_t at = 0; at < step.reply.size(); at += step.chunk) {
                    ::send(c, step.reply.data() + at, std::min(step.chunk, step.reply.size() - at),
                           MSG_NOSIGNAL);
                    std::this_thread::sleep_for(200us);
                }
            }
            received_.push_back(got);
            ::close(c);
            ++closed_;
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<std::string> received_;
    std::atomic<int> closed_{0};
};

TEST(RedisClient, RepliesCutIntoPiecesParseWhole) {
    const std::string big(100000, 'x');
    const std::vector<std::pair<std::string, json>> cases = {
        {"+OK\r\n", "OK"},
        {"+\r\n", ""},
        {":-42\r\n", -42},
        {"$5\r\nhe\r\nl\r\n", "he\r\nl"},
        {"$0\r\n\r\n", ""},
        {"$-1\r\n", nullptr},
        {"*-1\r\n", nullptr},
        {"*0\r\n", json::array()},
        {"*4\r\n:1\r\n*2\r\n$1\r\na\r\n*-1\r\n$-1\r\n*0\r\n",
         json::array({1, {"a", nullptr}, nullptr, json::array()})},
        {"*2\r\n*1\r\n*1\r\n:7\r\n+x\r\n", json::array({{{7}}, "x"})},
        {"$100000\r\n" + big + "\r\n", big},
    };
    std::vector<Step> steps;
    for (const auto& [reply, _] : cases)
        steps.push_back({request_bytes({"GET", "k"}), reply, reply.size() > 1000 ? 7001u : 1u});
    // A pipeline's replies, one byte at a time, with a bulk's end and the next reply's start
    // arriving together.
    const std::vector<std::vector<std::string>> batch = {
        {"GET", "a"}, {"MGET", "a", "b"}, {"INCR", "n"}};
    std::string batch_request;
    for (const auto& c : batch) batch_request += request_bytes(c);
    steps.push_back({batch_request, "$3\r\nabc\r\n*2\r\n$3\r\nabc\r\n$-1\r\n:1\r\n", 3});
    ScriptedServer server({steps});

    cache::RedisClient client(server.url());
    for (const auto& [reply, expected] : cases)
        EXPECT_EQ(client.command({"GET", "k"}), expected) << reply;
    EXPECT_EQ(client.pipeline(batch), (std::vector<json>{"abc", json::array({"abc", nullptr}), 1}));
    // Everything went over one connection, each request as the protocol spells it.
    std::string expected_requests;
    for (const Step& s : steps) expected_requests += s.request;
    EXPECT_EQ(server.received(), std::vector<std::string>{expected_requests});
}

TEST(RedisClient, ErrorRepliesAreThrownAfterEveryReplyIsRead) {
    const std::vector<std::vector<std::string>> batch = {
        {"SET", "a", "1"}, {"INCR", "a"}, {"EXEC"}, {"GET", "a"}};
    std::string batch_request;
    for (const auto& c : batch) batch_request += request_bytes(c);
    ScriptedServer server({{
        {batch_request, "+OK\r\n-ERR not a number\r\n*2\r\n:1\r\n-ERR inside\r\n$1\r\n1\r\n", 2},
        {request_bytes({"EXEC"}), "*2\r\n-ERR nested\r\n:1\r\n"},
        {request_bytes({"GET", "a"}), "$1\r\n1\r\n"},
    }});
    cache::RedisClient client(server.url());
    try {
        client.pipeline(batch);
        ADD_FAILURE() << "no error thrown";
    } catch (const cache::RedisError& e) {
        EXPECT_STREQ(e.what(), "ERR not a number");
    }
    try {
        client.command({"EXEC"});
        ADD_FAILURE() << "no error thrown";
    } catch (const cache::RedisError& e) {
        EXPECT_STREQ(e.what(), "ERR nested");
    }
    // The connection stayed in step with the server and is used again.
    EXPECT_EQ(client.command({"GET", "a"}), "1");
    EXPECT_EQ(server.received().size(), 1u);
    EXPECT_FALSE(client.unreachable());
}

TEST(RedisClient, ConnectionClosedByServerIsReplacedOnce) {
    ScriptedServer server(
        {{{request_bytes({"PING"}), "+PONG\r\n"}}, {{request_bytes({"GET", "k"}), "$1\r\nv\r\n"}}});
    cache::RedisClient client(server.url());
    EXPECT_EQ(client.command({"PING"}), "PONG");
    // The server closes the pooled connection once it has answered; the next command comes after.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         server.closed() < 1 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.closed(), 1);
    EXPECT_EQ(client.command({"GET", "k"}), "v");
    EXPECT_EQ(server.received().size(), 2u);
    EXPECT_FALSE(client.unreachable());
}

TEST(RedisClient, ServerThatNeverAnswersTimesOutAndCountsAsUnreachable) {
    ScriptedServer silent({}, false);  // connections complete in its backlog; nothing is read
    cache::RedisClient client(silent.url());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.pipeline({{"GET", "a"}, {"GET", "b"}}), cache::RedisError);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, cache::RedisClient::kReplyTimeout - 50ms);
    EXPECT_LT(waited, cache::RedisClient::kReplyTimeout + 1500ms);
    EXPECT_TRUE(client.unreachable());
    // Until the retry interval has passed, commands fail at once.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_THROW(client.command({"GET", "a"}), cache::RedisError);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 200ms);
}

TEST(RedisClient, ScriptLostByTheServerIsSentAgain) {
    const std::string script = "return 1";
    const std::string sha = "e0e1f9fabfc9d4800c877a703b823ac0578ff8db";  // SHA-1 of the script
    const std::string load = request_bytes({"SCRIPT", "LOAD", script});
    const std::string by_sha = request_bytes({"EVALSHA", sha, "0"});
    const std::string noscript = "-NOSCRIPT No matching script. Please use EVAL.\r\n";
    ScriptedServer server({{
        {load + by_sha, "$40\r\n" + sha + "\r\n:1\r\n"},
        // The server lost it (flushed): a single script is sent again as text at once.
        {by_sha, noscript},
        {request_bytes({"EVAL", script, "0"}), ":2\r\n"},
        // In a pipeline the loss is reported; the next pipeline loads the script first.
        {by_sha, noscript},
        {load + by_sha, "$40\r\n" + sha + "\r\n:3\r\n"},
    }});
    cache::RedisClient client(server.url());
    EXPECT_EQ(client.eval(script, {}, {}), 1);
    EXPECT_EQ(client.eval(script, {}, {}), 2);
    EXPECT_THROW(client.pipeline({{"EVAL", script, "0"}}), cache::RedisError);
    EXPECT_EQ(client.pipeline({{"EVAL", script, "0"}}), std::vector<json>{3});
    EXPECT_EQ(server.received().size(), 1u);
}

long long evalsha_calls(cache::RedisClient& client) {
    const std::string info = client.command({"INFO", "commandstats"}).get<std::string>();
    const auto at = info.find("cmdstat_evalsha:calls=");
    return at == std::string::npos ? 0 : std::atoll(info.c_str() + at + 22);
}

TEST(RedisClient, ScriptsRunBySha1) {
    const char* url = std::getenv("REDIS_URL");
    if (!url || !*url) GTEST_SKIP() << "REDIS_URL names no Redis server";
    cache::RedisClient client(url);
    const std::string key = "test:script:" + util::uuid4();
    // A script of its own text, so the server has never seen it.
    const std::string script = "-- " + key +
                               "\nredis.call('INCRBY', KEYS[1], ARGV[1])\n"
                               "return {redis.call('GET', KEYS[1]), ARGV[2]}";

    const long long before = evalsha_calls(client);
    EXPECT_EQ(client.eval(script, {key}, {"2", "first"}), json::array({"2", "first"}));
    EXPECT_EQ(client.eval(script, {key}, {"3", "second"}), json::array({"5", "second"}));
    EXPECT_GE(evalsha_calls(client) - before, 2);

    // In a pipeline the script runs in its place among the other commands.
    EXPECT_EQ(
        client.pipeline({{"SET", key, "10"}, {"EVAL", script, "1", key, "1", "p"}, {"GET", key}}),
        (std::vector<json>{"OK", json::array({"11", "p"}), "11"}));

    // A script that does not compile reports its own error, alone and in a pipeline.
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0)
                client.eval("return +", {}, {});
            else
                client.pipeline({{"GET", key}, {"EVAL", "return +", "0"}});
            ADD_FAILURE() << "no error thrown";
        } catch (const cache::RedisError& e) {
            EXPECT_EQ(std::string(e.what()).find("NOSCRIPT"), std::string::npos) << e.what();
        }
    }
    client.command({"DEL", key});

    // The database of the address is selected on every connection.
    const cache::RedisAddress address = cache::parse_redis_url(url);
    const std::string other_db = "redis://:" + address.password + "@" + address.host + ":" +
                                 std::to_string(address.port) + "/5";
    cache::RedisClient in_five(other_db);
    in_five.command({"SET", key, "five"});
    EXPECT_EQ(client.command({"GET", key}), nullptr);
    EXPECT_EQ(cache::RedisClient(other_db).command({"GET", key}), "five");
    in_five.command({"DEL", key});
}

}  // namespace
