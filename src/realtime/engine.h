// The Socket.IO server: Engine.IO 4 (HTTP long-polling and WebSocket, with the upgrade from
// one to the other) carrying Socket.IO 5 packets in the namespace "/", with rooms.
//
// Threads: WebSocket connections, waiting polls and ping timers live on one I/O thread
// ("socketio-io") that owns an epoll set; a client's events run on a pool of workers
// ("socketio-worker-N"), one event of a connection at a time and in arrival order; with a
// message queue, one thread ("socketio-pubsub") delivers the room emits of other processes.
// Emits may come from any thread: a packet is encoded once per emit and the same bytes go to
// every receiver. Each connection's outgoing queue is bounded; a client that lets it fill up
// is closed instead of growing memory.
//
//   auto io = std::make_shared<SocketIOServer>(settings);
//   io->on("ping", [&](const SocketPtr& s, const json&) { io->emit_to(s, "pong"); });
//   io->start();   // ... io->stop();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "web/http.h"

namespace quorvel::realtime {

using json = nlohmann::json;

struct EngineSettings {
    int ping_interval_ms = 25000;
    int ping_timeout_ms = 60000;
    std::size_t max_payload = 1000000;  // bytes of one message or polling request body
    std::size_t max_queue = 1000;       // frames waiting to go out to one connection
    int workers = 16;
    // A Redis address: room emits are also published there, and those of other processes
    // delivered here. Empty: this process alone.
    std::string message_queue_url;
    std::string channel = "quorvel:socketio";
};

// One client connection as the handlers see it. The token sources are those of the request
// that opened the connection.
class Socket {
  public:
    virtual ~Socket() = default;
    const std::string& sid() const { return sid_; }
    const std::string& query_token() const { return query_token_; }
    const std::string& authorization() const { return authorization_; }
    // The user the connection was accepted for (empty until the connect handler names one).
    std::string user_id() const {
        std::lock_guard lock(user_mu_);
        return user_id_;
    }
    void set_user_id(std::string user_id) {
        std::lock_guard lock(user_mu_);
        user_id_ = std::move(user_id);
    }

  protected:
    std::string sid_;
    std::string query_token_;
    std::string authorization_;

  private:
    mutable std::mutex user_mu_;
    std::string user_id_;
};
using SocketPtr = std::shared_ptr<Socket>;

class SocketIOServer : public std::enable_shared_from_this<SocketIOServer> {
  public:
    explicit SocketIOServer(EngineSettings settings);
    ~SocketIOServer();
    SocketIOServer(const SocketIOServer&) = delete;
    SocketIOServer& operator=(const SocketIOServer&) = delete;

    void start();
    // Closes every connection, lets the workers finish the events handed to them and joins
    // every thread. A second call does nothing.
    void stop();
    bool running() const { return running_.load(); }
    const EngineSettings& settings() const { return settings_; }

    // A request under /socket.io/: answers it, or takes its connection over (a WebSocket
    // upgrade, or a poll that waits for packets).
    web::Response handle(web::Request& request);

    // Handlers. `connect` answers whether the connection is accepted; `connected` runs right
    // after the acceptance went out. An event's handler gets its first argument, or a
    // discarded value when the client sent none.
    using ConnectHandler = std::function<bool(const SocketPtr&)>;
    using SocketHandler = std::function<void(const SocketPtr&)>;
    using EventHandler = std::function<void(const SocketPtr&, const json&)>;
    void on_connect(ConnectHandler handler);
    void on_connected(SocketHandler handler);
    void on_disconnect(SocketHandler handler);
    void on(const std::string& event, EventHandler handler);

    // Sends to one connection; without `data` the event carries no argument.
    void emit_to(const SocketPtr& socket, const std::string& event,
                 const std::optional<json>& data = std::nullopt);
    // Sends to every member of `room` but the connection `skip_sid` (empty: everyone), here
    // and, with a message queue, in every other process.
    void emit(const std::string& event, const std::optional<json>& data, const std::string& room,
              const std::string& skip_sid = "");
    void enter_room(const SocketPtr& socket, const std::string& room);
    void leave_room(const SocketPtr& socket, const std::string& room);
    // Server-side disconnect: tells the client and closes its connection.
    void disconnect(const SocketPtr& socket);
    // Takes the connections of `user_id` (every connection when empty) out of `room` and sends
    // each of them `event` with `data`, here and, with a message queue, in every other process.
    // The notice is on the queue when this returns, ahead of any emit made afterwards, so no
    // later emit to the room reaches those connections in any process.
    void evict(const std::string& room, const std::string& user_id, const std::string& event,
               const std::optional<json>& data);

    // The connections that completed the Socket.IO connect and are still open.
    std::vector<SocketPtr> connected_sockets() const;
    // The rooms a connection of this process is in.
    std::vector<std::string> rooms_of(const SocketPtr& socket) const;

    std::size_t connection_count() const;
    std::size_t room_size(const std::string& room) const;
    // Identifies this process on the message queue.
    const std::string& origin() const { return origin_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    EngineSettings settings_;
    std::string origin_;
    std::atomic<bool> running_{false};
};

// The process-wide Socket.IO server, present only while real-time is on.
std::shared_ptr<SocketIOServer> socketio();
void set_socketio(std::shared_ptr<SocketIOServer> server);

// A random identifier of 128 bits from a secure source, URL-safe Base64 without padding.
std::string random_id();

}  // namespace quorvel::realtime
