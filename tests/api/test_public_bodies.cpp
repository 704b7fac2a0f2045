// What strangers' bodies cost the server program: the routes open without a token (public form
// submission, Socket.IO's long-polling posts) refuse bodies past their own small bounds as they
// arrive, and a burst of large bodies that did get parsed leaves no lasting memory behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/loopback.h"

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A dense JSON document of about `size` bytes: {"values":{"x":[{},{},...]}}, which costs far
// more memory parsed than as text.
std::string dense_values(std::size_t size) {
    std::string body = "{\"values\":{\"x\":[{}";
    body.reserve(size + 8);
    while (body.size() + 6 < size) body += ",{}";
    return body + "]}}";
}

// Sends a POST of `body` to `target` as a client at `client` would, with a length or chunked in
// 64 KiB chunks, and stops sending as soon as the reply's head has come (as a browser does): the
// reply's status, 0 when none came.
int post_until_answered(int port, const std::string& target, const std::string& client,
                        const std::string& body, bool chunked) {
    const int fd = connect_loopback(port, 60);
    if (fd < 0) return 0;
    std::string out = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " +
                      client + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                      (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                               : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                      "\r\n";
    std::size_t at = 0;  // of the body, the bytes put into `out` so far
    auto refill = [&] {
        if (!chunked) {
            out.append(body, at, 1 << 20);
            at = std::min(body.size(), at + (1 << 20));
            return;
        }
        if (at == body.size()) return;
        const std::size_t n = std::min<std::size_t>(65536, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out.append(size).append(body, at, n).append("\r\n");
        at += n;
        if (at == body.size()) out += "0\r\n\r\n";
    };
    std::string got;
    bool sending = true;
    const auto deadline = Clock::now() + 120s;
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        if (sending && out.empty()) refill();
        if (out.empty()) sending = false;
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & POLLIN) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        } else if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                out.erase(0, static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                sending = false;  // the server closed its side: its reply may still be read
        } else if (p.revents & (POLLHUP | POLLERR)) {
            break;
        }
    }
    ::close(fd);
    return status_of(got);
}

// The highest resident memory of `pid` (KiB) while `work` runs: sampled, and its high-water
// mark when that rose meanwhile.
template <typename Work>
long peak_rss_while(int pid, Work work) {
    const long mark_before = proc_status_kib(pid, "VmHWM");
    std::atomic<bool> done{false};
    long peak = proc_status_kib(pid, "VmRSS");
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, proc_status_kib(pid, "VmRSS"));
            std::this_thread::sleep_for(10ms);
        }
    });
    work();
    done = true;
    sampler.join();
    const long mark_after = proc_status_kib(pid, "VmHWM");
    return mark_after > mark_before ? std::max(peak, mark_after) : peak;
}

// A production server program with real time on, in a folder of its own.
struct PublicServer {
    TempDir dir;
    ThrowawayRedis redis;
    int port = free_port();
    std::unique_ptr<ServerProcess> process;

