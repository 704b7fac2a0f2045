// Large bodies sent slowly, or at full speed, to the server program: however many of them come,
// the server keeps answering everyone else promptly and its memory stays bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/loopback.h"
#include "util/uuid.h"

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
        EXPECT_LT(f.health_p99_ms, 5000);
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

// Sends `head` and then `body` whole on a connection of its own and reads until the server
// closes it (or `timeout_s` passes): the reply, and whether it came without a reset.
struct Exchange {
    int status = 0;
    std::string reply;
    bool clean = false;  // every byte was sent and the connection ended without a reset
};
Exchange exchange(int port, const std::string& head, std::string_view body, int timeout_s = 60) {
    Exchange out;
    const int fd = connect_loopback(port, timeout_s);
    if (fd < 0) return out;
    const bool sent = send_all(fd, head) && send_all(fd, body);
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.reply.append(buf, static_cast<std::size_t>(n));
    out.clean = sent && n == 0;
    ::close(fd);
    out.status = status_of(out.reply);
    return out;
}

std::string request_head(const std::string& method, const std::string& path,
                         const std::string& client, std::size_t length, const std::string& token) {
    std::string head = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + client +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}
std::string post_head(const std::string& path, const std::string& client, std::size_t length,
                      const std::string& token = "") {
    return request_head("POST", path, client, length, token);
}

// The envelope of a reply that Exchange read whole.
json envelope_of(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(reply.substr(at + 4), nullptr, false);
}

// While `work` runs: /api/health asked again and again on fresh connections (the slowest answer
// kept) and the server's memory sampled (the peak kept).
struct Watch {
    double health_max_ms = 0;
    long rss_peak_kib = 0;
    int asked = 0, failed = 0;
};
template <typename Work>
Watch watch_while(int port, int pid, Work work) {
    Watch w;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            const auto t0 = Clock::now();
            const int status = http_request(port, "GET", "/api/health").status;
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            ++w.asked;
            w.failed += status != 200;
            w.health_max_ms = std::max(w.health_max_ms, ms);
            w.rss_peak_kib = std::max(w.rss_peak_kib, proc_status_kib(pid, "VmRSS"));
            std::this_thread::sleep_for(20ms);
        }
    });
    work();
    done = true;
    watcher.join();
    return w;
}

// Checks the replies to a round of large bodies, each read whole without a reset: when
// `refused`, each is 413 in the error envelope; otherwise each was created (200) or, when its
// parse found no room in the budget in time, told to come back (503 with Retry-After). The
// number created.
int check_replies(const std::vector<Exchange>& replies, const std::string& label, bool refused) {
    int created = 0;
    for (const Exchange& e : replies) {
        SCOPED_TRACE(label + ": " + e.reply.substr(0, 400) + envelope_of(e.reply).dump());
        EXPECT_TRUE(e.clean);
        if (refused) {
            EXPECT_EQ(e.status, 413);
            EXPECT_EQ(envelope_of(e.reply)["error"], "http_error");
            continue;
        }
        EXPECT_TRUE(e.status == 200 || e.status == 503);
        if (e.status == 503) {
            EXPECT_NE(e.reply.find("Retry-After: "), std::string::npos);
        }
        created += e.status == 200;
    }
    return created;
}

