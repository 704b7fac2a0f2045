/*
 * Keeps track of who is present in each base and which cells they have locked, and tells the
 * base's room about changes. Live state sits in Redis: a room hash of users, a presence hash per
 * user and one key per locked cell, while session rows in the database record joins and
 * departures. Joining writes both stores, later activity refreshes them, and a departure ends the
 * row, clears Redis and then broadcasts. Without a Redis client the session rows are still
 * written, but no lock is granted and the online list is empty. Events go through the Socket.IO
 * server to the room named "base:" plus the base id.
 */
#include "realtime/collaboration.h"

#include <memory>
#include <mutex>

#include "cache/redis.h"
#include "core/model.h"
#include "core/server_config.h"
#include "core/users.h"
#include "realtime/engine.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/uuid.h"

namespace quorvel::realtime {

namespace {

constexpr const char* kSessions = "collaboration_sessions";

// Renews the lock only for its holder; answers 1 when renewed.
constexpr const char* kRenewScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('EXPIRE', KEYS[1], ARGV[2])
  return 1
end
return 0
)lua";

// Deletes the lock only for its holder; answers 1 when deleted.
constexpr const char* kReleaseScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0
)lua";

// Not recursive, and now() holds it while calling the clock, so an installed clock must not call
// now(), set_clock or set_redis_url itself.
std::mutex g_clock_mutex;  // the clock and the Redis address
std::function<util::TimePoint()> g_clock;
std::string g_redis_url = "redis://localhost:6379/0";  // guarded by g_clock_mutex

// The installed clock when there is one, otherwise the system's UTC time. Timestamps and the
// staleness check both read it, so replacing the clock shifts them together.
util::TimePoint now() {
    std::lock_guard lock(g_clock_mutex);
    return g_clock ? g_clock() : util::now_utc();
}

std::string iso_with_offset(util::TimePoint t) {
    return util::iso_utc(t) + "+00:00";
}

// Key of a hash from user id to a JSON entry. cleanup_stale_presence finds these keys by pattern
// and takes the base id from the third colon-separated part, so a change of layout must be made in
// both places.
std::string room_key(const std::string& base_id) {
    return "collab:room:" + base_id + ":users";
}
// Key of a hash holding the user's current table, view, record and field. It is separate from the
// room hash, so each departure path has to delete both.
std::string presence_key(const std::string& base_id, const std::string& user_id) {
    return "collab:presence:" + base_id + ":" + user_id;
}
// The value stored under this key is the holder's user id, so the lock belongs to the user and not
// to one connection. release_all_locks reads the table, record and field back from parts 3, 4 and
// 5, counted from 0.
std::string lock_key(const std::string& base_id, const std::string& table_id,
                     const std::string& record_id, const std::string& field_id) {
    return "collab:lock:" + base_id + ":" + table_id + ":" + record_id + ":" + field_id;
}

// The process-wide Redis client; when it is absent a new one is tried and, once it answers,
// kept for the whole process.
std::shared_ptr<cache::RedisClient> redis() {
    // An existing client is returned without a ping, so a URL given to set_redis_url matters only
    // when a new client has to be made.
    if (auto client = cache::redis_client()) return client;
    std::string url;
    {
        // The address is copied out under the mutex and the mutex is released before connecting,
        // so a slow connection does not hold up callers of now().
        std::lock_guard lock(g_clock_mutex);
        url = g_redis_url;
    }
    try {
        auto client = std::make_shared<cache::RedisClient>(url);
        // The ping comes before the client is shared: if it throws, nothing is stored and the next
        // call tries again.
        client->command({"PING"});
        cache::set_redis_client(client);
        QV_INFO("[CollaborationService] Redis client lazy-initialized successfully");
        return client;
    } catch (const std::exception& e) {
        // The client's errors name the host and port only, never the password.
        QV_WARNING_REPEATING(std::string("[CollaborationService] Redis lazy-connect failed: ") +
                             e.what());
        return nullptr;
    }
}

// Keeps empty parts: "a::b" gives "a", "" and "b", and an empty text gives one empty part. For the
// last part pos is npos, and substr cuts the oversized length down to the rest of the text.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        out.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

