#include "cache/redis.h"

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
        case RedisType::REDIS_INTEGER: return static_cast<std::int64_t>(reply.cast<Type<Poco::Int64>>()->value());
        case RedisType::REDIS_SIMPLE_STRING: return reply.cast<Type<std::string>>()->value();
        case RedisType::REDIS_BULK_STRING: {
            const BulkString& b = reply.cast<Type<BulkString>>()->value();
            if (b.isNull()) return nullptr;
            return b.value();
        }
        case RedisType::REDIS_ERROR: throw RedisError(reply.cast<Type<Error>>()->value().getMessage());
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

std::unique_ptr<Poco::Redis::Client> RedisClient::connect() {
    auto client = std::make_unique<Poco::Redis::Client>();
    try {
        client->connect(address_.host, address_.port, Poco::Timespan(2, 0));
        client->setReceiveTimeout(Poco::Timespan(5, 0));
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
        throw RedisError("Error connecting to " + address_.host + ":" + std::to_string(address_.port) + ". " +
                         e.what());
    }
    return client;
}

template <typename Fn>
auto RedisClient::with_connection(Fn&& fn) {
    std::unique_ptr<Poco::Redis::Client> client;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            client = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!client) client = connect();
    auto give_back = [&] {
        std::lock_guard lock(mutex_);
        if (idle_.size() < pool_size_) idle_.push_back(std::move(client));
    };
    try {
        auto result = fn(*client);
        give_back();
        return result;
    } catch (const RedisError&) {
        // An error reply leaves the connection usable.
        give_back();
        throw;
    } catch (const std::exception& e) {
        throw RedisError(std::string("Redis connection error: ") + e.what());
    }
}

nlohmann::json RedisClient::command(const std::vector<std::string>& args) {
    Poco::Redis::Array cmd;
    for (const auto& a : args) cmd << a;
    return with_connection([&](Poco::Redis::Client& client) { return to_json(client.sendCommand(cmd)); });
}

std::vector<nlohmann::json> RedisClient::pipeline(const std::vector<std::vector<std::string>>& commands) {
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
