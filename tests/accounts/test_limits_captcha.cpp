// Login lockout, request limits, client addresses, captcha pictures and answers, the password
// policy and the security settings.
#include <Poco/Base64Decoder.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "accounts/captcha.h"
#include "accounts/schemas.h"
#include "accounts/security_config.h"
#include "accounts_fixture.h"
#include "core/server_config.h"
#include "core/settings.h"
#include "core/users.h"
#include "store/database.h"
#include "util/work_gate.h"
#include "web/envelope.h"
#include "web/guards.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::accounts_tests;

namespace {

// Tries out what holds clients back, partly through HTTP requests and partly by direct calls.
// Counts are kept under a key made from an e-mail address, a user or a client address, so tests
// take fresh ones to stay out of each other's way. Client addresses pass through three steps that
// are also tested alone: get_client_ip picks the client from peer and headers, canonical_address
// gives it one spelling, and client_key turns it into the key that is counted. Settings are
// written to the configuration table and dropped again afterwards, because later tests read the
// same table.
class LimitsTest : public AccountsTest {};

void set_setting(const std::string& key, const json& value) {
    auto& s = store::session();
    core::set_config(s, key, value, "security");
    store::end_session();
}
// Deletes the row instead of storing a default, so the next reader sees the setting as absent and
// uses its built-in value.
void drop_setting(const std::string& key) {
    store::session().execute("DELETE FROM system_configs WHERE config_key = ?", {key});
    store::end_session();
}

TEST_F(LimitsTest, LoginLockoutSharedWithRegistrationAndForgottenPassword) {
    const std::string ip = fresh_ip();
    const std::string email = fresh_email("lock");
    register_user(email, "Passw0rdA", ip);
    const std::string upper = "  " + email;  // the limiter trims and lower-cases the address
    for (int i = 0; i < 5; ++i) login(email, "Wrong0pass", ip, 401);
    // The password is right and the captcha is wrong, yet the answer is 429: the lockout is
    // checked before either of them.
    auto locked = call("POST", "/api/auth/login",
                       {{"email", email}, {"password", "Passw0rdA"}, {"captcha", "X"}}, {}, ip);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.body_json()["message"], zh("login_attempts_locked", json::array({15})));
    EXPECT_EQ(locked.body_json()["error"], "too_many_requests");
    // The lockout starts now: the client may try again after the whole window.
    EXPECT_EQ(locked.header("retry-after"), "900");
    // The three routes share one lockout, and it follows the e-mail address: each request here
    // comes from a fresh client address and is refused all the same.
    for (const auto& path :
         {"/api/auth/login", "/api/auth/register", "/api/auth/forgot-password"}) {
        auto r = call("POST", path, {{"email", upper}, {"password", "Passw0rdA"}}, {}, fresh_ip());
        EXPECT_EQ(r.status, 429) << path;
        EXPECT_EQ(r.body_json()["error"], "too_many_requests");
        // What is left of the lockout, in whole seconds rounded up.
        const int left = std::atoi(r.header("retry-after").c_str());
        EXPECT_TRUE(left >= 1 && left <= 900) << path << " " << r.header("retry-after");
        // Whole minutes left: 899 seconds are 14 minutes and 59 seconds. This holds only while the
        // loop runs within a minute of the lockout's start.
        EXPECT_NE(r.body_json()["message"].get<std::string>().find("14"), std::string::npos)
            << r.body;
    }
}

// Five failures lock the address. Without the clearing, the second round would bring the count to
// eight and its requests would be refused with 429 instead of 401.
TEST_F(LimitsTest, SuccessAfterFourFailuresClearsTheCount) {
    const std::string ip = fresh_ip();
    const std::string email = fresh_email("clear");
    register_user(email, "Passw0rdA", ip);
    for (int i = 0; i < 4; ++i) login(email, "Wrong0pass", ip, 401);
    login(email, "Passw0rdA", ip, 200);
    // The key uses the lower-case address, as the limiter does.
    EXPECT_FALSE(cache::cache().get("login_attempts:" + core::lower(email)).has_value());
    for (int i = 0; i < 4; ++i) login(email, "Wrong0pass", ip, 401);
    login(email, "Passw0rdA", ip, 200);
}

