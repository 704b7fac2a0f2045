// Server programs that share one database, as several processes of one install run: each on
// production_env in a data folder of its own, with the tests' Redis server when they have one.
//
//   ServersOnOneDatabase servers(dir.path(), 2, {{"RECORD_LOCK_WAIT_SECONDS", "3"}});
//   ASSERT_TRUE(servers.start());
//   http_request(servers.port(1), "GET", "/api/health");
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"

namespace quorvel::testing {

// The environment of a server program in `dir` on 127.0.0.1:`port` over the database `url`,
// with `settings` added.
inline Env shared_database_env(const std::string& dir, int port, const std::string& url,
                               const Env& settings = {}) {
    const char* redis = std::getenv("REDIS_URL");
    Env env = production_env(
        dir, port,
        redis && *redis ? std::string(redis) : "redis://127.0.0.1:" + std::to_string(free_port()));
    env["DATABASE_URL"] = url;
    for (const auto& [name, value] : settings) env[name] = value;
    return env;
}

class ServersOnOneDatabase {
  public:
    // `count` servers over a fresh database, server k in `dir`/k.
    ServersOnOneDatabase(const std::string& dir, int count, const Env& settings = {})
        : url_(fresh_database_url(dir)) {
        for (int k = 0; k < count; ++k) {
            folders_.push_back(dir + "/" + std::to_string(k));
            std::filesystem::create_directories(folders_.back());
            ports_.push_back(free_port());
            envs_.push_back(shared_database_env(folders_.back(), ports_.back(), url_, settings));
        }
    }
    // Starts them one after the other (the first makes the schema and the administrator): true
    // once every one answers /api/health.
    bool start() {
        for (std::size_t k = 0; k < envs_.size(); ++k) {
            processes_.push_back(std::make_unique<ServerProcess>(envs_[k], folders_[k]));
            if (!wait_healthy(ports_[k])) return false;
        }
        return true;
    }
    const std::string& url() const { return url_; }
    int port(std::size_t k) const { return ports_.at(k); }
    // Where server k keeps its data and writes its log (logs/quorvel.log).
    const std::string& folder(std::size_t k) const { return folders_.at(k); }
    ServerProcess& process(std::size_t k) { return *processes_.at(k); }

  private:
    std::string url_;
    std::vector<std::string> folders_;
    std::vector<int> ports_;
    std::vector<Env> envs_;
    std::vector<std::unique_ptr<ServerProcess>> processes_;
};

}  // namespace quorvel::testing