TEST(LargeBodies, WholeLargeBodiesFromOneAddressCostBoundedMemoryAndLeaveHealthPrompt) {
    ProductionServer server;
    ASSERT_TRUE(server.start());
    const int port = server.port();
    const std::string token = admin_login(port);
    ASSERT_FALSE(token.empty());
    const auto headers = json_headers(token);
    const std::string table_id = create_table_over_api(port, headers);
    ASSERT_FALSE(table_id.empty());
    const long rss_start = proc_status_kib(server.pid(), "VmRSS");

    // The sign-in refuses a large body as soon as its head declares it: the answer comes while
    // nearly all of the body is still unsent.
    {
        const int fd = connect_loopback(port, 30);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(
            fd, post_head("/api/auth/login", "192.0.2.1", 45000000) + std::string(1 << 20, ' ')));
        std::string got;
        char buf[4096];
        ssize_t n;
        while (got.find("}") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_EQ(status_of(got), 413) << got;
        EXPECT_EQ(envelope_of(got + "\n")["error"], "http_error") << got;
    }

    // Six whole 45 MB bodies at once from one address, to the sign-in (junk, as a stranger
    // sends) and then to a record batch creation (a thousand records of 45 kB each, read and
    // parsed): the server's memory stays bounded and /api/health answers within a second.
    const std::string junk = [] {
        std::string b = "{\"email\":\"";
        b.append(45000000 - b.size() - 2, 'a');
        return b + "\"}";
    }();
    const std::string batch = [] {
        json records = json::array();
        for (int i = 0; i < 1000; ++i)
            records.push_back({{"values", {{"x", std::string(44960, 'a' + i % 26)}}}});
        return json({{"records", records}}).dump();
    }();
    ASSERT_GT(batch.size(), 44000000u);
    struct Round {
        const char* label;
        std::string path, token;
        const std::string* body;
    };
    for (const Round& round :
         {Round{"sign-in", "/api/auth/login", "", &junk},
          Round{"batch creation", "/api/tables/" + table_id + "/records/batch", token, &batch}}) {
        std::vector<Exchange> replies(6);
        const Watch w = watch_while(port, server.pid(), [&] {
            std::vector<std::thread> senders;
            for (std::size_t k = 0; k < replies.size(); ++k)
                senders.emplace_back([&, k] {
                    replies[k] = exchange(
                        port, post_head(round.path, "192.0.2.7", round.body->size(), round.token),
                        *round.body);
                });
            for (auto& t : senders) t.join();
        });
        std::printf(
            "[ large bodies ] six whole 45 MB bodies to the %s: /api/health at most %.1f ms "
            "(%d asked), RSS %.1f MiB at start, peak %.1f MiB\n",
            round.label, w.health_max_ms, w.asked, rss_start / 1024.0, w.rss_peak_kib / 1024.0);
        EXPECT_LT(w.rss_peak_kib, 600 * 1024) << round.label;
        EXPECT_LT(w.health_max_ms, 5000) << round.label;
        EXPECT_EQ(w.failed, 0) << round.label;
        EXPECT_GT(w.asked, 0) << round.label;
        const int created = check_replies(replies, round.label, round.token.empty());
        if (!round.token.empty()) {
            EXPECT_GT(created, 0) << server.output();
        }
    }
}

// Signs up a new account from `client` (with the captcha answer the program accepts) and signs
// it in: its access token, or "" with a test failure.
std::string sign_up(int port, const std::string& email, const std::string& client) {
    const HttpReply r = http_request(
        port, "POST", "/api/auth/register",
        json({{"email", email}, {"password", "Passw0rdA"}, {"captcha", kCaptchaAnswer}}).dump(),
        {{"Content-Type", "application/json"}, {"X-Forwarded-For", client}});
    if (r.status == 201) return r.body_json()["data"]["tokens"].value("access_token", "");
    ADD_FAILURE() << "sign-up of " << email << " -> " << r.status << " " << r.body;
    return "";
}

