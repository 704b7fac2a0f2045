// Shared set-up of the table-engine tests: one application over a fresh database, users
// created directly and signed in with access tokens, and small HTTP helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "access/tokens.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"
#include "support/refusals.h"
#include "util/uuid.h"

namespace quorvel::testing::tables_tests {

inline std::string util_token() {
    return util::uuid4();
}

struct User {
    std::string id;
    std::string email;
    std::string token;
};

// Seconds since the epoch, as expiry times are stored.
inline long long unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs `check(second)` with the current second until the clock still reads that second after the
// check ended, and returns that run's result: whether "this very second" is still accepted can
// only be seen when the clock did not tick during the check, which on a busy machine it may.
template <class Check>
auto within_one_second(Check check) {
    for (int attempt = 1;; ++attempt) {
        const long long second = unix_seconds();
        auto result = check(second);
        if (unix_seconds() == second || attempt == 50) return result;
    }
}

inline std::string zh(const std::string& key, const json& args = nullptr) {
    return i18n::translate_to("zh-CN", key, args);
}

class TablesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ =
            new TestServer(Env{{"JWT_SECRET_KEY", "test-jwt"}, {"SECRET_KEY", "test-secret"}});
    }
    static void TearDownTestSuite() {
        store::end_session();
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override { store::end_session(); }

    static User make_user(const std::string& stem) {
        static std::atomic<int> n{0};
        const std::string email = stem + std::to_string(++n) + "@example.com";
        auto& s = store::session();
        s.begin();
        core::Value u = core::create_user(s, core::NewUser{email, "Passw0rd!", stem});
        s.commit();
        const std::string id = u["id"].get<std::string>();
        return {id, email, access::create_token(id, "access", 3600, {{"token_version", 0}})};
    }

    static HttpReply call(const User& who, const std::string& method, const std::string& path,
                          const json& body = nullptr, const std::string& lang = "") {
        std::map<std::string, std::string> headers;
        if (!who.token.empty()) headers["Authorization"] = "Bearer " + who.token;
        if (!lang.empty()) headers["Accept-Language"] = lang;
        if (!body.is_null()) headers["Content-Type"] = "application/json";
        return server_->request(method, path, body.is_null() ? std::string() : body.dump(),
                                headers);
    }

    // Calls and checks the status; answers the reply's JSON.
    static json ok(const User& who, const std::string& method, const std::string& path,
                   const json& body = nullptr, int status = 200) {
        HttpReply r = call(who, method, path, body);
        EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
        return r.body_json();
    }

    static std::string create_base(const User& owner, const std::string& name = "Plan") {
        return ok(owner, "POST", "/api/bases", {{"name", name}}, 201)["data"]["id"]
            .get<std::string>();
    }
    static json create_table(const User& u, const std::string& base_id,
                             const json& body = {{"name", "T"}}, const std::string& lang = "") {
        HttpReply r = call(u, "POST", "/api/bases/" + base_id + "/tables", body, lang);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.body_json()["data"];
    }
    static json create_field(const User& u, const std::string& table_id, const json& body,
                             int status = 201) {
        return ok(u, "POST", "/api/tables/" + table_id + "/fields", body, status);
    }
    static void add_member(const User& admin, const std::string& base_id, const User& who,
                           const std::string& role) {
        ok(admin, "POST", "/api/bases/" + base_id + "/members",
           {{"email", who.email}, {"role", role}}, 201);
    }

    // One refusal of a route and the envelope it must answer with: the status (also as `code`),
    // the message as the client sees it, the error word (empty: no `error` member), whether the
    // request id is carried, and for a 422 the member its first `details` entry names.
    struct Refusal {
        User who;
        std::string method, path;
        json body;
        int status;
        std::string message;
        std::string error;
        bool request_id = false;
        std::string detail = "";
    };
    static void expect_refusals(const std::vector<Refusal>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.path + " " +
                         c.body.dump(-1, ' ', false, json::error_handler_t::replace));
            HttpReply r = call(c.who, c.method, c.path, c.body);
            expect_refusal(r, {c.status, c.message, c.error, c.request_id});
            const json j = r.body_json();
            if (!c.detail.empty()) {
                ASSERT_TRUE(j.contains("details")) << r.body;
                EXPECT_EQ(j["details"][0]["field"], c.detail);
            }
        }
    }

    static std::size_t count_rows(const std::string& table, const std::string& where = "",
                                  const store::Params& params = {}) {
        return store::select_rows(store::session(), table, where, params).size();
    }

    static TestServer* server_;
};

inline TestServer* TablesTest::server_ = nullptr;

}  // namespace quorvel::testing::tables_tests