// Turns anything that is not a string, null included, into an empty string, so replies of an
// unexpected type do not throw here.
std::string text(const json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Encodes a value as the named column of the sessions table expects it. The column must exist in
// the schema, since the lookup result is dereferenced unchecked.
store::Value enc(const char* column, const store::Value& v) {
    return store::encode_cell(*store::table_def(kSessions).column(column), v);
}

// Passes the id through the UUID check before it is encoded. Callers that may hold an id of
// another form test util::is_uuid first, as end_presence does.
store::Value uuid_param(const char* column, const std::string& id) {
    return enc(column, store::check_uuid_value(store::Value(id)));
}

// The active rows of a user in a base, oldest first.
std::vector<store::Value> active_rows(store::Session& s, const std::string& base_id,
                                      const std::string& user_id, int limit = 0) {
    return store::select_rows(
        s, kSessions, "base_id = ? AND user_id = ? AND is_active = ?",
        {uuid_param("base_id", base_id), uuid_param("user_id", user_id), enc("is_active", true)},
        "joined_at, id", limit);
}

void update_session(store::Session& s, const store::Value& row, const store::Value& changes) {
    store::update_row(s, kSessions, row["id"], changes);
}

// Changes the oldest active row only, and does nothing when the user has none; it never creates a
// session. join_room is the place that inserts one.
void set_active_row(const std::string& base_id, const std::string& user_id,
                    const store::Value& changes) {
    store::write_unit([&](store::Session& s) {
        auto rows = active_rows(s, base_id, user_id, 1);
        if (!rows.empty()) update_session(s, rows.front(), changes);
    });
}

json user_left_payload(const std::string& base_id, const json& brief) {
    return {{"base_id", base_id},
            {"user_id", brief["user_id"]},
            {"nickname", brief["name"]},
            {"name", brief["name"]},
            {"avatar", brief["avatar"]}};
}

}  // namespace

std::string iso_now_with_offset() {
    return iso_with_offset(now());
}

void CollaborationService::set_redis_url(const std::string& url) {
    std::lock_guard lock(g_clock_mutex);
    g_redis_url = url;
}

