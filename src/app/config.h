// The server's fixed settings, read from the environment once when the configuration loads.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::app {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Config {
    // "DevelopmentConfig", "TestingConfig" or "ProductionConfig".
    std::string class_name;
    bool debug = false;
    bool testing = false;
    bool packaged = false;

    std::string secret_key;
    std::string jwt_secret_key;
    bool secret_key_is_dev_fallback = false;
    bool jwt_secret_key_is_dev_fallback = false;

    std::string data_dir;       // absolute
    std::string database_url;   // resolved address
    std::size_t pool_size = 10;
    int pool_recycle_seconds = 3600;
    bool pool_pre_ping = true;
    bool sql_echo = false;

    std::int64_t open_api_token_expires = 7200;
    std::int64_t jwt_access_token_expires = 86400;
    std::int64_t jwt_refresh_token_expires = 2592000;
    std::string redis_url = "redis://localhost:6379/0";
    bool cache_in_memory = false;
    int cache_default_timeout = 300;
    std::vector<std::string> cors_origins;
    std::string upload_folder = "uploads";
    std::int64_t max_content_length = 52428800;
    // SMALL_BODY_MAX_BYTES: the largest body of a route whose payload is small by nature
    // (sign-in, sign-up, passwords, ...); a larger one is refused with 413 before it is read.
    std::int64_t small_body_max = 65536;
    // FORM_SUBMIT_MAX_BYTES: the largest body of a public form's submission (the values of one
    // record), refused with 413 before it is read; FORM_SUBMIT_LIMIT_PER_MINUTE: submissions one
    // client address may send a minute (0: no limit), 429 beyond.
    std::int64_t form_submit_max_bytes = 262144;
    int form_submit_limit_per_minute = 30;
    // SOCKETIO_MAX_PAYLOAD_BYTES: the largest real-time message, and the largest body of a
    // long-polling post, refused with 413 before it is read.
    std::int64_t socketio_max_payload = 1000000;
    // JSON_PARSE_MEMORY_MB: the memory that large bodies being read and parsed may take at once;
    // past it a request waits a moment for room, then is answered 503 with Retry-After.
    std::int64_t json_parse_memory_mb = 256;
    // VALIDATION_MAX_ITEM_ERRORS: items of one list checked item by item whose errors are
    // reported one by one; the further ones are counted in one summary entry.
    std::int64_t validation_max_item_errors = 20;
    // ERROR_REPLY_MAX_BYTES: the largest error reply; a larger one has its details cut down.
    std::int64_t error_reply_max_bytes = 65536;
    // BODY_RATE_WINDOW_SECONDS: a body being received that brings less than the minimum rate's
    // share of a window this long is dropped (with its temporary file); 0: no window.
    std::int64_t body_rate_window_seconds = 30;
    // SPILL_PER_CLIENT_MB: bytes of bodies one client address may have in temporary files at
    // once; 0: no bound.
    std::int64_t spill_per_client_mb = 256;
    bool realtime_enabled = false;
    std::string socketio_message_queue = "redis://localhost:6379/2";
    bool docker_env = false;  // DOCKER_ENV "true": room emits also go through the message queue
    int socketio_ping_timeout = 60;
    int socketio_ping_interval = 25;
    // PostgreSQL: the longest a write waits for records other writes hold, its turns in the
    // process and its database locks together, from its first wait; past it the request answers
    // 503 with Retry-After (RECORD_LOCK_WAIT_SECONDS, at least 1).
    int record_lock_wait_seconds = 5;
    // Request workers one account (or client address, without a token) holds at once of the
    // write lane, and of the lane of plugin runs, while others' requests wait for them
    // (WRITE_WORKERS_PER_ACCOUNT; 0: half of the lane's workers).
    int write_workers_per_account = 0;
    // Request workers that plugin script runs and endpoint calls take at once, apart from the
    // writes' (PLUGIN_RUN_WORKERS; 0: a quarter of the request workers).
    int plugin_run_workers = 0;
    std::string tianditu_key;
    std::string tianditu_api_base = "https://api.tianditu.gov.cn";
    bool map_enabled = false;
    // PDF_RENDERER: the runner program of PDF export (default: the shipped
    // resources/render_pdf.py); GEO_DATA_DIR: the folder of the region files (default:
    // resources/geo); both in the program folder.
    std::string pdf_renderer;
    std::string geo_data_dir;
    std::string captcha_fixed_answer;
    // SIGNUP_LIMIT_PER_ADDRESS: accounts one client address may create in an hour (0: no limit).
    int signup_limit_per_address = 5;
    // Direct peers whose forwarding headers (X-Forwarded-For, X-Real-IP, Forwarded) are believed:
    // exact addresses or CIDR blocks, from TRUSTED_PROXIES (comma-separated; default loopback).
    std::vector<std::string> trusted_proxies = {"127.0.0.1", "::1"};
    // IPV6_CLIENT_PREFIX: the leading bits of an IPv6 address that name one client for the
    // counts kept by address (1 to 128).
    int ipv6_client_prefix = 64;
    bool force_https = false;
    std::string default_admin_email;
    std::string default_admin_password;
    std::string log_dir;  // absolute folder of the log file
    bool minio_enabled = false;
    std::string minio_endpoint, minio_access_key, minio_secret_key, minio_bucket_name;

    // Carried for completeness; nothing reads them.
    std::map<std::string, std::string> extra;
};

// Reads the configuration named `name` from the environment (printing the data folder and
// database lines). Throws ConfigError for an unknown name or a malformed whole number.
Config load_config(const std::string& name);

// The configuration's set-up step: secret-key checks, default origins and the log file.
// Throws ConfigError when production lacks a usable key outside packaged mode.
void init_config(Config& config);

// Names that select a configuration.
bool is_known_config(const std::string& name);

// Folders of the running program.
struct ProgramFolders {
    std::string executable;      // absolute path of the running executable
    std::string entry_folder;    // the executable's folder
    std::string program_folder;  // packaged: the executable's folder; else the folder above
};
ProgramFolders program_folders();
bool packaged_mode();

// Loads the first existing of config/.env and .env in the program folder and .env in the
// entry folder, overriding the environment; without one, searches the working folder and
// its parents for a .env file that does not override.
void load_settings_files();
// Parses one .env file into the environment.
bool load_env_file(const std::string& path, bool override_existing);

std::string env(const char* name, const std::string& fallback = "");

// Values that the example settings file carries and that production refuses.
extern const char* const kSecretKeyPlaceholder;
extern const char* const kJwtSecretKeyPlaceholder;

}  // namespace quorvel::app
