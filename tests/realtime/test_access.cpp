// Access checked for as long as a connection lives: a member removed from a base (or a base
// deleted) leaves its room at once and hears no more of it, and a connection whose token is
// revoked, outdated by a password change or expired is closed within seconds; on one process
// and across two processes that share the message queue.
#include <gtest/gtest.h>

#include "access/tokens.h"
#include "realtime/realtime_fixture.h"

namespace quorvel::testing::realtime_tests {
namespace {

using namespace std::chrono_literals;

// Time a revoked connection may take to close: the access watch runs every 2 seconds; a loaded
// machine gets a generous margin.
constexpr auto kClosed = 20s;

class AccessTest : public RealtimeTest {
  protected:
    static std::string joined(const User& u, const std::string& base) {
        const std::string c = connect(u);
        peer_->emit(c, "room:join", {{"base_id", base}});
        peer_->event(c, "room:joined");
        return c;
    }
    static bool closed(NodePeer& peer, const std::string& id) {
        return peer
            .wait([&](const json& r) { return r["id"] == id && r["type"] == "disconnect"; },
                  kClosed)
            .has_value();
    }
};

TEST_F(AccessTest, RemovedMemberLeavesTheRoomAndHearsNothingMore) {
    User owner = make_user("owner");
    User gone = make_user("gone");
    User stays = make_user("stays");
    const std::string base = create_base(owner);
    add_member(owner, base, gone, "editor");
    add_member(owner, base, stays, "viewer");
    const std::string table = api(*server_, owner, "POST", "/api/bases/" + base + "/tables",
                                  {{"name", "T"}}, 201)["data"]["id"];
    const std::string cg = joined(gone, base);
    const std::string cs = joined(stays, base);
    peer_->event(cg, "presence:user_joined");

    api(*server_, owner, "DELETE", "/api/bases/" + base + "/members/" + gone.id);
    json told = peer_->event(cg, "error");
    EXPECT_EQ(told["message"], "Permission denied");
    EXPECT_EQ(told["base_id"], base);
    EXPECT_EQ(peer_->event(cs, "presence:user_left")["user_id"], gone.id);

    // The very next write is heard by the member who stays, never by the one removed.
    const std::string record = api(*server_, owner, "POST", "/api/tables/" + table + "/records",
                                   {{"values", json::object()}}, 201)["data"]["id"];
    EXPECT_EQ(peer_->event(cs, "data:record_created")["record"]["id"], record);
    EXPECT_FALSE(peer_->maybe_event(cg, "data:record_created", 1500ms).has_value());
    // Nor does a new join let it back in.
    peer_->emit(cg, "room:join", {{"base_id", base}});
    EXPECT_EQ(peer_->event(cg, "error")["message"], "Permission denied");
    // A role change that keeps read access keeps the connection in the room.
    api(*server_, owner, "PUT", "/api/bases/" + base + "/members/" + stays.id,
        {{"role", "commenter"}});
    api(*server_, owner, "PUT", "/api/tables/" + table, {{"name", "T2"}});
    EXPECT_EQ(peer_->event(cs, "data:table_updated")["table_id"], table);
    EXPECT_TRUE(peer_->pending(cg, "data:table_updated").empty());

    // A deleted base empties its room.
    api(*server_, owner, "DELETE", "/api/bases/" + base);
    EXPECT_EQ(peer_->event(cs, "error")["base_id"], base);
    peer_->close(cg);
    peer_->close(cs);
}

TEST_F(AccessTest, RevokedOutdatedAndExpiredTokensEndTheirConnections) {
    User owner = make_user("owner");
    const std::string base = create_base(owner);

    // Signed out: the token is revoked.
    User out = make_user("signout");
    add_member(owner, base, out, "viewer");
    const std::string c_out = joined(out, base);
    // Password changed: the token version is raised.
    User moved = make_user("passwd");
    add_member(owner, base, moved, "viewer");
    const std::string c_moved = joined(moved, base);
    // Expires by itself a few seconds from now.
    User brief = make_user("brief");
    brief.token = access::create_token(brief.id, "access", 4, {{"token_version", 0}});
    const std::string c_brief = connect(brief);
    // Untouched: stays connected.
    const std::string c_owner = joined(owner, base);

    api(*server_, out, "POST", "/api/auth/logout");
    api(*server_, moved, "PUT", "/api/auth/password",
        {{"old_password", "Passw0rd!"}, {"new_password", "N3wPassw0rd!"}});
    EXPECT_TRUE(closed(*peer_, c_out)) << "signed-out connection still open";
    EXPECT_TRUE(closed(*peer_, c_moved)) << "connection of a changed password still open";
    EXPECT_TRUE(closed(*peer_, c_brief)) << "expired connection still open";

    // The owner's connection is untouched: still open and in the room.
    for (const json& r : peer_->pending(c_owner)) EXPECT_NE(r["type"], "disconnect") << r.dump();
    const std::string record_table = api(*server_, owner, "POST", "/api/bases/" + base + "/tables",
                                         {{"name", "Later"}}, 201)["data"]["id"];
    EXPECT_EQ(peer_->event(c_owner, "data:table_created")["table_id"], record_table);
    peer_->close(c_owner);
}

// Two server processes on one Redis and one database with the message queue: a removal made
// through one process takes the member's connection on the other out of the room before any
// later emit, and a sign-out through one ends the connection held by the other.
TEST(AccessAcrossProcesses, RemovalAndSignOutReachTheOtherProcess) {
    if (!node_available()) GTEST_SKIP() << "node and socket.io-client are not available";
    const char* redis_url = std::getenv("REDIS_URL");
    if (!redis_url) GTEST_SKIP() << "REDIS_URL names no Redis server";
    RealtimeServer a(Env{{"DOCKER_ENV", "true"}});
    const std::string database = a.app().config.database_url;
    TempDir dir;
    const int port_b = free_port();
    ServerProcess b({{"FLASK_ENV", "testing"},
                     {"FLASK_PORT", std::to_string(port_b)},
                     {"FLASK_HOST", "127.0.0.1"},
                     {"DATA_DIR", dir.path() + "/data"},
                     {"DATABASE_URL", database},
                     {"TEST_DATABASE_URL", database},
                     {"REDIS_URL", redis_url},
                     {"SECRET_KEY", "test-secret-key"},
                     {"JWT_SECRET_KEY", "test-jwt-secret-key"},
                     {"ENABLE_REALTIME", "true"},
                     {"DOCKER_ENV", "true"}},
                    dir.path());
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(wait_healthy(port_b));
    const std::string url_b = "http://127.0.0.1:" + std::to_string(port_b);

    User owner = make_user("xowner");
    User gone = make_user("xgone");
    User stays = make_user("xstays");
    const std::string base =
        api(a, owner, "POST", "/api/bases", {{"name", "Both"}}, 201)["data"]["id"];
    for (const User* u : {&gone, &stays})
        api(a, owner, "POST", "/api/bases/" + base + "/members",
            {{"email", u->email}, {"role", "editor"}}, 201);
    const std::string table =
        api(a, owner, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}}, 201)["data"]["id"];