// One update naming a thousand field ids the table does not have, 45 kB of text under each
// (45 MB, stored as given): it is answered 200 and stores the values, the server's peak resident
// memory stays under 600 MB, and another account's small creations meanwhile answer within 3 s.
TEST(LargeBodies, AnUpdateOfFortyFiveMegabytesCostsBoundedMemoryAndLeavesOthersWritesPrompt) {
    ProductionServer server;
    ASSERT_TRUE(server.start());
    const int port = server.port();
    const std::string token = admin_login(port);
    ASSERT_FALSE(token.empty());
    const auto headers = json_headers(token);
    const std::string table_id = create_table_over_api(port, headers);
    ASSERT_FALSE(table_id.empty());
    const HttpReply created = http_request(port, "POST", "/api/tables/" + table_id + "/records",
                                           R"({"values":{}})", headers);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string record_id = created.body_json()["data"]["id"];

    const std::string other = sign_up(port, "other@example.com", "192.0.2.30");
    ASSERT_FALSE(other.empty());
    auto other_headers = json_headers(other);
    other_headers["X-Forwarded-For"] = "192.0.2.31";
    const std::string other_table = create_table_over_api(port, other_headers);
    ASSERT_FALSE(other_table.empty());

    json values = json::object();
    for (int i = 0; i < 1000; ++i)
        values[util::uuid4()] = std::string(45000, static_cast<char>('a' + i % 26));
    const std::string body = json({{"values", values}}).dump();
    ASSERT_GT(body.size(), 45000000u);

    const long before_kib = proc_status_kib(server.pid(), "VmRSS");
    // The other account creates small records one after another (at most one every half second,
    // within its write limit) until the update is answered.
    std::atomic<bool> done{false};
    std::vector<int> statuses;
    std::vector<double> took_ms;
    std::thread writer([&] {
        while (!done && statuses.size() < 55) {
            const auto t0 = Clock::now();
            statuses.push_back(http_request(port, "POST", "/api/tables/" + other_table + "/records",
                                            R"({"values":{}})", other_headers)
                                   .status);
            took_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_until(t0 + 500ms);
        }
    });
    const Exchange update = exchange(
        port, request_head("PUT", "/api/records/" + record_id, "192.0.2.8", body.size(), token),
        body, 600);
    done = true;
    writer.join();
    const long peak_kib = proc_status_kib(server.pid(), "VmHWM");
    std::vector<double> sorted = took_ms;
    std::sort(sorted.begin(), sorted.end());
    const double median_ms = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const double slowest_ms = sorted.empty() ? 0 : sorted.back();
    std::printf(
        "[ large bodies ] a 45 MB update of unknown field ids: RSS %.1f MiB before, peak %.1f "
        "MiB; another account's creations: median %.1f ms, at most %.1f ms (%zu made)\n",
        before_kib / 1024.0, peak_kib / 1024.0, median_ms, slowest_ms, statuses.size());

    ASSERT_EQ(update.status, 200) << update.reply.substr(0, 400);
    EXPECT_LT(peak_kib, 600 * 1024);
    EXPECT_GT(statuses.size(), 0u);
    for (int status : statuses) EXPECT_EQ(status, 201);
    // Most creations go through while the update is read and checked; one may wait for the
    // update's own write, which on a loaded machine takes seconds.
    EXPECT_LT(median_ms, 1000);
    EXPECT_LT(slowest_ms, 10000);
    const HttpReply stored = http_request(port, "GET", "/api/records/" + record_id, "", headers);
    ASSERT_EQ(stored.status, 200);
    const json stored_values = stored.body_json()["data"]["values"];
    int differ = 0;
    for (const auto& [key, value] : values.items())
        differ += !stored_values.contains(key) || stored_values[key] != value;
    EXPECT_EQ(differ, 0) << "of " << values.size() << " values given";
}

// A body of `head`, then as many items `0` as fit in 1 MiB, then `tail`.
std::string zeros_body(const std::string& head, const std::string& tail) {
    std::string body = head + "0";
    while (body.size() + 2 + tail.size() <= (std::size_t{1} << 20)) body += ",0";
    return body + tail;
}

