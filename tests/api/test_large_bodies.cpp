// Large bodies sent slowly, or at full speed, to the server program: however many of them come,
// the server keeps answering everyone else promptly and its memory stays bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/loopback.h"

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string body_head(const std::string& table, const std::string& client, long long length) {
    return "POST /api/tables/" + table + "/records HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           "X-Forwarded-For: " + client + "\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The hostile load: `count` connections that each announce a 50 MiB body and send 12 KiB of it
// a second, each from a client address of its own (the server trusts loopback's forwarding
// headers), and 200 connections that send a head a line at a time; closed ones are opened
// again.
class Trickles {
  public:
    Trickles(int port, std::string table, int count) : port_(port), table_(std::move(table)) {
        bodies_.resize(static_cast<std::size_t>(count), -1);
        heads_.resize(200, -1);
        thread_ = std::thread([this] { run(); });
    }
    ~Trickles() {
        stop_ = true;
        thread_.join();
        for (int fd : bodies_)
            if (fd >= 0) ::close(fd);
        for (int fd : heads_)
            if (fd >= 0) ::close(fd);
    }
    long long sent() const { return sent_.load(); }

  private:
    void run() {
        const std::string piece(12288 / 10, ' ');
        auto tick = Clock::now();
        long round = 0;
        while (!stop_) {
            tick += 100ms;
            ++round;
            for (std::size_t i = 0; i < bodies_.size(); ++i) {
                int& fd = bodies_[i];
                if (fd < 0) {
                    fd = connect_loopback(port_, 60);
                    if (fd >= 0)
                        send_all(fd, body_head(table_,
                                                 "198.51.100." + std::to_string(1 + i % 254),
                                                 52428800));
                    continue;
                }
                const ssize_t n =
                    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent_ += n;
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(fd);
                    fd = -1;
                }
            }
            for (std::size_t i = 0; i < heads_.size(); ++i) {
                int& fd = heads_[i];
                if (fd < 0) {
                    fd = connect_loopback(port_, 60);
                    if (fd >= 0) send_all(fd, "GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                } else if ((round + static_cast<long>(i)) % 20 == 0 &&
                           !send_all(fd, "X-Dawdle: 1\r\n")) {
                    ::close(fd);
                    fd = -1;
                }
            }
            // Connections the server closed (a refusal or a deadline) are opened again.
            for (auto* group : {&bodies_, &heads_})
                for (int& fd : *group) {
                    if (fd < 0) continue;
                    char buf[4096];
                    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ::close(fd);
                        fd = -1;
                    }
                }
            std::this_thread::sleep_until(tick);
        }
    }

    int port_;
    std::string table_;
    std::vector<int> bodies_, heads_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

// Sends a whole 45 MB body at full speed; answers the reply's status (0: none).
int send_large_body(int port, const std::string& table, const std::string& client) {
    static const std::string body = [] {
        std::string b = "{\"values\":{\"x\":\"";
        b.append(45000000 - b.size() - 3, 'a');
        return b + "\"}}";
    }();
    return status_of(reply_head(
        port, {body_head(table, client, static_cast<long long>(body.size())), body}));
}

struct Figures {
    double health_p99_ms = 0;
    double health_max_ms = 0;
    double me_max_ms = 0;
    double create_max_ms = 0;
    long rss_peak_kib = 0;
    int creates = 0;
};

TEST(LargeBodies, HundredsOfSlowAndLargeBodiesLeaveOtherClientsPromptlyAnswered) {
    ProductionServer server;
    ASSERT_TRUE(server.start());
    const int port = server.port();
    const std::string token = admin_login(port);
    ASSERT_FALSE(token.empty());
    const auto headers = json_headers(token);
    auto base = http_request(port, "POST", "/api/bases", json({{"name", "B"}}).dump(), headers);
    ASSERT_EQ(base.status, 201) << base.body;
    auto table = http_request(port, "POST",
                              "/api/bases/" + base.body_json()["data"]["id"].get<std::string>() +
                                  "/tables",
                              json({{"name", "T"}}).dump(), headers);
    ASSERT_EQ(table.status, 201) << table.body;
    const std::string table_id = table.body_json()["data"]["id"];

    // For `span`: /api/health as often as it answers, and every half second /api/auth/me and a
    // record create, timed; the server's memory sampled.
    auto measure = [&](std::chrono::seconds span) {
        Figures f;
        std::vector<double> health;
        std::atomic<bool> done{false};
        std::thread members([&] {
            while (!done) {
                auto t0 = Clock::now();
                EXPECT_EQ(http_request(port, "GET", "/api/auth/me", "", headers).status, 200);
                auto t1 = Clock::now();
                auto created =
                    http_request(port, "POST", "/api/tables/" + table_id + "/records",
                                 json({{"values", json::object()}}).dump(), headers);
                auto t2 = Clock::now();
                EXPECT_EQ(created.status, 201) << created.body;
                f.creates += created.status == 201;
                using Ms = std::chrono::duration<double, std::milli>;
                f.me_max_ms = std::max(f.me_max_ms, Ms(t1 - t0).count());
                f.create_max_ms = std::max(f.create_max_ms, Ms(t2 - t1).count());
                std::this_thread::sleep_for(500ms);
            }
        });
        for (auto until = Clock::now() + span; Clock::now() < until;) {
            auto t0 = Clock::now();
            EXPECT_EQ(http_request(port, "GET", "/api/health").status, 200);
            health.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            f.rss_peak_kib = std::max(f.rss_peak_kib, proc_status_kib(server.pid(), "VmRSS"));
            std::this_thread::sleep_for(20ms);
        }
        done = true;
        members.join();
        std::sort(health.begin(), health.end());
        f.health_p99_ms = health[health.size() * 99 / 100];
        f.health_max_ms = health.back();
        return f;
    };
    auto report = [](const char* phase, const Figures& f) {
        std::printf("[ large bodies ] %s: /api/health p99 %.1f ms (max %.1f), /api/auth/me at most "
                    "%.0f ms, record create at most %.0f ms (%d made), RSS peak %.1f MiB\n",
                    phase, f.health_p99_ms, f.health_max_ms, f.me_max_ms, f.create_max_ms,
                    f.creates, static_cast<double>(f.rss_peak_kib) / 1024.0);
    };
    // Bounds that a loaded two-core machine keeps, far below the stall they guard against
    // (answers held for tens of seconds); the bench gives the real figures.
    auto check = [&](const Figures& f) {
        EXPECT_LT(f.health_p99_ms, 1000);
        EXPECT_LT(f.me_max_ms, 5000);
        EXPECT_LT(f.create_max_ms, 5000);
        EXPECT_GT(f.creates, 0);
        EXPECT_LT(f.rss_peak_kib, 600 * 1024);
    };

    Trickles trickles(port, table_id, 100);
    std::this_thread::sleep_for(2s);  // the connections are opened and under way
    const Figures slow = measure(8s);
    report("100 bodies at 12 KiB/s and 200 slow heads", slow);
    check(slow);

    // Six whole 45 MB bodies at full speed among them: gathered, refused for want of a sign-in,
    // and the others still answered promptly.
    std::vector<int> statuses(6);
    std::vector<std::thread> senders;
    for (int k = 0; k < 6; ++k)
        senders.emplace_back([&, k] {
            statuses[static_cast<std::size_t>(k)] =
                send_large_body(port, table_id, "192.0.2." + std::to_string(k + 1));
        });
    const Figures fast = measure(8s);
    for (auto& t : senders) t.join();
    report("with six 45 MB bodies at full speed", fast);
    check(fast);
    for (int status : statuses) EXPECT_EQ(status, 401);
    EXPECT_GT(trickles.sent(), 100 * 12288 * 10);  // the trickles kept coming all along
}

}  // namespace
}  // namespace quorvel::testing