TEST_F(LimitsTest, WrongOldPasswordsLockThePasswordChangePerUser) {
    const std::string ip = fresh_ip();
    const std::string email = fresh_email("pwlock"), other = fresh_email("pwother");
    register_user(email, "Passw0rdA", ip);
    register_user(other, "Passw0rdA", ip);
    const std::string access = login(email, "Passw0rdA", ip)["data"]["tokens"]["access_token"];
    const std::string other_access =
        login(other, "Passw0rdA", ip)["data"]["tokens"]["access_token"];
    // Each attempt comes from a fresh client address, so a lockout can only follow from the user.
    auto change = [&](const std::string& token, const std::string& old_password) {
        return call("PUT", "/api/auth/password",
                    {{"old_password", old_password}, {"new_password", "NewPassw0rd"}}, {},
                    fresh_ip(), token);
    };
    // Four failures, then the right password clears the count; five more lock the user out,
    // whichever address the guesses come from, and the right password is refused as well.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(change(access, "Wrong0pass").status, 400);
    // A correct change clears the four failures. It also revokes the user's tokens, which is why
    // the next line signs in again.
    ASSERT_EQ(call("PUT", "/api/auth/password",
                   {{"old_password", "Passw0rdA"}, {"new_password", "Passw0rdB"}}, {}, ip, access)
                  .status,
              200);
    const std::string fresh = login(email, "Passw0rdB", ip)["data"]["tokens"]["access_token"];
    // The fifth wrong attempt still gets the ordinary 400. The lock shows from the next request
    // on.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(change(fresh, "Wrong0pass").status, 400) << i;
    auto locked = change(fresh, "Passw0rdB");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.body_json()["message"], zh("login_attempts_locked", json::array({15})));
    EXPECT_EQ(locked.body_json()["error"], "too_many_requests");
    // The first refusal names the full 15 minutes, and this later one names what is left of them.
    auto still = change(fresh, "Passw0rdB");
    EXPECT_EQ(still.status, 429);
    EXPECT_NE(still.body_json()["message"].get<std::string>().find("14"), std::string::npos)
        << still.body;
    // The password stayed as it was, and another user's change is not affected.
    login(email, "Passw0rdB", ip, 200);
    // Uses the second user's token from before the lockout, to show that neither the count nor the
    // lock is shared between users.
    EXPECT_EQ(change(other_access, "Passw0rdA").status, 200);
}

TEST(HashingGate, NeverMoreHashesAtOnceThanCores) {
    auto& gate = util::hashing_gate();
    EXPECT_EQ(gate.capacity(), util::core_count());
    // The gate is shared by the whole process, so a peak from earlier hashing would otherwise be
    // counted here.
    gate.reset_peak();
    // Three times as many threads as places, so that the gate has more work offered than it may
    // let in at once.
    const std::size_t n = util::core_count() * 3;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([] {
            auto h = core::hash_password("Passw0rdA");
            EXPECT_TRUE(core::check_password_hash(h, "Passw0rdA"));
        });
    for (auto& t : threads) t.join();
    // A peak of at least 1 shows that hashing passes through the gate at all; without it the upper
    // bound would hold for a gate nobody uses. The final zero shows that every place was given
    // back.
    EXPECT_GE(gate.peak(), 1u);
    EXPECT_LE(gate.peak(), util::core_count());
    EXPECT_EQ(gate.busy(), 0u);
}

TEST_F(LimitsTest, WriteLimitRefusesThe101stWriteWithinAWindow) {
    // A route of the test's own, so that nothing but the limit wrapper can refuse a request. It is
    // added while the server is running.
    server_->app().router.post("/api/test/limited-write", web::write_rate_limit([](web::Request&) {
                                   return web::success_response();
                               }));
    const std::string ip = fresh_ip();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(call("POST", "/api/test/limited-write", json::object(), {}, ip).status, 200) << i;
    // The 101st request from this address; the hundred before it must fall within the same minute.
    auto r = call("POST", "/api/test/limited-write", json::object(), {}, ip);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body_json()["message"], zh("request_too_frequent", json::array({"1 分钟"})));
    EXPECT_EQ(r.body_json()["error"], "too_many_requests");
    EXPECT_EQ(r.header("retry-after"), "60");
    // Another client address is counted on its own.
    EXPECT_EQ(call("POST", "/api/test/limited-write", json::object(), {}, fresh_ip()).status, 200);
    // Full minutes are written without seconds, 250 seconds become 4 minutes and 10 seconds, and
    // less than a minute is given in seconds alone.
    EXPECT_EQ(web::wait_text(300), "5 分钟");
    EXPECT_EQ(web::wait_text(250), "4 分 10 秒");
    EXPECT_EQ(web::wait_text(35), "35 秒");
}

TEST_F(LimitsTest, SignupsPerAddressAnHour) {
    SignupLimit limit(5);
    const std::string ip = fresh_ip();
    // Refused sign-ups create no account and take no place.
    EXPECT_EQ(sign_up(ip, "WRONG").status, 403);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sign_up(ip).status, 201) << i;
    auto sixth = sign_up(ip);
    EXPECT_EQ(sixth.status, 429) << sixth.body;
    EXPECT_EQ(sixth.body_json()["error"], "too_many_requests");
    const std::string message = sixth.body_json()["message"];
    EXPECT_TRUE(message.find("分") != std::string::npos) << message;  // a wait of minutes
    // Another address still signs up, and the limit's 0 switches it off.
    EXPECT_EQ(sign_up(fresh_ip()).status, 201);
    {
        // Replaces the limit of 5 for this block only.
        SignupLimit off(0);
        EXPECT_EQ(sign_up(ip).status, 201);
    }
    // The outer limit applies again once the block ends, and the address is still over it.
    EXPECT_EQ(sign_up(ip).status, 429);
}

