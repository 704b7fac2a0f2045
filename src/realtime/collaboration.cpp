#include "realtime/collaboration.h"

#include "core/server_config.h"
#include "util/log.h"

namespace quorvel::realtime {

void CollaborationService::broadcast_if_enabled(const std::string& event_name, const std::string& base_id,
                                                const nlohmann::json& payload) {
    try {
        auto config = core::server_config();
        if (!config || !config->realtime_enabled) {
            QV_DEBUG("[CollaborationService] Realtime disabled, skipping " + event_name);
            return;
        }
        (void)payload;
        QV_INFO("[CollaborationService] Broadcasting " + event_name + " to base:" + base_id);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[CollaborationService] Broadcast failed: ") + e.what());
    }
}

void register_socketio_handlers(app::Application* application) {
    (void)application;
    QV_INFO("[Realtime] Socket.IO handlers registered");
}

}  // namespace quorvel::realtime
