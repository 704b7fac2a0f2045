/*
 * Keeps the current configuration snapshot behind a mutex; readers share ownership of a const
 * object, so one they hold stays unchanged when set_server_config publishes another.
 */
#include "core/server_config.h"

#include <filesystem>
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

std::string program_folder() {
    if (auto config = server_config(); config && !config->program_folder.empty()) return config->program_folder;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path().string();
    // Two levels up, file name then its folder: /srv/build/bin/app gives /srv/build.
    return exe.parent_path().parent_path().string();
}

}  // namespace quorvel::core
