// The collaboration service: the stale-presence sweep, lock races, work without Redis, and
// the server with real-time off.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "access/tokens.h"
#include "cache/redis.h"
#include "realtime/collaboration.h"
#include "realtime/realtime_fixture.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/log_writer.h"
#include "util/uuid.h"

namespace quorvel::testing::realtime_tests {
namespace {

using namespace std::chrono_literals;
using realtime::CollaborationService;

// The process's log, at info level, in a file of the test's own for the life of the object.
class ScopedLog {
  public:
    // Any log file already open is closed first, so that lines written from here on land in this
    // object's own directory.
    ScopedLog() {
        util::close_log_file();
        util::open_log_file({dir_.path() + "/quorvel.log"}, util::LogLevel::Info);
    }
    // The destructor body runs before dir_ is destroyed, so the log file is closed while its
    // directory still exists.
    ~ScopedLog() { util::close_log_file(); }

  private:
    TempDir dir_;
};

// Flushes before reading, so that lines the log writer still holds are in the returned text. The
// path comes from the logger itself, which makes this work with whichever ScopedLog is open.
std::string log_text() {
    util::flush_log();
    std::ifstream in(util::log_file_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CollaborationTest : public RealtimeTest {
  protected:
    // As a member of the fixture it is built before SetUp runs and destroyed after TearDown, so
    // the log covers both.
    ScopedLog log_;
    // The clock is set for the whole process. Resetting it here, rather than at the end of a test,
    // keeps a fixed time from reaching the next test even when an ASSERT returns early.
    void TearDown() override {
        CollaborationService::set_clock(nullptr);
        RealtimeTest::TearDown();
    }
};

// Fills one room with entries on both sides of the 60-second limit and with unreadable ones, then
// sweeps by hand under a fixed clock, so that ages are exact to the second.
TEST_F(CollaborationTest, SweepRemovesStaleAndBrokenEntriesOnly) {
    // The background sweep would race this one over the same entries.
    realtime::stop_presence_sweep();
    // Rooms left in the shared Redis by earlier runs would be swept too.
    for (const auto& key : redis()->command({"KEYS", "collab:room:*"}))
        redis()->command({"DEL", key.get<std::string>()});
    User a = make_user("sweeper");
    User gone = make_user("gone");
    const std::string base = create_base(a);
    add_member(a, base, gone);
    const std::string watcher = connect(a);
    peer_->emit(watcher, "room:join", {{"base_id", base}});
    peer_->event(watcher, "room:joined");

    const auto t0 = util::now_utc();
    CollaborationService::set_clock([t0] { return t0; });
    // No connection stands behind socket-x. The call is made for its database row; the entry it
    // writes is replaced below by one that is 61 seconds old.
    CollaborationService::join_room(base, gone.id, "socket-x");  // entry and active row
    auto iso = [](util::TimePoint t) { return util::iso_utc(t) + "+00:00"; };
    const std::string room = "collab:room:" + base + ":users";
    const std::string edge = util::uuid4(), fresh = util::uuid4();
    auto r = redis();
    // At time t0 the ages are 61 seconds for gone, 60 for edge and 0 for fresh, whose time is
    // written without the offset to show that both forms are read. The other three have no usable
    // time: one is not JSON, one lacks last_seen and one has it blank.
    r->command(
        {"HSET", room, gone.id, json{{"user_id", gone.id}, {"last_seen", iso(t0 - 61s)}}.dump(),
         edge, json{{"user_id", edge}, {"last_seen", iso(t0 - 60s)}}.dump(), fresh,
         json{{"user_id", fresh}, {"last_seen", util::iso_utc(t0)}}.dump(), "broken", "not json",
         "no-time", json{{"user_id", "x"}}.dump(), "blank-time", json{{"last_seen", ""}}.dump()});
    r->command({"HSET", "collab:presence:" + base + ":" + gone.id, "table_id", "t"});
    // The base part of this key is not a UUID. Its entry is an hour old, yet the sweep must leave
    // it alone and not count it.
    const std::string odd = "collab:room:not-a-uuid:users";
    r->command({"HSET", odd, "u", json{{"last_seen", iso(t0 - 3600s)}}.dump()});

    // The four are gone, broken, no-time and blank-time. The edge entry stays, since exactly 60
    // seconds is still within the limit.
    EXPECT_EQ(CollaborationService::cleanup_stale_presence(), 4);

    json left = r->command({"HKEYS", room});
    std::set<std::string> remaining;
    for (const auto& k : left) remaining.insert(k.get<std::string>());
    EXPECT_EQ(remaining, (std::set<std::string>{a.id, edge, fresh}));
    EXPECT_TRUE(r->command({"EXISTS", "collab:presence:" + base + ":" + gone.id}) == 0);
    EXPECT_EQ(r->command({"HLEN", odd}), 1);
    auto rows =
        store::select_rows(store::session(), "collaboration_sessions", "user_id = ?", {gone.id});
    // The session row outlives the sweep: it is marked inactive, not deleted.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["is_active"], false);
    store::end_session();

    // The announcements are collected by user id, so the test does not depend on the order in
    // which the sweep visits the entries.
    std::map<std::string, json> announced;
    for (int i = 0; i < 4; ++i) {
        json m = peer_->event(watcher, "presence:user_left");
        announced[m["user_id"]] = m;
    }
    EXPECT_EQ(announced[gone.id], (json{{"base_id", base},
                                        {"user_id", gone.id},
                                        {"nickname", gone.name},
                                        {"name", gone.name},
                                        {"avatar", nullptr}}));
    // The announced id is the entry's key in the hash, not the user_id inside its value: no-time
    // holds user_id x but is announced as no-time. An id that matches no user gets the name
    // Unknown.
    EXPECT_EQ(announced["broken"]["name"], "Unknown");
    EXPECT_TRUE(announced.count("no-time") && announced.count("blank-time"));

    // One second later the edge entry is over the limit too.
    CollaborationService::set_clock([t0] { return t0 + 1s; });
    // Edge is now 61 seconds old and goes, while fresh is 1 second old and stays.
    EXPECT_EQ(CollaborationService::cleanup_stale_presence(), 1);
    EXPECT_EQ(peer_->event(watcher, "presence:user_left")["user_id"], edge);
    r->command({"DEL", odd});
    peer_->close(watcher);
    realtime::start_presence_sweep();
}

// Calls the service directly from fifty threads, with random ids for the base, the cell and the
// users, so the lock needs none of them to exist in the database.
TEST_F(CollaborationTest, LockGrantIsAtomicAndOnlyTheHolderReleases) {
    const std::string base = util::uuid4(), t = util::uuid4(), rec = util::uuid4(),
                      f = util::uuid4();
    std::vector<std::string> users;
    for (int i = 0; i < 50; ++i) users.push_back(util::uuid4());
    std::atomic<int> granted{0};
    std::atomic<int> refused_with_holder{0};
    std::vector<std::thread> threads;
    // Threads spin on this flag until all of them have been created, which makes their calls
    // overlap instead of running in the order of creation.
    std::atomic<bool> go{false};
    for (const auto& u : users)
        threads.emplace_back([&, u] {
            while (!go) std::this_thread::yield();
            // The call returns whether the lock was granted and, when it was refused, an object
            // describing the holder. Both outcomes are counted: one grant and 49 refusals that
            // name a holder must add up to 50.
            auto [ok, holder] = CollaborationService::acquire_lock(base, u, t, rec, f);
            if (ok)
                ++granted;
            else if (holder.is_object())
                ++refused_with_holder;
            store::end_session();
        });
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(refused_with_holder.load(), 49);
    const std::string key = "collab:lock:" + base + ":" + t + ":" + rec + ":" + f;
    const std::string holder = redis()->command({"GET", key});
    // Only the holder renews or releases.
    const std::string other = holder == users[0] ? users[1] : users[0];
    EXPECT_FALSE(CollaborationService::acquire_lock(base, other, t, rec, f).first);
    // A release by someone else does nothing and reports nothing, so the stored holder is read
    // back to prove that the lock survived.
    CollaborationService::release_lock(base, other, t, rec, f);
    EXPECT_EQ(redis()->command({"GET", key}), holder);
    // Releasing everything a user holds in a base returns the cells that were freed, each as its
    // table, record and field.
    auto released = CollaborationService::release_all_locks(base, holder);
    EXPECT_EQ(released, json::array({{{"table_id", t}, {"record_id", rec}, {"field_id", f}}}));
    EXPECT_TRUE(redis()->command({"GET", key}).is_null());
}

// The same race as above, this time through real connections and the lock:acquire event.
TEST_F(CollaborationTest, FiftyConnectedClientsRaceForOneCell) {
    User owner = make_user("racer");
    const std::string base = create_base(owner);
    // Users made directly (without a password hash's cost), each a viewer of the base.
    std::vector<User> users;
    for (int i = 0; i < 50; ++i) {
        auto& s = store::session();
        s.begin();
        // The random part of the address keeps it distinct when the same database already holds
        // racers from an earlier run.
        json u = store::insert_row(s, "users",
                                   {{"email", "racer" + std::to_string(i) + "-" +
                                                  util::uuid4().substr(0, 8) + "@example.com"},
                                    {"password_hash", "-"},
                                    {"name", "R" + std::to_string(i)}});
        // The row is committed before add_member uses it, because other database sessions cannot
        // see an uncommitted row.
        s.commit();
        store::end_session();
        User user{u["id"], u["email"], "", u["name"]};
        user.token = access::create_token(user.id, "access", 3600, {{"token_version", 0}});
        add_member(owner, base, user);
        users.push_back(user);
    }
    std::vector<std::string> ids;
    for (const auto& u : users) {
        ids.push_back(connect(u, {{"transports", {"websocket"}}}));
        // Joins are sent without waiting for replies, and the next loop collects them. Every
        // client is therefore in the room before the first lock request goes out.
        peer_->emit(ids.back(), "room:join", {{"base_id", base}});
    }
    for (const auto& id : ids)
        EXPECT_FALSE(peer_->event(id, "room:joined").is_null()) << json(peer_->pending(id)).dump();
    json cell{{"base_id", base}, {"table_id", "t"}, {"record_id", "r"}, {"field_id", "f"}};
    for (const auto& id : ids) peer_->emit(id, "lock:acquire", cell);
    int granted = 0;
    std::string winner;
    // Connection i belongs to user i, which is how the winning connection is turned into a user
    // id.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        json r = peer_->event(ids[i], "lock_result");
        if (r["success"] == true) {
            ++granted;
            winner = users[i].id;
        } else {
            EXPECT_TRUE(r["locked_by"].is_object()) << r.dump();
        }
    }
    EXPECT_EQ(granted, 1);
    // The lock's value is the user's id, not the id of the connection that asked for it.
    EXPECT_EQ(redis()->command({"GET", "collab:lock:" + base + ":t:r:f"}), winner);
    for (const auto& id : ids) peer_->close(id);
}

TEST_F(CollaborationTest, HeartbeatRefreshesOnlyAnExistingEntry) {
    User a = make_user();
    const std::string base = create_base(a);
    const auto t0 = util::now_utc();
    CollaborationService::set_clock([t0] { return t0; });
    CollaborationService::join_room(base, a.id, "s1");
    CollaborationService::set_clock([t0] { return t0 + 30s; });
    // The heartbeat comes 30 seconds after the join. It must move last_seen to t0 + 30s and leave
    // joined_at at t0.
    CollaborationService::touch_presence(base, a.id);
    json entry = json::parse(
        redis()->command({"HGET", "collab:room:" + base + ":users", a.id}).get<std::string>());
    EXPECT_EQ(entry["last_seen"], util::iso_utc(t0 + 30s) + "+00:00");
    EXPECT_EQ(entry["joined_at"], util::iso_utc(t0) + "+00:00");
    // No entry is made for a user who has none.
    const std::string stranger = util::uuid4();
    // If this made an entry, a heartbeat arriving after a user had left would put that user back
    // in the room.
    CollaborationService::touch_presence(base, stranger);
    EXPECT_TRUE(redis()->command({"HGET", "collab:room:" + base + ":users", stranger}).is_null());
    // There is no connection behind s1 whose closing would remove the entry, so the test takes it
    // out itself.
    CollaborationService::leave_room(base, a.id);
}

TEST_F(CollaborationTest, ASecondJoinTakesOverTheEntryAndTheRow) {
    User a = make_user();
    User watcher = make_user();
    const std::string base = create_base(a);
    add_member(a, base, watcher);
    const std::string cw = connect(watcher);
    peer_->emit(cw, "room:join", {{"base_id", base}});
    peer_->event(cw, "room:joined");
    const std::string first = connect(a);
    const std::string second = connect(a);
    peer_->emit(first, "room:join", {{"base_id", base}});
    peer_->event(first, "room:joined");
    peer_->emit(second, "room:join", {{"base_id", base}});
    json joined = peer_->event(second, "room:joined");
    // Three connections have joined, but presence is kept per user, so the list holds two: the
    // watcher and the user with two connections.
    EXPECT_EQ(joined["online_users"].size(), 2u);
    // The value true is encoded as the column stores it, so that the comparison in the query
    // matches. One active row must remain after two joins.
    auto rows = store::select_rows(
        store::session(), "collaboration_sessions", "user_id = ? AND is_active = ?",
        {a.id, store::encode_cell(*store::table_def("collaboration_sessions").column("is_active"),
                                  true)});
    ASSERT_EQ(rows.size(), 1u);
    store::end_session();
    // The first connection going changes nothing; the second takes the user out.
    peer_->close(first);
    // After the second join the entry belongs to the second connection, so closing the first must
    // neither announce a departure nor delete the entry.
    EXPECT_FALSE(peer_->maybe_event(cw, "presence:user_left", 1500ms).has_value());
    EXPECT_FALSE(redis()->command({"HGET", "collab:room:" + base + ":users", a.id}).is_null());
    peer_->close(second);
    EXPECT_EQ(peer_->event(cw, "presence:user_left")["user_id"], a.id);
    EXPECT_TRUE(redis()->command({"HGET", "collab:room:" + base + ":users", a.id}).is_null());
    peer_->close(cw);
}

TEST_F(CollaborationTest, TheHandshakeTokenIsNeverLogged) {
    User u = make_user();
    const std::string c = connect(u);
    // The marker stands in for a base id, so finding it in the log would mean that event payloads
    // are written there.
    peer_->emit(c, "room:join", {{"base_id", "payload-marker-value"}});
    peer_->emit_bare(c, "ping");
    peer_->event(c, "pong");
    peer_->close(c);
    const std::string log = log_text();
    EXPECT_EQ(log.find(u.token), std::string::npos);
    EXPECT_EQ(log.find("payload-marker-value"), std::string::npos);
}

// A redis-server of the test's own, stopped and started at will.
class OwnRedis {
  public:
    // The port is chosen here and kept, so url() can be given to a server before Redis runs, and a
    // later start() listens where that server already looks.
    OwnRedis() : port_(free_port()) {}
    ~OwnRedis() { stop(); }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
    // The command returns once Redis has gone to the background, which can be before it accepts
    // connections. It is therefore pinged up to 100 times at 50 ms intervals, about 5 seconds,
    // before the start counts as failed.
    bool start() {
        const std::string cmd = "redis-server --port " + std::to_string(port_) +
                                " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes"
                                " --pidfile " +
                                dir_.path() + "/redis.pid --dir " + dir_.path() + " --logfile " +
                                dir_.path() + "/redis.log >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return false;
        for (int i = 0; i < 100; ++i) {
            if (cache::RedisClient(url()).ping()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The process is found through its pid file. Without a readable one there is nothing to stop,
    // so calling this before start() or twice in a row does nothing.
    void stop() {
        std::ifstream in(dir_.path() + "/redis.pid");
        pid_t pid = 0;
        if (!(in >> pid) || pid <= 0) return;
        ::kill(pid, SIGTERM);
        // Signal 0 only asks whether the process still exists. The wait lasts about 5 seconds at
        // most.
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        std::remove((dir_.path() + "/redis.pid").c_str());
    }

  private:
    TempDir dir_;
    int port_;
};

TEST(RealtimeWithoutRedisTest, RowsKeptLocksRefusedUntilRedisReturns) {
    if (!node_available()) GTEST_SKIP() << "node and socket.io-client are not available";
    ScopedLog log;
    // Declared before the server and so destroyed after it: the server shuts down while its Redis
    // is still running.
    OwnRedis own;
    RealtimeServer server(Env{{"REDIS_URL", own.url()}, {"CACHE_TYPE", "simple"}});
    ASSERT_EQ(cache::redis_client(), nullptr);
    NodePeer peer;
    User a = make_user();
    const std::string base =
        api(server, a, "POST", "/api/bases", {{"name", "B"}}, 201)["data"]["id"];
    peer.connect("x", server.url(), {{"query", {{"token", a.token}}}});
    peer.event("x", "connect_ack");
    peer.emit("x", "room:join", {{"base_id", base}});
    json joined = peer.event("x", "room:joined");
    if (joined.is_null()) std::cerr << log_text();
    // The join succeeds, but the list is empty even of the user who joined, because presence lives
    // in Redis.
    EXPECT_EQ(joined["online_users"], json::array());
    json cell{{"base_id", base}, {"table_id", "t"}, {"record_id", "r"}, {"field_id", "f"}};
    peer.emit("x", "lock:acquire", cell);
    json refused = cell;
    refused["success"] = false;
    // A null holder tells this refusal apart from a cell locked by someone else, where locked_by
    // is an object.
    refused["locked_by"] = nullptr;
    EXPECT_EQ(peer.event("x", "lock_result"), refused);
    auto rows =
        store::select_rows(store::session(), "collaboration_sessions", "base_id = ?", {base});
    // The session row is written to the database even though no presence entry could be made.
    EXPECT_EQ(rows.size(), 1u);
    store::end_session();
    EXPECT_EQ(CollaborationService::cleanup_stale_presence(), 0);
    EXPECT_NE(log_text().find("[CollaborationService] Redis lazy-connect failed"),
              std::string::npos);

    // Redis comes back: the next use makes the process-wide client and locks are granted.
    ASSERT_TRUE(own.start());
    // The same connection asks again without reconnecting or joining anew, so recovery must happen
    // inside the running server.
    peer.emit("x", "lock:acquire", cell);
    json granted = cell;
    granted["success"] = true;
    granted["locked_by"] = nullptr;
    EXPECT_EQ(peer.event("x", "lock_result"), granted);
    EXPECT_NE(cache::redis_client(), nullptr);
    peer.close("x");
}

TEST(RealtimeWithoutRedisTest, TheLazyConnectWarningHidesThePassword) {
    ScopedLog log;
    // Nothing listens on a free port, so connecting fails and the warning that could carry the
    // address is written.
    const std::string url =
        "redis://:s3cret-pass-word@127.0.0.1:" + std::to_string(free_port()) + "/0";
    RealtimeServer server(Env{{"REDIS_URL", url}});
    // Asking for online users makes the service try to connect. The failure shows only in the log,
    // and the caller gets an empty list.
    EXPECT_EQ(CollaborationService::get_online_users(util::uuid4()), json::array());
    const std::string text = log_text();
    // The warning must be present first, otherwise an empty log would pass the password check
    // below.
    EXPECT_NE(text.find("[CollaborationService] Redis lazy-connect failed"), std::string::npos);
    EXPECT_EQ(text.find("s3cret-pass-word"), std::string::npos);
}

TEST(RealtimeOffTest, NoSocketIoAndBroadcastsOnlyLog) {
    ScopedLog log;
    // The second argument turns real-time off. The Socket.IO address then answers 404, while the
    // status route still works and reports no address.
    RealtimeServer server(Env{}, false);
    EXPECT_EQ(server.request("GET", "/socket.io/?EIO=4&transport=polling").status, 404);
    HttpReply status = server.request("GET", "/api/realtime/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body_json()["data"], (json{{"enabled", false}, {"socket_url", nullptr}}));
    User a = make_user();
    const std::string base =
        api(server, a, "POST", "/api/bases", {{"name", "B"}}, 201)["data"]["id"];
    // The write itself must still succeed with 201. Its broadcast becomes a log line, which is
    // what the check below looks for.
    api(server, a, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}}, 201);
    EXPECT_NE(
        log_text().find("[CollaborationService] Realtime disabled, skipping data:table_created"),
        std::string::npos);
}

TEST(RealtimeOnStatusTest, StatusNamesTheSocketAddress) {
    RealtimeServer server(Env{}, true);
    HttpReply status = server.request("GET", "/api/realtime/status");
    EXPECT_EQ(status.body_json()["data"],
              (json{{"enabled", true}, {"socket_url", "ws://localhost:5000"}}));
}

}  // namespace
}  // namespace quorvel::testing::realtime_tests