    NodePeer peer;
    for (const auto& [id, u] :
         {std::pair<std::string, const User*>{"gone", &gone}, {"stays", &stays}}) {
        peer.connect(id, url_b, {{"query", {{"token", u->token}}}});
        peer.event(id, "connect_ack");
        peer.emit(id, "room:join", {{"base_id", base}});
        peer.event(id, "room:joined");
    }

    // Removed through A, then a write through A at once: on B the removed member is out of the
    // room before the write's emit arrives.
    api(a, owner, "DELETE", "/api/bases/" + base + "/members/" + gone.id);
    const std::string record = api(a, owner, "POST", "/api/tables/" + table + "/records",
                                   {{"values", json::object()}}, 201)["data"]["id"];
    EXPECT_EQ(peer.event("stays", "data:record_created")["record"]["id"], record);
    EXPECT_EQ(peer.event("gone", "error")["message"], "Permission denied");
    EXPECT_FALSE(peer.maybe_event("gone", "data:record_created", 1500ms).has_value());

    // Signed out through A: the connection on B closes.
    api(a, stays, "POST", "/api/auth/logout");
    EXPECT_TRUE(
        peer.wait([](const json& r) { return r["id"] == "stays" && r["type"] == "disconnect"; },
                  kClosed)
            .has_value());
    peer.close("gone");
}

}  // namespace
}  // namespace quorvel::testing::realtime_tests
