#include "files/attachment_service.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace quorvel::files {

namespace fs = std::filesystem;

namespace {
struct UploadSettings {
    std::string upload_folder;
    std::string program_folder;
};
std::mutex g_mutex;
std::optional<UploadSettings> g_settings;
}  // namespace

void AttachmentService::configure(std::string upload_folder, std::string program_folder) {
    std::lock_guard lock(g_mutex);
    g_settings = UploadSettings{std::move(upload_folder), std::move(program_folder)};
}

std::string AttachmentService::get_upload_path() {
    UploadSettings settings;
    {
        std::lock_guard lock(g_mutex);
        if (!g_settings) throw std::runtime_error("no application configuration");
        settings = *g_settings;
    }
    fs::path folder =
        settings.upload_folder.empty() ? fs::path("uploads") : fs::path(settings.upload_folder);
    if (!folder.is_absolute()) folder = fs::path(settings.program_folder) / folder;
    folder = folder.lexically_normal();
    if (folder.filename().empty() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    if (!fs::exists(folder)) fs::create_directories(folder);
    return folder.string();
}

}  // namespace quorvel::files
