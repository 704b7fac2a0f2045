// Shared set-up of the document and region-data tests: one application per suite over a fresh
// database (with the suite's own settings), users signed in with access tokens, small HTTP
// helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "access/tokens.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"
#include "support/refusals.h"
#include "util/uuid.h"

namespace quorvel::testing::files_tests {

// A user with an empty token stands for someone who is not signed in: call() then sends no
// Authorization header.
struct User {
    std::string id;
    std::string email;
    std::string token;
};

inline std::string zh(const std::string& key, const json& args = nullptr) {
    return i18n::translate_to("zh-CN", key, args);
}

// Reads in binary, so the text holds the file's exact bytes; a file that cannot be opened gives an
// empty string.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// One server runs for the whole suite, so rows and files made by one test are still there in the
// next. A derived suite calls start_server and stop_server from its own suite set-up and
// tear-down.
class FilesTest : public ::testing::Test {
  protected:
    static void start_server(Env env = {}) {
        // Set after the caller's settings, so a suite cannot override these two.
        env["JWT_SECRET_KEY"] = "test-jwt";
        env["SECRET_KEY"] = "test-secret";
        server_ = new TestServer(env);
    }
    static void stop_server() {
        store::end_session();
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override { store::end_session(); }

    // The counter is never reset, so a stem can be used again: two first calls with "limit" give
    // limit1 and limit2 before the @. The commit comes before the return, so that requests to the
    // server find the user.
    static User make_user(const std::string& stem) {
        static std::atomic<int> n{0};
        const std::string email = stem + std::to_string(++n) + "@example.com";
        auto& s = store::session();
        s.begin();
        core::Value u = core::create_user(s, core::NewUser{email, "Passw0rd!", stem});
        s.commit();
        store::end_session();
        const std::string id = u["id"].get<std::string>();
        return {id, email, access::create_token(id, "access", 3600, {{"token_version", 0}})};
    }

    static HttpReply call(const User& who, const std::string& method, const std::string& path,
                          const json& body = nullptr,
                          std::map<std::string, std::string> headers = {}) {
        if (!who.token.empty()) headers["Authorization"] = "Bearer " + who.token;
        // A null body sends neither content nor a content type; an empty object is still sent, as
        // {}.
        if (!body.is_null()) headers["Content-Type"] = "application/json";
        return server_->request(method, path, body.is_null() ? std::string() : body.dump(),
                                headers);
    }

    // A wrong status fails the test but does not stop it, so the caller still gets the parsed
    // answer, or null when the body is empty.
    static json ok(const User& who, const std::string& method, const std::string& path,
                   const json& body = nullptr, int status = 200) {
        HttpReply r = call(who, method, path, body);
        EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
        return r.body.empty() ? json() : r.body_json();
    }

    static std::string create_base(const User& owner, const std::string& name = "Docs") {
        return ok(owner, "POST", "/api/bases", {{"name", name}}, 201)["data"]["id"]
            .get<std::string>();
    }
    static void add_member(const User& admin, const std::string& base_id, const User& who,
                           const std::string& role) {
        ok(admin, "POST", "/api/bases/" + base_id + "/members",
           {{"email", who.email}, {"role", role}}, 201);
    }

    static TestServer* server_;
};

inline TestServer* FilesTest::server_ = nullptr;

}  // namespace quorvel::testing::files_tests