    bool start() {
        if (!redis.start()) return false;
        Env env = production_env(dir.path(), port, redis.url());
        env["ENABLE_REALTIME"] = "true";
        env["FORM_SUBMIT_LIMIT_PER_MINUTE"] = "5";
        process = std::make_unique<ServerProcess>(env, dir.path());
        return process->started() && wait_healthy(port);
    }
    int pid() const { return process->pid(); }
    std::string log() const {
        std::ifstream in(dir.path() + "/server-" + std::to_string(port) + ".log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST(PublicBodies, StrangersBodiesAreRefusedBeforeTheyAreParsedAndSubmissionsAreRateLimited) {
    PublicServer server;
    ASSERT_TRUE(server.start()) << server.log();
    const int port = server.port;
    const std::string unknown = "/api/form-shares/no-such-link/submit";
    const long rss_start = proc_status_kib(server.pid(), "VmRSS");

    // Two chunked and two length-declared 45 MB bodies to a link that names no form, at once,
    // each refused while it is still arriving.
    const std::string huge = dense_values(45000000);
    std::vector<int> statuses(4);
    const long peak = peak_rss_while(server.pid(), [&] {
        std::vector<std::thread> senders;
        for (std::size_t k = 0; k < statuses.size(); ++k)
            senders.emplace_back([&, k] {
                statuses[k] = post_until_answered(port, unknown,
                                                  "192.0.2." + std::to_string(k + 1), huge, k < 2);
            });
        for (auto& t : senders) t.join();
    });
    std::printf("[ public bodies ] four 45 MB bodies to form submission: RSS %.1f MiB at start, "
                "peak %.1f MiB\n",
                rss_start / 1024.0, peak / 1024.0);
    // A declared length past the bound is refused at once (413); a chunked body is cut at the
    // bound and the route, finding no such form, answers without reading any of it (404).
    for (std::size_t k = 0; k < statuses.size(); ++k)
        EXPECT_EQ(statuses[k], k < 2 ? 404 : 413) << (k < 2 ? "chunked" : "with a length");
    EXPECT_LT(peak - rss_start, 100 * 1024);

    // Within the bound, a link that names no form is refused as such, whatever the body holds.
    const json refused = http_request(port, "POST", unknown, dense_values(200000),
                                      {{"Content-Type", "application/json"},
                                       {"X-Forwarded-For", "192.0.2.10"}})
                             .body_json();
    EXPECT_EQ(refused["code"], 404) << refused.dump();

    // Eight chunked long-polling posts from one address, each to a session of its own, past the
    // real-time payload bound: refused as they arrive.
    std::vector<std::string> sessions;
    const std::regex sid_of("\"sid\":\"([^\"]+)\"");
    for (int i = 0; i < 8; ++i) {
        const HttpReply hello = http_request(port, "GET", "/socket.io/?EIO=4&transport=polling");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(hello.body, m, sid_of)) << hello.status << " " << hello.body;
        sessions.push_back(m[1]);
    }
    const std::string polled = "4" + std::string(20000000, 'p');
    std::vector<int> polls(sessions.size());
    const long rss_before_polls = proc_status_kib(server.pid(), "VmRSS");
    const long poll_peak = peak_rss_while(server.pid(), [&] {
        std::vector<std::thread> senders;
        for (std::size_t k = 0; k < sessions.size(); ++k)
            senders.emplace_back([&, k] {
                polls[k] = post_until_answered(
                    port, "/socket.io/?EIO=4&transport=polling&sid=" + sessions[k],
                    "192.0.2.20", polled, true);
            });
        for (auto& t : senders) t.join();
    });
    std::printf("[ public bodies ] eight chunked 20 MB long-polling posts: RSS %.1f MiB before, "
                "peak %.1f MiB\n",
                rss_before_polls / 1024.0, poll_peak / 1024.0);
    for (int status : polls) EXPECT_EQ(status, 413);
    EXPECT_LT(poll_peak - rss_before_polls, 100 * 1024);

    // Submissions from one address: the first 5 a minute reach the form's check (here: no such
    // form), the next is refused in the envelope; another address is still served.
    auto submit = [&](const std::string& client) {
        return http_request(port, "POST", unknown, R"({"values":{}})",
                            {{"Content-Type", "application/json"}, {"X-Forwarded-For", client}});
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(submit("192.0.2.30").status, 404) << i;
    const HttpReply limited = submit("192.0.2.30");
    EXPECT_EQ(limited.status, 429) << limited.body;
    EXPECT_EQ(limited.body_json()["error"], "too_many_requests") << limited.body;
    EXPECT_EQ(submit("192.0.2.31").status, 404);
}

TEST(PublicBodies, MemoryOfABurstOfParsedBodiesIsGivenBackWithinSeconds) {
    ProductionServer server;
    ASSERT_TRUE(server.start()) << server.output();
    const int port = server.port();
    const std::string token = admin_login(port);
    ASSERT_FALSE(token.empty());
    const auto headers = json_headers(token);
    const std::string table = create_table_over_api(port, headers);
    ASSERT_FALSE(table.empty());
    const std::string batch = "/api/tables/" + table + "/records/batch";

    // Eight 1 MiB batch creations at once, each parsed whole (some 350,000 empty records) and
    // refused for holding more records than a batch takes; three rounds, each given back before
    // the next, so that nothing adds up.
    std::string body = "{\"records\":[{}";
    while (body.size() + 5 < (1u << 20)) body += ",{}";
    body += "]}";
    const long rss_start = proc_status_kib(server.pid(), "VmRSS");
    for (int round = 1; round <= 3; ++round) {
        std::vector<int> statuses(8);
        const long peak = peak_rss_while(server.pid(), [&] {
            std::vector<std::thread> senders;
            for (std::size_t k = 0; k < statuses.size(); ++k)
                senders.emplace_back([&, k] {
                    statuses[k] = http_request(port, "POST", batch, body, headers).status;
                });
            for (auto& t : senders) t.join();
        });
        for (int status : statuses) EXPECT_TRUE(status == 400 || status == 503) << status;
        const auto burst_end = Clock::now();
        long rss = proc_status_kib(server.pid(), "VmRSS");
        while (rss > rss_start + 100 * 1024 && Clock::now() < burst_end + 30s) {
            std::this_thread::sleep_for(250ms);
            rss = proc_status_kib(server.pid(), "VmRSS");
        }
        std::printf("[ public bodies ] round %d of eight 1 MiB batches: RSS %.1f MiB at start, "
                    "peak %.1f MiB, %.1f MiB %.1f s after\n",
                    round, rss_start / 1024.0, peak / 1024.0, rss / 1024.0,
                    std::chrono::duration<double>(Clock::now() - burst_end).count());
        EXPECT_LE(rss, rss_start + 100 * 1024) << "round " << round;
    }
}

}  // namespace
}  // namespace quorvel::testing