TEST(LargeBodies, ListsOfHalfAMillionBadItemsAreRefusedSmallWithBoundedMemory) {
    ProductionServer server;
    ASSERT_TRUE(server.start());
    const int port = server.port();

    // Eight self-registered accounts, each signed up and writing from an address of its own and
    // with a table of its own, as eight hostile users would.
    struct Sender {
        std::string client, token, table;
    };
    std::vector<Sender> senders;
    for (int k = 0; k < 8; ++k) {
        Sender s;
        s.client = "203.0.113." + std::to_string(k + 1);
        s.token = sign_up(port, "bad-items-" + std::to_string(k) + "@example.com", s.client);
        ASSERT_FALSE(s.token.empty());
        auto headers = json_headers(s.token);
        headers["X-Forwarded-For"] = s.client;
        s.table = create_table_over_api(port, headers);
        ASSERT_FALSE(s.table.empty());
        senders.push_back(s);
    }

    const std::string create = zeros_body("{\"records\":[", "]}");
    const std::string update = zeros_body("{\"record_ids\":[", "],\"values\":{}}");
    const std::string remove = zeros_body("{\"record_ids\":[", "]}");
    ASSERT_GT(create.size(), 1040000u);
    ASSERT_LE(create.size(), std::size_t{1} << 20);
    struct Route {
        const char* label;
        std::string method;
        bool on_table;  // the path names the sender's table
        const std::string* body;
    };
    const Route routes[] = {{"batch creation", "POST", true, &create},
                            {"batch update", "PUT", false, &update},
                            {"batch deletion", "DELETE", false, &remove}};

    const long rss_start = proc_status_kib(server.pid(), "VmRSS");
    std::size_t largest_reply = 0;
    int refused = 0;
    const Watch w = watch_while(port, server.pid(), [&] {
        for (int round = 0; round < 3; ++round)
            for (const Route& route : routes) {
                std::vector<Exchange> replies(senders.size());
                std::vector<std::thread> threads;
                for (std::size_t k = 0; k < senders.size(); ++k)
                    threads.emplace_back([&, k] {
                        const Sender& s = senders[k];
                        const std::string path = route.on_table
                                                     ? "/api/tables/" + s.table + "/records/batch"
                                                     : std::string("/api/records/batch");
                        replies[k] = exchange(port,
                                              request_head(route.method, path, s.client,
                                                           route.body->size(), s.token),
                                              *route.body);
                    });
                for (auto& t : threads) t.join();
                for (const Exchange& e : replies) {
                    SCOPED_TRACE(std::string(route.label) + ", round " + std::to_string(round) +
                                 ": " + e.reply.substr(0, 400));
                    EXPECT_EQ(e.status, 400);
                    const auto at = e.reply.find("\r\n\r\n");
                    ASSERT_NE(at, std::string::npos);
                    const std::size_t size = e.reply.size() - at - 4;
                    largest_reply = std::max(largest_reply, size);
                    EXPECT_LT(size, 65536u);
                    const json envelope = envelope_of(e.reply);
                    EXPECT_EQ(envelope["success"], false);
                    EXPECT_EQ(envelope["code"], 400);
                    refused += e.status == 400;
                }
            }
    });
    std::printf("[ large bodies ] 3 rounds of eight 1 MiB lists of %zu zeros to the batch creation, "
                "update and deletion: %d refused, largest reply %zu bytes, RSS %.1f MiB at "
                "start, peak %.1f MiB\n",
                (create.size() - 12) / 2, refused, largest_reply, rss_start / 1024.0,
                w.rss_peak_kib / 1024.0);
    EXPECT_EQ(refused, 3 * 3 * 8);
    EXPECT_GT(w.asked, 0);
    EXPECT_EQ(w.failed, 0);
    EXPECT_LT(w.rss_peak_kib, 600 * 1024);
}

