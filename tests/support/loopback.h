// Raw HTTP over loopback, for the tests and benchmarks that write requests byte by byte (slow
// heads, bodies sent in pieces or at full speed): a connection, a whole send and the head of the
// reply. Plain POSIX sockets, nothing else, so that the benchmark programs include it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::testing {

// A connection to 127.0.0.1:`port` without Nagle's delay, its sends and reads each waiting at
// most `timeout_s` seconds (0: as long as it takes); -1 when it cannot be made, with errno kept.
inline int connect_loopback(int port, int timeout_s = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (timeout_s > 0) {
        timeval tv{timeout_s, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Sends all of `data`; false when the connection failed or its time-out ran out first.
inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends `parts` one after another on a connection of their own and reads until the end of the
// reply's head: what came ("" when the connection could not be made, nothing came, or a send
// failed before the server answered).
inline std::string reply_head(int port, std::initializer_list<std::string_view> parts,
                              int timeout_s = 60) {
    const int fd = connect_loopback(port, timeout_s);
    if (fd < 0) return "";
    std::string got;
    bool sent = true;
    for (std::string_view part : parts) sent = sent && send_all(fd, part);
    if (sent) {
        char buf[4096];
        ssize_t n;
        while (got.find("\r\n\r\n") == std::string::npos &&
               ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

// The status of the reply whose start is in `got`; 0 when there is none.
inline int status_of(const std::string& got) {
    const auto sp = got.find(' ');
    return got.rfind("HTTP/", 0) == 0 && sp != std::string::npos ? std::atoi(got.c_str() + sp + 1)
                                                                 : 0;
}

}  // namespace quorvel::testing
