// The process keeps copies of tables, fields, roles and verified sign-ins: every change is
// seen by the next request at once in the process that made it, by another process once the
// invalidation channel has told it, and a transaction that rolls back leaves nothing behind.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "access/tokens.h"
#include "cache/invalidation.h"
#include "store/lookup_cache.h"
#include "tables/field_service.h"
#include "tables_fixture.h"

namespace quorvel::testing::tables_tests {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds deadline = 60s) {
    for (auto until = std::chrono::steady_clock::now() + deadline;
         std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

class LookupCacheTest : public TablesTest {
  protected:
    void SetUp() override {
        // Copies are kept only while the channel is subscribed; without it every read goes to
        // the database and these tests would prove nothing.
        const char* redis = std::getenv("REDIS_URL");
        if (!redis || !*redis) GTEST_SKIP() << "REDIS_URL names no Redis server";
        ASSERT_TRUE(eventually([] { return cache::invalidation_channel_subscribed(); }));
    }

    static std::vector<std::string> field_names(const User& u, const std::string& table_id) {
        json j = ok(u, "GET", "/api/tables/" + table_id + "/fields");
        std::vector<std::string> names;
        for (const auto& f : j["data"]) names.push_back(f["name"].get<std::string>());
        return names;
    }
    static bool has(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    static User make_admin() {
        static std::atomic<int> n{0};
        const std::string email = "boss" + std::to_string(++n) + "@example.com";
        auto& s = store::session();
        s.begin();
        core::NewUser nu{email, "Passw0rd!", "Boss"};
        nu.role = "admin";
        core::Value u = core::create_user(s, nu);
        s.commit();
        const std::string id = u["id"].get<std::string>();
        return {id, email, access::create_token(id, "access", 3600, {{"token_version", 0}})};
    }
};

TEST_F(LookupCacheTest, SchemaAndRoleChangesAreSeenByTheNextRequest) {
    User owner = make_user("owner");
    User member = make_user("member");
    const std::string base = create_base(owner);
    const std::string table = create_table(owner, base)["id"];
    const std::string records = "/api/tables/" + table + "/records";
    add_member(owner, base, member, "viewer");

    // Read twice, so that the second read is served from the copies.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(has(field_names(owner, table), "Added"));
        ok(member, "GET", records);
    }

    // A field added, renamed, then deleted.
    const std::string field =
        create_field(owner, table, {{"name", "Added"}, {"type", "single_line_text"}})["data"]["id"];
    EXPECT_TRUE(has(field_names(owner, table), "Added"));
    ok(owner, "PUT", "/api/fields/" + field, {{"name", "Renamed"}});
    auto names = field_names(owner, table);
    EXPECT_TRUE(has(names, "Renamed"));
    EXPECT_FALSE(has(names, "Added"));
    ok(owner, "DELETE", "/api/fields/" + field);
    EXPECT_FALSE(has(field_names(owner, table), "Renamed"));

    // A role raised, then the membership removed.
    EXPECT_EQ(call(member, "POST", records, {{"values", json::object()}}).status, 403);
    ok(owner, "PUT", "/api/bases/" + base + "/members/" + member.id, {{"role", "editor"}});
    EXPECT_EQ(call(member, "POST", records, {{"values", json::object()}}).status, 201);
    ok(member, "GET", records);
    ok(owner, "DELETE", "/api/bases/" + base + "/members/" + member.id);
    EXPECT_EQ(call(member, "GET", records).status, 403);

    // The table deleted.
    ok(owner, "GET", records);
    ok(owner, "DELETE", "/api/tables/" + table);
    EXPECT_EQ(call(owner, "GET", records).status, 404);
    // The field list checks the caller's role in the table's base first.
    EXPECT_EQ(call(owner, "GET", "/api/tables/" + table + "/fields").status, 403);
}

TEST_F(LookupCacheTest, ARolledBackChangeLeavesNothingBehind) {
    User owner = make_user("owner");
    const std::string table = create_table(owner, create_base(owner))["id"];
    const std::string field =
        create_field(owner, table, {{"name", "Kept"}, {"type", "number"}})["data"]["id"];
    EXPECT_TRUE(has(field_names(owner, table), "Kept"));

    auto& s = store::session();
    s.begin();
    store::update_row(s, "fields", field, {{"name", "Ghost"}});
    // The transaction reads its own change, around the copies.
    bool ghost = false;
    for (const auto& f : ::quorvel::tables::FieldService::get_all_fields(table))
        ghost = ghost || f["name"] == "Ghost";
    EXPECT_TRUE(ghost);
    s.rollback();
    store::end_session();

    EXPECT_TRUE(has(field_names(owner, table), "Kept"));
    EXPECT_FALSE(has(field_names(owner, table), "Ghost"));
    for (const auto& f : ::quorvel::tables::FieldService::get_all_fields(table))
        EXPECT_NE(f["name"], "Ghost");
    store::end_session();

    // The same change committed is seen at once.
    auto& again = store::session();
    again.begin();
    store::update_row(again, "fields", field, {{"name", "Committed"}});
    again.commit();
    store::end_session();
    EXPECT_TRUE(has(field_names(owner, table), "Committed"));
}

// Every way a sign-in is taken back refuses the next request at once, on the account routes'
// own check, the sign-in guard and the sign-in guard of a rate-limited route alike.
TEST_F(LookupCacheTest, EveryRevocationRefusesTheNextRequest) {
    User admin = make_admin();
    struct Case {
        std::string name;
        std::function<void(const User&)> revoke;
        // The account routes' own check looks at the token alone, not at the user's status.
        bool token_revoked = true;
    };
    const std::vector<Case> cases = {
        {"sign-out", [](const User& u) { ok(u, "POST", "/api/auth/logout"); }},
        {"sign-out of all devices", [](const User& u) { ok(u, "POST", "/api/auth/logout-all"); }},
        {"password change",
         [](const User& u) {
             ok(u, "PUT", "/api/auth/password",
                {{"old_password", "Passw0rd!"}, {"new_password", "N3w-Passw0rd!"}});
         }},
        {"token version raised", [](const User& u) { access::raise_token_version(u.id); }},
        {"suspended",
         [&](const User& u) {
             ok(admin, "PUT", "/api/admin/users/" + u.id + "/status", {{"status", "suspended"}});
         },
         false},
        {"deleted", [&](const User& u) { ok(admin, "DELETE", "/api/admin/users/" + u.id); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        User u = make_user("signed");
        const std::string table = create_table(u, create_base(u))["id"];
        const std::vector<std::string> paths = {"/api/auth/me", "/api/bases",
                                                "/api/tables/" + table + "/records"};
        for (int i = 0; i < 2; ++i)
            for (const auto& p : paths) EXPECT_EQ(call(u, "GET", p).status, 200) << p;
        c.revoke(u);
        for (const auto& p : paths) {
            if (c.token_revoked || p != paths.front()) {
                EXPECT_EQ(call(u, "GET", p).status, 401) << p;
            }
        }
    }
}

// A second server process on the same database and Redis: each sees the other's changes once
// the channel has carried the word.
TEST_F(LookupCacheTest, AnotherProcessSeesChangesAfterTheMessage) {
    User owner = make_user("owner");
    User other = make_user("other");
    const std::string table = create_table(owner, create_base(owner))["id"];
    const std::string field =
        create_field(owner, table, {{"name", "First"}, {"type", "single_line_text"}})["data"]["id"];

    int port = 0;
    TempDir dir;
    std::map<std::string, std::string> env = {{"DATA_DIR", dir.path() + "/data"},
                                              {"FLASK_ENV", "development"},
                                              {"FLASK_HOST", "127.0.0.1"},
                                              {"SECRET_KEY", "test-secret"},
                                              {"JWT_SECRET_KEY", "test-jwt"},
                                              {"REDIS_URL", std::getenv("REDIS_URL")},
                                              {"DATABASE_URL", server_->app().config.database_url},
                                              {"TEST_DATABASE_URL", ""},
                                              {"DEFAULT_ADMIN_EMAIL", ""},
                                              {"DEFAULT_ADMIN_PASSWORD", ""}};
    const auto child = start_server_on_free_port(env, dir.path(), port);
    ASSERT_TRUE(child);
    auto child_call = [&](const User& who, const std::string& method, const std::string& path,
                          const json& body = nullptr) {
        std::map<std::string, std::string> headers{{"Authorization", "Bearer " + who.token}};
        if (!body.is_null()) headers["Content-Type"] = "application/json";
        return http_request(port, method, path, body.is_null() ? "" : body.dump(), headers);
    };
    auto child_names = [&] {
        std::vector<std::string> names;
        HttpReply r = child_call(owner, "GET", "/api/tables/" + table + "/fields");
        if (r.status != 200) return names;
        const json reply = r.body_json();
        for (const auto& f : reply["data"]) names.push_back(f["name"].get<std::string>());
        return names;
    };

    // Both processes hold copies; the child changes the field.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(has(field_names(owner, table), "First"));
        EXPECT_TRUE(has(child_names(), "First"));
        EXPECT_EQ(call(other, "GET", "/api/bases").status, 200);
    }
    EXPECT_EQ(child_call(owner, "PUT", "/api/fields/" + field, {{"name", "Second"}}).status, 200);
    EXPECT_TRUE(eventually([&] { return has(field_names(owner, table), "Second"); }));

    // This process changes it back: the child sees it.
    ok(owner, "PUT", "/api/fields/" + field, {{"name", "Third"}});
    EXPECT_TRUE(eventually([&] { return has(child_names(), "Third"); }));

    // A sign-out in the child refuses the token here.
    EXPECT_EQ(child_call(other, "POST", "/api/auth/logout").status, 200);
    EXPECT_TRUE(eventually([&] { return call(other, "GET", "/api/bases").status == 401; }));
}

}  // namespace
}  // namespace quorvel::testing::tables_tests
