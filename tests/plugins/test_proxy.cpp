// The outbound proxy against a loopback upstream on 127.0.0.2, admitted only through
// PLUGIN_PROXY_ALLOW_NETWORKS; the address table; resolver pinning.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "plugins/proxy.h"
#include "support/harness.h"
#include "util/child_session.h"

namespace quorvel::testing {
namespace {

using plugins::Json;
using plugins::ProxyError;

// Shares one upstream process among the tests of the suite. What a single test may change, the
// rate windows and the resolver, is reset around each test.
class PluginProxyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without the variable the path is taken relative to the working directory, one level up.
        const char* src = std::getenv("QUORVEL_SOURCE_DIR");
        util::ChildSessionOptions o;
        o.argv = {"/usr/bin/python3", std::string(src ? src : "..") + "/tests/plugins/upstream.py",
                  "127.0.0.2"};
        o.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        o.address_space = 0;
        upstream_ = new util::ChildSession(o);
        bool ended = false;
        // The upstream prints its port as its first line, so reading it also waits until the
        // process is running. After ten seconds without a line port_ becomes "0", and the tests
        // then fail on their requests instead of hanging here.
        auto line = upstream_->next_line(
            util::ChildSession::Clock::now() + std::chrono::seconds(10), ended);
        port_ = line ? *line : "0";
        env_ = new ScopedEnv(
            std::map<std::string, std::string>{{"PLUGIN_PROXY_ALLOW_NETWORKS", "127.0.0.2/32"}});
    }
    static void TearDownTestSuite() {
        delete env_;
        delete upstream_;
    }
    void SetUp() override {
        // Calls are counted per plugin id, and many tests use the id "p"; without the reset the
        // calls of one test would count against the next.
        plugins::reset_proxy_windows();
        plugins::set_proxy_resolver(nullptr);
    }
    // A resolver installed by a test may hold references to its locals, as the one with the lookup
    // counter does, so it must not outlive the test.
    void TearDown() override { plugins::set_proxy_resolver(nullptr); }

    static std::string url(const std::string& path, const std::string& host = "127.0.0.2") {
        return "http://" + host + ":" + port_ + path;
    }
    // The braces around the default make a JSON array of one host. An empty array stands for a
    // plugin that declares no network.
    static Json manifest(Json network = {"127.0.0.2"}) {
        return {{"permissions", {{"network", network}}}};
    }
    // Gives the refusal as "status code message", for example "400 INVALID_URL
    // plugin_proxy_invalid_scheme", or "ok" when the call returns. Exceptions of other types pass
    // through and fail the test.
    static std::string refusal(const std::function<void()>& call) {
        try {
            call();
            return "ok";
        } catch (const ProxyError& e) {
            return std::to_string(e.http_status) + " " + e.error_code + " " + e.message;
        }
    }

    static util::ChildSession* upstream_;
    static std::string port_;
    static ScopedEnv* env_;
};
util::ChildSession* PluginProxyTest::upstream_ = nullptr;
std::string PluginProxyTest::port_;
ScopedEnv* PluginProxyTest::env_ = nullptr;

// Checks how an answer is handed to the plugin: text where the body allows it, base64 otherwise,
// and only some of the upstream's headers.
TEST_F(PluginProxyTest, AnswersComeBackAsTextOrBase64) {
    Json json_answer = plugins::proxy("p", manifest(), url("/json"));
    EXPECT_EQ(json_answer["status"], 200);
    EXPECT_EQ(json_answer["body_encoding"], "text");
    EXPECT_EQ(Json::parse(json_answer["body"].get<std::string>()), Json({{"ok", "é"}}));
    EXPECT_EQ(json_answer["headers"]["ETag"], "\"v1\"");
    // Set-Cookie and an unknown X- header are held back, while ETag above gets through.
    EXPECT_FALSE(json_answer["headers"].contains("Set-Cookie"));
    EXPECT_FALSE(json_answer["headers"].contains("X-Upstream"));
    Json image = plugins::proxy("p", manifest(), url("/image"));
    EXPECT_EQ(image["body_encoding"], "base64");
    EXPECT_EQ(image["body"], "iVBOR/8=");
    EXPECT_EQ(plugins::proxy("p", manifest(), url("/latin1"))["body_encoding"], "base64");
    Json redirect = plugins::proxy("p", manifest(), url("/redirect"));
    // The proxy does not follow the redirect; the 302 itself is the answer, and its target is
    // withheld along with the Location header.
    EXPECT_EQ(redirect["status"], 302);
    EXPECT_FALSE(redirect["headers"].contains("Location"));
}

