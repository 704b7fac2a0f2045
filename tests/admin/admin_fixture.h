// Shared set-up of the console, client-application and open-API tests: one application over a
// fresh database, users made directly in the store with tokens signed for them, and a small
// client that sends JSON or raw bodies.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "accounts/auth_service.h"
#include "cache/cache.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"

namespace quorvel::testing::admin_tests {

inline std::string zh(const std::string& key, const json& args = nullptr) {
    return i18n::translate_to("zh-CN", key, args);
}

inline std::string unique(const std::string& stem) {
    static std::atomic<int> n{0};
    return stem + std::to_string(++n) + "x" + std::to_string(std::rand() % 100000);
}

struct TestUser {
    std::string id;
    std::string email;
    std::string token;
};

// When the tests run with Redis, the Redis server of this program: one of its own, since the
// cached settings and the revoked-token set live under fixed keys, which other programs on a
// shared server would overwrite between a test's write and its read.
inline std::string admin_redis_url() {
    const char* shared = std::getenv("REDIS_URL");
    if (!shared || !*shared) return "";
    static ThrowawayRedis own;
    static const bool up = own.start();
    return up ? own.url() : shared;
}

class AdminTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        Env env{{"JWT_SECRET_KEY", "test-jwt-key"},
                {"SECRET_KEY", "test-secret"},
                {"OPEN_API_TOKEN_EXPIRES", "7200"}};
        const std::string redis = admin_redis_url();
        if (!redis.empty()) env["REDIS_URL"] = redis;
        server_ = new TestServer(env);
        if (!redis.empty()) cache::set_cache(cache::make_redis_cache(redis, 300));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override { store::end_session(); }

    static TestUser make_user(const std::string& role = "editor", const std::string& name = "Tess",
                              const std::string& status = "active") {
        const std::string email = unique("user") + "@example.com";
        core::NewUser nu(email, "Passw0rdA", name);
        nu.role = role;
        nu.status = status;
        auto& s = store::session();
        s.begin();
        store::Value row = core::create_user(s, nu);
        s.commit();
        store::end_session();
        const std::string id = row["id"];
        json tokens = accounts::AuthService::generate_tokens(id);
        return {id, email, tokens["access_token"].get<std::string>()};
    }

    // A distinct client address per call (the loopback peer is a trusted proxy), so the
    // per-address limiters of one test never meet another's.
    static std::string fresh_ip() {
        static std::atomic<int> n{0};
        int k = ++n;
        return "10." + std::to_string(std::rand() % 250) + "." + std::to_string((k / 250) % 250) +
               "." + std::to_string(k % 250 + 1);
    }

    static HttpReply call(const std::string& method, const std::string& path, const json& body,
                          const std::string& token = "",
                          std::map<std::string, std::string> headers = {}) {
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        if (!headers.count("X-Forwarded-For")) headers["X-Forwarded-For"] = fresh_ip();
        std::string text;
        if (!body.is_null()) {
            text = body.dump();
            if (!headers.count("Content-Type")) headers["Content-Type"] = "application/json";
        }
        return server_->request(method, path, text, headers);
    }
    // A raw body with the given content type.
    static HttpReply raw(const std::string& method, const std::string& path,
                         const std::string& body, const std::string& content_type,
                         const std::string& token = "",
                         std::map<std::string, std::string> headers = {}) {
        if (!token.empty()) headers["Authorization"] = "Bearer " + token;
        if (!headers.count("X-Forwarded-For")) headers["X-Forwarded-For"] = fresh_ip();
        if (!content_type.empty()) headers["Content-Type"] = content_type;
        return server_->request(method, path, body, headers);
    }

    static std::vector<store::Value> rows(const std::string& table, const std::string& where,
                                          const store::Params& params,
                                          const std::string& order = "") {
        auto out = store::select_rows(store::session(), table, where, params, order);
        store::end_session();
        return out;
    }

    // ---- client applications

    static std::string create_base(const TestUser& owner, const std::string& name = "Plan") {
        auto r = call("POST", "/api/bases", {{"name", name}}, owner.token);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.body_json()["data"]["id"];
    }
    static std::string create_table(const TestUser& owner, const std::string& base_id,
                                    const std::string& name = "T") {
        auto r = call("POST", "/api/bases/" + base_id + "/tables", {{"name", name}}, owner.token);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.body_json()["data"]["id"];
    }
    // Registers an application; answers its representation with the secret.
    static json create_app(const TestUser& admin, const json& bases, const json& scopes,
                           const std::string& name = "Sync") {
        auto r =
            call("POST", "/api/oauth/apps",
                 {{"app_name", name}, {"allowed_bases", bases}, {"scopes", scopes}}, admin.token);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.body_json()["data"];
    }
    // The token endpoint with a JSON body.
    static HttpReply token_request(const json& body, const std::string& ip = "",
                                   std::map<std::string, std::string> headers = {}) {
        headers["X-Forwarded-For"] = ip.empty() ? fresh_ip() : ip;
        return call("POST", "/api/oauth/token", body, "", headers);
    }
    static std::string app_token(const json& app, const std::string& scope = "") {
        json body = {{"grant_type", "client_credentials"},
                     {"client_id", app["client_id"]},
                     {"client_secret", app["client_secret"]}};
        if (!scope.empty()) body["scope"] = scope;
        auto r = token_request(body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body_json().value("access_token", "");
    }

    static TestServer* server_;
};

inline TestServer* AdminTest::server_ = nullptr;

// Status, message (translated) and error word of an envelope.
inline void expect_reply(const HttpReply& r, int status, const std::string& message,
                         const json& error = nullptr) {
    EXPECT_EQ(r.status, status) << r.body;
    json b = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(b.is_object()) << r.body;
    EXPECT_EQ(b["message"], message) << r.body;
    if (!error.is_null()) {
        EXPECT_EQ(b["error"], error) << r.body;
    }
}

}  // namespace quorvel::testing::admin_tests
