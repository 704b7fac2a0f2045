#include "files/attachment_service.h"

#include <filesystem>
#include <stdexcept>

#include "core/server_config.h"

namespace quorvel::files {

namespace fs = std::filesystem;

std::string AttachmentService::get_upload_path() {
    auto config = core::server_config();
    if (!config) throw std::runtime_error("no application configuration");
    fs::path folder =
        config->upload_folder.empty() ? fs::path("uploads") : fs::path(config->upload_folder);
    if (!folder.is_absolute()) folder = fs::path(config->program_folder) / folder;
    folder = folder.lexically_normal();
    if (folder.filename().empty() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    if (!fs::exists(folder)) fs::create_directories(folder);
    return folder.string();
}

}  // namespace quorvel::files
