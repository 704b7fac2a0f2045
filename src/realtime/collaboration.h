// Real-time collaboration state: who is present in which base and where, short-lived edit
// locks on single cells, the database mirror of each user's presence (collaboration_sessions),
// the sweep of presence that was not refreshed, and the events sent to a base's room.
//
// Presence and locks live in Redis (the process-wide client, made here when it is absent);
// the rows live in the database. Operations are static and keep no memory state.
//
//   Redis keys:
//     collab:room:{base_id}:users                        hash user id -> room entry (JSON)
//     collab:presence:{base_id}:{user_id}                hash of the user's position
//     collab:lock:{base_id}:{table_id}:{record_id}:{field_id}   holder's user id, 60 s
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/time.h"

namespace quorvel::app {
class Application;
}

namespace quorvel::realtime {

using json = nlohmann::json;

struct CollaborationService {
    static constexpr int LOCK_TIMEOUT = 60;
    static constexpr int PRESENCE_STALE_SECONDS = 60;
    static constexpr int PRESENCE_SWEEP_INTERVAL = 15;

    static json join_room(const std::string& base_id, const std::string& user_id,
                          const std::string& socket_id);
    static void leave_room(const std::string& base_id, const std::string& user_id);
    static json get_online_users(const std::string& base_id);
    static void touch_presence(const std::string& base_id, const std::string& user_id);
    // Answers how many entries it removed.
    static int cleanup_stale_presence(int threshold_seconds = PRESENCE_STALE_SECONDS);
    static void update_user_view(const std::string& base_id, const std::string& user_id,
                                 const std::string& table_id, const std::string& view_id,
                                 const std::string& view_type);
    static void update_user_cell(const std::string& base_id, const std::string& user_id,
                                 const std::string& table_id, const std::string& record_id,
                                 const std::string& field_id);
    // The position hash as an object, or null.
    static json get_user_presence(const std::string& base_id, const std::string& user_id);
    // (granted, holder brief or null).
    static std::pair<bool, json> acquire_lock(const std::string& base_id,
                                              const std::string& user_id,
                                              const std::string& table_id,
                                              const std::string& record_id,
                                              const std::string& field_id);
    static void release_lock(const std::string& base_id, const std::string& user_id,
                             const std::string& table_id, const std::string& record_id,
                             const std::string& field_id);
    // The released cells, each {table_id, record_id, field_id}.
    static json release_all_locks(const std::string& base_id, const std::string& user_id);
    static json get_lock_info(const std::string& base_id, const std::string& table_id,
                              const std::string& record_id, const std::string& field_id);

    static void broadcast_change(const std::string& event_name, const std::string& base_id,
                                 const json& data);
    static void broadcast_presence(const std::string& base_id, const std::string& event_name,
                                   const json& data);
    static void broadcast_lock(const std::string& base_id, const std::string& event_name,
                               const json& data);
    // Sends `event_name` with `data` to the room "base:{base_id}" when real-time is on; never
    // fails its caller.
    static void broadcast_if_enabled(const std::string& event_name, const std::string& base_id,
                                     const json& data);
    static void handle_disconnect(const std::string& socket_id);
    // Ends the presence of a user who may no longer read the base, as a disconnect would: the
    // room entry, the position, the active rows and the user's locks go, and the room hears
    // presence:user_left and one lock:released per lock. Nothing when the user is not present.
    static void end_presence(const std::string& base_id, const std::string& user_id);
    // Drops the presence and lock state in Redis of a base that no longer exists.
    static void forget_base(const std::string& base_id);
    // Takes the connections of users who may no longer read the base out of its room, in every
    // process, and tells them with `error` "Permission denied" (carrying `base_id`): called after
    // a membership is removed or its role changes (with the user) and after the base is deleted
    // (without one). The user's presence in the base ends as well. Never fails its caller.
    static void revoke_base_access(const std::string& base_id,
                                   const std::optional<std::string>& user_id);
    // {user_id, name, avatar}; "Unknown" and a null avatar for an id without a user.
    static json _get_user_brief(const std::string& user_id);

    // The server a new process-wide Redis client connects to when none is present.
    static void set_redis_url(const std::string& url);

    // The clock of presence times (tests replace it; an empty function restores the real one).
    static void set_clock(std::function<util::TimePoint()> clock);
};

// The current UTC time as presence and broadcasts write it: ISO 8601 ending in "+00:00".
std::string iso_now_with_offset();

// Registers the connection and event handlers on the process-wide Socket.IO server, starts
// it and the presence sweep (once per process); stop_socketio_handlers ends them both.
void register_socketio_handlers(app::Application* application);
void stop_socketio_handlers();
// The presence sweep alone (tests pause it to run a sweep with a clock of their own).
void start_presence_sweep();
void stop_presence_sweep();

}  // namespace quorvel::realtime
