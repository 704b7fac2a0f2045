// The outbound proxy of plugins: a plugin reaches the hosts its manifest declares through the
// server, within a per-plugin rate window, never towards private or special addresses, with
// the vetted addresses pinned into the transfer, bounded in time and size, without redirects.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::plugins {

using Json = nlohmann::json;

inline constexpr int PROXY_TIMEOUT = 15;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 5242880;
inline constexpr int _RATE_LIMIT_MAX = 60;
inline constexpr int _RATE_LIMIT_WINDOW = 60;

class ProxyError : public std::runtime_error {
  public:
    ProxyError(std::string error_code, std::string message, int http_status = 400,
               Json params = Json::object())
        : std::runtime_error(error_code + ": " + message),
          error_code(std::move(error_code)),
          message(std::move(message)),
          http_status(http_status),
          params(std::move(params)) {}
    std::string error_code;
    std::string message;  // a message key
    int http_status;
    Json params;
    int retry_after = 0;  // seconds until the call may pass (a rate limit's window); 0: none
};

// Whether an address text (IPv4 or IPv6) is private, loopback, link-local, reserved, multicast
// or unspecified; an address that does not parse counts as restricted.
bool is_restricted_address(const std::string& address);
// Whether `address` lies in one of the CIDR blocks of PLUGIN_PROXY_ALLOW_NETWORKS.
bool is_allowed_network(const std::string& address, const std::string& networks);
// Whether an HTTP token (method or header name).
bool is_http_token(const std::string& text);

// Resolves a host name to all its addresses; replaceable in tests.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
void set_proxy_resolver(Resolver resolver);  // empty: getaddrinfo
// Every address of a host, by the resolver in force.
std::vector<std::string> resolve_host(const std::string& host);
// Forgets every plugin's rate window (tests).
void reset_proxy_windows();

Json proxy(const std::string& plugin_id, const Json& manifest, const std::string& url,
           const std::string& method = "GET", const Json& headers = nullptr,
           const Json& body = nullptr);

}  // namespace quorvel::plugins
