// The Socket.IO event handlers of real-time collaboration and the presence sweep.
#include <atomic>
#include <condition_variable>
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
            try {
                CollaborationService::handle_disconnect(s->sid());
            } catch (const std::exception& e) {
                QV_ERROR(std::string("SocketIO disconnect handler error: ") + e.what());
            }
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

void register_handlers(SocketIOServer& io) {
    io.on_connect([](const SocketPtr& s) {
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
    });
    io.on_connected([&io](const SocketPtr& s) {
        io.emit_to(s, "connect_ack", json{{"status", "ok"}, {"sid", s->sid()}});
    });
    io.on_disconnect([](const SocketPtr& s) {
        try {
            CollaborationService::handle_disconnect(s->sid());
        } catch (const std::exception& e) {
            QV_ERROR(std::string("SocketIO disconnect handler error: ") + e.what());
        }
        store::end_session();
    });

    io.on(
        "room:join", with_session([&io](const SocketPtr& s, const json& data) {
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
                io.emit_to(
                    s, "room:joined",
                    json{{"status", "ok"}, {"base_id", data["base_id"]}, {"online_users", online}});
                json brief = CollaborationService::_get_user_brief(*user);
                io.emit("presence:user_joined",
                        json{{"base_id", data["base_id"]},
                             {"user_id", *user},
                             {"nickname", brief["name"]},
                             {"name", brief["name"]},
                             {"avatar", brief["avatar"]},
                             {"current_view", nullptr},
                             {"online_users", online}},
                        room_of(*base), s->sid());
            } catch (const std::exception& e) {
                QV_ERROR(std::string("room:join error: ") + e.what());
                io.emit_to(s, "error", json{{"message", e.what()}});
            }
        }));

    io.on("room:leave", with_session([&io](const SocketPtr& s, const json& data) {
              try {
                  if (!data.is_object()) return;
                  auto user = authenticate(s);
                  if (!user || !given(data, "base_id")) return;
                  auto base = base_of(data);
                  if (!room_check(base, *user)) return;
                  json brief = CollaborationService::_get_user_brief(*user);
                  CollaborationService::leave_room(*base, *user);
                  io.leave_room(s, room_of(*base));
                  io.emit("presence:user_left",
                          json{{"base_id", data["base_id"]},
                               {"user_id", *user},
                               {"nickname", brief["name"]},
                               {"name", brief["name"]},
                               {"avatar", brief["avatar"]}},
                          room_of(*base));
              } catch (const std::exception& e) {
                  QV_ERROR(std::string("room:leave error: ") + e.what());
              }
          }));

    io.on("presence:heartbeat", with_session([](const SocketPtr& s, const json& data) {
              try {
                  if (!data.is_object()) return;
                  auto user = authenticate(s);
                  if (!user || !given(data, "base_id")) return;
                  auto base = base_of(data);
                  if (!room_check(base, *user)) return;
                  CollaborationService::touch_presence(*base, *user);
              } catch (const std::exception& e) {
                  QV_ERROR(std::string("presence:heartbeat error: ") + e.what());
              }
          }));

    io.on("presence:view_changed", with_session([&io](const SocketPtr& s, const json& data) {
              try {
                  if (!data.is_object()) return;
                  auto user = authenticate(s);
                  if (!user || !given(data, "base_id")) return;
                  auto base = base_of(data);
                  if (!room_check(base, *user)) return;
                  CollaborationService::update_user_view(
                      *base, *user, payload_text(data, "table_id"), payload_text(data, "view_id"),
                      payload_text(data, "view_type"));
                  io.emit("presence:view_changed",
                          json{{"base_id", data["base_id"]},
                               {"user_id", *user},
                               {"table_id", member(data, "table_id")},
                               {"view_id", member(data, "view_id")},
                               {"view_type", member(data, "view_type")}},
                          room_of(*base));
              } catch (const std::exception& e) {
                  QV_ERROR(std::string("presence:view_changed error: ") + e.what());
              }
          }));

    io.on("presence:cell_selected", with_session([&io](const SocketPtr& s, const json& data) {
              try {
                  if (!data.is_object()) return;
                  auto user = authenticate(s);
                  if (!user || !given(data, "base_id") || !given(data, "table_id")) return;
                  auto base = base_of(data);
                  if (!room_check(base, *user)) return;
                  CollaborationService::update_user_cell(
                      *base, *user, payload_text(data, "table_id"), payload_text(data, "record_id"),
                      payload_text(data, "field_id"));
                  io.emit("presence:cell_selected",
                          json{{"base_id", data["base_id"]},
                               {"user_id", *user},
                               {"table_id", member(data, "table_id")},
                               {"record_id", member(data, "record_id")},
                               {"field_id", member(data, "field_id")}},
                          room_of(*base));
              } catch (const std::exception& e) {
                  QV_ERROR(std::string("presence:cell_selected error: ") + e.what());
              }
          }));

    io.on("lock:acquire", with_session([&io](const SocketPtr& s, const json& data) {
              if (!data.is_object()) return;
              try {
                  auto user = authenticate(s);
                  if (!user) {
                      io.emit_to(s, "lock_result",
                                 json{{"success", false}, {"message", "Not authenticated"}});
                      return;
                  }
                  if (!given(data, "base_id") || !given(data, "table_id") ||
                      !given(data, "record_id") || !given(data, "field_id")) {
                      io.emit_to(s, "lock_result",
                                 json{{"success", false}, {"message", "Missing required fields"}});
                      return;
                  }
                  auto base = base_of(data);
                  if (!room_check(base, *user)) {
                      io.emit_to(s, "lock_result",
                                 json{{"success", false}, {"message", "Permission denied"}});
                      return;
                  }
                  const std::string table_id = payload_text(data, "table_id");
                  const std::string record_id = payload_text(data, "record_id");
                  const std::string field_id = payload_text(data, "field_id");
                  auto [granted, holder] = CollaborationService::acquire_lock(
                      *base, *user, table_id, record_id, field_id);
                  io.emit_to(s, "lock_result",
                             json{{"success", granted},
                                  {"base_id", data["base_id"]},
                                  {"table_id", data["table_id"]},
                                  {"record_id", data["record_id"]},
                                  {"field_id", data["field_id"]},
                                  {"locked_by", holder}});
                  if (granted) {
                      json brief = CollaborationService::_get_user_brief(*user);
                      io.emit("lock:acquired",
                              json{{"base_id", data["base_id"]},
                                   {"user_id", *user},
                                   {"nickname", brief["name"]},
                                   {"name", brief["name"]},
                                   {"avatar", brief["avatar"]},
                                   {"table_id", data["table_id"]},
                                   {"record_id", data["record_id"]},
                                   {"field_id", data["field_id"]}},
                              room_of(*base), s->sid());
                  }
              } catch (const std::exception& e) {
                  QV_ERROR(std::string("lock:acquire error: ") + e.what());
                  io.emit_to(s, "lock_result", json{{"success", false}, {"message", e.what()}});
              }
          }));

    io.on("lock:release", with_session([&io](const SocketPtr& s, const json& data) {
              try {
                  if (!data.is_object()) return;
                  auto user = authenticate(s);
                  if (!user || !given(data, "base_id") || !given(data, "table_id") ||
                      !given(data, "record_id") || !given(data, "field_id"))
                      return;
                  auto base = base_of(data);
                  if (!room_check(base, *user)) return;
                  CollaborationService::release_lock(*base, *user, payload_text(data, "table_id"),
                                                     payload_text(data, "record_id"),
                                                     payload_text(data, "field_id"));
                  json brief = CollaborationService::_get_user_brief(*user);
                  io.emit("lock:released",
                          json{{"base_id", data["base_id"]},
                               {"user_id", *user},
                               {"nickname", brief["name"]},
                               {"name", brief["name"]},
                               {"avatar", brief["avatar"]},
                               {"table_id", data["table_id"]},
                               {"record_id", data["record_id"]},
                               {"field_id", data["field_id"]},
                               {"reason", "manual"}},
                          room_of(*base), s->sid());
              } catch (const std::exception& e) {
                  QV_ERROR(std::string("lock:release error: ") + e.what());
              }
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