void CollaborationService::set_clock(std::function<util::TimePoint()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

// The answer has the same three keys whether or not the user is found, so callers can index it
// directly. An id that is not a UUID skips the database and comes back with the name "Unknown" and
// a null avatar.
json CollaborationService::_get_user_brief(const std::string& user_id) {
    if (util::is_uuid(user_id)) {
        auto user = core::find_user(store::session(), store::Value(user_id));
        if (user) {
            const auto& u = *user;
            return {{"user_id", text(u["id"])},
                    {"name", u.contains("name") ? u["name"] : json("Unknown")},
                    {"avatar", u.contains("avatar") ? u["avatar"] : json(nullptr)}};
        }
    }
    return {{"user_id", user_id}, {"name", "Unknown"}, {"avatar", nullptr}};
}

json CollaborationService::join_room(const std::string& base_id, const std::string& user_id,
                                     const std::string& socket_id) {
    json brief = _get_user_brief(user_id);
    // One reading of the clock serves the Redis entry and the row, so their times agree.
    const auto t = now();
    json entry{{"user_id", user_id},
               {"name", brief["name"]},
               {"avatar", brief["avatar"]},
               {"socket_id", socket_id},
               {"joined_at", iso_with_offset(t)},
               {"last_seen", iso_with_offset(t)}};
    // Overwrites any earlier entry of this user, so a user with two connections appears once in
    // the online list, with the newer socket id.
    if (auto r = redis()) r->command({"HSET", room_key(base_id), user_id, entry.dump()});

    store::write_unit([&](store::Session& s) {
        auto rows = active_rows(s, base_id, user_id, 1);
        // A second join takes over the active row rather than adding one: the row keeps its
        // joined_at but now names the new socket. When the older connection drops later,
        // handle_disconnect finds no row for it and the user stays present.
        if (!rows.empty()) {
            update_session(s, rows.front(),
                           {{"socket_id", socket_id}, {"last_active_at", util::db_time(t)}});
        } else {
            store::insert_row(s, kSessions,
                              {{"base_id", base_id},
                               {"user_id", user_id},
                               {"socket_id", socket_id},
                               {"joined_at", util::db_time(t)},
                               {"last_active_at", util::db_time(t)},
                               {"is_active", true}});
        }
    });
    return entry;
}

// Ends the presence only: it broadcasts nothing and leaves the user's locks alone. end_presence
// and handle_disconnect also release locks and tell the room.
void CollaborationService::leave_room(const std::string& base_id, const std::string& user_id) {
    if (auto r = redis())
        r->pipeline(
            {{"HDEL", room_key(base_id), user_id}, {"DEL", presence_key(base_id, user_id)}});
    set_active_row(base_id, user_id, {{"is_active", false}});
}

json CollaborationService::get_online_users(const std::string& base_id) {
    json out = json::array();
    auto r = redis();
    if (!r) return out;
    json all = r->command({"HGETALL", room_key(base_id)});
    if (!all.is_array()) return out;
    // HGETALL answers a flat list of field, value, field, value, so the entries are at the odd
    // positions 1, 3, 5. An entry that does not parse is left out and the others are still
    // returned.
    for (std::size_t i = 1; i < all.size(); i += 2) {
        json entry;
        if (util::parse_json(text(all[i]), entry) == util::JsonParse::Ok) out.push_back(entry);
    }
    return out;
}

void CollaborationService::touch_presence(const std::string& base_id, const std::string& user_id) {
    const auto t = now();
    if (auto r = redis()) {
        json current = r->command({"HGET", room_key(base_id), user_id});
        // Only a user already in the room hash is refreshed; a late heartbeat after a departure
        // does not put the user back.
        if (current.is_string()) {
            json entry;
            // An unreadable entry is replaced by an empty object, because setting last_seen below
            // needs an object to write into.
            if (util::parse_json(current.get<std::string>(), entry) != util::JsonParse::Ok ||
                !entry.is_object())
                entry = json::object();
            entry["last_seen"] = iso_with_offset(t);
            r->command({"HSET", room_key(base_id), user_id, entry.dump()});
        }
    }
    set_active_row(base_id, user_id, {{"last_active_at", util::db_time(t)}});
}

// Walks the room hashes with SCAN, removes users whose last_seen is too old, ends their session
// rows and announces them. Answers the number of users removed, or 0 without Redis or when an
// exception stops the walk.
int CollaborationService::cleanup_stale_presence(int threshold_seconds) {
    auto r = redis();
    if (!r) return 0;
    int removed = 0;
    try {
        // Taken once before the scan, so every entry is measured against the same moment however
        // long the walk lasts.
        const auto t = now();
        std::string cursor = "0";
        do {
            json page =
                r->command({"SCAN", cursor, "MATCH", "collab:room:*:users", "COUNT", "200"});
            if (!page.is_array() || page.size() != 2) break;
            cursor = text(page[0]);
            for (const auto& key_value : page[1]) {
                const std::string key = text(key_value);
                auto parts = split(key, ':');
                // "collab:room:ID:users" splits into 4 parts with the base id at index 2. Keys
                // whose id is not a UUID are skipped, since the row queries below need one.
                if (parts.size() < 4 || !util::is_uuid(parts[2])) continue;
                const std::string base_id = parts[2];
                json all = r->command({"HGETALL", key});
                if (!all.is_array()) continue;
                std::vector<std::string> stale_users;
                for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
                    const std::string user_id = text(all[i]);
                    json entry;
                    // Stale until proved fresh: an entry that is unreadable, or has no usable
                    // last_seen, is removed as well, as it could never age out otherwise.
                    bool stale = true;
                    if (util::parse_json(text(all[i + 1]), entry) == util::JsonParse::Ok &&
                        entry.is_object() && entry.contains("last_seen") &&
                        entry["last_seen"].is_string() &&
                        !entry["last_seen"].get<std::string>().empty()) {
                        auto seen = util::parse_time(entry["last_seen"].get<std::string>());
                        // The comparison is strict. With a threshold of 60, a user seen exactly 60
                        // seconds ago stays and one seen 61 seconds ago is removed.
                        if (seen) stale = t - *seen > std::chrono::seconds(threshold_seconds);
                    }
                    if (!stale) continue;
                    // Works on the copy already read by HGETALL, so deleting fields here does not
                    // disturb the loop. If SCAN returns the same key again, the removed users are
                    // no longer in it and are not counted twice.
                    r->pipeline({{"HDEL", key, user_id}, {"DEL", presence_key(base_id, user_id)}});
                    stale_users.push_back(user_id);
                }
                if (stale_users.empty()) continue;
                // The room's rows end in one commit; then the room hears of each departure.
                store::write_unit([&](store::Session& s) {
                    for (const auto& user_id : stale_users)
                        if (util::is_uuid(user_id))
                            for (const auto& row : active_rows(s, base_id, user_id))
                                update_session(s, row, {{"is_active", false}});
                });
                for (const auto& user_id : stale_users) {
                    json brief = _get_user_brief(user_id);
                    // broadcast_change logs a failed send instead of throwing, so one failure does
                    // not end the cleanup of the remaining rooms.
                    broadcast_change("presence:user_left", base_id,
                                     user_left_payload(base_id, brief));
                    ++removed;
                }
            }
        } while (cursor != "0");
    } catch (const std::exception& e) {
        store::rollback_quietly();
        QV_ERROR(std::string("[CollaborationService] cleanup_stale_presence error: ") + e.what());
        return 0;
    }
    return removed;
}

