// The refusals that the server answers for the way a request comes (too slow, too large, too
// often, while the server is busy), spoken to over raw loopback sockets: each is the JSON error
// envelope whose message says why, in the language the request asks for when its head came,
// and a 429 or 503 tells in Retry-After when to come back.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "access/tokens.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "support/harness.h"
#include "support/loopback.h"
#include "support/refusals.h"
#include "util/uuid.h"
#include "web/guards.h"
#include "web/http.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Sends `parts` on a connection of its own (a send the server cut short by answering is no
// failure) and reads the one reply: status, lower-cased headers and the body its length gives.
// Status 0 when no reply came.
HttpReply raw_exchange(int port, const std::vector<std::string>& parts) {
    HttpReply r;
    const int fd = connect_loopback(port, 60);
    if (fd < 0) return r;
    for (const std::string& part : parts)
        if (!send_all(fd, part)) break;
    std::string got;
    char buf[65536];
    std::size_t end = std::string::npos;
    std::size_t length = 0;
    while (true) {
        if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
            r.status = status_of(got);
            std::size_t at = got.find("\r\n") + 2;
            while (at < end) {
                const std::size_t eol = got.find("\r\n", at);
                const std::string line = got.substr(at, eol - at);
                const std::size_t colon = line.find(':');
                std::string name = line.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(ch));
                r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
                at = eol + 2;
            }
            length = static_cast<std::size_t>(std::atoll(r.header("content-length").c_str()));
        }
        if (end != std::string::npos && got.size() >= end + 4 + length) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (end != std::string::npos) r.body = got.substr(end + 4, length);
    return r;
}

std::string en(const std::string& key, const json& values = nullptr) {
    return i18n::translate_to("en-US", key, values);
}

std::string zh(const std::string& key, const json& values = nullptr) {
    return i18n::translate_to("zh-CN", key, values);
}

// A client address of this run alone: the rate-limit counters live in a shared Redis.
std::string fresh_address() {
    std::random_device random;
    return "198.18." + std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254);
}

struct Case {
    const char* label;
    std::vector<std::string> parts;  // what the client sends, in order
    RefusalEnvelope envelope;
    std::string retry_after;  // "" when the reply carries none
};

void check(int port, const Case& c) {
    SCOPED_TRACE(c.label);
    const HttpReply r = raw_exchange(port, c.parts);
    expect_refusal(r, c.envelope);
    EXPECT_EQ(r.header("retry-after"), c.retry_after);
    EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST(RefusalEnvelopes, SlowLargeAndTooFrequentRequestsAreToldWhyInTheEnvelope) {
    TestServer server({{"MAX_CONTENT_LENGTH", "1048576"}}, "testing",
                      [](web::ServerOptions& options) {
                          options.head_timeout = 1s;
                          options.body_timeout = 1s;
                      });
    const int port = server.port();
    auto& s = store::session();
    s.begin();
    const std::string user_id =
        core::create_user(s, core::NewUser{"refusals@example.com", "Passw0rd!", "refusals"})["id"]
            .get<std::string>();
    s.commit();
    store::end_session();
    const std::string token = access::create_token(user_id, "access", 3600, {{"token_version", 0}});
    const std::string english = "Accept-Language: en-US\r\n";
    const auto post = [&](const std::string& path, const std::string& framing) {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + english +
               "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" +
               framing + "\r\n";
    };
    const std::int64_t large = server.app().route_body_max("POST", "/api/bases");
    const std::int64_t small = server.app().route_body_max("POST", "/api/auth/login");
    ASSERT_EQ(large, 1048576);
    ASSERT_EQ(small, 65536);
    std::string chunks;
    for (int i = 0; i < 20; ++i) chunks += "10000\r\n" + std::string(65536, ' ') + "\r\n";
    chunks += "0\r\n\r\n";

    // Twenty validations from one address pass the limit, the next is refused.
    const std::string address = fresh_address();
    const std::string share = "/api/shares/" + util::uuid4() + "/validate";
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(http_request(port, "POST", share, "{}",
                               {{"Content-Type", "application/json"}, {"X-Forwarded-For", address}})
                      .status,
                  429)
            << i;

    const std::vector<Case> cases = {
        {"a body that stops coming",
         {post("/api/bases", "Content-Length: 100\r\n"), R"({"name":)"},
         {408, en("request_body_timeout"), "request_timeout"},
         ""},
        // Without a whole head the server cannot tell the language: the default one.
        {"a head that stops coming",
         {"POST /api/bases HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
         {408, zh("request_head_timeout"), "request_timeout"},
         ""},
        {"a declared length over the request limit",
         {post("/api/bases", "Content-Length: " + std::to_string(large + 1) + "\r\n")},
         {413, en("request_body_too_large", {{"limit", "1 MB"}}), "http_error", true},
         ""},
        {"a declared length over a small route's bound",
         {post("/api/auth/login", "Content-Length: " + std::to_string(small + 1) + "\r\n")},
         {413, en("request_body_too_large", {{"limit", "64 KB"}}), "http_error", true},
         ""},
        {"chunks that pass the request limit",
         {post("/api/bases", "Transfer-Encoding: chunked\r\n"), chunks},
         {413, en("request_body_too_large", {{"limit", "1 MB"}}), "http_error", true},
         ""},
        {"a rate-limited route past its limit",
         {"POST " + share + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + english + "X-Forwarded-For: " +
          address + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
         {429, en("request_too_frequent", json::array({web::wait_text(60)})), "too_many_requests"},
         "60"},
    };
    for (const Case& c : cases) check(port, c);
}

// A request that waits past its bound for a worker, and a connection past the cap, are told
// that the server is busy and when to come back.
TEST(RefusalEnvelopes, ABusyServerSaysWhenToComeBack) {
    TestServer server({}, "testing", [](web::ServerOptions& options) {
        options.queue_timeout = -1ms;  // every request counts as having waited too long
        options.max_connections = 16;  // the fewest the server keeps
        options.head_timeout = 60s;
        options.retry_after_seconds = 7;
    });
    // Connections that send nothing yet hold every place.
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(connect_loopback(server.port(), 60));
        ASSERT_GE(held.back(), 0);
    }
    const std::vector<Case> cases = {
        // Refused before its head is read: the default language.
        {"a connection past the cap",
         {},
         {503, zh("server_busy_try_again_later", json::array({7})), "service_unavailable"},
         "7"},
    };
    for (const Case& c : cases) check(server.port(), c);
    // A held connection's request waited past its bound.
    ASSERT_TRUE(send_all(held.front(),
                         "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Accept-Language: en-US\r\nConnection: close\r\n\r\n"));
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(held.front(), buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos) << got;
    HttpReply r;
    r.status = status_of(got);
    r.body = got.substr(got.find("\r\n\r\n") + 4);
    expect_refusal(
        r, {503, en("server_busy_try_again_later", json::array({7})), "service_unavailable"});
    EXPECT_NE(got.find("\r\nRetry-After: 7\r\n"), std::string::npos) << got;
    for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace quorvel::testing
