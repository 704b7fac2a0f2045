// The process-wide Redis client: a small pool of connections to one server, each used by one
// caller at a time, returning replies as JSON values (text, number, list, null).
//
// Requests go out in one write per command or pipeline on sockets without Nagle's delay, so a
// round trip costs the server's time and the loopback, never a delayed acknowledgement.
//
// A server that cannot be reached costs a request little: connecting gives up after
// kConnectTimeout, a reply is awaited kReplyTimeout at most, and after a failed connection
// the server is tried again only once kRetryInterval has passed (one caller tries; the
// others fail at once meanwhile), so commands in between throw RedisError without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::cache {

class RedisError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RedisAddress {
    std::string host = "localhost";
    int port = 6379;
    int db = 0;
    std::string password;
};
RedisAddress parse_redis_url(const std::string& url);

class RedisClient {
  public:
    static constexpr std::chrono::milliseconds kConnectTimeout{500};
    static constexpr std::chrono::seconds kReplyTimeout{2};
    static constexpr std::chrono::seconds kRetryInterval{1};

    explicit RedisClient(const std::string& url, std::size_t pool_size = 8);
    // A client with time-outs of its own for connecting and for each reply.
    RedisClient(const std::string& url, std::size_t pool_size, std::chrono::milliseconds connect_timeout,
                std::chrono::milliseconds reply_timeout);
    ~RedisClient();
    // Sends one command; throws RedisError for a connection failure or an error reply.
    nlohmann::json command(const std::vector<std::string>& args);
    // Sends several commands in one write and reads their replies in order; an error reply
    // among them is thrown once all replies are read.
    std::vector<nlohmann::json> pipeline(const std::vector<std::vector<std::string>>& commands);
    // Sends several commands in one write, each preceded by CLIENT REPLY SKIP, so the server
    // answers none of them and nothing is awaited. For writes whose outcome no caller needs:
    // their failures go unseen. Later commands on the same connection see their effects.
    void send_unanswered(const std::vector<std::vector<std::string>>& commands);
    // Runs a Lua script, as EVAL would, with its SHA-1 (EVALSHA) instead of its text once the
    // connection has given the server the script (SCRIPT LOAD, in the same write as the first
    // use); a server that lost it since (its scripts flushed) gets the text again at once.
    // Every EVAL given to command() or pipeline() is sent this way too. A pipeline's script that
    // the server lost is not run again: it fails with the NOSCRIPT error reply, and the
    // connection loads the script again the next time.
    nlohmann::json eval(const std::string& script, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args);
    bool ping();
    const RedisAddress& address() const { return address_; }
    // True while the server counts as unreachable (it failed less than kRetryInterval ago).
    bool unreachable() const;

  private:
    class Connection;
    struct Reply;
    // A new connection; refused at once while the server counts as unreachable.
    std::unique_ptr<Connection> connect();
    std::unique_ptr<Connection> take_idle();
    void give_back(std::unique_ptr<Connection> connection);
    // Marks the server unreachable for kRetryInterval and drops the idle connections.
    void mark_unreachable();
    std::string where() const;
    // Runs `fn` on an idle pooled connection (or a new one) and returns the connection to the
    // pool, unless it failed.
    template <typename Fn>
    auto with_connection(Fn&& fn);
    // Sends `commands` on `connection` in one write and reads their replies; with `by_sha`,
    // EVAL goes as EVALSHA.
    std::vector<Reply> exchange(Connection& connection,
                                std::span<const std::vector<std::string>> commands, bool by_sha);
    // The hexadecimal SHA-1 of a script, computed once per script text.
    std::string script_sha(const std::string& script);
    RedisAddress address_;
    std::size_t pool_size_;
    std::chrono::milliseconds connect_timeout_ = kConnectTimeout;
    std::chrono::milliseconds reply_timeout_ = kReplyTimeout;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    // Steady-clock nanoseconds before which no connection is tried; 0 while reachable.
    std::atomic<std::int64_t> retry_at_{0};
    std::mutex scripts_mutex_;
    std::unordered_map<std::string, std::string> script_shas_;
};

// The process-wide client, or null when absent; read it at the moment of use.
std::shared_ptr<RedisClient> redis_client();
void set_redis_client(std::shared_ptr<RedisClient> client);

}  // namespace quorvel::cache