// Redis keeps empty ids as empty strings, while the session row stores null for them. The record
// and field that update_user_cell put in the same presence hash are left as they were.
void CollaborationService::update_user_view(const std::string& base_id, const std::string& user_id,
                                            const std::string& table_id, const std::string& view_id,
                                            const std::string& view_type) {
    if (auto r = redis())
        r->command({"HSET", presence_key(base_id, user_id), "table_id", table_id, "view_id",
                    view_id, "view_type", view_type});
    json changes{{"current_table_id", table_id.empty() ? json(nullptr) : json(table_id)},
                 {"current_view_id", view_id.empty() ? json(nullptr) : json(view_id)},
                 {"current_view_type", view_type.empty() ? json(nullptr) : json(view_type)},
                 {"last_active_at", util::db_time(now())}};
    set_active_row(base_id, user_id, changes);
}

// Writes into the hash that update_user_view also uses, so the view fields survive. The row gets
// only the table and the activity time; the record and field live in Redis alone.
void CollaborationService::update_user_cell(const std::string& base_id, const std::string& user_id,
                                            const std::string& table_id,
                                            const std::string& record_id,
                                            const std::string& field_id) {
    if (auto r = redis())
        r->command({"HSET", presence_key(base_id, user_id), "table_id", table_id, "record_id",
                    record_id, "field_id", field_id});
    set_active_row(base_id, user_id,
                   {{"current_table_id", table_id.empty() ? json(nullptr) : json(table_id)},
                    {"last_active_at", util::db_time(now())}});
}

// Merges what the view and cell updates have stored; fields not yet written come back as empty
// strings. Null means that there is no Redis client or no presence hash for the user.
json CollaborationService::get_user_presence(const std::string& base_id,
                                             const std::string& user_id) {
    auto r = redis();
    if (!r) return nullptr;
    json all = r->command({"HGETALL", presence_key(base_id, user_id)});
    if (!all.is_array() || all.empty()) return nullptr;
    json out{{"user_id", user_id}, {"table_id", ""},  {"view_id", ""},
             {"view_type", ""},    {"record_id", ""}, {"field_id", ""}};
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
        const std::string k = text(all[i]);
        // Only the keys prepared above are copied, so unknown fields in the hash are dropped, and
        // a stored user_id cannot replace the one asked for.
        if (out.contains(k) && k != "user_id") out[k] = text(all[i + 1]);
    }
    return out;
}

// Answers {true, null} when the user holds the lock, and {false, brief of the holder} when
// somebody else does. {false, null} means that it was not obtained and no other holder could be
// named, for instance without Redis.
std::pair<bool, json> CollaborationService::acquire_lock(const std::string& base_id,
                                                         const std::string& user_id,
                                                         const std::string& table_id,
                                                         const std::string& record_id,
                                                         const std::string& field_id) {
    auto r = redis();
    if (!r) return {false, nullptr};
    const std::string key = lock_key(base_id, table_id, record_id, field_id);
    const std::string timeout = std::to_string(LOCK_TIMEOUT);
    json holder = r->command({"GET", key});
    if (holder.is_string()) {
        // If A holds the cell and B asks, this first read already settles it: B gets false and A's
        // brief, and nothing is written.
        if (holder.get<std::string>() != user_id)
            return {false, _get_user_brief(holder.get<std::string>())};
        // Asking again for a lock one already holds restarts its full timeout. The script compares
        // and renews in one step, so a lock that has meanwhile passed to another user is not
        // extended.
        json renewed = r->eval(kRenewScript, {key}, {user_id, timeout});
        if (renewed.is_number() && renewed.get<long long>() == 1) return {true, nullptr};
        // The lock lapsed between the read and the renewal: it is free again.
    }
    // NX lets only one of several simultaneous callers create the key, and EX sets the expiry in
    // the same command, so a lock cannot be left without one.
    json set = r->command({"SET", key, user_id, "NX", "EX", timeout});
    if (set.is_string() && set.get<std::string>() == "OK") return {true, nullptr};
    // Somebody else was quicker with the SET, so the key is read again to name the winner. If that
    // lock has already gone, the answer carries no holder.
    holder = r->command({"GET", key});
    if (holder.is_string() && holder.get<std::string>() != user_id)
        return {false, _get_user_brief(holder.get<std::string>())};
    return {false, nullptr};
}

