// The Socket.IO event handlers of real-time collaboration and the presence sweep.
#include <array>
#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>

#include "access/tokens.h"
#include "core/users.h"
#include "realtime/collaboration.h"
#include "realtime/engine.h"
#include "store/database.h"
#include "tables/permissions.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/uuid.h"

namespace quorvel::realtime {

namespace {

// ------------------------------------------------ the presence sweep

// Removes the presence entries whose users stopped answering.
void sweep_presence() {
    try {
        int removed = CollaborationService::cleanup_stale_presence();
        if (removed > 0)
            QV_INFO("[PresenceSweep] 清理过期在线用户 " + std::to_string(removed) + " 个");
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[PresenceSweep] 清理任务异常: ") + e.what());
    }
    try {
        store::end_session();
    } catch (...) {
    }
}

util::PeriodicThread g_sweep;  // runs once per process

void start_sweep_thread() {
    g_sweep.start("presence-sweep", std::chrono::seconds(CollaborationService::PRESENCE_SWEEP_INTERVAL),
                  sweep_presence);
}

void stop_sweep_thread() { g_sweep.stop(); }

// ------------------------------------------------ the access watch

// How often every open connection of this process is checked again: its handshake token
// (expired or revoked ends the connection) and its base rooms (a room whose base the user may
// no longer read is left).
constexpr int kAccessCheckSeconds = 2;

void check_access_once();

void watch_access() {
    try {
        check_access_once();
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[SocketIO] access check failed: ") + e.what());
    }
    try {
        store::end_session();
    } catch (...) {
    }
}

util::PeriodicThread g_watch;

void start_watch_thread() {
    g_watch.start("socketio-access", std::chrono::seconds(kAccessCheckSeconds), watch_access);
}

void stop_watch_thread() { g_watch.stop(); }

// ------------------------------------------------ helpers

// The user named by the connection's handshake token, verified as a request's bearer token is
// (signature, expiry, access kind, revocation, an existing active user); nothing otherwise.
// The log tells the token's source and the outcome, never the token or a header value.
std::optional<std::string> authenticate(const SocketPtr& s) {
    std::string token = s->query_token();
    const char* source = "query";
    if (token.empty()) {
        const std::string& auth = s->authorization();
        if (auth.rfind("Bearer ", 0) == 0) {
            token = auth.substr(7);
            source = "header";
        }
    }
    if (token.empty()) {
        QV_WARNING("[SocketIO] no token in the handshake, sid=" + s->sid());
        return std::nullopt;
    }
    try {
        auto check = access::verify_token(token, "access");
        if (!check.ok()) {
            QV_WARNING(std::string("[SocketIO] token from ") + source +
                       " refused, sid=" + s->sid());
            return std::nullopt;
        }
        const std::string subject = check.token->subject;
        if (!util::is_uuid(subject)) return std::nullopt;
        auto user = core::find_user(store::session(), store::Value(subject));
        if (!user || !core::is_active(*user)) {
            QV_WARNING(std::string("[SocketIO] token from ") + source +
                       " names no active user, sid=" + s->sid());
            return std::nullopt;
        }
        QV_INFO(std::string("[SocketIO] token from ") + source + " authenticated user " + subject +
                ", sid=" + s->sid());
        return subject;
    } catch (const std::exception&) {
        QV_WARNING(std::string("[SocketIO] token from ") + source +
                   " could not be checked, sid=" + s->sid());
        return std::nullopt;
    }
}

// Python-like truth of a payload member: absent, null, "", 0, false and empty lists or
// objects count as missing.
bool given(const json& data, const char* key) {
    if (!data.contains(key)) return false;
    const json& v = data[key];
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v != 0;
    return !v.empty();
}

json member(const json& data, const char* key) {
    return data.contains(key) ? data[key] : json();
}

// The text a member is stored as: texts unchanged, null or absent as empty, others as JSON.
std::string payload_text(const json& data, const char* key) {
    return data.contains(key) ? util::json_text(data[key], "") : std::string();
}

// The canonical (lower-case) id of the payload's base, or nothing when it is no UUID text.
std::optional<std::string> base_of(const json& data) {
    if (!data.contains("base_id") || !data["base_id"].is_string()) return std::nullopt;
    return util::canonical_uuid(data["base_id"].get<std::string>());
}

// At least the viewer role in the base.
bool room_check(const std::optional<std::string>& base, const std::string& user) {
    return base && tables::PermissionService::check_permission(*base, user, "viewer");
}

std::string room_of(const std::string& base) {
    return "base:" + base;
}

// Each handler runs with one database session of its own, ended with the event.
SocketIOServer::EventHandler with_session(SocketIOServer::EventHandler handler) {
    return [handler = std::move(handler)](const SocketPtr& s, const json& data) {
        try {
            handler(s, data);
        } catch (...) {
            try {
                store::end_session();
            } catch (...) {
            }
            throw;
        }
        store::end_session();
    };
}

// Ends the presence and locks of a connection that has gone.
void end_collaboration(const SocketPtr& s) {
    try {
        CollaborationService::handle_disconnect(s->sid());
    } catch (const std::exception& e) {
        QV_ERROR(std::string("SocketIO disconnect handler error: ") + e.what());
    }
}

json permission_denied(const std::string& base) {
    return json{{"message", "Permission denied"}, {"base_id", base}};
}

// What a later check of a connection's token finds.
enum class TokenState { Valid, Invalid, Unknown };

// The handshake token checked again as `authenticate` checks it, telling a refusal apart from
// a check that could not be made (a database failure keeps the connection).
TokenState token_state(const SocketPtr& s) {
    std::string token = s->query_token();
    if (token.empty() && s->authorization().rfind("Bearer ", 0) == 0)
        token = s->authorization().substr(7);
    if (token.empty()) return TokenState::Invalid;
    try {
        auto check = access::verify_token(token, "access");
        if (check.failure == access::TokenFailure::Database) return TokenState::Unknown;
        if (!check.ok() || check.token->subject != s->user_id()) return TokenState::Invalid;
        if (!util::is_uuid(check.token->subject)) return TokenState::Invalid;
        auto user = core::find_user(store::session(), store::Value(check.token->subject));
        return user && core::is_active(*user) ? TokenState::Valid : TokenState::Invalid;
    } catch (const std::exception&) {
        return TokenState::Unknown;
    }
}

// One pass over the open connections of this process. Connections sharing a token are checked
// once, and each (user, base) pair once.
void check_access_once() {
    auto io = socketio();
    if (!io || !io->running()) return;
    std::map<std::string, TokenState> tokens;
    std::map<std::pair<std::string, std::string>, bool> readable;
    for (const SocketPtr& s : io->connected_sockets()) {
        const std::string user = s->user_id();
        if (user.empty()) continue;
        const std::string key = s->query_token() + '\n' + s->authorization();
        auto t = tokens.find(key);
        if (t == tokens.end()) t = tokens.emplace(key, token_state(s)).first;
        if (t->second == TokenState::Invalid) {
            QV_INFO("[SocketIO] token no longer valid, closing sid=" + s->sid());
            end_collaboration(s);
            io->disconnect(s);
            continue;
        }
        for (const std::string& room : io->rooms_of(s)) {
            if (room.rfind("base:", 0) != 0) continue;
            const std::string base = room.substr(5);
            auto p = readable.find({user, base});
            if (p == readable.end()) {
                bool may_read = true;
                try {
                    may_read = tables::PermissionService::check_permission(base, user, "viewer");
                } catch (const std::exception&) {
                    // Unknown: checked again by the next pass.
                }
                p = readable.emplace(std::make_pair(user, base), may_read).first;
                if (!may_read) {
                    try {
                        CollaborationService::end_presence(base, user);
                    } catch (const std::exception& e) {
                        QV_ERROR(std::string("[SocketIO] presence end failed: ") + e.what());
                    }
                }
            }
            if (p->second) continue;
            QV_INFO("[SocketIO] user " + user + " may no longer read base " + base +
                    ", leaving its room, sid=" + s->sid());
            io->leave_room(s, room);
            io->emit_to(s, "error", permission_denied(base));
        }
    }
}

// ------------------------------------------------ events

// The sender of a presence or lock event and the base it names, once the payload is an object,
// the sender's token names an active user, every member of `required` is given and the user may
// read the base; nothing otherwise (the event is then dropped).
struct RoomMember {
    std::string user;
    std::string base;
};

std::optional<RoomMember> room_member(const SocketPtr& s, const json& data,
                                      std::initializer_list<const char*> required) {
    if (!data.is_object()) return std::nullopt;
    auto user = authenticate(s);
    if (!user) return std::nullopt;
    for (const char* key : required)
        if (!given(data, key)) return std::nullopt;
    auto base = base_of(data);
    if (!room_check(base, *user)) return std::nullopt;
    return RoomMember{*user, *base};
}

// What the room is told about a member: the payload's base, the user and how the user is shown.
json member_shown(const json& data, const std::string& user) {
    json brief = CollaborationService::_get_user_brief(user);
    return json{{"base_id", data["base_id"]},
                {"user_id", user},
                {"nickname", brief["name"]},
                {"name", brief["name"]},
                {"avatar", brief["avatar"]}};
}

// A connection is accepted when its handshake token names an active user.
bool accept_connection(const SocketPtr& s) {
    bool ok = false;
    try {
        auto user = authenticate(s);
        ok = user.has_value();
        if (ok) s->set_user_id(*user);
        if (!ok) QV_WARNING("SocketIO connect rejected: no valid token, sid=" + s->sid());
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[SocketIO] Connect handler error: ") + e.what());
        ok = false;
    }
    store::end_session();
    return ok;
}

void on_room_join(SocketIOServer& io, const SocketPtr& s, const json& data) {
    auto user = authenticate(s);
    if (!user) {
        io.disconnect(s);
        return;
    }
    if (!data.is_object()) return;
    if (!given(data, "base_id")) {
        io.emit_to(s, "error", json{{"message", "base_id is required"}});
        return;
    }
    auto base = base_of(data);
    if (!base) {
        QV_ERROR("room:join error: base_id is not a UUID, sid=" + s->sid());
        return;
    }
    if (!room_check(base, *user)) {
        io.emit_to(s, "error", json{{"message", "Permission denied"}});
        return;
    }
    try {
        CollaborationService::join_room(*base, *user, s->sid());
        io.enter_room(s, room_of(*base));
        json online = CollaborationService::get_online_users(*base);
        io.emit_to(s, "room:joined",
                   json{{"status", "ok"}, {"base_id", data["base_id"]}, {"online_users", online}});
        json joined = member_shown(data, *user);
        joined["current_view"] = nullptr;
        joined["online_users"] = online;
        io.emit("presence:user_joined", joined, room_of(*base), s->sid());
    } catch (const std::exception& e) {
        QV_ERROR(std::string("room:join error: ") + e.what());
        io.emit_to(s, "error", json{{"message", e.what()}});
    }
}

void on_room_leave(SocketIOServer& io, const SocketPtr& s, const json& data) {
    try {
        auto from = room_member(s, data, {"base_id"});
        if (!from) return;
        json left = member_shown(data, from->user);
        CollaborationService::leave_room(from->base, from->user);
        io.leave_room(s, room_of(from->base));
        io.emit("presence:user_left", left, room_of(from->base));
    } catch (const std::exception& e) {
        QV_ERROR(std::string("room:leave error: ") + e.what());
    }
}

void on_heartbeat(SocketIOServer&, const SocketPtr& s, const json& data) {
    try {
        auto from = room_member(s, data, {"base_id"});
        if (!from) return;
        CollaborationService::touch_presence(from->base, from->user);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("presence:heartbeat error: ") + e.what());
    }
}

// Where a member now looks (a view, or a cell): stored with `keep` from the payload's three
// `keys` (the first naming the table), then told to the room under `event`.
using FocusKeeper = void (*)(const std::string& base_id, const std::string& user_id,
                             const std::string&, const std::string&, const std::string&);

void on_focus_changed(SocketIOServer& io, const SocketPtr& s, const json& data, const char* event,
                      std::initializer_list<const char*> required,
                      const std::array<const char*, 3>& keys, FocusKeeper keep) {
    try {
        auto from = room_member(s, data, required);
        if (!from) return;
        keep(from->base, from->user, payload_text(data, keys[0]), payload_text(data, keys[1]),
             payload_text(data, keys[2]));
        json told = {{"base_id", data["base_id"]}, {"user_id", from->user}};
        for (const char* key : keys) told[key] = member(data, key);
        io.emit(event, told, room_of(from->base));
    } catch (const std::exception& e) {
        QV_ERROR(std::string(event) + " error: " + e.what());
    }
}

void on_view_changed(SocketIOServer& io, const SocketPtr& s, const json& data) {
    on_focus_changed(io, s, data, "presence:view_changed", {"base_id"},
                     {"table_id", "view_id", "view_type"}, &CollaborationService::update_user_view);
}

void on_cell_selected(SocketIOServer& io, const SocketPtr& s, const json& data) {
    on_focus_changed(io, s, data, "presence:cell_selected", {"base_id", "table_id"},
                     {"table_id", "record_id", "field_id"},
                     &CollaborationService::update_user_cell);
}

// The cell a lock event names, as the room is told it.
json locked_cell(json shown, const json& data) {
    shown["table_id"] = data["table_id"];
    shown["record_id"] = data["record_id"];
    shown["field_id"] = data["field_id"];
    return shown;
}

void on_lock_acquire(SocketIOServer& io, const SocketPtr& s, const json& data) {
    if (!data.is_object()) return;
    auto refuse = [&](const char* message) {
        io.emit_to(s, "lock_result", json{{"success", false}, {"message", message}});
    };
    try {
        auto user = authenticate(s);
        if (!user) return refuse("Not authenticated");
        if (!given(data, "base_id") || !given(data, "table_id") || !given(data, "record_id") ||
            !given(data, "field_id"))
            return refuse("Missing required fields");
        auto base = base_of(data);
        if (!room_check(base, *user)) return refuse("Permission denied");
        auto [granted, holder] = CollaborationService::acquire_lock(
            *base, *user, payload_text(data, "table_id"), payload_text(data, "record_id"),
            payload_text(data, "field_id"));
        json result = locked_cell(json{{"success", granted}, {"base_id", data["base_id"]}}, data);
        result["locked_by"] = holder;
        io.emit_to(s, "lock_result", result);
        if (granted)
            io.emit("lock:acquired", locked_cell(member_shown(data, *user), data), room_of(*base),
                    s->sid());
    } catch (const std::exception& e) {
        QV_ERROR(std::string("lock:acquire error: ") + e.what());
        io.emit_to(s, "lock_result", json{{"success", false}, {"message", e.what()}});
    }
}

void on_lock_release(SocketIOServer& io, const SocketPtr& s, const json& data) {
    try {
        auto from = room_member(s, data, {"base_id", "table_id", "record_id", "field_id"});
        if (!from) return;
        CollaborationService::release_lock(from->base, from->user, payload_text(data, "table_id"),
                                           payload_text(data, "record_id"),
                                           payload_text(data, "field_id"));
        json released = locked_cell(member_shown(data, from->user), data);
        released["reason"] = "manual";
        io.emit("lock:released", released, room_of(from->base), s->sid());
    } catch (const std::exception& e) {
        QV_ERROR(std::string("lock:release error: ") + e.what());
    }
}

void register_handlers(SocketIOServer& io) {
    io.on_connect(accept_connection);
    io.on_connected([&io](const SocketPtr& s) {
        io.emit_to(s, "connect_ack", json{{"status", "ok"}, {"sid", s->sid()}});
    });
    io.on_disconnect([](const SocketPtr& s) {
        end_collaboration(s);
        store::end_session();
    });
    using Handler = void (*)(SocketIOServer&, const SocketPtr&, const json&);
    const std::pair<const char*, Handler> events[] = {
        {"room:join", on_room_join},
        {"room:leave", on_room_leave},
        {"presence:heartbeat", on_heartbeat},
        {"presence:view_changed", on_view_changed},
        {"presence:cell_selected", on_cell_selected},
        {"lock:acquire", on_lock_acquire},
        {"lock:release", on_lock_release},
    };
    for (const auto& [event, handler] : events)
        io.on(event, with_session([&io, handler = handler](const SocketPtr& s, const json& data) {
                  handler(io, s, data);
              }));
    io.on("ping", [&io](const SocketPtr& s, const json&) { io.emit_to(s, "pong"); });
}

}  // namespace

void register_socketio_handlers(app::Application* application) {
    (void)application;
    auto io = socketio();
    if (!io) return;
    register_handlers(*io);
    io->start();
    start_sweep_thread();
    start_watch_thread();
    QV_INFO("[Realtime] Socket.IO handlers registered");
}

void start_presence_sweep() {
    start_sweep_thread();
}
void stop_presence_sweep() {
    stop_sweep_thread();
}

void CollaborationService::revoke_base_access(const std::string& base_id,
                                              const std::optional<std::string>& user_id) {
    auto io = socketio();
    if (!io || !io->running()) return;
    try {
        const std::string base = util::canonical_uuid(base_id).value_or(base_id);
        if (user_id) {
            if (tables::PermissionService::check_permission(base, *user_id, "viewer")) return;
            io->evict(room_of(base), *user_id, "error", permission_denied(base));
            end_presence(base, *user_id);
        } else {
            io->evict(room_of(base), "", "error", permission_denied(base));
            forget_base(base);
        }
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[CollaborationService] revoke_base_access error: ") + e.what());
    }
}

void stop_socketio_handlers() {
    stop_watch_thread();
    stop_sweep_thread();
    if (auto io = socketio()) io->stop();
}

}  // namespace quorvel::realtime
