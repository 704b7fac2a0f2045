// Signed plugin URLs and the loader page that hosts a ui plugin in a sandboxed frame: short-lived
// HMAC-SHA256 tokens bound to one plugin and version, and the page with its SDK, its content
// policy and the plugin's assets.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::plugins {

using Json = nlohmann::json;

inline constexpr std::int64_t SANDBOX_TOKEN_TTL = 600;
inline constexpr std::int64_t FILE_TOKEN_TTL = 7200;

// Tokens; generating one with an empty SECRET_KEY fails (std::runtime_error), and no token is
// valid then. `now` (Unix seconds) may be given for tests.
std::string generate_sandbox_token(const std::string& plugin_id, const std::string& version,
                                   std::optional<std::int64_t> now = std::nullopt);
std::string generate_file_token(const std::string& plugin_id, const std::string& version,
                                std::optional<std::int64_t> now = std::nullopt);
bool verify_sandbox_token(const std::string& token, const std::string& plugin_id,
                          const std::string& version,
                          std::optional<std::int64_t> now = std::nullopt);
bool verify_file_token(const std::string& token, const std::string& plugin_id,
                       const std::string& version, std::optional<std::int64_t> now = std::nullopt);
bool _verify_any_token(const std::string& token, const std::string& plugin_id,
                       const std::string& version);

// The loader page and its Content-Security-Policy value.
struct LoaderPage {
    std::string html;
    std::string csp;
};
// `origin`: the request's scheme, host and port. Throws when the SDK script cannot be read.
LoaderPage build_loader_page(const std::string& plugin_id, const std::string& version,
                             const Json& manifest, const std::string& file_token,
                             const std::string& origin);

// The Content-Security-Policy of a loader page for the manifest's declared hosts.
std::string loader_csp(const std::string& origin, const Json& manifest);

}  // namespace quorvel::plugins