TEST_F(PluginProxyTest, RequestHeadersAndBodies) {
    // X-Ok is the one header here that may reach the upstream as given. The others carry
    // credentials, a line break in the value, a space in the name, or a Host of the plugin's
    // choosing.
    Json headers = {{"Cookie", "a=b"}, {"Authorization", "Bearer x"},
                    {"X-Ok", "yes"},   {"X-Bad", "a\r\nX-Injected: 1"},
                    {"Bad Name", "v"}, {"Host", "evil"}};
    // The upstream's /echo answers with the request it received, so the checks see what really
    // went over the wire. The method is given in lower case and must arrive as POST.
    Json echo = Json::parse(
        plugins::proxy("p", manifest(), url("/echo"), "post", headers, "raw text")["body"]
            .get<std::string>());
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body"], "raw text");
    EXPECT_EQ(echo["headers"]["X-Ok"], "yes");
    // X-Injected was never a header of its own; it would show up only if the line break inside
    // X-Bad had been sent on.
    for (const char* gone : {"Cookie", "Authorization", "X-Bad", "X-Injected", "Bad Name"})
        EXPECT_FALSE(echo["headers"].contains(gone)) << gone;
    // Host follows from the URL, not from the "evil" value in the plugin's headers.
    EXPECT_EQ(echo["headers"]["Host"], "127.0.0.2:" + port_);
    Json form = Json::parse(plugins::proxy("p", manifest(), url("/echo"), "PUT", nullptr,
                                           {{"a", "1 2"}, {"b", true}})["body"]
                                .get<std::string>());
    // An object body is sent as form fields: the space in "1 2" becomes %20, which gives 1%202,
    // and true is written True with a capital.
    EXPECT_EQ(form["body"], "a=1%202&b=True");
    Json list = Json::parse(
        plugins::proxy("p", manifest(), url("/echo"), "PATCH", nullptr, Json::array({1, 2}))["body"]
            .get<std::string>());
    // An array has no field names and goes out as compact JSON text.
    EXPECT_EQ(list["body"], "[1,2]");
}

// The limit of 5242880 bytes, 5 MiB, applies to the body as received and not to its longer base64
// form: rounding up to groups of three gives 1747627 groups, or 6990508 characters. One byte more
// is refused.
TEST_F(PluginProxyTest, AnswerSizeLimit) {
    EXPECT_EQ(
        plugins::proxy("p", manifest(), url("/size/5242880"))["body"].get<std::string>().size(),
        ((5242880 + 2) / 3) * 4);
    EXPECT_EQ(refusal([&] { plugins::proxy("p", manifest(), url("/size/5242881")); }),
              "502 RESPONSE_TOO_LARGE plugin_proxy_response_too_large");
}

TEST_F(PluginProxyTest, Refusals) {
    // Answers from a fixed table, so no DNS is needed. Names not listed get an empty list, which
    // is how the unresolvable case comes about.
    plugins::set_proxy_resolver([](const std::string& host) -> std::vector<std::string> {
        if (host == "api.example.test" || host == "example.test") return {"127.0.0.2"};
        if (host == "inside.example.test") return {"10.0.0.5"};
        return {};
    });
    // The blanks and capitals are deliberate: the entry must still match example.test and its
    // sub-domains.
    const Json domain = manifest({" Example.TEST "});
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"ftp", [&] { plugins::proxy("p", manifest(), "ftp://127.0.0.2/x"); },
         "400 INVALID_URL plugin_proxy_invalid_scheme"},
        {"no host", [&] { plugins::proxy("p", manifest(), "http:///x"); },
         "400 INVALID_URL plugin_proxy_missing_host"},
        {"no network", [&] { plugins::proxy("p", manifest(Json::array()), url("/json")); },
         "400 PERMISSION_DENIED plugin_proxy_network_not_declared"},
        {"loopback", [&] { plugins::proxy("p", manifest({"127.0.0.1"}), "http://127.0.0.1:1/"); },
         "400 SSRF_BLOCKED plugin_proxy_ssrf_blocked"},
        {"private", [&] { plugins::proxy("p", domain, url("/json", "inside.example.test")); },
         "400 SSRF_BLOCKED plugin_proxy_ssrf_blocked"},
        {"unresolvable",
         [&] { plugins::proxy("p", manifest({"nowhere.test"}), "http://nowhere.test/"); },
         "400 SSRF_BLOCKED plugin_proxy_ssrf_blocked"},
        {"same letters", [&] { plugins::proxy("p", domain, url("/json", "badexample.test")); },
         "400 PERMISSION_DENIED plugin_proxy_host_not_allowed"},
        {"sub-domain", [&] { plugins::proxy("p", domain, url("/json", "api.example.test")); },
         "ok"},
        {"domain", [&] { plugins::proxy("p", domain, url("/json", "example.test")); }, "ok"},
        {"wildcard entry",
         [&] {
             plugins::proxy("p", manifest({"*.example.test"}), url("/json", "api.example.test"));
         },
         "400 PERMISSION_DENIED plugin_proxy_host_not_allowed"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.outcome) << c.name;
}

