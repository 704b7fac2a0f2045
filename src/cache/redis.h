// The process-wide Redis client: a small pool of connections (a Poco client is not
// thread-safe) to one server, returning replies as JSON values (text, number, list, null).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace Poco::Redis {
class Client;
}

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
    explicit RedisClient(const std::string& url, std::size_t pool_size = 8);
    ~RedisClient();
    // Sends one command; throws RedisError for a connection failure or an error reply.
    nlohmann::json command(const std::vector<std::string>& args);
    // Sends several commands in one write and reads their replies in order; an error reply
    // among them is thrown once all replies are read.
    std::vector<nlohmann::json> pipeline(const std::vector<std::vector<std::string>>& commands);
    bool ping();
    const RedisAddress& address() const { return address_; }

private:
    std::unique_ptr<Poco::Redis::Client> connect();
    // Runs `fn` on an idle pooled connection (or a new one) and returns the connection to the
    // pool, unless it failed.
    template <typename Fn>
    auto with_connection(Fn&& fn);
    RedisAddress address_;
    std::size_t pool_size_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Poco::Redis::Client>> idle_;
};

// The process-wide client, or null when absent; read it at the moment of use.
std::shared_ptr<RedisClient> redis_client();
void set_redis_client(std::shared_ptr<RedisClient> client);

}  // namespace quorvel::cache
