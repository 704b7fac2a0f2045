#include "cache/invalidation.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cache/redis.h"
#include "store/lookup_cache.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/thread.h"
#include "util/uuid.h"

namespace quorvel::cache {

namespace {

using namespace std::chrono_literals;

std::string resp_command(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// One subscription and its publisher, for one address.
class Channel {
  public:
    explicit Channel(std::string url) : url_(std::move(url)), origin_(util::uuid4()) {
        publisher_client_ = std::make_shared<RedisClient>(url_, 1);
        subscriber_ = util::start_named_thread("cache-subscribe", [this] { subscribe_loop(); });
        publisher_ = util::start_named_thread("cache-publish", [this] { publish_loop(); });
    }

    ~Channel() {
        stopping_ = true;
        {
            std::lock_guard lock(mutex_);
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        cv_.notify_all();
        if (subscriber_.joinable()) subscriber_.join();
        if (publisher_.joinable()) publisher_.join();
        // A change committed just before the end is still announced (a sub-command's, say).
        if (pending_) {
            try {
                publisher_client_->command({"PUBLISH", kInvalidationChannel, origin_});
            } catch (const std::exception&) {
            }
        }
    }

    const std::string& url() const { return url_; }
    bool subscribed() const { return subscribed_.load(); }

    // Asks the publisher to announce a change (changes close together go out as one).
    void announce() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        cv_.notify_all();
    }

  private:
    int connect_server(const RedisAddress& a) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &res) != 0)
            return -1;
        int fd = -1;
        for (auto* p = res; p; p = p->ai_next) {
            fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) break;
            ::close(fd);
            fd = -1;
        }
        ::freeaddrinfo(res);
        return fd;
    }

    // Reads one line of the reply stream; false when the connection ended.
    bool read_line(int fd, std::string& buf, std::string& line) {
        for (;;) {
            auto at = buf.find("\r\n");
            if (at != std::string::npos) {
                line = buf.substr(0, at);
                buf.erase(0, at + 2);
                return true;
            }
            if (buf.size() > (1 << 20)) return false;
            char tmp[4096];
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return false;
            }
            buf.append(tmp, static_cast<std::size_t>(n));
        }
    }

    // One reply as a list of its texts (a plain reply is a list of one; an error reply starts
    // with "-"); false when the connection ended.
    bool read_reply(int fd, std::string& buf, std::vector<std::string>& out) {
        out.clear();
        std::string line;
        if (!read_line(fd, buf, line) || line.empty()) return false;
        long long items = 1;
        if (line[0] == '*') {
            items = std::stoll(line.substr(1));
            if (items < 0 || items > 16) return false;
            if (items > 0 && !read_line(fd, buf, line)) return false;
        }
        for (long long i = 0; i < items; ++i) {
            if (i > 0 && !read_line(fd, buf, line)) return false;
            if (line.empty()) return false;
            if (line[0] == '$') {
                const long long len = std::stoll(line.substr(1));
                if (len < 0) {
                    out.emplace_back();
                    continue;
                }
                if (len > (1 << 20)) return false;
                while (buf.size() < static_cast<std::size_t>(len) + 2) {
                    char tmp[4096];
                    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
                    if (n <= 0) {
                        if (n < 0 && errno == EINTR) continue;
                        return false;
                    }
                    buf.append(tmp, static_cast<std::size_t>(n));
                }
                out.push_back(buf.substr(0, static_cast<std::size_t>(len)));
                buf.erase(0, static_cast<std::size_t>(len) + 2);
            } else if (line[0] == '-') {
                out.push_back(line);
            } else {
                out.push_back(line.substr(1));
            }
        }
        return true;
    }

    void subscribe_loop() {
        const RedisAddress address = parse_redis_url(url_);
        bool warned = false;
        while (!stopping_) {
            int fd = connect_server(address);
            if (fd < 0) {
                if (!warned) QV_WARNING("[Cache] invalidation channel unreachable; retrying");
                warned = true;
                for (int i = 0; i < 5 && !stopping_; ++i) std::this_thread::sleep_for(40ms);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                fd_ = fd;
            }
            std::string hello;
            if (!address.password.empty()) hello += resp_command({"AUTH", address.password});
            hello += resp_command({"SUBSCRIBE", kInvalidationChannel});
            [[maybe_unused]] auto sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            std::string buf;
            std::vector<std::string> reply;
            while (!stopping_ && read_reply(fd, buf, reply)) {
                if (reply.size() == 3 && reply[0] == "message") {
                    // Our own announcements were acted on when the change committed.
                    if (reply[2] != origin_) store::drop_lookups();
                } else if (reply.size() == 3 && reply[0] == "subscribe") {
                    warned = false;
                    subscribed_ = true;
                    store::set_lookups_enabled(true);
                } else if (!reply.empty() && !reply[0].empty() && reply[0][0] == '-') {
                    QV_ERROR("[Cache] invalidation channel refused: " + reply[0].substr(1));
                    break;
                }
            }
            if (subscribed_.exchange(false)) store::set_lookups_enabled(false);
            {
                std::lock_guard lock(mutex_);
                fd_ = -1;
            }
            ::close(fd);
            for (int i = 0; i < 5 && !stopping_; ++i) std::this_thread::sleep_for(40ms);
        }
    }

    void publish_loop() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            cv_.wait(lock, [&] { return pending_ || stopping_; });
            if (stopping_) break;
            pending_ = false;
            lock.unlock();
            bool sent = false;
            try {
                publisher_client_->command({"PUBLISH", kInvalidationChannel, origin_});
                sent = true;
            } catch (const std::exception& e) {
                QV_WARNING_REPEATING(std::string("[Cache] invalidation not published yet: ") +
                                     e.what());
            }
            lock.lock();
            if (!sent) {
                // Tried again shortly: the other processes must hear of the change.
                pending_ = true;
                cv_.wait_for(lock, 100ms, [&] { return stopping_.load(); });
            }
        }
    }

    std::string url_;
    std::string origin_;
    std::shared_ptr<RedisClient> publisher_client_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> subscribed_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
    int fd_ = -1;
    std::thread subscriber_;
    std::thread publisher_;
};

std::mutex g_channel_mutex;
std::shared_ptr<Channel> g_channel;

}  // namespace

void start_invalidation_channel(const std::string& redis_url) {
    std::lock_guard lock(g_channel_mutex);
    if (g_channel && g_channel->url() == redis_url) return;
    store::set_lookups_enabled(false);
    g_channel.reset();
    g_channel = std::make_shared<Channel>(redis_url);
    std::weak_ptr<Channel> weak = g_channel;
    store::set_lookup_publisher([weak] {
        if (auto channel = weak.lock()) channel->announce();
    });
}

void stop_invalidation_channel() {
    std::lock_guard lock(g_channel_mutex);
    store::set_lookup_publisher(nullptr);
    g_channel.reset();
    store::set_lookups_enabled(false);
}

bool invalidation_channel_subscribed() {
    std::lock_guard lock(g_channel_mutex);
    return g_channel && g_channel->subscribed();
}

}  // namespace quorvel::cache
