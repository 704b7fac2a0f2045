// The packaged build's own Redis server: `redis-server` found beside the program or on the
// system, run as a child process with fixed options, checked until it answers and stopped when
// the server ends. Every message goes to the console.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/child_handle.h"

namespace quorvel::app {

class RedisManager {
  public:
    static constexpr std::chrono::seconds kStartupTimeout{10};
    static constexpr std::chrono::seconds kStopTimeout{5};

    // The places searched for the program, in order: beside the program folder, in it, in the
    // working folder, then the system's folders.
    static std::vector<std::string> default_candidates();

    // Searches `candidates` (the default places when none are given) for the program at once.
    explicit RedisManager(int port = 6379, std::string host = "localhost",
                          std::optional<std::vector<std::string>> candidates = std::nullopt);
    // Stops a child that still runs.
    ~RedisManager();
    RedisManager(const RedisManager&) = delete;
    RedisManager& operator=(const RedisManager&) = delete;

    // Starts the child unless it already runs; true when it answers. Never throws.
    bool start();
    // Stops the child: a termination signal, then after `timeout` (zero: the stop time-out) a
    // kill. Never throws; without a child it does nothing.
    void stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    // A child was started, has not exited and answers PING.
    bool is_running();
    bool restart();
    nlohmann::json get_status();
    // "<RedisManager {host}:{port} (Running|Stopped)>"
    std::string to_string();

    int port() const { return port_; }
    const std::string& host() const { return host_; }
    const std::optional<std::string>& executable() const { return executable_; }
    // The child's process id, or nothing.
    std::optional<int> pid() const;
    // A file that records the running child and this process; a start first stops a child that
    // the file names when the process that started it has died. Empty (the default): none.
    void set_pid_file(std::string path) { pid_file_ = std::move(path); }

  private:
    bool check_ready() const;
    bool wait_until_ready();
    void kill_and_drop();
    void forget_pid_file();
    int port_;
    std::string pid_file_;
    std::string host_;
    std::optional<std::string> executable_;
    std::optional<util::ChildProcess> redis_process_;
};

// Starts the manager's child for the life of the scope and stops it when the scope ends.
class RedisManagerScope {
  public:
    explicit RedisManagerScope(RedisManager& manager) : manager_(manager) { manager_.start(); }
    ~RedisManagerScope() { manager_.stop(); }
    RedisManagerScope(const RedisManagerScope&) = delete;
    RedisManagerScope& operator=(const RedisManagerScope&) = delete;

  private:
    RedisManager& manager_;
};

// One process-wide manager, made by the first call with its arguments; later calls answer the
// same manager whatever they pass.
RedisManager& get_global_redis_manager(int port = 6379, const std::string& host = "localhost");
// Stops the process-wide manager's child and forgets the manager.
void cleanup_global_manager();

}  // namespace quorvel::app
