// What features read of the serving application's configuration: one snapshot that the
// application factory publishes when it builds the application that serves requests. Read it
// at the moment of use; it is absent before the first such build.
#pragma once

#include <memory>
#include <string>

namespace quorvel::core {

struct ServerConfig {
    std::string secret_key;
    std::string jwt_secret_key;
    std::string captcha_fixed_answer;  // empty: none
    bool realtime_enabled = false;
};

std::shared_ptr<const ServerConfig> server_config();
void set_server_config(ServerConfig config);

}  // namespace quorvel::core
