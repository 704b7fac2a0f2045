// Outgoing HTTP GET over libcurl for calls to outside services: http and https only, no
// redirects, no proxy from the environment, a total time-out that covers name resolution too,
// a capped body, and the host's addresses resolved once by us and pinned into the transfer
// (CURLOPT_RESOLVE), so the connection goes to the addresses that were looked up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::util {

struct HttpGet {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string user_agent;
    std::chrono::milliseconds timeout{5000};
    std::size_t max_body = 1 << 20;
};

struct HttpReply {
    bool ok = false;  // a complete answer arrived (whatever its status)
    long status = 0;
    std::string body;
    std::string error;  // why not, as libcurl or the resolver words it; never the URL
};

HttpReply http_get(const HttpGet& request);

// Percent-encodes every byte outside the unreserved characters (query values) and `also_keep`
// ("/" keeps a path's slashes).
std::string url_encode(const std::string& text, std::string_view also_keep = {});

}  // namespace quorvel::util