// An IPv6 client counts by its network (a customer is usually given a whole /64), and an IPv4
// client by its address however it is written.
TEST_F(LimitsTest, SignupsCountAnIPv6NetworkAndEverySpellingOfAnAddressAsOneClient) {
    SignupLimit limit(5);
    // Gives 1 to ffff in hexadecimal, never 0, so four digits and the closing zero fit the buffer.
    auto hex = [] {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", std::rand() % 0xffff + 1);
        return std::string(buf);
    };
    // Four groups of 16 bits make the 64 bits that identify the network. The loop below varies
    // only the other four groups.
    const std::string network = "2001:db8:" + hex() + ":" + hex() + ":";
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i)
        statuses.push_back(
            sign_up(network + hex() + ":" + hex() + ":" + hex() + ":" + hex()).status);
    // Six different addresses, but the sixth is refused, because all of them were counted under
    // their common network.
    EXPECT_EQ(statuses, (std::vector<int>{201, 201, 201, 201, 201, 429}));
    // The neighbouring network is another client.
    EXPECT_EQ(sign_up("2001:db8:" + hex() + ":" + hex() + "::1").status, 201);

    const std::string ip = fresh_ip();
    // Five ways to write one IPv4 address, with and without the IPv6 prefix, brackets and a port.
    // Together they use up the five places, so both spellings tried afterwards are refused.
    const std::vector<std::string> spellings = {ip, "::ffff:" + ip, "::FFFF:" + ip,
                                                "[::ffff:" + ip + "]:443", ip + ":5000"};
    for (const std::string& spelling : spellings)
        EXPECT_EQ(sign_up(spelling).status, 201) << spelling;
    EXPECT_EQ(sign_up("::ffff:" + ip).status, 429);
    EXPECT_EQ(sign_up(ip).status, 429);
}

// The other counts by address share the key: a request limit by address counts one network.
TEST_F(LimitsTest, RequestLimitsCountAnIPv6NetworkAsOneClient) {
    // Allows 3 requests in 60 seconds, so the fourth from one network must be refused.
    server_->app().router.post(
        "/api/test/limited-by-network",
        web::api_rate_limit([](web::Request&) { return web::success_response(); },
                            {3, 60, "by_network", false, true}));
    // The numbers run from 1000 to 9999, and four decimal digits are also a valid hexadecimal
    // group. With the two fixed groups they fill the 64 bits of the network.
    const std::string network = "2001:db8:" + std::to_string(std::rand() % 9000 + 1000) + ":" +
                                std::to_string(std::rand() % 9000 + 1000) + ":";
    // The first round appends 1::7 and the second 2::8, so the addresses differ from the fifth
    // group on, outside the network part.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(call("POST", "/api/test/limited-by-network", json::object(), {},
                       network + std::to_string(i + 1) + "::" + std::to_string(i + 7))
                      .status,
                  200)
            << i;
    EXPECT_EQ(call("POST", "/api/test/limited-by-network", json::object(), {}, network + "abcd::9")
                  .status,
              429);
}

// Eight sign-ups compete for three places. Exactly three may succeed, which needs the check and
// the taking of a place to be one step: if they were apart, several requests could see the same
// free place.
TEST_F(LimitsTest, SignupsTogetherFromOneAddressNeverPassTheLimit) {
    SignupLimit limit(3);
    const std::string ip = fresh_ip();
    std::vector<int> statuses(8);
    std::vector<std::thread> threads;
    // The vector has its full size beforehand and each thread writes only its own element, so no
    // lock is needed. The results are read after all threads are joined.
    for (std::size_t i = 0; i < statuses.size(); ++i)
        threads.emplace_back([&, i] { statuses[i] = sign_up(ip).status; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 3);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 5);
}

