/*
 * Picks an interpreter by checking the process's own executable, then the search path folders, and
 * falls back to that executable's path.
 */
#include "util/python.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace quorvel::util {

namespace fs = std::filesystem;

std::string resolve_python_executable() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::string name = self.filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!ec && name.find("python") != std::string::npos && name.size() >= 4 &&
        name.compare(name.size() - 4, 4, ".exe") == 0)
        return self.string();
    const char* path = std::getenv("PATH");
    // The name is the outer loop, so "python" in the last folder wins over "python3" in the first.
    for (const char* candidate : {"python", "python3"}) {
        std::istringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            if (dir.empty()) continue;
            const fs::path p = fs::path(dir) / candidate;
            // Folders can pass the X_OK test too, hence the check for a regular file.
            if (::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p, ec)) return p.string();
        }
    }
    return self.string();
}

}  // namespace quorvel::util
