// Connections, rooms, presence and cell locks through the npm socket.io-client.
#include <gtest/gtest.h>

#include "access/tokens.h"
#include "cache/redis.h"
#include "core/users.h"
#include "realtime/realtime_fixture.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/uuid.h"

namespace quorvel::testing::realtime_tests {
namespace {

using namespace std::chrono_literals;

// Each case opens a connection that must be turned away, then checks both sides of the refusal:
// the client gets a connect_error with one fixed message, and no connect_ack is pending for that
// id. The message is the same for all cases, so a client can't tell from it why it was refused.
TEST_F(RealtimeTest, RefusedConnectionsGetConnectErrorAndNoAck) {
    User good = make_user();
    User refreshed = make_user();
    User revoked = make_user();
    User suspended = make_user();
    // A properly created token for an existing user. What sets it apart from an access token is
    // its type, so this case fails if the server stops checking the type when a client connects.
    const std::string refresh =
        access::create_token(refreshed.id, "refresh", 3600, {{"token_version", 0}});
    api(*server_, revoked, "POST", "/api/auth/logout", nullptr, 200);
    {
        // The token was issued while the account was still in order, so the refusal has to come
        // from the status read at connect time. The change must be committed before the connection
        // is tried, because the server reads the row through a session of its own.
        auto& s = store::session();
        s.begin();
        store::update_row(s, "users", suspended.id,
                          {{"status", core::user_status_name("suspended")}});
        s.commit();
        store::end_session();
    }
    struct Case {
        const char* name;
        json options;
    };
    // The payload and header cases use the token of a user in good standing, so it is the place or
    // form of the token that is refused: the auth payload is not read, and an Authorization value
    // without "Bearer " does not count.
    const Case cases[] = {
        {"no token", {{"query", json::object()}}},
        {"garbage token", {{"query", {{"token", "not-a-token"}}}}},
        {"refresh token", {{"query", {{"token", refresh}}}}},
        {"token only in the payload",
         {{"query", json::object()}, {"auth", {{"token", good.token}}}}},
        {"revoked token", {{"query", {{"token", revoked.token}}}}},
        {"suspended user", {{"query", {{"token", suspended.token}}}}},
        {"bearer without prefix",
         {{"query", json::object()}, {"headers", {{"Authorization", good.token}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id per case keeps the waits apart. With a shared id, a connect_error from the
        // previous case could satisfy this one.
        const std::string id = next_id();
        peer_->connect(id, server_->url(), c.options);
        auto err = peer_->wait(
            [&](const json& m) { return m["id"] == id && m["type"] == "connect_error"; }, 10s);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ((*err)["message"], "Connection rejected by server");
        EXPECT_TRUE(peer_->pending(id, "connect_ack").empty());
    }
}

// Runs the same exchange over four set-ups: connect, acknowledgement, the upgrade where one is
// due, then ping and pong. The acknowledgement must carry the sid that the client itself reported,
// which ties the server's view of the connection to the client's.
TEST_F(RealtimeTest, AcceptedConnectionsByQueryOrHeaderOverBothTransports) {
    User u = make_user();
    struct Case {
        const char* name;
        json options;
        // True where the client may start on polling and move to WebSocket. The two cases that
        // name a single transport have nothing to upgrade to, so waiting for an upgrade there
        // would run into the time-out.
        bool expect_upgrade;
    };
    const Case cases[] = {
        {"query token, polling upgraded", {{"query", {{"token", u.token}}}}, true},
        {"bearer header, polling upgraded",
         {{"query", json::object()}, {"headers", {{"Authorization", "Bearer " + u.token}}}},
         true},
        {"query token, WebSocket alone",
         {{"query", {{"token", u.token}}}, {"transports", {"websocket"}}},
         false},
        {"query token, polling alone",
         {{"query", {{"token", u.token}}}, {"transports", {"polling"}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = next_id();
        peer_->connect(id, server_->url(), c.options);
        auto connected = peer_->wait(
            [&](const json& m) { return m["id"] == id && m["type"] == "connect"; }, 10s);
        ASSERT_TRUE(connected.has_value());
        json ack = peer_->event(id, "connect_ack");
        EXPECT_EQ(ack, (json{{"status", "ok"}, {"sid", (*connected)["sid"]}}));
        // Waiting here puts the ping below after the switch, so for these cases the exchange runs
        // over the WebSocket.
        if (c.expect_upgrade) {
            auto up = peer_->wait(
                [&](const json& m) { return m["id"] == id && m["type"] == "upgrade"; }, 10s);
            ASSERT_TRUE(up.has_value());
            EXPECT_EQ((*up)["transport"], "websocket");
        }
        // Events flow both ways on the transport in use.
        peer_->emit_bare(id, "ping");
        peer_->event(id, "pong");
        peer_->close(id);
    }
}

// One long scenario in which each stage builds on the last: the outsider is refused, A and B join,
// both move about, A locks a cell and B contends for it, then A disconnects and B leaves. Moving a
// stage changes what is pending for each client and what Redis holds, so later expectations depend
// on the order.
TEST_F(RealtimeTest, JoinPresenceLocksAndDisconnect) {
    User a = make_user("alice");
    User b = make_user("bob");
    User outsider = make_user("eve");
    const std::string base = create_base(a);
    // The viewer role is enough to join the room, move in it and hear its events. B is never
    // granted a lock in this test, so nothing here shows whether a viewer may take one.
    add_member(a, base, b, "viewer");
    // Random ids with no table, record or field behind them. Presence and locks are expected to
    // work on the ids alone, without looking up the rows.
    const std::string t = util::uuid4(), r = util::uuid4(), f = util::uuid4();

    const std::string ca = connect(a);
    const std::string cb = connect(b, {{"transports", {"websocket"}}});
    const std::string co = connect(outsider);

    // Refusals of room:join.
    peer_->emit(co, "room:join", {{"base_id", base}});
    EXPECT_EQ(peer_->event(co, "error"), (json{{"message", "Permission denied"}}));
    peer_->emit(co, "room:join", json::object());
    EXPECT_EQ(peer_->event(co, "error"), (json{{"message", "base_id is required"}}));
    peer_->emit(co, "room:join", {{"base_id", "not-a-uuid"}});
    // The ping acts as a fence. The check relies on one connection's events being answered in
    // order, so once the pong is here, an error for the bad id would already be pending.
    peer_->emit_bare(co, "ping");
    peer_->event(co, "pong");  // no reply to the bad id, and the connection stays
    EXPECT_TRUE(peer_->pending(co, "error").empty());

    peer_->emit(ca, "room:join", {{"base_id", base}});
    json joined_a = peer_->event(ca, "room:joined");
    EXPECT_EQ(joined_a["status"], "ok");
    EXPECT_EQ(joined_a["base_id"], base);
    // An assertion rather than an expectation, because the next line indexes the first element.
    ASSERT_EQ(joined_a["online_users"].size(), 1u);
    json entry = joined_a["online_users"][0];
    EXPECT_EQ(entry["user_id"], a.id);
    EXPECT_EQ(entry["name"], a.name);
    EXPECT_TRUE(entry["avatar"].is_null());
    EXPECT_TRUE(entry["joined_at"].get<std::string>().ends_with("+00:00"));
    // Both times are set by the join itself, so they are equal until something later refreshes
    // last_seen.
    EXPECT_EQ(entry["joined_at"], entry["last_seen"]);

    peer_->emit(cb, "room:join", {{"base_id", base}});
    json joined_b = peer_->event(cb, "room:joined");
    EXPECT_EQ(joined_b["online_users"].size(), 2u);
    // B's arrival is announced to A with a list that already includes B, hence two users. B has
    // not reported a view yet, so current_view is null.
    json user_joined = peer_->event(ca, "presence:user_joined");
    EXPECT_EQ(user_joined["base_id"], base);
    EXPECT_EQ(user_joined["user_id"], b.id);
    EXPECT_EQ(user_joined["nickname"], b.name);
    EXPECT_EQ(user_joined["name"], b.name);
    EXPECT_TRUE(user_joined["avatar"].is_null());
    EXPECT_TRUE(user_joined["current_view"].is_null());
    EXPECT_EQ(user_joined["online_users"].size(), 2u);

    // Presence moves reach the whole room, the sender included.
    json view{
        {"base_id", base}, {"table_id", t}, {"view_id", util::uuid4()}, {"view_type", "grid"}};
    peer_->emit(cb, "presence:view_changed", view);
    // The broadcast is the sender's payload with user_id added. Comparing whole objects also
    // catches an extra or a dropped key.
    json expected_view = view;
    expected_view["user_id"] = b.id;
    EXPECT_EQ(peer_->event(ca, "presence:view_changed"), expected_view);
    EXPECT_EQ(peer_->event(cb, "presence:view_changed"), expected_view);
    json cell{{"base_id", base}, {"table_id", t}, {"record_id", r}, {"field_id", f}};
    peer_->emit(ca, "presence:cell_selected", cell);
    json expected_cell = cell;
    expected_cell["user_id"] = a.id;
    EXPECT_EQ(peer_->event(ca, "presence:cell_selected"), expected_cell);
    EXPECT_EQ(peer_->event(cb, "presence:cell_selected"), expected_cell);
    json position = redis()->command({"HGETALL", "collab:presence:" + base + ":" + b.id});
    EXPECT_EQ(position.size(), 6u);

    // A takes the cell; B hears of it, A does not.
    peer_->emit(ca, "lock:acquire", cell);
    // The answer repeats the cell's ids, so a client with several requests under way can match
    // each result to its cell. On success locked_by is present but null.
    json granted = cell;
    granted["success"] = true;
    granted["locked_by"] = nullptr;
    EXPECT_EQ(peer_->event(ca, "lock_result"), granted);
    json acquired = cell;
    acquired["user_id"] = a.id;
    acquired["nickname"] = a.name;
    acquired["name"] = a.name;
    acquired["avatar"] = nullptr;
    EXPECT_EQ(peer_->event(cb, "lock:acquired"), acquired);
    // The key joins base, table, record and field in that order, and its value is the plain id of
    // the holder. The later release, renewal and disconnect checks all read this key.
    const std::string key = "collab:lock:" + base + ":" + t + ":" + r + ":" + f;
    EXPECT_EQ(redis()->command({"GET", key}), a.id);
    long long ttl = redis()->command({"TTL", key}).get<long long>();
    // Redis answers TTL with -1 for a key without expiry and -2 for a missing key, so a value
    // above zero rules out both. The upper bound is 60 because some of the 60 seconds may already
    // have passed.
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 60);

    // B is refused and told who holds it; nothing goes to the room.
    peer_->emit(cb, "lock:acquire", cell);
    json refused = cell;
    refused["success"] = false;
    refused["locked_by"] = {{"user_id", a.id}, {"name", a.name}, {"avatar", nullptr}};
    EXPECT_EQ(peer_->event(cb, "lock_result"), refused);

    // The holder renews: granted again, announced again, expiry back to 60 s.
    redis()->command({"EXPIRE", key, "5"});
    peer_->emit(ca, "lock:acquire", cell);
    EXPECT_EQ(peer_->event(ca, "lock_result"), granted);
    EXPECT_EQ(peer_->event(cb, "lock:acquired"), acquired);
    // The expiry was cut to 5 just before the renewal, so a reading above 5 can only come from a
    // renewed key. Without the cut, the first lock's remaining time would pass this check too.
    EXPECT_GT(redis()->command({"TTL", key}).get<long long>(), 5);

    // Refusals of lock:acquire.
    json missing = cell;
    // An empty string counts as missing, just like an absent key. The refusal carries a message
    // and leaves out the cell's ids.
    missing["field_id"] = "";
    peer_->emit(ca, "lock:acquire", missing);
    EXPECT_EQ(peer_->event(ca, "lock_result"),
              (json{{"success", false}, {"message", "Missing required fields"}}));
    json foreign = cell;
    // A is no member of the outsider's base, so permission is checked against the base named in
    // the payload and not against the room A has joined.
    foreign["base_id"] = create_base(outsider);
    peer_->emit(ca, "lock:acquire", foreign);
    EXPECT_EQ(peer_->event(ca, "lock_result"),
              (json{{"success", false}, {"message", "Permission denied"}}));

    // A non-holder's release keeps the lock and still tells the room, naming the caller.
    peer_->emit(cb, "lock:release", cell);
    json released_manual = cell;
    released_manual["user_id"] = b.id;
    released_manual["nickname"] = b.name;
    released_manual["name"] = b.name;
    released_manual["avatar"] = nullptr;
    released_manual["reason"] = "manual";
    EXPECT_EQ(peer_->event(ca, "lock:released"), released_manual);
    EXPECT_EQ(redis()->command({"GET", key}), a.id);

    // Rows: one active row per user in the base.
    auto& s = store::session();
    // Two rows, not three: the outsider connected, but its joins were refused, so it has no row
    // for this base.
    auto rows = store::select_rows(s, "collaboration_sessions", "base_id = ?", {base});
    EXPECT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row["is_active"], true);
    store::end_session();

    // A goes away: B hears presence:user_left, then one lock:released per lock.
    peer_->close(ca);
    // The predicate accepts either event, so whichever came first is returned and the order is
    // really tested. Waiting for presence:user_left by name would also pass with the order
    // reversed. It would match an earlier lock:released too, so B must not have been sent one for
    // its own manual release.
    auto left = peer_->wait(
        [&](const json& m) {
            return m["id"] == cb && m["type"] == "event" &&
                   (m["event"] == "presence:user_left" || m["event"] == "lock:released");
        },
        10s);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ((*left)["event"], "presence:user_left");
    EXPECT_EQ((*left)["data"], (json{{"base_id", base},
                                     {"user_id", a.id},
                                     {"nickname", a.name},
                                     {"name", a.name},
                                     {"avatar", nullptr}}));
    // Same payload as the acquisition plus the reason, so a release on disconnect names the
    // holder, whereas the manual release above named the caller.
    json released_disconnect = acquired;
    released_disconnect["reason"] = "disconnect";
    EXPECT_EQ(peer_->event(cb, "lock:released"), released_disconnect);
    // Nothing polls here, so the server must have removed the lock and the room entry, and marked
    // the row inactive, by the time B hears lock:released. Announcing before the clean-up would
    // make these checks fail now and then.
    EXPECT_TRUE(redis()->command({"GET", key}).is_null());
    EXPECT_TRUE(redis()->command({"HGET", "collab:room:" + base + ":users", a.id}).is_null());
    rows = store::select_rows(store::session(), "collaboration_sessions", "user_id = ?", {a.id});
    // The session row outlives the connection. Leaving clears is_active and does not delete the
    // row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["is_active"], false);
    store::end_session();

    // B leaves: its own entry goes; B, out of the room, hears nothing of it.
    peer_->emit(cb, "room:leave", {{"base_id", base}});
    peer_->emit_bare(cb, "ping");
    peer_->event(cb, "pong");
    EXPECT_TRUE(peer_->pending(cb, "presence:user_left").empty());
    EXPECT_TRUE(redis()->command({"HGET", "collab:room:" + base + ":users", b.id}).is_null());
    peer_->close(cb);
    peer_->close(co);
}

TEST_F(RealtimeTest, UpperCaseJoinSharesTheCanonicalRoom) {
    User a = make_user();
    const std::string base = create_base(a);
    std::string upper = base;
    // The cast matters because std::toupper is undefined for negative char values. In a UUID only
    // the letters a to f change; digits and hyphens stay as they are.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string c = connect(a);
    peer_->emit(c, "room:join", {{"base_id", upper}});
    EXPECT_EQ(peer_->event(c, "room:joined")["base_id"], upper);  // the payload echoes the input
    // The hash is looked up under the lower-case id, so the entry is found only if the server put
    // the id into canonical form before building its key.
    EXPECT_FALSE(redis()->command({"HGET", "collab:room:" + base + ":users", a.id}).is_null());
    // A data broadcast (stored id's text) reaches it.
    api(*server_, a, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}}, 201);
    peer_->event(c, "data:table_created");
    peer_->close(c);
    auto left =
        peer_->wait([&](const json& m) { return m["id"] == c && m["type"] == "disconnect"; });
    ASSERT_TRUE(left.has_value());
    // The client can report its own disconnect before the server has finished cleaning up, so the
    // entry is polled for up to 50 times 100 ms, about 5 seconds. The check after the loop decides
    // the result if the entry never goes.
    for (int i = 0; i < 50; ++i) {
        if (redis()->command({"HGET", "collab:room:" + base + ":users", a.id}).is_null()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(redis()->command({"HGET", "collab:room:" + base + ":users", a.id}).is_null());
}

TEST_F(RealtimeTest, TokenRevokedAfterConnect) {
    User a = make_user();
    const std::string base = create_base(a);
    const std::string c = connect(a);
    // The order is the point: the connection is accepted with a valid token, which is then revoked
    // underneath it.
    api(*server_, a, "POST", "/api/auth/logout", nullptr, 200);
    // Events after the revocation are refused; the access watch closes the connection within
    // seconds in any case, so it may already be gone.
    peer_->emit(c, "lock:acquire",
                {{"base_id", base}, {"table_id", "t"}, {"record_id", "r"}, {"field_id", "f"}});
    auto answer = peer_->wait([&](const json& m) {
        return m["id"] == c &&
               (m["type"] == "disconnect" || (m["type"] == "event" && m["event"] == "lock_result"));
    });
    ASSERT_TRUE(answer.has_value());
    // If the connection was already closed, the answer is itself the disconnect message and is
    // used as it stands. Otherwise the lock was refused, a join is tried as well, and the
    // disconnect is waited for separately.
    std::optional<json> gone = answer;
    if ((*answer)["type"] == "event") {
        EXPECT_EQ((*answer)["data"], (json{{"success", false}, {"message", "Not authenticated"}}));
        peer_->emit(c, "room:join", {{"base_id", base}});
        gone =
            peer_->wait([&](const json& m) { return m["id"] == c && m["type"] == "disconnect"; });
    }
    ASSERT_TRUE(gone.has_value());
    // This is the reason socket.io-client gives when the server ends the connection, as opposed to
    // a lost transport or a ping time-out.
    EXPECT_EQ((*gone)["reason"], "io server disconnect");
    EXPECT_TRUE(peer_->pending(c, "room:joined").empty());
}

TEST_F(RealtimeTest, MalformedPayloadsLeaveTheConnectionUp) {
    User a = make_user();
    const std::string base = create_base(a);
    const std::string c = connect(a);
    const std::string long_text(200000, 'x');
    const json payloads[] = {
        nullptr,
        42,
        "text",
        json::array({1, 2}),
        {{"base_id", 12345}},
        {{"base_id", json::array({base})}},
        {{"base_id", {{"x", 1}}}},
        {{"base_id", long_text}},
        {{"base_id", base}, {"table_id", json::object()}, {"record_id", nullptr}, {"field_id", 3}},
        {{"base_id", base}, {"table_id", long_text}, {"view_id", "v"}, {"view_type", 1}},
    };
    const char* events[] = {"room:join",
                            "room:leave",
                            "presence:heartbeat",
                            "presence:view_changed",
                            "presence:cell_selected",
                            "lock:acquire",
                            "lock:release",
                            "unknown:event"};
    // Ten payloads times eight events make 80 emits, sent without waiting for any answer, so the
    // handlers meet them back to back.
    for (const auto& p : payloads)
        for (const char* e : events) peer_->emit(c, e, p);
    peer_->emit_bare(c, "room:join");
    peer_->emit_bare(c, "ping");
    // The pong comes after all the earlier events, hence the longer limit: the two payloads with
    // the long text alone bring 16 times 200,000 characters, about 3.2 million. Its arrival also
    // shows that no bad payload closed the connection.
    peer_->event(c, "pong", 30s);
    // Only the payloads with a valid base joined.
    for (const auto& m : peer_->pending(c, "room:joined")) EXPECT_EQ(m["data"]["base_id"], base);
    // A lock on an odd but complete payload is still answered in the lock's own shape.
    for (const auto& m : peer_->pending(c, "lock_result"))
        EXPECT_TRUE(m["data"].contains("success"));
    peer_->close(c);
}

}  // namespace
}  // namespace quorvel::testing::realtime_tests
