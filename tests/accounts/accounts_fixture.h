// Shared set-up of the account tests: an application with a signing key, served over a fresh
// database, using the Redis named by REDIS_URL for the cache when one is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "cache/cache.h"
#include "core/server_config.h"
#include "i18n/i18n.h"
#include "support/harness.h"

namespace quorvel::testing::accounts_tests {

inline std::string zh(const std::string& key, const json& args = nullptr) {
    return i18n::translate_to("zh-CN", key, args);
}

// A distinct client address per use, so captcha and limiter entries never meet across tests
// (the loopback peer is a trusted proxy, so X-Forwarded-For names the client).
inline std::string fresh_ip() {
    static std::atomic<int> n{0};
    int k = ++n + (static_cast<int>(std::time(nullptr)) % 200) * 50;
    return "10." + std::to_string((k / 250) % 250) + "." + std::to_string(k % 250) + "." +
           std::to_string(std::rand() % 250 + 1);
}

inline std::string fresh_email(const std::string& stem) {
    static std::atomic<int> n{0};
    return stem + std::to_string(++n) + "-" + std::to_string(std::rand()) + "@example.com";
}

// Sets the per-address sign-up limit (and a captcha answer that passes, so that sign-ups may
// run side by side from one address) for the life of the object.
struct SignupLimit {
    std::shared_ptr<const core::ServerConfig> saved = core::server_config();
    explicit SignupLimit(int limit) {
        core::ServerConfig c = *saved;
        c.signup_limit_per_address = limit;
        c.captcha_fixed_answer = "SIGNUP";
        core::set_server_config(c);
    }
    ~SignupLimit() { core::set_server_config(*saved); }
};

class AccountsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        server_ =
            new TestServer(Env{{"JWT_SECRET_KEY", "test-jwt-key"}, {"SECRET_KEY", "test-secret"}});
        if (const char* url = std::getenv("REDIS_URL"); url && *url)
            cache::set_cache(cache::make_redis_cache(url, 300));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static HttpReply call(const std::string& method, const std::string& path, const json& body,
                          std::map<std::string, std::string> headers, const std::string& ip,
                          const std::string& token = "") {
        if (!ip.empty()) headers["X-Forwarded-For"] = ip;
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        std::string text = body.is_null() ? std::string() : body.dump();
        return server_->request(method, path, text, headers);
    }

    // The code of the captcha of scene `scene` for `ip`, read from the cache.
    static std::string captcha_code(const std::string& scene, const std::string& ip) {
        auto r = call("GET", "/api/auth/captcha?key=" + scene, nullptr, {}, ip);
        EXPECT_EQ(r.status, 200) << r.body;
        auto entry = cache::cache().get("captcha:auth:" + scene + ":" + ip);
        return entry ? (*entry)["code"].get<std::string>() : std::string();
    }

    static json register_user(const std::string& email, const std::string& password,
                              const std::string& ip, int expect = 201) {
        auto r = call("POST", "/api/auth/register",
                      {{"email", email},
                       {"password", password},
                       {"name", "Tess"},
                       {"captcha", captcha_code("register", ip)}},
                      {}, ip);
        EXPECT_EQ(r.status, expect) << r.body;
        return r.body_json();
    }

    // A sign-up from `ip` with a new e-mail address (the captcha answer set by SignupLimit).
    static HttpReply sign_up(const std::string& ip, const std::string& captcha = "SIGNUP") {
        const json body = {
            {"email", fresh_email("per-ip")}, {"password", "Passw0rdA"}, {"captcha", captcha}};
        return call("POST", "/api/auth/register", body, {}, ip);
    }

    static json login(const std::string& email, const std::string& password, const std::string& ip,
                      int expect = 200) {
        auto r =
            call("POST", "/api/auth/login",
                 {{"email", email}, {"password", password}, {"captcha", captcha_code("login", ip)}},
                 {}, ip);
        EXPECT_EQ(r.status, expect) << r.body;
        return r.body_json();
    }

    static TestServer* server_;
};

inline TestServer* AccountsTest::server_ = nullptr;

}  // namespace quorvel::testing::accounts_tests
