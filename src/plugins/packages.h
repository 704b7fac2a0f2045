// Plugin packages: uploads that install or upgrade a plugin (one unpacked folder per version,
// every version kept), rollbacks to a kept version, the global status, uninstalling, listing,
// and the folders that hold a version's files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/manifest.h"

namespace quorvel::plugins {

inline constexpr std::uint64_t MAX_PACKAGE_SIZE = 52428800;
inline constexpr std::uint64_t MAX_FILE_COUNT = 500;
inline constexpr std::uint64_t MAX_ENTRY_RATIO = 200;
inline constexpr const char* PLUGIN_STORAGE_ROOT_NAME = "plugins";

// A failure of reading or unpacking a package: a message key and its parameters.
struct PackageError {
    std::string key;
    Json params = Json::object();
};

// What reading a package yields: its checksum and its parsed manifest.
struct PackageContents {
    std::string checksum;
    Json manifest;
};

// Reads the archive's checksum and manifest; throws PluginValidationError (INVALID_PACKAGE).
PackageContents read_package(const std::string& zip_bytes);

// Unpacks every entry of the archive into `folder` (which must exist), refusing unsafe names,
// links, too many entries and too many bytes. Answers the unpacked file paths ("a/b.js").
// Throws PluginValidationError (INVALID_PACKAGE) on a refusal; files already written stay for
// the caller to remove with the folder.
std::vector<std::string> safe_unpack(const std::string& zip_bytes, const std::string& folder);

class PluginService {
  public:
    static Json install_or_upgrade(const std::string& zip_bytes, const Json& operator_id);
    static Json rollback(const std::string& plugin_id, const std::string& target_version);
    static Json set_status(const std::string& plugin_id, const Json& status);
    static bool uninstall(const std::string& plugin_id);
    static Json list_plugins(const Json& base_id = nullptr);
    static Json get_plugin(const std::string& plugin_id);
    static std::string get_package_dir(const std::string& plugin_id, const std::string& version);
    static std::string resolve_package_path(const std::string& stored);

    // Installations in bases (ui plugins only) and configurations per scope.
    static Json install_to_base(const std::string& plugin_id, const Json& base_id,
                                const Json& user_id);
    static Json set_base_enabled(const std::string& plugin_id, const Json& base_id, bool enabled);
    static bool uninstall_from_base(const std::string& plugin_id, const Json& base_id);
    static Json get_effective_config(const std::string& plugin_id, const Json& base_id = nullptr);
    static Json get_scope_config(const std::string& plugin_id, const Json& scope,
                                 const Json& base_id = nullptr);
    static Json set_config(const std::string& plugin_id, const Json& scope, const Json& base_id,
                           const Json& config, const Json& user_id);

    // The folder that holds every plugin's versions (created when missing).
    static std::string storage_root();
};

}  // namespace quorvel::plugins
