#include "core/server_config.h"

#include <mutex>

namespace quorvel::core {

namespace {
std::mutex g_mutex;
std::shared_ptr<const ServerConfig> g_config;
}  // namespace

std::shared_ptr<const ServerConfig> server_config() {
    std::lock_guard lock(g_mutex);
    return g_config;
}

void set_server_config(ServerConfig config) {
    auto snapshot = std::make_shared<const ServerConfig>(std::move(config));
    std::lock_guard lock(g_mutex);
    g_config = std::move(snapshot);
}

}  // namespace quorvel::core
