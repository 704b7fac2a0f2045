/*
 * Opens a blocking TCP socket to the server, builds the commands a subscriber sends as
 * length-prefixed texts, and parses what comes back. Replies are read through a buffer the caller
 * owns: receive_more appends whatever has arrived, and the parser removes only what one reply
 * uses. The same buffer must therefore accompany a socket from one read_pushed_reply call to the
 * next, or the start of a following message is lost.
 */
#include "cache/subscriber_wire.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>

namespace quorvel::cache {

namespace {

// A pushed message carries at most a few texts; anything longer is not ours to read.
constexpr std::size_t kMaxText = 64u << 20;
constexpr long long kMaxItems = 16;

// Appends what the socket has to `buf`; false when the connection ended.
bool receive_more(int fd, std::string& buf) {
    for (;;) {
        char tmp[16384];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n > 0) {
            buf.append(tmp, static_cast<std::size_t>(n));
            return true;
        }
        // A signal may interrupt the wait without harming the connection, so only this error is
        // retried.
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool read_line(int fd, std::string& buf, std::string& line) {
    for (;;) {
        const auto at = buf.find("\r\n");
        if (at != std::string::npos) {
            line = buf.substr(0, at);
            buf.erase(0, at + 2);
            return true;
        }
        // The size is checked only while no line end is found, which bounds a line that never
        // finishes.
        if (buf.size() > kMaxText || !receive_more(fd, buf)) return false;
    }
}

// The whole number after a line's type mark; false when it is not one.
bool count_of(const std::string& line, long long& n) {
    // The line must not be empty, as parsing starts after its first character. "*3" gives 3 and
    // "$-1" gives -1, while "*3x" fails because parsing stops before the end.
    const char* end = line.data() + line.size();
    auto [ptr, ec] = std::from_chars(line.data() + 1, end, n);
    return ec == std::errc() && ptr == end;
}

}  // namespace

int connect_subscriber(const RedisAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &res) != 0)
        return -1;
    int fd = -1;
    for (auto* p = res; p; p = p->ai_next) {
        fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) break;
        ::close(fd);
        // Without this reset, a failure on the last address would return a closed descriptor.
        fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
}

std::string encode_command(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    // Sizes count bytes, so an argument may itself contain line ends: "news" becomes
    // "$4\r\nnews\r\n".
    for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

std::string subscribe_request(const RedisAddress& address, const std::string& channel) {
    std::string hello;
    if (!address.password.empty()) hello += encode_command({"AUTH", address.password});
    return hello + encode_command({"SUBSCRIBE", channel});
}

bool read_pushed_reply(int fd, std::string& buf, std::vector<std::string>& out) {
    out.clear();
    std::string line;
    if (!read_line(fd, buf, line) || line.empty()) return false;
    long long items = 1;
    if (line[0] == '*') {
        if (!count_of(line, items) || items < 0 || items > kMaxItems) return false;
        // The first item's line replaces the array header, so the loop reads a line only from the
        // second item on.
        if (items > 0 && !read_line(fd, buf, line)) return false;
    }
    for (long long i = 0; i < items; ++i) {
        if (i > 0 && !read_line(fd, buf, line)) return false;
        if (line.empty()) return false;
        if (line[0] == '$') {
            long long len = 0;
            if (!count_of(line, len)) return false;
            if (len < 0) {
                out.emplace_back();
                continue;
            }
            if (static_cast<unsigned long long>(len) > kMaxText) return false;
            const auto size = static_cast<std::size_t>(len);
            // The two extra bytes are the closing line end: "$5" waits for 7.
            while (buf.size() < size + 2)
                if (!receive_more(fd, buf)) return false;
            out.push_back(buf.substr(0, size));
            buf.erase(0, size + 2);
        } else if (line[0] == '-') {
            out.push_back(line);
        } else {
            out.push_back(line.substr(1));
        }
    }
    return true;
}

}  // namespace quorvel::cache