// A lock held by another user, or one that has expired, is left untouched, and the caller is not
// told whether anything was deleted.
void CollaborationService::release_lock(const std::string& base_id, const std::string& user_id,
                                        const std::string& table_id, const std::string& record_id,
                                        const std::string& field_id) {
    auto r = redis();
    if (!r) return;
    r->eval(kReleaseScript, {lock_key(base_id, table_id, record_id, field_id)}, {user_id});
}

namespace {

// Hands each page of the base's lock keys, as SCAN returns them, to `on_page`.
template <class Client>
void each_lock_page(Client& r, const std::string& base_id,
                    const std::function<void(const json& keys)>& on_page) {
    std::string cursor = "0";
    // The walk ends only when the cursor is "0" again. SCAN may return an empty page before that,
    // so an empty page must not stop the loop.
    do {
        json page =
            r->command({"SCAN", cursor, "MATCH", "collab:lock:" + base_id + ":*", "COUNT", "100"});
        if (!page.is_array() || page.size() != 2) break;
        cursor = text(page[0]);
        if (page[1].is_array()) on_page(page[1]);
    } while (cursor != "0");
}

}  // namespace

// Answers only the cells that this call really freed, which announce_departure then turns into
// lock:released events.
json CollaborationService::release_all_locks(const std::string& base_id,
                                             const std::string& user_id) {
    json released = json::array();
    auto r = redis();
    if (!r) return released;
    each_lock_page(r, base_id, [&](const json& keys) {
        for (const auto& k : keys) {
            const std::string key = text(k);
            // Tries every lock of the base and lets the script compare the holder, so other users'
            // locks stay. A key that SCAN returns twice gives 0 the second time and is not listed
            // again.
            json done = r->eval(kReleaseScript, {key}, {user_id});
            if (!done.is_number() || done.get<long long>() != 1) continue;
            auto parts = split(key, ':');
            // "collab:lock:b:t:r:f" gives 6 parts, with t, r and f at indexes 3, 4 and 5.
            if (parts.size() >= 6)
                released.push_back(
                    {{"table_id", parts[3]}, {"record_id", parts[4]}, {"field_id", parts[5]}});
        }
    });
    return released;
}

// Null when the cell is unlocked and also when Redis is absent, so null alone does not prove that
// the cell is free.
json CollaborationService::get_lock_info(const std::string& base_id, const std::string& table_id,
                                         const std::string& record_id,
                                         const std::string& field_id) {
    auto r = redis();
    if (!r) return nullptr;
    json holder = r->command({"GET", lock_key(base_id, table_id, record_id, field_id)});
    if (!holder.is_string()) return nullptr;
    return _get_user_brief(holder.get<std::string>());
}

// Delivery is best effort: a missing or stopped server is thrown and caught right here, so it is
// logged the same way as a failed emit and the caller carries on.
void CollaborationService::broadcast_change(const std::string& event_name,
                                            const std::string& base_id, const json& data) {
    try {
        auto io = socketio();
        if (!io || !io->running()) throw std::runtime_error("Socket.IO server is not running");
        io->emit(event_name, data, "base:" + base_id);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[CollaborationService] Broadcast error: ") + e.what());
    }
}

// Unlike broadcast_change, this lets errors reach the caller, so a caller that must not fail has
// to catch them.
void CollaborationService::broadcast_presence(const std::string& base_id,
                                              const std::string& event_name, const json& data) {
    auto io = socketio();
    if (!io) throw std::runtime_error("Socket.IO server is not running");
    io->emit(event_name, data, "base:" + base_id);
}

void CollaborationService::broadcast_lock(const std::string& base_id, const std::string& event_name,
                                          const json& data) {
    broadcast_presence(base_id, event_name, data);
}

// Checks the realtime setting before sending; a missing configuration counts as disabled. Both
// handlers log and swallow, so a failed broadcast does not fail the change being reported.
void CollaborationService::broadcast_if_enabled(const std::string& event_name,
                                                const std::string& base_id, const json& data) {
    try {
        auto config = core::server_config();
        if (!config || !config->realtime_enabled) {
            QV_INFO("[CollaborationService] Realtime disabled, skipping " + event_name);
            return;
        }
        QV_INFO("[CollaborationService] Broadcasting " + event_name + " to room base:" + base_id);
        broadcast_change(event_name, base_id, data);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[CollaborationService] Broadcast error: ") + e.what());
    } catch (...) {
        QV_ERROR("[CollaborationService] Broadcast error");
    }
}