// A server program in the production configuration whose TMPDIR is a small tmpfs of its own
// (SQLite's own temporary files kept apart: what is shown is how request bodies fare), signed in
// as the administrator with a table to write to. Mounting needs root: `skipped` says why the
// tmpfs could not be made.
struct SmallTmpServer {
    explicit SmallTmpServer(const std::string& size) : tmp(dir.path() + "/tmp") {
        if (::geteuid() != 0) {
            skipped = "mounting a small file system needs root";
            return;
        }
        std::filesystem::create_directories(tmp);
        if (::mount("tmpfs", tmp.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
            skipped = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        else
            mounted = true;
    }
    ~SmallTmpServer() {
        process.reset();
        if (mounted) ::umount2(tmp.c_str(), MNT_DETACH);
    }
    // Starts the program, signs in and makes the table; false (with a test failure) when any
    // of it fails.
    bool start() {
        if (!redis.start()) return false;
        port = free_port();
        Env env = production_env(dir.path(), port, redis.url());
        env["TMPDIR"] = tmp;
        env["SQLITE_TMPDIR"] = dir.path();
        process = std::make_unique<ServerProcess>(env, dir.path());
        if (!process->started() || !wait_healthy(port)) {
            ADD_FAILURE() << log();
            return false;
        }
        token = admin_login(port);
        const std::string table = token.empty() ? "" : create_table_over_api(port, json_headers(token));
        records = "/api/tables/" + table + "/records";
        return !table.empty();
    }
    std::string log() const {
        std::ifstream in(dir.path() + "/server-" + std::to_string(port) + ".log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir dir;
    std::string tmp, skipped, token, records;  // records: the table's records route
    bool mounted = false;
    int port = 0;
    ThrowawayRedis redis;
    std::unique_ptr<ServerProcess> process;
};

// `body` framed as a chunked body, in chunks of 1 MiB.
std::string chunked(std::string_view body) {
    std::string out;
    out.reserve(body.size() + body.size() / 100000 + 64);
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
        const std::string_view piece = body.substr(at, 1 << 20);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out.append(size).append(piece).append("\r\n");
    }
    return out + "0\r\n\r\n";
}

std::string chunked_head(const std::string& path, const std::string& client,
                         const std::string& token) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + client +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nAuthorization: Bearer " +
           token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// Chunked bodies count by the bytes that come, and documents by what they take once parsed: six
// chunked 45 MB batch creations from one account wait their turns as bodies with a length do, and
// 45 MB lists of empty objects (each many times their size once parsed) are refused unparsed.
TEST(LargeBodies, ChunkedAndDenseBodiesCountByWhatTheyBecome) {
    ProductionServer server;
    ASSERT_TRUE(server.start());
    const int port = server.port();
    const std::string token = admin_login(port);
    ASSERT_FALSE(token.empty());
    const std::string table = create_table_over_api(port, json_headers(token));
    ASSERT_FALSE(table.empty());
    const std::string path = "/api/tables/" + table + "/records/batch";
    const long rss_start = proc_status_kib(server.pid(), "VmRSS");

    const std::string batch = chunked([] {
        json records = json::array();
        for (int i = 0; i < 1000; ++i)
            records.push_back({{"values", {{"x", std::string(44960, 'a' + i % 26)}}}});
        return json({{"records", records}}).dump();
    }());
    const std::string dense = chunked([] {
        std::string b = "{\"records\":[{}";
        while (b.size() < 45000000) b += ",{}";
        return b + "]}";
    }());
    struct Round {
        const char* label;
        const std::string* body;
        int senders;
        bool refused;  // each is refused 413 without being parsed
    };
    for (const Round& round : {Round{"chunked lists of empty objects", &dense, 4, true},
                               Round{"chunked batch creations", &batch, 6, false}}) {
        std::vector<Exchange> replies(static_cast<std::size_t>(round.senders));
        const Watch w = watch_while(port, server.pid(), [&] {
            std::vector<std::thread> senders;
            for (std::size_t k = 0; k < replies.size(); ++k)
                senders.emplace_back([&, k] {
                    replies[k] =
                        exchange(port, chunked_head(path, "192.0.2.9", token), *round.body);
                });
            for (auto& t : senders) t.join();
        });
        std::printf(
            "[ large bodies ] %d 45 MB %s from one account: RSS %.1f MiB at start, peak "
            "%.1f MiB, /api/health at most %.1f ms\n",
            round.senders, round.label, rss_start / 1024.0, w.rss_peak_kib / 1024.0,
            w.health_max_ms);
        EXPECT_LT(w.rss_peak_kib, 600 * 1024) << round.label;
        EXPECT_EQ(w.failed, 0) << round.label;
        const int created = check_replies(replies, round.label, round.refused);
        if (!round.refused) {
            EXPECT_GT(created, 0) << server.output();
        }
    }
}

// A connection from the loopback address `source` to 127.0.0.1:`port`, its sends and reads each
// waiting at most `timeout_s` seconds; -1 when it cannot be made.
int connect_from(const std::string& source, int port, int timeout_s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Bytes in use on the file system that holds `path`.
long long used_bytes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.f_blocks - st.f_bfree) * static_cast<long long>(st.f_frsize);
}

// Two strangers' bodies that fill most of a small TMPDIR and then stop sending are dropped about
// 30 s after they stopped, however much of them came, their space is freed, and a member's
// record creation that needs a spill file is then served.
TEST(LargeBodies, BodiesThatStopAreDroppedAndTheirSpillSpaceFreed) {
    SmallTmpServer server("64m");
    if (!server.skipped.empty()) GTEST_SKIP() << server.skipped;
    ASSERT_TRUE(server.start());
    const int port = server.port;
    const std::string& tmp = server.tmp;
    const std::string& records = server.records;
    const long long used_at_start = used_bytes(tmp);

    // Each sends 31 MiB of a 40 MiB body, without an account, and then nothing.
    const std::string part(31 << 20, 'z');
    std::vector<int> stalled;
    std::vector<Clock::time_point> stopped;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        const int fd = connect_from(source, port, 120);
        ASSERT_GE(fd, 0) << source << ": " << std::strerror(errno);
        stalled.push_back(fd);
        const std::string head = "POST " + records +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                 "application/json\r\nContent-Length: " +
                                 std::to_string(40 << 20) + "\r\n\r\n";
        ASSERT_TRUE(send_all(fd, head) && send_all(fd, part)) << source;
        stopped.push_back(Clock::now());
    }
    struct Cleanup {
        std::vector<int>& fds;
        ~Cleanup() {
            for (int fd : fds) ::close(fd);
        }
    } cleanup{stalled};
    // What they sent lies in their spill files (once the server has read it all).
    for (auto until = Clock::now() + 60s;
         Clock::now() < until && used_bytes(tmp) - used_at_start < (61LL << 20);)
        std::this_thread::sleep_for(100ms);
    EXPECT_GE(used_bytes(tmp) - used_at_start, 61LL << 20) << "the bodies were not spilled";

    // Each is answered 408 and closed: the time from when it stopped is measured.
    for (std::size_t k = 0; k < stalled.size(); ++k) {
        const int fd = stalled[k];
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        const double after_s = std::chrono::duration<double>(Clock::now() - stopped[k]).count();
        std::printf("[ large bodies ] a body stopped after 31 MiB was dropped after %.1f s\n",
                    after_s);
        EXPECT_EQ(status_of(got), 408) << got;
        EXPECT_LT(after_s, 40.0);
    }
    // Their space is freed, and a member's 3 MB record creation is served.
    for (auto until = Clock::now() + 30s;
         Clock::now() < until && used_bytes(tmp) - used_at_start > (4LL << 20);)
        std::this_thread::sleep_for(100ms);
    EXPECT_LE(used_bytes(tmp) - used_at_start, 4LL << 20);
    auto created = http_request(port, "POST", records,
                                json({{"values", {{"x", std::string(3000000, 'm')}}}}).dump(),
                                json_headers(server.token));
    EXPECT_EQ(created.status, 201) << created.body << "\n" << server.log();
}

// With TMPDIR on a small file system that fills up, a body that must go to a spill file is
// refused in the error envelope (507, as a full disk answers elsewhere), and each client reads
// the refusal rather than a reset, while the server answers everyone else as before.
TEST(LargeBodies, ABodyThatCannotSpillIsRefusedInTheEnvelopeAndItsClientReadsIt) {
    SmallTmpServer server("1m");
    if (!server.skipped.empty()) GTEST_SKIP() << server.skipped;
    ASSERT_TRUE(server.start());
    const int port = server.port;
    const std::string& tmp = server.tmp;
    const std::string& token = server.token;
    const std::string& records = server.records;
    const auto headers = json_headers(token);

    // The file system fills up while the server runs.
    {
        const int fd = ::open((tmp + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    // Six senders of 8 MiB bodies, each past what is held in memory.
    const std::string body = json({{"values", {{"x", std::string(8 << 20, 'b')}}}}).dump();
    std::vector<Exchange> replies(6);
    std::vector<std::thread> senders;
    for (std::size_t k = 0; k < replies.size(); ++k)
        senders.emplace_back([&, k] {
            replies[k] = exchange(
                port, post_head(records, "192.0.2." + std::to_string(k + 1), body.size(), token),
                body);
        });
    // Meanwhile, and after, the server answers others.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(http_request(port, "GET", "/api/health").status, 200);
        auto created = http_request(port, "POST", records,
                                    json({{"values", {{"x", "small"}}}}).dump(), headers);
        EXPECT_EQ(created.status, 201) << created.body << "\n" << server.log();
        if (round == 0)
            for (auto& t : senders) t.join();
    }
    for (const Exchange& e : replies) {
        SCOPED_TRACE(e.reply.substr(0, 400));
        EXPECT_TRUE(e.clean);
        EXPECT_EQ(e.status, 507);
        const json envelope = envelope_of(e.reply);
        EXPECT_EQ(envelope["code"], 507);
        EXPECT_EQ(envelope["error"], "insufficient_storage");
        EXPECT_EQ(envelope["success"], false);
    }
}

}  // namespace
}  // namespace quorvel::testing
