// Failures of the plugin services that the plugin routes answer: a refusal with an error code,
// a message key and its parameters, and a missing plugin resource.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace quorvel::plugins {

// Error codes of the plugin service.
inline constexpr const char* INVALID_PACKAGE = "INVALID_PACKAGE";
inline constexpr const char* MANIFEST_INVALID = "MANIFEST_INVALID";
inline constexpr const char* ENTRY_MISSING = "ENTRY_MISSING";
inline constexpr const char* VERSION_INVALID = "VERSION_INVALID";
inline constexpr const char* ENGINES_INCOMPATIBLE = "ENGINES_INCOMPATIBLE";
inline constexpr const char* API_VERSION_MISMATCH = "API_VERSION_MISMATCH";
inline constexpr const char* DOWNGRADE_FORBIDDEN = "DOWNGRADE_FORBIDDEN";
inline constexpr const char* CONFIG_INCOMPATIBLE = "CONFIG_INCOMPATIBLE";
inline constexpr const char* VERSION_EXISTS = "VERSION_EXISTS";
inline constexpr const char* PLUGIN_TYPE_NOT_INSTALLABLE = "PLUGIN_TYPE_NOT_INSTALLABLE";

class PluginValidationError : public std::runtime_error {
  public:
    PluginValidationError(std::string error_code, std::string detail,
                          nlohmann::json params = nlohmann::json::object())
        : std::runtime_error(error_code + ": " + detail),
          error_code(std::move(error_code)),
          detail(std::move(detail)),
          params(params.is_object() ? std::move(params) : nlohmann::json::object()) {}
    std::string error_code;
    std::string detail;  // a message key; empty: the code alone is shown
    nlohmann::json params;
};

class PluginNotFoundError : public std::runtime_error {
  public:
    explicit PluginNotFoundError(std::string target)
        : std::runtime_error("plugin resource not found: " + target), target(std::move(target)) {}
    std::string target;
};

}  // namespace quorvel::plugins
