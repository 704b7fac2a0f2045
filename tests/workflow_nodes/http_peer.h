// A loopback HTTP receiver for webhook tests: records every request (method, path, headers, raw
// body) and answers by path: /ok 200, /created 201, /missing 404, /fail 500, /array 200 with
// {"array": [...]}, /redirect 302 to /ok, /redirect307 307 to /ok, /redirect-out 302 to the
// same port on 127.0.0.2, /stall never before the client gives up (up to 40 s).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct PeerRequest {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names in lower case
};

class HttpPeer {
  public:
    HttpPeer();
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<PeerRequest> requests() const;
    // Requests to one path.
    std::vector<PeerRequest> requests_to(const std::string& path) const;
    void clear();
    // Ends every stall at once (the held connections close without an answer).
    void release_stalls() { release_ = true; }

  private:
    void serve(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> release_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<PeerRequest> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace quorvel::testing
