// What features read of the serving application's configuration: one snapshot that the
// application factory publishes when it builds the application that serves requests. Read it
// at the moment of use; it is absent before the first such build.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvel::core {

struct ServerConfig {
    std::string secret_key;
    std::string jwt_secret_key;
    std::string captcha_fixed_answer;  // empty: none
    bool realtime_enabled = false;
    std::string tianditu_key;  // empty: map features off
    std::string tianditu_api_base;
    std::string pdf_renderer;  // the PDF runner program
    std::string geo_data_dir;  // the folder of the region files
    std::vector<std::string> trusted_proxies;
    long long open_api_token_expires = 7200;  // seconds an application token lives
    std::string upload_folder;   // UPLOAD_FOLDER as configured (relative: inside program_folder)
    std::string program_folder;  // packaged: the executable's folder; else the folder above
    int signup_limit_per_address = 5;  // accounts one client address may create an hour; 0: off
    std::string data_dir;              // the install's data folder (absolute)
    long long form_submit_max_bytes = 262144;  // the largest body of a public form's submission
    int form_submit_limit_per_minute = 30;     // submissions a client address may send; 0: off
};

std::shared_ptr<const ServerConfig> server_config();
void set_server_config(ServerConfig config);

// The folder that holds resources/: the configured program folder once an application is built;
// before that (unit tests driving a service directly) the folder above the running executable's,
// as in the build tree.
std::string program_folder();

}  // namespace quorvel::core
