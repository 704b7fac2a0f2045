// Broadcasts of data changes to a base's room, and the hook where the Socket.IO handlers
// are registered.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::app {
class Application;
}

namespace quorvel::realtime {

struct CollaborationService {
    // Sends `event_name` with `payload` to the room "base:{base_id}" when real-time is on;
    // never fails its caller.
    static void broadcast_if_enabled(const std::string& event_name, const std::string& base_id,
                                     const nlohmann::json& payload);
};

// Registers the connection and event handlers on the Socket.IO server of `application`.
void register_socketio_handlers(app::Application* application);

}  // namespace quorvel::realtime