namespace {

// Tells the base's room that the user left: presence:user_left, then lock:released for each
// cell whose lock the departure let go.
void announce_departure(const std::string& base_id, const std::string& user_id,
                        const json& released) {
    json left = user_left_payload(base_id, CollaborationService::_get_user_brief(user_id));
    CollaborationService::broadcast_change("presence:user_left", base_id, left);
    for (const auto& cell : released) {
        // Each event starts from a copy of the departure payload, so it also carries the user's
        // id, name and avatar beside the cell.
        json m = left;
        m["table_id"] = cell["table_id"];
        m["record_id"] = cell["record_id"];
        m["field_id"] = cell["field_id"];
        m["reason"] = "disconnect";
        CollaborationService::broadcast_change("lock:released", base_id, m);
    }
}

}  // namespace

void CollaborationService::handle_disconnect(const std::string& socket_id) {
    // The rows this connection still holds end in one unit (a row that a later join took over
    // names another connection and is left alone); then presence and the user's locks go from
    // Redis, and the room hears, per row, presence:user_left and one lock:released per lock.
    std::vector<store::Value> rows;
    store::write_unit([&](store::Session& s) {
        rows = store::select_rows(s, kSessions, "socket_id = ? AND is_active = ?",
                                  {socket_id, enc("is_active", true)}, "joined_at, id");
        for (const auto& row : rows) update_session(s, row, {{"is_active", false}});
    });
    // No active row names this connection, for example after a newer one took it over, so Redis is
    // left as it is and nobody is told of a departure.
    if (rows.empty()) return;
    auto r = redis();
    for (const auto& row : rows) {
        // A connection can hold rows in several bases, so Redis is cleared and the room told
        // separately for each row.
        const std::string base_id = core::text_of(row["base_id"]);
        const std::string user_id = core::text_of(row["user_id"]);
        json released = json::array();
        if (r) {
            r->pipeline(
                {{"HDEL", room_key(base_id), user_id}, {"DEL", presence_key(base_id, user_id)}});
            released = release_all_locks(base_id, user_id);
        }
        announce_departure(base_id, user_id, released);
    }
}

// Ends a user's presence in one base whatever the connection: all active rows, the Redis entries
// and the locks. The database part is skipped for ids that are not UUIDs, while the Redis part
// still runs.
void CollaborationService::end_presence(const std::string& base_id, const std::string& user_id) {
    std::vector<store::Value> rows;
    if (util::is_uuid(base_id) && util::is_uuid(user_id))
        store::write_unit([&](store::Session& s) {
            rows = active_rows(s, base_id, user_id);
            for (const auto& row : rows) update_session(s, row, {{"is_active", false}});
        });
    auto r = redis();
    bool present = !rows.empty();
    json released = json::array();
    if (r) {
        auto replies = r->pipeline(
            {{"HDEL", room_key(base_id), user_id}, {"DEL", presence_key(base_id, user_id)}});
        // The first reply belongs to HDEL and counts the removed fields, so a user known only to
        // Redis still counts as present.
        if (!replies.empty() && replies[0].is_number() && replies[0].get<long long>() > 0)
            present = true;
        released = release_all_locks(base_id, user_id);
    }
    // With no row, no room entry and no lock freed there was nothing to end, so a repeated call
    // does not announce the departure twice.
    if (!present && released.empty()) return;
    announce_departure(base_id, user_id, released);
}

// Clears the base's room, presence and lock keys from Redis without touching session rows or
// broadcasting.
void CollaborationService::forget_base(const std::string& base_id) {
    auto r = redis();
    if (!r) return;
    // Has to be read before the room hash is deleted, because its fields are the list of users
    // whose presence keys go next.
    json all = r->command({"HKEYS", room_key(base_id)});
    std::vector<std::vector<std::string>> commands{{"DEL", room_key(base_id)}};
    if (all.is_array())
        for (const auto& user : all) commands.push_back({"DEL", presence_key(base_id, text(user))});
    r->pipeline(commands);
    each_lock_page(r, base_id, [&](const json& keys) {
        std::vector<std::vector<std::string>> dels;
        // Deletes each lock whoever holds it, without the holder check of the release script,
        // because the whole base is being forgotten.
        for (const auto& key : keys) dels.push_back({"DEL", text(key)});
        if (!dels.empty()) r->pipeline(dels);
    });
}

}  // namespace quorvel::realtime