TEST_F(PluginProxyTest, RateWindowAndPinning) {
    // These 60 calls all fail on their scheme and still count, so a plugin cannot get round the
    // limit with bad requests. The 61st call is refused before its valid URL matters.
    for (int i = 0; i < 60; ++i)
        (void)refusal([&] { plugins::proxy("rated", manifest(), "ftp://x/"); });
    EXPECT_EQ(refusal([&] { plugins::proxy("rated", manifest(), url("/json")); }),
              "429 RATE_LIMITED plugin_proxy_rate_limited");
    // The refusal tells when the oldest call counted leaves the window (the route's Retry-After).
    try {
        plugins::proxy("rated", manifest(), url("/json"));
        ADD_FAILURE() << "a call past the limit passed";
    } catch (const plugins::ProxyError& e) {
        EXPECT_TRUE(e.retry_after >= 1 && e.retry_after <= plugins::_RATE_LIMIT_WINDOW)
            << e.retry_after;
    }
    // Another plugin id has a window of its own.
    EXPECT_EQ(refusal([&] { plugins::proxy("other", manifest(), url("/json")); }), "ok");

    // A resolver whose second answer would be a private address is asked once; the transfer
    // connects to the address that was vetted.
    std::atomic<int> lookups{0};
    plugins::set_proxy_resolver([&](const std::string&) -> std::vector<std::string> {
        // The counter is raised before the comparison, so the first lookup yields the admitted
        // address and a second one would yield 10.1.2.3.
        return ++lookups == 1 ? std::vector<std::string>{"127.0.0.2"}
                              : std::vector<std::string>{"10.1.2.3"};
    });
    EXPECT_EQ(
        plugins::proxy("pin", manifest({"rebind.test"}), url("/json", "rebind.test"))["status"],
        200);
    // A single lookup shows that the address checked is the address used; resolving again for the
    // connection would give the name a chance to change its answer.
    EXPECT_EQ(lookups.load(), 1);
}

TEST_F(PluginProxyTest, StalledUpstreamTimesOut) {
    // A server that accepts the call and then stalls gives 504, while one that cannot be reached,
    // as on port 1 below, gives 502.
    EXPECT_EQ(refusal([&] { plugins::proxy("p", manifest(), url("/stall")); }),
              "504 UPSTREAM_TIMEOUT plugin_proxy_upstream_timeout");
    EXPECT_EQ(refusal([&] { plugins::proxy("p", manifest(), "http://127.0.0.2:1/"); }),
              "502 UPSTREAM_ERROR plugin_proxy_upstream_error");
}

// Needs neither the upstream nor the environment entry, hence a plain TEST.
TEST(PluginProxyAddresses, RestrictedRanges) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"8.8.8.8", false},    {"127.0.0.1", true},        {"10.1.1.1", true},
        {"172.16.0.1", true},  {"172.32.0.1", false},      {"192.168.1.1", true},
        {"169.254.1.1", true}, {"100.64.0.1", true},       {"0.0.0.0", true},
        {"224.0.0.1", true},   {"255.255.255.255", true},  {"::1", true},
        {"::", true},          {"fe80::1%eth0", true},     {"fc00::1", true},
        {"ff02::1", true},     {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
        {"2001:db8::1", true}, {"2606:4700::1111", false}, {"not an address", true},
    };
    for (const auto& [address, restricted] : cases)
        EXPECT_EQ(plugins::is_restricted_address(address), restricted) << address;
    // The list is split at commas and blanks around an entry do no harm; an empty list admits
    // nothing.
    EXPECT_TRUE(plugins::is_allowed_network("127.0.0.2", "10.0.0.0/8, 127.0.0.2/32"));
    EXPECT_FALSE(plugins::is_allowed_network("127.0.0.1", "127.0.0.2/32"));
    EXPECT_FALSE(plugins::is_allowed_network("127.0.0.2", ""));
    // An IPv4 network does not cover the IPv6 loopback address, although both mean the local
    // machine.
    EXPECT_FALSE(plugins::is_allowed_network("::1", "127.0.0.0/8"));
}

}  // namespace
}  // namespace quorvel::testing
