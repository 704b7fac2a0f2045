#include "cache/redis.h"

#include <Poco/Exception.h>
#include <Poco/Redis/Array.h>
#include <Poco/Redis/Client.h>
#include <Poco/Redis/Error.h>
#include <Poco/Redis/Type.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <optional>

namespace quorvel::cache {

RedisAddress parse_redis_url(const std::string& url) {
    RedisAddress a;
    std::string rest = url;
    auto scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    auto at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string auth = rest.substr(0, at);
        auto colon = auth.find(':');
        a.password = colon == std::string::npos ? auth : auth.substr(colon + 1);
        rest = rest.substr(at + 1);
    }
    auto slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    if (slash != std::string::npos) {
        std::string db = rest.substr(slash + 1);
        auto q = db.find('?');
        if (q != std::string::npos) db = db.substr(0, q);
        if (!db.empty()) a.db = std::stoi(db);
    }
    auto colon = hostport.rfind(':');
    if (colon != std::string::npos) {
        a.host = hostport.substr(0, colon);
        a.port = std::stoi(hostport.substr(colon + 1));
    } else if (!hostport.empty()) {
        a.host = hostport;
    }
    return a;
}

namespace {

nlohmann::json to_json(const Poco::Redis::RedisType::Ptr& reply) {
    using namespace Poco::Redis;
    if (!reply) return nullptr;
    switch (reply->type()) {
        case RedisType::REDIS_INTEGER:
            return static_cast<std::int64_t>(reply.cast<Type<Poco::Int64>>()->value());
        case RedisType::REDIS_SIMPLE_STRING:
            return reply.cast<Type<std::string>>()->value();
        case RedisType::REDIS_BULK_STRING: {
            const BulkString& b = reply.cast<Type<BulkString>>()->value();
            if (b.isNull()) return nullptr;
            return b.value();
        }
        case RedisType::REDIS_ERROR:
            throw RedisError(reply.cast<Type<Error>>()->value().getMessage());
        case RedisType::REDIS_ARRAY: {
            const Array& arr = reply.cast<Type<Array>>()->value();
            nlohmann::json out = nlohmann::json::array();
            if (arr.isNull()) return nullptr;
            for (auto it = arr.begin(); it != arr.end(); ++it) out.push_back(to_json(*it));
            return out;
        }
    }
    return nullptr;
}

std::mutex g_client_mutex;
std::shared_ptr<RedisClient> g_client;

}  // namespace

RedisClient::RedisClient(const std::string& url, std::size_t pool_size)
    : address_(parse_redis_url(url)), pool_size_(pool_size) {}

RedisClient::~RedisClient() = default;

namespace {

std::int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t retry_interval_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(RedisClient::kRetryInterval)
        .count();
}

}  // namespace

std::string RedisClient::where() const {
    return address_.host + ":" + std::to_string(address_.port);
}

bool RedisClient::unreachable() const {
    const std::int64_t until = retry_at_.load();
    return until != 0 && steady_now() < until;
}

void RedisClient::mark_unreachable() {
    retry_at_.store(steady_now() + retry_interval_ns());
    std::lock_guard lock(mutex_);
    idle_.clear();
}

std::unique_ptr<Poco::Redis::Client> RedisClient::connect() {
    std::int64_t until = retry_at_.load();
    if (until != 0) {
        const std::int64_t now = steady_now();
        // Until the interval has passed, and while another caller tries, fail at once.
        if (now < until || !retry_at_.compare_exchange_strong(until, now + retry_interval_ns()))
            throw RedisError("Error connecting to " + where() +
                             ". Server unreachable, retrying shortly.");
    }
    auto client = std::make_unique<Poco::Redis::Client>();
    try {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(kConnectTimeout).count();
        client->connect(address_.host, address_.port, Poco::Timespan(micros));
        client->setReceiveTimeout(Poco::Timespan(kReplyTimeout.count(), 0));
        auto send = [&](std::vector<std::string> args) {
            Poco::Redis::Array cmd;
            for (auto& a : args) cmd << a;
            to_json(client->sendCommand(cmd));
        };
        if (!address_.password.empty()) send({"AUTH", address_.password});
        if (address_.db != 0) send({"SELECT", std::to_string(address_.db)});
    } catch (const RedisError&) {
        throw;
    } catch (const std::exception& e) {
        mark_unreachable();
        throw RedisError("Error connecting to " + where() + ". " + e.what());
    }
    retry_at_.store(0);
    return client;
}

std::unique_ptr<Poco::Redis::Client> RedisClient::take_idle() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto client = std::move(idle_.back());
    idle_.pop_back();
    return client;
}

void RedisClient::give_back(std::unique_ptr<Poco::Redis::Client> client) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < pool_size_) idle_.push_back(std::move(client));
}

template <typename Fn>
auto RedisClient::with_connection(Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Poco::Redis::Client> client = take_idle();
        const bool pooled = client != nullptr;
        if (!client) client = connect();
        const std::int64_t started = steady_now();
        try {
            auto result = fn(*client);
            give_back(std::move(client));
            return result;
        } catch (const RedisError&) {
            // An error reply leaves the connection usable.
            give_back(std::move(client));
            throw;
        } catch (const Poco::TimeoutException& e) {
            mark_unreachable();
            throw RedisError("Redis at " + where() + " did not answer in time: " + e.displayText());
        } catch (const std::exception& e) {
            // A restarted server breaks every pooled connection: drop them and try once more on
            // a fresh one before counting the server as unreachable. A server that let the reply
            // time out is not waited for twice.
            {
                std::lock_guard lock(mutex_);
                idle_.clear();
            }
            const bool waited = steady_now() - started >= retry_interval_ns() / 2;
            if (pooled && attempt == 0 && !waited) continue;
            mark_unreachable();
            throw RedisError(std::string("Redis connection error: ") + e.what());
        }
    }
}

nlohmann::json RedisClient::command(const std::vector<std::string>& args) {
    Poco::Redis::Array cmd;
    for (const auto& a : args) cmd << a;
    return with_connection(
        [&](Poco::Redis::Client& client) { return to_json(client.sendCommand(cmd)); });
}

std::vector<nlohmann::json> RedisClient::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
    std::vector<Poco::Redis::Array> batch(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i)
        for (const auto& a : commands[i]) batch[i] << a;
    if (batch.empty()) return {};
    return with_connection([&](Poco::Redis::Client& client) {
        const Poco::Redis::Array replies = client.sendCommands(batch);
        std::vector<nlohmann::json> out;
        std::optional<RedisError> first_error;
        for (auto it = replies.begin(); it != replies.end(); ++it) {
            try {
                out.push_back(to_json(*it));
            } catch (const RedisError& e) {
                if (!first_error) first_error = e;
                out.push_back(nullptr);
            }
        }
        if (first_error) throw *first_error;
        return out;
    });
}

bool RedisClient::ping() {
    try {
        return command({"PING"}) == "PONG";
    } catch (...) {
        return false;
    }
}

std::shared_ptr<RedisClient> redis_client() {
    std::lock_guard lock(g_client_mutex);
    return g_client;
}

void set_redis_client(std::shared_ptr<RedisClient> client) {
    std::lock_guard lock(g_client_mutex);
    g_client = std::move(client);
}

}  // namespace quorvel::cache
