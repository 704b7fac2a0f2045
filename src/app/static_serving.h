// Serving the built front end (`dist`) and the uploaded files from the server's own port.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::app {

class Application;

// The absolute front-end folder, or nothing: `dist` in the base folder (the executable's folder
// in the packaged build, else the program folder); outside the packaged build the front-end
// source tree's `../quorvel/dist` when that is missing; then `static`.
std::optional<std::string> get_dist_path();
std::optional<std::string> get_dist_path(const std::filesystem::path& base_folder, bool packaged);
// True when the front-end folder exists and holds "index.html".
bool is_dist_available();

// Installs the catch-all front-end route on `app` once per process; true when it is installed
// now or was before, false when there is no front-end folder (a later call tries again).
bool configure_static_serving(Application& app);
// The same with the folder already located (none: not found) and the flag given.
bool configure_static_serving(Application& app, const std::optional<std::string>& dist_path,
                              std::atomic<bool>& installed);

}  // namespace quorvel::app
