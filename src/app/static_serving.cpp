/*
 * Finds the built front end on disk and installs the routes that serve it. The overloads without a
 * folder work it out from the program's folders and the packaged mode, then pass it to the ones
 * that take it as an argument. The file checks use an error code, so a check that fails counts as
 * a missing file and does not throw.
 */
#include "app/static_serving.h"

#include <iostream>

#include "app/application.h"
#include "files/attachment_service.h"
#include "web/static_files.h"

namespace quorvel::app {

namespace fs = std::filesystem;

std::optional<std::string> get_dist_path(const fs::path& base_folder, bool packaged) {
    std::error_code ec;
    fs::path candidate = base_folder / "dist";
    // With the base folder "/srv/app" and no "/srv/app/dist", this tries
    // "/srv/app/../quorvel/dist", which normalises to "/srv/quorvel/dist".
    if (!packaged && !fs::exists(candidate, ec)) {
        fs::path source_tree = base_folder / ".." / "quorvel" / "dist";
        if (fs::exists(source_tree, ec))
            candidate = fs::absolute(source_tree, ec).lexically_normal();
    }
    if (!fs::exists(candidate, ec) && fs::exists(base_folder / "static", ec))
        candidate = base_folder / "static";
    if (!fs::exists(candidate, ec)) return std::nullopt;
    return fs::absolute(candidate, ec).lexically_normal().string();
}

std::optional<std::string> get_dist_path() {
    const ProgramFolders folders = program_folders();
    const bool packaged = packaged_mode();
    return get_dist_path(packaged ? folders.entry_folder : folders.program_folder, packaged);
}

bool is_dist_available() {
    auto dist = get_dist_path();
    std::error_code ec;
    return dist && fs::is_regular_file(fs::path(*dist) / "index.html", ec);
}

bool configure_static_serving(Application& app, const std::optional<std::string>& dist_path,
                              std::atomic<bool>& installed) {
    // Tested before the folder, so once the routes are installed the answer stays true even if the
    // folder is no longer found.
    if (installed.load()) {
        std::cout << "[Static Serving] Already configured, skipping..." << std::endl;
        return true;
    }
    if (!dist_path) {
        std::cout << "[Static Serving] ⚠️ Warning: Frontend dist directory not found!"
                  << std::endl;
        std::cout << "[Static Serving]   Please run \"pnpm run build\" in quorvel/ first."
                  << std::endl;
        return false;
    }
    std::cout << "[Static Serving] ✓ Frontend dist path: " << *dist_path << std::endl;
    // The upload folder is passed as a callback, so it is looked up when the callback runs and not
    // fixed here.
    web::install_frontend_routes(app.router, *dist_path,
                                 [] { return files::AttachmentService::get_upload_path(); });
    std::cout << "[Static Serving] ✓ Static file serving configured" << std::endl;
    // Set only after the installation returns, so an exception there leaves the flag clear for
    // another try.
    installed.store(true);
    return true;
}

bool configure_static_serving(Application& app) {
    static std::atomic<bool> installed{false};
    return configure_static_serving(app, get_dist_path(), installed);
}

}  // namespace quorvel::app
