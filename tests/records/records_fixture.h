// Shared set-up of the record tests: one application over a fresh database, users created
// directly and signed in with access tokens, and helpers that build tables and fields.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "access/tokens.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"
#include "support/linked_tables.h"
#include "util/uuid.h"

namespace quorvel::testing::records_tests {

struct User {
    std::string id;
    std::string email;
    std::string token;
};

inline std::string zh(const std::string& key, const json& args = nullptr) {
    return i18n::translate_to("zh-CN", key, args);
}

// A distinct client address per request keeps the per-address write limit out of the way.
inline std::string next_ip() {
    static std::atomic<int> n{0};
    int k = ++n;
    return "10.9." + std::to_string((k / 250) % 250) + "." + std::to_string(k % 250 + 1);
}

class RecordsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TestServer(Env{{"JWT_SECRET_KEY", "test-jwt"}, {"SECRET_KEY", "test-secret"}});
    }
    static void TearDownTestSuite() {
        store::end_session();
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override { store::end_session(); }

    static User make_user(const std::string& stem = "u") {
        static std::atomic<int> n{0};
        const std::string email = stem + std::to_string(++n) + "-" + util::uuid4().substr(0, 8) + "@example.com";
        auto& s = store::session();
        s.begin();
        core::Value u = core::create_user(s, core::NewUser{email, "Passw0rd!", stem});
        s.commit();
        const std::string id = u["id"].get<std::string>();
        return {id, email, access::create_token(id, "access", 3600, {{"token_version", 0}})};
    }

    static HttpReply call(const User& who, const std::string& method, const std::string& path,
                          const json& body = nullptr) {
        std::map<std::string, std::string> headers{{"X-Forwarded-For", next_ip()}};
        if (!who.token.empty()) headers["Authorization"] = "Bearer " + who.token;
        if (!body.is_null()) headers["Content-Type"] = "application/json";
        return server_->request(method, path, body.is_null() ? std::string() : body.dump(), headers);
    }

    // Calls and checks the status; answers the reply's JSON.
    static json ok(const User& who, const std::string& method, const std::string& path, const json& body = nullptr,
                   int status = 200) {
        HttpReply r = call(who, method, path, body);
        EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
        return r.body_json();
    }

    static std::string create_base(const User& owner) {
        return ok(owner, "POST", "/api/bases", {{"name", "Plan"}}, 201)["data"]["id"].get<std::string>();
    }
    // A table; answers its id (its primary field is "Name"/"名称" at order 0).
    static std::string create_table(const User& u, const std::string& base_id, const std::string& name = "T") {
        return ok(u, "POST", "/api/bases/" + base_id + "/tables", {{"name", name}}, 201)["data"]["id"]
            .get<std::string>();
    }
    static std::string create_field(const User& u, const std::string& table_id, const json& body) {
        json r = ok(u, "POST", "/api/tables/" + table_id + "/fields", body, 201);
        return r["data"]["id"].get<std::string>();
    }
    static json create_record(const User& u, const std::string& table_id, const json& values) {
        return ok(u, "POST", "/api/tables/" + table_id + "/records", {{"values", values}}, 201)["data"];
    }
    // A base with tables "A" and "B" joined by a two-way many-to-many link field "Link" on A.
    static LinkedTables create_linked_tables(const User& owner) {
        return quorvel::testing::create_linked_tables([&](const std::string& path, const json& body) {
            return ok(owner, "POST", path, body, 201)["data"];
        });
    }
    static json get_record(const User& u, const std::string& id) {
        return ok(u, "GET", "/api/records/" + id)["data"];
    }
    static std::size_t count_rows(const std::string& table, const std::string& where = "",
                                  const store::Params& params = {}) {
        return store::select_rows(store::session(), table, where, params).size();
    }

    static TestServer* server_;
};

inline TestServer* RecordsTest::server_ = nullptr;

}  // namespace quorvel::testing::records_tests
