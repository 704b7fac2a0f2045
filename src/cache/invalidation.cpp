/*
 * Keeps look-up copies in step between server processes through Redis pub/sub, using two threads
 * for one Redis address. One thread holds the subscription: it switches the copies on once that is
 * confirmed, off when it ends, and drops them when another process announces a change. The other
 * thread publishes this process's own changes, which arrive through the hook set in store. The two
 * share a pending flag and a socket number under one mutex, and a global mutex makes start, stop
 * and status queries take turns.
 */
#include "cache/invalidation.h"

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
#include "cache/subscriber_wire.h"
#include "store/lookup_cache.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/thread.h"
#include "util/uuid.h"

namespace quorvel::cache {

namespace {

using namespace std::chrono_literals;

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
            // The lock keeps subscribe_loop from closing the socket between the check and the
            // shutdown, which ends a read blocked on it.
            std::lock_guard lock(mutex_);
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        cv_.notify_all();
        if (subscriber_.joinable()) subscriber_.join();
        if (publisher_.joinable()) publisher_.join();
        // A change committed just before the end is still announced (a sub-command's, say).
        if (pending_) {
            // Both threads have been joined, so pending_ is read without the lock. One attempt is
            // made, and its failure is swallowed because a destructor must not throw.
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
    void subscribe_loop() {
        const RedisAddress address = parse_redis_url(url_);
        bool warned = false;
        while (!stopping_) {
            int fd = connect_subscriber(address);
            if (fd < 0) {
                if (!warned) QV_WARNING("[Cache] invalidation channel unreachable; retrying");
                warned = true;
                // Pauses 200 ms in steps of 40 ms, so that a stop is noticed between steps.
                for (int i = 0; i < 5 && !stopping_; ++i) std::this_thread::sleep_for(40ms);
                continue;
            }
            {
                // Stored before the read loop tests stopping_, while the destructor sets stopping_
                // before it looks at fd_: a stop arriving here is seen by that test or through the
                // shutdown.
                std::lock_guard lock(mutex_);
                fd_ = fd;
            }
            const std::string hello = subscribe_request(address, kInvalidationChannel);
            [[maybe_unused]] auto sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            std::string buf;
            std::vector<std::string> reply;
            while (!stopping_ && read_pushed_reply(fd, buf, reply)) {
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
                // Cleared before the close, so the destructor cannot shut down a number the system
                // has since given to another file.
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
            // Cleared before sending: a change announced during the PUBLISH sets it again and goes
            // out in the next round. Three changes in that time make one further message.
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
                // Waits for stopping_ alone, since pending_ is already true and would end the
                // pause at once. On a stop, pending_ stays set for the destructor's last attempt.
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
    // Released before the new channel is made: its closing set_lookups_enabled(false) could
    // otherwise undo the new subscription's true.
    g_channel.reset();
    g_channel = std::make_shared<Channel>(redis_url);
    // A weak reference, so the hook does not keep a released channel and its threads alive.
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
