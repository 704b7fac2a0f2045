/*
 * Runs a small HTTP server on the loopback interface that records what clients send and picks a
 * fixed answer by path. The constructor opens the port and starts an acceptor thread, which gives
 * each connection a worker thread of its own running serve. A worker reads one request, adds it to
 * the shared list, answers and closes. The mutex guards that list and the list of workers, and
 * callers get copies of the requests. Waiting loops wake every 100 ms to look at the stop flag,
 * which is how the destructor ends them before joining the threads.
 */
#include "http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quorvel::testing {

namespace {

std::string lower(std::string s) {
    // The cast matters because std::tolower is undefined for a negative char other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection into
// an error return; without it SIGPIPE could end the whole test process.
void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// `extra` is pasted between header lines, so it must be empty or consist of whole lines that each
// end in CRLF.
std::string reply(int status, const std::string& reason, const std::string& body,
                  const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

}  // namespace

HttpPeer::HttpPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one; getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("HttpPeer: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because a worker may read port_ to build a redirect.
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

// The acceptor is joined first, so no worker can be added afterwards. The workers are joined
// without the lock, since serve takes it to record its request and would otherwise block forever.
HttpPeer::~HttpPeer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
}

std::vector<PeerRequest> HttpPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Compares the path with its query, so "/ok?x=1" is not found under "/ok", although serve answers
// it as "/ok".
std::vector<PeerRequest> HttpPeer::requests_to(const std::string& path) const {
    std::vector<PeerRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void HttpPeer::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void HttpPeer::serve(int fd) {
    std::string data;
    char buf[8192];
    PeerRequest req;
    std::size_t header_end = std::string::npos;
    std::size_t want = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // Searches all data so far, because the blank line may be split across two reads; the
        // headers are parsed once.
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            const std::string head = data.substr(0, header_end);
            std::size_t line_end = head.find("\r\n");
            const std::string first = head.substr(0, line_end);
            // For "GET /ok?x=1 HTTP/1.1" the spaces are at 3 and 11, giving seven characters from
            // position 4.
            const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
            req.method = first.substr(0, sp1);
            req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
            while (at < head.size()) {
                std::size_t e = head.find("\r\n", at);
                if (e == std::string::npos) e = head.size();
                const std::string line = head.substr(at, e - at);
                const std::size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string v = line.substr(colon + 1);
                    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                    req.headers[lower(line.substr(0, colon))] = v;
                }
                at = e + 2;
            }
            if (req.headers.count("content-length"))
                want = std::stoul(req.headers["content-length"]);
        }
        // The 4 is the blank-line marker: with headers ending at 50 and a length of 5, reading
        // stops at 59 bytes.
        if (data.size() >= header_end + 4 + want) break;
    }
    if (header_end != std::string::npos) req.body = data.substr(header_end + 4, want);
    {
        // Recorded before the answer goes out, so a client that has its reply can already find the
        // request in the list.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    const std::string p = req.path.substr(0, req.path.find('?'));
    std::string out;
    if (p == "/ok")
        out = reply(200, "OK", "fine");
    else if (p == "/created")
        out = reply(201, "Created", "made");
    else if (p == "/missing")
        out = reply(404, "Not Found", "nope");
    else if (p == "/fail")
        out = reply(500, "Internal Server Error", "broken");
    else if (p == "/array")
        out = reply(200, "OK", R"({"array": ["a", "b", "c"]})");
    else if (p == "/redirect")
        out = reply(302, "Found", "", "Location: /ok\r\n");
    else if (p == "/redirect307")
        out = reply(307, "Temporary Redirect", "", "Location: /ok\r\n");
    else if (p == "/redirect-out")
        out = reply(302, "Found", "",
                    "Location: http://127.0.0.2:" + std::to_string(port_) + "/ok\r\n");
    else if (p == "/stall") {
        // Holds the connection until the client gives up or the peer ends.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        // Data that still arrives is read and dropped; a result of 0 or less means the client is
        // gone.
        while (!stop_ && !release_ && std::chrono::steady_clock::now() < end) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        ::close(fd);
        return;
    } else
        out = reply(404, "Not Found", "unknown");
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace quorvel::testing