// Sign-ups of one e-mail address at once make one account; the others are told the address is
// taken, as one after the other would be.
TEST_F(LimitsTest, SignupsOfOneEmailAtOnceMakeOneAccount) {
    SignupLimit off(0);
    const std::string email = fresh_email("same");
    std::vector<int> statuses(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i)
        threads.emplace_back([&, i] {
            const json body = {{"email", email}, {"password", "Passw0rdA"}, {"captcha", "SIGNUP"}};
            // A sign-up that found every worker busy hashing past the queue's wait is told to
            // come back (503), as a client then does.
            HttpReply r;
            // At most 60 tries with half a second between them, so about 30 seconds of waiting on
            // top of the requests themselves.
            for (int tries = 0; tries < 60; ++tries) {
                // Each try comes from a fresh address, so the sign-ups have nothing but the e-mail
                // address in common.
                r = call("POST", "/api/auth/register", body, {}, fresh_ip());
                if (r.status != 503) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            statuses[i] = r.status;
            // Reports an unexpected reply with its body; the counts below would only show that a
            // number is off.
            if (r.status != 201 && r.status != 409) ADD_FAILURE() << r.status << " " << r.body;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
}

// Behind the proxy (the loopback peer), a client that writes its own X-Forwarded-For line
// before the one the proxy adds is still counted under the address the proxy saw.
TEST_F(LimitsTest, RepeatedForwardingLinesCountUnderTheProxysAddress) {
    server_->app().router.post(
        "/api/test/limited-by-address",
        web::api_rate_limit([](web::Request&) { return web::success_response(); },
                            {3, 60, "repeated_lines", false, true}));
    const std::string client = fresh_ip();
    // Builds the request by hand because the header has to appear twice: add appends a second line
    // where set would replace the first. The client's own line goes first and the proxy's last.
    auto send = [&](const std::string& forged) {
        Poco::Net::HTTPClientSession session("127.0.0.1",
                                             static_cast<Poco::UInt16>(server_->port()));
        session.setTimeout(Poco::Timespan(60, 0));
        Poco::Net::HTTPRequest req("POST", "/api/test/limited-by-address",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
        req.add("X-Forwarded-For", forged);
        req.add("X-Forwarded-For", client);
        req.setContentType("application/json");
        // Matches the two bytes of the body sent below.
        req.setContentLength(2);
        session.sendRequest(req) << "{}";
        Poco::Net::HTTPResponse resp;
        // Reads the rest of the reply, up to a megabyte, before the session closes.
        session.receiveResponse(resp).ignore(1 << 20);
        return static_cast<int>(resp.getStatus());
    };
    // The forged address is new each time. Counting by the first line would give every request its
    // own count, and the fourth would never be refused.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(fresh_ip()), 200) << i;
    EXPECT_EQ(send(fresh_ip()), 429);
}

TEST(ClientAddress, ForwardingHeadersOnlyFromTrustedProxies) {
    const std::vector<std::string> trusted = {"127.0.0.1", "::1", "10.1.0.0/16"};
    struct Case {
        std::string address;
        bool expected;
    } cases[] = {{"127.0.0.1", true},  {"::1", true},       {"::ffff:127.0.0.1", true},
                 {"10.1.200.3", true}, {"10.2.0.1", false}, {"192.168.1.5", false},
                 {"garbage", false}};
    for (const auto& c : cases)
        EXPECT_EQ(web::is_trusted_proxy(c.address, trusted), c.expected) << c.address;

    web::Request r;
    // The peer must be a trusted proxy for the headers to be read at all, so this line is needed
    // for the chains below.
    r.peer_address = "127.0.0.1";
    // A forwarding chain is read from the right: every entry left of the one our proxy wrote
    // may come from the client. The first address that is not a trusted proxy is the client.
    struct Chain {
        std::string header, value, expected;
    } chains[] = {
        {"X-Forwarded-For", " 1.2.3.4 , 5.6.7.8", "5.6.7.8"},
        {"X-Forwarded-For", "5.6.7.8", "5.6.7.8"},
        {"X-Forwarded-For", "6.6.6.6, 5.6.7.8, 10.1.0.9, 127.0.0.1", "5.6.7.8"},
        {"X-Forwarded-For", "127.0.0.1, ::1", "127.0.0.1"},  // only proxies: the earliest
        {"X-Forwarded-For", "5.6.7.8, , ", "5.6.7.8"},
        {"Forwarded", "proto=https; for=\"[2001:db8::1]\"", "2001:db8::1"},
        {"Forwarded", "for=6.6.6.6, for=5.6.7.8;proto=https, for=10.1.3.4", "5.6.7.8"},
    };
    for (const auto& c : chains) {
        r.headers.items = {{c.header, c.value}};
        EXPECT_EQ(web::get_client_ip(r, trusted), c.expected) << c.header << ": " << c.value;
    }
    // A header sent in several lines is one list, the lines in order: a proxy that adds a line
    // of its own after the client's names the client at the list's end.
    using Lines = std::vector<std::pair<std::string, std::string>>;
    struct Repeated {
        Lines lines;
        std::string expected;
    } repeated[] = {
        {{{"X-Forwarded-For", "6.6.6.6"}, {"x-forwarded-for", "5.6.7.8"}}, "5.6.7.8"},
        {{{"X-Forwarded-For", "6.6.6.6, 7.7.7.7"}, {"X-Forwarded-For", "5.6.7.8, 10.1.0.9"}},
         "5.6.7.8"},
        {{{"X-Forwarded-For", "5.6.7.8"}, {"X-Forwarded-For", "127.0.0.1"}}, "5.6.7.8"},
        {{{"Forwarded", "for=6.6.6.6"}, {"Forwarded", "for=5.6.7.8;proto=https"}}, "5.6.7.8"},
    };
    // Header names match in any letter case, as the first entry with its lower-case second line
    // shows. Trusted proxies at the end of the joined list are passed over just as within one
    // line.
    for (const auto& c : repeated) {
        r.headers.items = c.lines;
        EXPECT_EQ(web::get_client_ip(r, trusted), c.expected) << c.lines.front().second;
    }
    r.headers.items = {{"X-Forwarded-For", " 1.2.3.4 , 5.6.7.8"}};
    EXPECT_EQ(web::get_client_ip(r), "5.6.7.8");  // the configured proxies: loopback
    // Used here when neither forwarding chain is present.
    r.headers.items = {{"X-Real-IP", "9.9.9.9"}};
    EXPECT_EQ(web::get_client_ip(r), "9.9.9.9");
    r.peer_address = "203.0.113.7";  // not a proxy: its headers are not believed
    EXPECT_EQ(web::get_client_ip(r), "203.0.113.7");
    // With no peer address there is nothing to trust, so the header still set above is ignored and
    // a fixed word is returned.
    r.peer_address.clear();
    EXPECT_EQ(web::get_client_ip(r), "unknown");
}

// One client written in two ways would otherwise get two counts. The result is empty for a text
// that isn't an address, among them numbers above 255, leading zeros in IPv4, a port that isn't a
// number and an unclosed bracket.
TEST(ClientAddress, AddressTextsAreWrittenInOneFormBeforeTheyKeyCounts) {
    struct Case {
        std::string text;
        std::optional<std::string> canonical;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {" 1.2.3.4 ", "1.2.3.4"},
        {"1.2.3.4:8080", "1.2.3.4"},
        {"::ffff:1.2.3.4", "1.2.3.4"},
        {"::FFFF:1.2.3.4", "1.2.3.4"},
        {"0:0:0:0:0:ffff:0102:0304", "1.2.3.4"},
        {"::1.2.3.4", "1.2.3.4"},  // IPv4-compatible
        {"[::ffff:1.2.3.4]:443", "1.2.3.4"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // the first longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // a single zero stays
        {"fe80::1%eth0", "fe80::1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"::1", "::1"},
        {"::", "::"},
        {"", std::nullopt},
        {"unknown", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3.4:http", std::nullopt},
        {"2001:db8::g", std::nullopt},
        {"2001:db8:::1", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
    };
    // The form with all groups written out shows the conversion: after ffff, 0102 gives 1.2 and
    // 0304 gives 3.4, so the result is 1.2.3.4.
    for (const auto& c : cases) EXPECT_EQ(web::canonical_address(c.text), c.canonical) << c.text;

    // With 56 bits, the first three groups take 48 and the fourth keeps its upper 8: 02ff becomes
    // 0200, hence 2001:db8:1:200::/56. With all 128 bits the key is the address itself, without a
    // suffix. IPv4 addresses and unreadable texts aren't shortened.
    struct Key {
        int prefix;
        std::string address, key;
    } keys[] = {
        {64, "2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {64, "2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {64, "[2001:db8:1:2::7]:80", "2001:db8:1:2::/64"},
        {64, "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {64, "::ffff:1.2.3.4", "1.2.3.4"},
        {64, "1.2.3.4", "1.2.3.4"},
        {64, "unknown", "unknown"},
        {56, "2001:db8:1:2ff::1", "2001:db8:1:200::/56"},
        {128, "2001:db8:1:2::7", "2001:db8:1:2::7"},
        {128, "::ffff:1.2.3.4", "1.2.3.4"},
    };
    for (const auto& k : keys) {
        // Sets a value that outlives this call and applies to every later key.
        web::set_ipv6_client_prefix(k.prefix);
        EXPECT_EQ(web::client_key(k.address), k.key) << k.address << " /" << k.prefix;
    }
    // Back to 64, which the checks below and the network tests count on.
    web::set_ipv6_client_prefix(64);

    // A request's key: its client as the forwarding headers name it, else its peer.
    web::Request r;
    r.peer_address = "127.0.0.1";
    r.headers.items = {{"X-Forwarded-For", "2001:db8:5:6:7::8"}};
    EXPECT_EQ(web::client_key(r), "2001:db8:5:6::/64");
    // The header names no usable address, so the key falls back to the peer instead of lumping
    // such requests together under one word.
    r.headers.items = {{"X-Forwarded-For", "unknown"}};
    EXPECT_EQ(web::client_key(r), "127.0.0.1");
    r.peer_address = "::ffff:203.0.113.7";  // not a proxy
    EXPECT_EQ(web::client_key(r), "203.0.113.7");
    r.peer_address.clear();
    EXPECT_EQ(web::client_key(r), "unknown");
}

// Reads the stream's raw bytes to the end, so spaces and zero bytes of a picture come through
// unchanged.
std::string decode_base64(const std::string& text) {
    std::istringstream in(text);
    Poco::Base64Decoder d(in);
    return std::string((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
}

TEST_F(LimitsTest, CaptchaPictureAndAnswers) {
    const std::string ip = fresh_ip();
    auto r = call("GET", "/api/auth/captcha?key=login", nullptr, {}, ip);
    ASSERT_EQ(r.status, 200);
    json data = r.body_json()["data"];
    EXPECT_EQ(data["expire"], 300);
    const std::string url = data["image"];
    const std::string prefix = "data:image/png;base64,";
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // starts-with test.
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
    std::string png = decode_base64(url.substr(prefix.size()));
    // The library returns null for data it can't read as PNG, so this checks the content and not
    // just the label in the address.
    gdImagePtr im = gdImageCreateFromPngPtr(static_cast<int>(png.size()), png.data());
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(gdImageSX(im), 120);
    EXPECT_EQ(gdImageSY(im), 40);
    gdImageDestroy(im);

    using accounts::CaptchaService;
    // The token is made of auth, the key parameter and the client address; the cache entry has
    // captcha: in front of it. The test needs the entry to learn the right answer.
    const std::string token = "auth:login:" + ip;
    auto entry = cache::cache().get("captcha:" + token);
    ASSERT_TRUE(entry.has_value());
    const std::string code = (*entry)["code"];
    // The characters that are easily mistaken for one another must not occur in a code.
    EXPECT_EQ(code.find_first_of("01IO"), std::string::npos);
    std::string lower_code = code;
    for (auto& c : lower_code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    // A wrong answer re-arms the captcha; a right one in small letters consumes it.
    EXPECT_EQ(CaptchaService::verify_captcha(token, "____"),
              std::make_pair(false, std::string("incorrect_captcha")));
    EXPECT_EQ((*cache::cache().get("captcha:" + token))["attempts"], 1);
    // Letter case is forgiven but a trailing space isn't: this counts as a second wrong answer.
    // The captcha is still usable, since the limit is five.
    EXPECT_EQ(CaptchaService::verify_captcha(token, code + " ").second, "incorrect_captcha");
    EXPECT_EQ(CaptchaService::verify_captcha(token, lower_code),
              std::make_pair(true, std::string()));
    EXPECT_EQ(CaptchaService::verify_captcha(token, code).second,
              "captcha_expired_refresh_try_again");
    // The captcha is already gone here, yet the reply asks for an answer: an empty one is turned
    // down before the entry is looked up.
    EXPECT_EQ(CaptchaService::verify_captcha(token, "").second, "enter_captcha");

    // Five wrong answers: the sixth check discards it even with the right answer.
    auto [fresh_code, image, mime] = CaptchaService::generate_captcha(token);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(CaptchaService::verify_captcha(token, "____").second, "incorrect_captcha");
    // The right answer comes too late, as the count has reached five. This check also removes the
    // entry, so the same answer is then reported as expired.
    EXPECT_EQ(CaptchaService::verify_captcha(token, fresh_code).second,
              "too_many_captcha_errors_refresh_try_again");
    EXPECT_EQ(CaptchaService::verify_captcha(token, fresh_code).second,
              "captcha_expired_refresh_try_again");

    // Without the image library's picture the reply carries the SVG one.
    CaptchaService::set_png_enabled(false);
    auto svg = call("GET", "/api/auth/captcha", nullptr, {}, ip);
    CaptchaService::set_png_enabled(true);
    const std::string svg_url = svg.body_json()["data"]["image"];
    ASSERT_EQ(svg_url.rfind("data:image/svg+xml;base64,", 0), 0u);
    std::string text =
        decode_base64(svg_url.substr(std::string("data:image/svg+xml;base64,").size()));
    EXPECT_EQ(
        text.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"40\"", 0), 0u);
    // The request had no key parameter, so its captcha is filed under the purpose default.
    EXPECT_TRUE(cache::cache().get("captcha:auth:default:" + ip).has_value());
}

// The fixed answer is accepted in either letter case and without any captcha having been made for
// the token. The last check shows that it doesn't consume a stored captcha either, unlike a
// regular right answer.
TEST(CaptchaFixedAnswer, PassesForEveryTokenAndLeavesStoredOnesAlone) {
    TestServer server(Env{{"JWT_SECRET_KEY", "k"}, {"CAPTCHA_FIXED_ANSWER", "test"}});
    auto [code, image, mime] = accounts::CaptchaService::generate_captcha("tok");
    EXPECT_TRUE(accounts::CaptchaService::verify_captcha("no-such-token", "TEST").first);
    EXPECT_TRUE(accounts::CaptchaService::verify_captcha("tok", "test").first);
    EXPECT_EQ((*cache::cache().get("captcha:tok"))["code"], code);
}

// Lengths stored as text or with a fraction are read where possible: "12" counts as 12, so 11
// characters fail, and 12.7 is cut to 12, so 12 characters pass. Length is counted in characters,
// not bytes. Neither a tilde nor a space counts as a special character. A password that breaks
// several rules gets the first one as its reason, so the last case names the capital and not the
// digit.
TEST_F(LimitsTest, PasswordPolicy) {
    struct Case {
        json settings;  // key -> value, applied on top of none
        std::string password;
        // Otherwise the message key of the expected reason.
        std::string failure;  // "" passes
    } cases[] = {
        {json::object(), "abcdefgh", ""},
        {json::object(), "abcdefg", "password_min_length"},
        {{{"password_min_length", 6}}, "abcdef", ""},
        {{{"password_min_length", 5}}, "abcdefg", "password_min_length"},  // out of range: 8
        {{{"password_min_length", 51}}, "abcdefgh", ""},                   // out of range: 8
        {{{"password_min_length", "12"}}, "abcdefghijk", "password_min_length"},
        {{{"password_min_length", 12.7}}, "abcdefghijkl", ""},
        {{{"password_min_length", "12.5"}}, "abcdefgh", ""},  // unreadable: 8
        {json::object(), "密码密码密码密码", ""},             // 8 characters, 24 bytes
        {json::object(), "密码密码密码密", "password_min_length"},
        {{{"password_require_uppercase", true}}, "abcdefgh", "password_require_uppercase"},
        {{{"password_require_uppercase", true}}, "abcdefgÄ", ""},
        {{{"password_require_uppercase", "false"}},
         "abcdefgh",
         "password_require_uppercase"},  // a text is on
        {{{"password_require_lowercase", true}}, "ABCDEFGH", "password_require_lowercase"},
        {{{"password_require_lowercase", true}}, "ABCDEFGé", ""},
        {{{"password_require_digit", true}}, "abcdefgh", "password_require_digit"},
        {{{"password_require_digit", true}}, "abcdefg٣", ""},  // Arabic-Indic three
        {{{"password_require_digit", true}}, "abcdefg²", ""},  // superscript two
        {{{"password_require_special", true}}, "abcdefg~ ", "password_require_special"},
        {{{"password_require_special", true}}, "abcdefg?", ""},
        {{{"password_require_uppercase", true}, {"password_require_digit", true}},
         "abcdefgh",
         "password_require_uppercase"},
    };
    const char* keys[] = {"password_min_length", "password_require_uppercase",
                          "password_require_lowercase", "password_require_digit",
                          "password_require_special"};
    for (const auto& c : cases) {
        // Clears every key before each case, so that a case sees its own settings and nothing from
        // the one before.
        for (const char* k : keys) drop_setting(k);
        for (auto it = c.settings.begin(); it != c.settings.end(); ++it)
            set_setting(it.key(), it.value());
        auto [ok, reason] = accounts::SecurityConfigService::validate_password_strength(c.password);
        store::end_session();
        EXPECT_EQ(ok, c.failure.empty()) << c.settings.dump() << " " << c.password;
        if (!c.failure.empty()) {
            // The length message contains the number in force. It is taken from the service and
            // not from the case, because a stored 5 is out of range and the message must then say
            // 8.
            json args = c.failure == "password_min_length"
                            ? json{{"min_length",
                                    accounts::SecurityConfigService::get_password_min_length()}}
                            : json();
            EXPECT_EQ(reason, zh(c.failure, args)) << c.settings.dump() << " " << c.password;
        }
        store::end_session();
    }
    for (const char* k : keys) drop_setting(k);

    // The schemas' fixed rule, checked before the policy.
    using accounts::schemas::fixed_password_rule;
    // Returns a message key, or an empty text when the password passes. The second argument
    // replaces the key for a short password only, so that a route can use its own wording.
    EXPECT_EQ(fixed_password_rule("Abcdef1"), "password_too_short");
    EXPECT_EQ(fixed_password_rule("Abcdef1", "new_password_too_short"), "new_password_too_short");
    EXPECT_EQ(fixed_password_rule("abcdefg1"), "password_need_uppercase");
    EXPECT_EQ(fixed_password_rule("ÄBCDEFGa1"), "");
    EXPECT_EQ(fixed_password_rule("ABCDEFG1"), "password_need_lowercase");
    EXPECT_EQ(fixed_password_rule("ABCDefgh"), "password_need_digit");
    // As in the policy, a digit of another script is accepted.
    EXPECT_EQ(fixed_password_rule("ABCDefg٣"), "");
}

TEST_F(LimitsTest, SessionTimeoutAndRegistrationSwitch) {
    using accounts::SecurityConfigService;
    struct Case {
        json stored;
        int minutes;
    } cases[] = {{1440, 1440}, {10080, 10080}, {10081, 60}, {3, 60}, {"abc", 60}, {" 30 ", 30}};
    // 10080 minutes are seven days and the largest value accepted; one more falls back to 60, as
    // do 3 and a text that isn't a number. A number written as text with spaces around it is still
    // read.
    for (const auto& c : cases) {
        set_setting("session_timeout", c.stored);
        EXPECT_EQ(SecurityConfigService::get_session_timeout_minutes(), c.minutes)
            << c.stored.dump();
        store::end_session();
    }
    set_setting("session_timeout", 1440);
    const std::string ip = fresh_ip();
    json reg = register_user(fresh_email("sess"), "Passw0rdA", ip);
    // The minutes become seconds in the reply: 1440 * 60 = 86400.
    EXPECT_EQ(reg["data"]["tokens"]["expires_in"], 86400);
    drop_setting("session_timeout");

    set_setting("enable_registration", false);
    auto closed = call("POST", "/api/auth/register",
                       {{"email", fresh_email("c")}, {"password", "Passw0rdA"}}, {}, ip);
    EXPECT_EQ(closed.status, 403);
    // The request has no captcha, and a missing captcha would give 403 as well. The error code
    // shows that the switch is checked first.
    EXPECT_EQ(closed.body_json()["error"], "registration_disabled");
    // Only a real false closes registration; the text "false" leaves it open.
    set_setting("enable_registration", "false");
    EXPECT_TRUE(SecurityConfigService::is_registration_enabled());
    drop_setting("enable_registration");
}

TEST_F(LimitsTest, UserDirectory) {
    const std::string ip = fresh_ip();
    json a = register_user(fresh_email("dir-a"), "Passw0rdA", ip);
    json b = register_user(fresh_email("dir-b"), "Passw0rdA", ip);
    const std::string token = a["data"]["tokens"]["access_token"];
    const std::string b_id = b["data"]["user"]["id"];
    auto get = [&](const std::string& path) { return call("GET", path, nullptr, {}, ip, token); };

    // Zero is no valid page or page size, so both fall back to their defaults, 1 and 20. Too large
    // a size is cut to 100 instead, as the request for 500 shows.
    auto page = get("/api/users/search?query=dir-b&per_page=0&page=0");
    ASSERT_EQ(page.status, 200) << page.body;
    json d = page.body_json()["data"];
    EXPECT_EQ(d["per_page"], 20);
    EXPECT_EQ(d["page"], 1);
    ASSERT_EQ(d["users"].size(), 1u);
    EXPECT_EQ(d["users"][0]["id"], b_id);
    EXPECT_EQ(get("/api/users/search?per_page=500").body_json()["data"]["per_page"], 100);

    // A suspended user disappears from the search but can still be fetched by id, with the stored
    // status given in small letters.
    store::update_row(store::session(), "users", b_id, {{"status", "SUSPENDED"}});
    store::end_session();
    EXPECT_EQ(get("/api/users/search?query=dir-b").body_json()["data"]["total"], 0);
    auto one = get("/api/users/" + b_id);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body_json()["data"]["status"], "suspended");
    // A well-formed id that belongs to no user.
    EXPECT_EQ(get("/api/users/5b0c6c8e-3c1d-4d8e-9f10-2a3b4c5d6e70").status, 404);

    auto batch = [&](const json& body) {
        return call("POST", "/api/users/batch", body, {}, ip, token);
    };
    // One active user, one suspended, a blank and a text that is no id. Only the active one comes
    // back, and the others are left out without an error.
    json ids = json::array({a["data"]["user"]["id"], b_id, " ", "[]"});
    auto r = batch({{"ids", ids}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["data"].size(), 1u);
    // A list with nothing usable in it gives an empty result, whereas a value that isn't a list is
    // refused with 400.
    EXPECT_EQ(batch({{"ids", json::array({" "})}}).body_json()["data"], json::array());
    EXPECT_EQ(batch({{"ids", "x"}}).status, 400);
    EXPECT_EQ(batch({{"other", 1}}).body_json()["message"], zh("missing_user_id_list"));
    json many = json::array();
    // The same id 101 times: the limit counts the entries as sent, not the different users among
    // them.
    for (int i = 0; i < 101; ++i) many.push_back(b_id);
    EXPECT_EQ(batch({{"ids", many}}).body_json()["message"], zh("search_most_users_time"));
}

}  // namespace
