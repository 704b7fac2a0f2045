/*
 * Turns settings files and environment variables into one Config, then applies the rules that
 * depend on the chosen configuration. The steps are linked through the process environment: the
 * settings-file loaders write variables with setenv and load_config reads them back with getenv,
 * so a file counts only if it was loaded first. load_config sets paths, database address, limits
 * and secrets, and throws ConfigError on values that must stop the start. init_config then works
 * on that same Config in place: it picks its branch by class_name, opens the log file and settles
 * missing production secrets.
 */
#include "app/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>

#include "store/database.h"
#include "util/log.h"
#include "util/text.h"
#include "web/server.h"

namespace fs = std::filesystem;

namespace quorvel::app {

// In a production build init_config treats a key equal to its placeholder like an empty one, so a
// copied example value doesn't count as a configured secret.
const char* const kSecretKeyPlaceholder = "change-me-dev-secret-key";
const char* const kJwtSecretKeyPlaceholder = "change-me-dev-jwt-secret-key";

namespace {

// Pooled connections beyond the request workers, for the background threads (workflow
// scheduler and events, webhook retries).
constexpr std::size_t kBackgroundConnections = 8;

using util::trim;

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// A whole-number variable; a malformed value stops start-up.
std::int64_t env_int(const char* name, std::int64_t fallback) {
    // Only an unset variable gives the fallback. One that is set but blank reaches stoll as an
    // empty string, which throws and ends as ConfigError.
    const char* v = std::getenv(name);
    if (!v) return fallback;
    std::string s = trim(v);
    try {
        std::size_t pos = 0;
        long long n = std::stoll(s, &pos);
        // stoll stops at the first character that isn't part of the number, so "30s" would pass as
        // 30; comparing the consumed length (2) with the whole length (3) refuses it.
        if (pos != s.size()) throw std::invalid_argument(s);
        return n;
    } catch (...) {
        throw ConfigError("invalid literal for int() with base 10: '" + std::string(v) + "' (" + name + ")");
    }
}

// A whole-number setting from `low` to `high`; anything else stops the start with its name.
std::int64_t env_int_within(const char* name, std::int64_t fallback, std::int64_t low,
                            std::int64_t high) {
    // The fallback goes through the same range test, so a default must itself lie between low and
    // high.
    const std::int64_t n = env_int(name, fallback);
    if (n < low || n > high)
        throw ConfigError(std::string(name) + " must be a whole number from " + std::to_string(low) +
                          " to " + std::to_string(high) + ", not '" + env(name) + "'");
    return n;
}

// Reads one key from a settings file without touching the environment.
std::string file_value(const std::string& path, const std::string& key);

// Reads KEY=value lines into a map. Blank lines, # lines, lines without '=' and empty keys are
// skipped, and a key that occurs twice keeps its last value. A file that can't be opened gives an
// empty map, not an error.
std::map<std::string, std::string> parse_env_file(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // getline leaves the carriage return of a CRLF file on the line, so it is dropped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
        // The split is at the first '=', so a value may contain more of them: A=b=c gives key A
        // and value b=c.
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            char q = value.front();
            value = value.substr(1, value.size() - 2);
            // Escapes count only inside double quotes: \n and \t become a newline and a tab, and
            // any other escaped character stands for itself, so \" gives a quote. Single-quoted
            // text is kept as written.
            if (q == '"') {
                std::string unescaped;
                for (std::size_t i = 0; i < value.size(); ++i) {
                    // The length test keeps a backslash that ends the value as a plain character
                    // instead of reading past the end.
                    if (value[i] == '\\' && i + 1 < value.size()) {
                        char n = value[++i];
                        unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n;
                    } else {
                        unescaped += value[i];
                    }
                }
                value = unescaped;
            }
        } else {
            // In an unquoted value a comment needs a space before the #, so pass#1 stays whole
            // while 20 # rows becomes 20.
            auto hash = value.find(" #");
            if (hash != std::string::npos) value = trim(value.substr(0, hash));
        }
        if (!key.empty()) out[key] = value;
    }
    return out;
}

// Gives an empty string both for a missing file and for a missing key; callers can't tell the two
// apart.
std::string file_value(const std::string& path, const std::string& key) {
    auto values = parse_env_file(path);
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// The packaged build keeps a generated key in the data folder, readable by its owner only.
std::string persistent_generated_key(const std::string& data_dir, const std::string& file_name) {
    // A key already stored in the file is returned again, so values signed with it stay valid
    // across restarts; only a missing file or a blank first line leads to a new key of 64
    // hexadecimal digits.
    fs::path p = fs::path(data_dir) / file_name;
    {
        std::ifstream in(p);
        std::string key;
        if (in && std::getline(in, key) && !trim(key).empty()) return trim(key);
    }
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 64; ++i) key += hex[rd() % 16];
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    {
        std::ofstream out(p, std::ios::trunc);
        out << key << "\n";
    }
    ::chmod(p.c_str(), 0600);
    return key;
}

// A stream built on a null buffer is in a failed state from the start, so everything written to it
// is dropped. load_config uses it to silence its status lines without a test at each of them.
std::ostream& null_stream() {
    static std::ostream s(nullptr);
    return s;
}

}  // namespace

// The fallback applies only when the variable is unset; a variable set to nothing returns an empty
// string. Callers that want a default for empty values too must test for that themselves.
std::string env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// Finds the folders from the running executable, not from the working folder. For
// /opt/q/bin/quorvel the entry folder is /opt/q/bin; the program folder is /opt/q, or /opt/q/bin
// too in packaged mode. If the /proc link can't be read, the executable is assumed to sit in the
// working folder.
ProgramFolders program_folders() {
    ProgramFolders f;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::current_path() / "quorvel";
    f.executable = exe.string();
    f.entry_folder = exe.parent_path().string();
    f.program_folder = packaged_mode() ? f.entry_folder : exe.parent_path().parent_path().string();
    return f;
}

// The result tells whether the file exists, not whether it held any settings. With
// override_existing false, variables already in the environment keep their values. setenv isn't
// safe beside getenv in other threads, so this belongs before any are started.
bool load_env_file(const std::string& path, bool override_existing) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    for (const auto& [k, v] : parse_env_file(path)) ::setenv(k.c_str(), v.c_str(), override_existing ? 1 : 0);
    return true;
}

void load_settings_files() {
    ProgramFolders f = program_folders();
    const std::vector<fs::path> candidates = {fs::path(f.program_folder) / "config" / ".env",
                                              fs::path(f.program_folder) / ".env",
                                              fs::path(f.entry_folder) / ".env"};
    // The first candidate that exists is the only one loaded; the files are not merged. Its values
    // replace those already in the environment, unlike the search below.
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) {
            load_env_file(c.string(), true);
            return;
        }
    }
    // Own search: the working folder and its parents, without overriding.
    std::error_code ec;
    for (fs::path dir = fs::current_path(ec); !dir.empty(); dir = dir.parent_path()) {
        if (load_env_file((dir / ".env").string(), false)) return;
        // The parent of "/" is "/" itself, so without this break a search that finds no file would
        // never end.
        if (dir == dir.root_path()) break;
    }
}

bool is_known_config(const std::string& name) {
    return name == "development" || name == "testing" || name == "production" || name == "default";
}

Config load_config(const std::string& name) {
    // The configuration is read once per process as far as the console is concerned: the
    // data folder and database lines are printed by the first load only.
    static std::atomic<bool> printed{false};
    // exchange returns the previous value in one atomic step, so even with loads running at the
    // same time just one of them sees false and prints.
    const bool quiet = printed.exchange(true);
    std::ostream& out = quiet ? null_stream() : std::cout;
    Config c;
    c.packaged = packaged_mode();
    ProgramFolders folders = program_folders();

    // Data folder.
    std::string data_dir = env("DATA_DIR", "data");
    fs::path data = fs::path(data_dir);
    // A relative DATA_DIR is taken from the executable's folder in packaged mode and from the
    // working folder otherwise. An absolute one is used as given in both cases.
    if (c.packaged) {
        if (!data.is_absolute()) data = fs::path(folders.executable).parent_path() / data;
    } else {
        data = fs::absolute(data);
    }
    data = data.lexically_normal();
    c.data_dir = data.string();
    // lexically_normal keeps a trailing slash, and filename() of "/srv/data/" is empty. The
    // DATABASE_URL conversion below needs the folder's own name, so the slash goes; the root "/"
    // alone stays.
    if (!c.data_dir.empty() && c.data_dir.back() == '/' && c.data_dir.size() > 1) c.data_dir.pop_back();
    {
        std::error_code ec;
        if (!fs::exists(c.data_dir, ec)) {
            if (fs::create_directories(c.data_dir, ec) && !ec)
                out << "[Config] ✓ 自动创建数据目录: " << c.data_dir << std::endl;
            else
                out << "[Config] ⚠️ 无法创建数据目录 " << c.data_dir << ": " << ec.message() << std::endl;
        }
    }

    // Database address.
    std::string url = trim(env("DATABASE_URL"));
    // The address is set before DATABASE_URL is looked at, and each branch below fills only an
    // empty one, so a testing run doesn't pick up the regular database unless TEST_DATABASE_URL is
    // set to nothing.
    if (name == "testing") {
        // Tests may point the testing configuration at a real database.
        c.database_url = env("TEST_DATABASE_URL", "sqlite:///:memory:");
    }
    if (url.empty()) {
        std::string path = (fs::path(c.data_dir) / "quorvel.db").string();
        if (c.database_url.empty()) c.database_url = "sqlite:///" + path;
        out << "[Config] ✓ 数据库路径 (自动): " << path << std::endl;
    } else if (url.rfind("sqlite:///", 0) == 0 && !fs::path(url.substr(10)).is_absolute() &&
               url.substr(10) != ":memory:") {
        std::string rel = url.substr(10);
        std::string folder_name = fs::path(c.data_dir).filename().string();
        if (rel.rfind(folder_name + "/", 0) == 0) rel = rel.substr(folder_name.size() + 1);
        std::string path = (fs::path(c.data_dir) / rel).lexically_normal().string();
        if (c.database_url.empty()) c.database_url = "sqlite:///" + path;
        out << "[Config] ✓ 数据库路径 (转换): " << path << std::endl;
        out << "   原始配置: " << url << std::endl;
    } else {
        if (c.database_url.empty()) c.database_url = url;
        out << "[Config] ✓ 数据库路径 (外部): " << store::mask_database_url(url) << std::endl;
    }

    // On a SQLite file every request worker may hold a connection of its own, with a few more
    // for background work: readers run side by side over the write-ahead log and writers take
    // turns through SQLite's lock. A PostgreSQL server keeps the configured pool.
    try {
        // Parses the final address, so a testing database is judged by its own kind. max only ever
        // raises the pool: with 32 server threads the floor would be 32 + 8 = 40, and a larger
        // pool size stays. In-memory databases are left out.
        const store::DatabaseUrl parsed = store::parse_database_url(c.database_url);
        if (parsed.dialect == store::Dialect::SQLite && parsed.sqlite_path != ":memory:")
            c.pool_size = std::max<std::size_t>(
                c.pool_size, static_cast<std::size_t>(web::ServerOptions{}.max_threads) +
                                 kBackgroundConnections);
    } catch (const std::invalid_argument&) {
        // An address no database takes is refused where the database is opened.
    }

    // Whole numbers; a malformed one stops start-up.
    c.open_api_token_expires = env_int("OPEN_API_TOKEN_EXPIRES", 7200);
    c.socketio_ping_timeout = static_cast<int>(env_int("SOCKETIO_PING_TIMEOUT", 60));
    c.socketio_ping_interval = static_cast<int>(env_int("SOCKETIO_PING_INTERVAL", 25));
    c.record_lock_wait_seconds = static_cast<int>(env_int("RECORD_LOCK_WAIT_SECONDS", 5));
    // A wait of zero or less is raised to one second instead of stopping the start.
    if (c.record_lock_wait_seconds < 1) c.record_lock_wait_seconds = 1;
    c.write_workers_per_account =
        std::max(0, static_cast<int>(env_int("WRITE_WORKERS_PER_ACCOUNT", 0)));
    c.plugin_run_workers = std::max(0, static_cast<int>(env_int("PLUGIN_RUN_WORKERS", 0)));
    c.jwt_access_token_expires = env_int("JWT_ACCESS_TOKEN_EXPIRES", 86400);

    {
        std::string raw = env("MAX_CONTENT_LENGTH");
        std::string v = trim(raw);
        // The default is 50 × 1024 × 1024 bytes. Unlike the env_int settings, a bad value here
        // prints a warning and keeps the default.
        c.max_content_length = 52428800;
        if (!v.empty()) {
            // The digits-only test refuses signs and units such as 50MB before stoll could accept
            // part of them; a number too long for stoll is caught below, and 0 falls back as well.
            // The unsigned char parameter matters because isdigit is undefined for negative
            // values.
            bool ok = std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isdigit(ch); });
            long long n = 0;
            if (ok) {
                try {
                    n = std::stoll(v);
                } catch (...) {
                    ok = false;
                }
            }
            if (ok && n > 0) c.max_content_length = n;
            else out << "[Config] ⚠ MAX_CONTENT_LENGTH 非法（'" << raw << "'），回退到默认 50MB" << std::endl;
        }
    }

    c.small_body_max = env_int("SMALL_BODY_MAX_BYTES", 65536);
    if (c.small_body_max < 1)
        throw ConfigError("SMALL_BODY_MAX_BYTES must be a whole number above 0, not '" +
                          env("SMALL_BODY_MAX_BYTES") + "'");
    c.form_submit_max_bytes = env_int("FORM_SUBMIT_MAX_BYTES", 262144);
    if (c.form_submit_max_bytes < 1)
        throw ConfigError("FORM_SUBMIT_MAX_BYTES must be a whole number above 0, not '" +
                          env("FORM_SUBMIT_MAX_BYTES") + "'");
    {
        const std::int64_t n = env_int("FORM_SUBMIT_LIMIT_PER_MINUTE", 30);
        // The range is tested on the 64-bit number, before the cast to int could cut it to a
        // different value that looks valid.
        if (n < 0 || n > std::numeric_limits<int>::max())
            throw ConfigError("FORM_SUBMIT_LIMIT_PER_MINUTE must be a whole number from 0 up, not '" +
                              env("FORM_SUBMIT_LIMIT_PER_MINUTE") + "'");
        c.form_submit_limit_per_minute = static_cast<int>(n);
    }
    c.socketio_max_payload = env_int("SOCKETIO_MAX_PAYLOAD_BYTES", 1000000);
    if (c.socketio_max_payload < 1)
        throw ConfigError("SOCKETIO_MAX_PAYLOAD_BYTES must be a whole number above 0, not '" +
                          env("SOCKETIO_MAX_PAYLOAD_BYTES") + "'");
    c.json_parse_memory_mb = env_int("JSON_PARSE_MEMORY_MB", 256);
    // The upper bound of 2^30 megabytes leaves room for byte arithmetic: times 2^20 that is 2^50,
    // well inside a signed 64-bit number.
    if (c.json_parse_memory_mb < 1 || c.json_parse_memory_mb > (std::int64_t{1} << 30))
        throw ConfigError("JSON_PARSE_MEMORY_MB must be a whole number above 0, not '" +
                          env("JSON_PARSE_MEMORY_MB") + "'");
    c.body_rate_window_seconds = env_int("BODY_RATE_WINDOW_SECONDS", 30);
    if (c.body_rate_window_seconds < 0 || c.body_rate_window_seconds > 86400)
        throw ConfigError("BODY_RATE_WINDOW_SECONDS must be a whole number from 0 to 86400, not '" +
                          env("BODY_RATE_WINDOW_SECONDS") + "'");
    c.spill_per_client_mb = env_int("SPILL_PER_CLIENT_MB", 256);
    if (c.spill_per_client_mb < 0 || c.spill_per_client_mb > (std::int64_t{1} << 30))
        throw ConfigError("SPILL_PER_CLIENT_MB must be a whole number of 0 or more, not '" +
                          env("SPILL_PER_CLIENT_MB") + "'");

    c.validation_max_item_errors = env_int_within("VALIDATION_MAX_ITEM_ERRORS", 20, 1, 100000);
    c.error_reply_max_bytes =
        env_int_within("ERROR_REPLY_MAX_BYTES", 65536, 1024, std::int64_t{1} << 30);

    std::string redis = env("REDIS_URL");
    // For these three variables an empty value counts as unset and keeps the earlier setting,
    // unlike TIANDITU_API_BASE below, where an empty value replaces the default.
    if (!redis.empty()) c.redis_url = redis;
    std::string upload = env("UPLOAD_FOLDER");
    if (!upload.empty()) c.upload_folder = upload;
    std::string mq = env("SOCKETIO_MESSAGE_QUEUE");
    if (!mq.empty()) {
        c.socketio_message_queue = mq;
    } else {
        // Database 2 of the REDIS_URL server.
        auto scheme = c.redis_url.find("://");
        if (scheme != std::string::npos)
            c.socketio_message_queue =
                c.redis_url.substr(0, c.redis_url.find('/', scheme + 3)) + "/2";
    }
    // Only the word true, in any letter case, switches these flags on; 1 or yes leaves them off.
    c.docker_env = util::ascii_lower(env("DOCKER_ENV")) == "true";
    c.realtime_enabled = util::ascii_lower(env("ENABLE_REALTIME")) == "true";
    c.tianditu_key = env("TIANDITU_KEY");
    c.tianditu_api_base = env("TIANDITU_API_BASE", c.tianditu_api_base);
    // There is no switch of its own for the map: a non-empty key turns it on.
    c.map_enabled = !c.tianditu_key.empty();
    {
        const fs::path program = program_folders().program_folder;
        c.pdf_renderer = env("PDF_RENDERER", (program / "resources" / "render_pdf.py").string());
        c.geo_data_dir = env("GEO_DATA_DIR", (program / "resources" / "geo").string());
    }
    c.captcha_fixed_answer = env("CAPTCHA_FIXED_ANSWER");
    {
        const std::int64_t n = env_int("SIGNUP_LIMIT_PER_ADDRESS", 5);
        if (n < 0 || n > std::numeric_limits<int>::max())
            throw ConfigError("SIGNUP_LIMIT_PER_ADDRESS must be a whole number from 0 up, not '" +
                              env("SIGNUP_LIMIT_PER_ADDRESS") + "'");
        c.signup_limit_per_address = static_cast<int>(n);
    }
    {
        const std::int64_t n = env_int("IPV6_CLIENT_PREFIX", 64);
        if (n < 1 || n > 128)
            throw ConfigError("IPV6_CLIENT_PREFIX must be a whole number from 1 to 128, not '" +
                              env("IPV6_CLIENT_PREFIX") + "'");
        c.ipv6_client_prefix = static_cast<int>(n);
    }
    // getenv is used directly because unset and empty differ here: unset keeps the list Config
    // starts with, while an empty value clears it.
    if (const char* proxies = std::getenv("TRUSTED_PROXIES")) {
        c.trusted_proxies.clear();
        std::string list = proxies;
        std::size_t start = 0;
        while (start <= list.size()) {
            auto comma = list.find(',', start);
            std::string item = trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!item.empty()) c.trusted_proxies.push_back(item);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    c.default_admin_email = env("DEFAULT_ADMIN_EMAIL");
    c.default_admin_password = env("DEFAULT_ADMIN_PASSWORD");
    c.minio_enabled = util::ascii_lower(env("MINIO_ENABLED", "false")) == "true";
    if (c.minio_enabled) {
        c.minio_endpoint = env("MINIO_ENDPOINT");
        c.minio_access_key = env("MINIO_ACCESS_KEY");
        c.minio_secret_key = env("MINIO_SECRET_KEY");
        c.minio_bucket_name = env("MINIO_BUCKET_NAME", "quorvel");
    }
    // Kept as text and not checked here. The page sizes and MAX_FILE_SIZE are fixed, so
    // MAX_FILE_SIZE doesn't follow a changed MAX_CONTENT_LENGTH.
    c.extra = {{"LOG_LEVEL", env("LOG_LEVEL", "INFO")},
               {"ERROR_REQUEST_ID_HEADER", "X-Request-ID"},
               {"OAUTH_TOKEN_RATE_LIMIT", env("OAUTH_TOKEN_RATE_LIMIT", "60/minute")},
               {"OPEN_API_RATE_LIMIT", env("OPEN_API_RATE_LIMIT", "600/minute")},
               {"DEFAULT_PAGE_SIZE", "20"},
               {"MAX_PAGE_SIZE", "100"},
               {"MAX_FILE_SIZE", "52428800"}};

    // An unset secret stays empty at this point: the development branch below fills it from the
    // example file, and init_config deals with it for production.
    c.secret_key = env("SECRET_KEY");
    c.jwt_secret_key = env("JWT_SECRET_KEY");
    c.log_dir = ((c.packaged ? fs::path(folders.executable).parent_path() : fs::current_path()) / "logs").string();

    const std::vector<std::string> local_hosts = {"localhost", "127.0.0.1"};
    if (name == "production") {
        c.class_name = "ProductionConfig";
        c.debug = false;
        std::string origins = env("CORS_ORIGINS");
        // With no origins given the list is left alone, and init_config fills an empty one with
        // the local defaults.
        if (!origins.empty()) {
            std::size_t start = 0;
            while (true) {
                auto comma = origins.find(',', start);
                // For the last item comma is npos, and npos - start is still a huge length that
                // substr cuts to the end of the text.
                c.cors_origins.push_back(origins.substr(start, comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    } else {
        for (const auto& h : local_hosts) {
            c.cors_origins.push_back("http://" + h);
            // Each host gets its bare origin and one per port, so two hosts add ten entries. The
            // bare form is needed because browsers leave the default port 80 out of the Origin
            // header.
            for (int port : {80, 3000, 5000, 8080}) c.cors_origins.push_back("http://" + h + ":" + std::to_string(port));
        }
        if (name == "testing") {
            c.class_name = "TestingConfig";
            c.debug = true;
            c.testing = true;
            c.cache_in_memory = true;
            // Replaces whatever JWT_ACCESS_TOKEN_EXPIRES gave above, so testing tokens last an
            // hour regardless of the environment.
            c.jwt_access_token_expires = 3600;
        } else {
            c.class_name = "DevelopmentConfig";
            c.debug = true;
            c.sql_echo = true;
            // The development fallbacks live in the example settings file, never in the code.
            std::string example = (fs::path(folders.program_folder) / "config" / ".env.example").string();
            if (c.secret_key.empty()) {
                c.secret_key = file_value(example, "SECRET_KEY");
                // init_config reads this flag to log its warning about the development key; the
                // key text alone wouldn't show where it came from.
                c.secret_key_is_dev_fallback = true;
            }
            if (c.jwt_secret_key.empty()) {
                c.jwt_secret_key = file_value(example, "JWT_SECRET_KEY");
                c.jwt_secret_key_is_dev_fallback = true;
            }
        }
    }
    // "default" is a known name and shares the development settings. Any name outside the four has
    // also gone through that branch by now, and the throw keeps its Config from being returned.
    if (!is_known_config(name)) throw ConfigError("Unknown configuration: '" + name + "'");
    return c;
}

// Expects a Config filled by load_config, since it relies on its class_name, folders and fallback
// flags. A testing configuration matches neither branch and is left unchanged, with no log file
// opened here.
void init_config(Config& c) {
    using util::LogLevel;
    if (c.class_name == "DevelopmentConfig") {
        if (!env_set("MINIO_ACCESS_KEY") || env("MINIO_ACCESS_KEY").empty() || !env_set("MINIO_SECRET_KEY") ||
            env("MINIO_SECRET_KEY").empty()) {
            QV_WARNING("⚠️  MINIO_ACCESS_KEY 或 MINIO_SECRET_KEY 未设置！MinIO 文件存储功能将不可用。请在 .env 文件中配置这些环境变量。");
            // Both keys are cleared even if just one is missing, so half a credential pair is
            // never kept.
            c.minio_access_key.clear();
            c.minio_secret_key.clear();
        }
        std::string path = (fs::path(c.log_dir) / "quorvel.log").string();
        // Has to be read before open_log_file runs, since it decides whether the console line
        // below is printed: a repeated initialisation with a log file already open stays quiet.
        bool already_open = !util::log_file_path().empty();
        util::open_log_file({path, 10485760, 10, true}, LogLevel::Debug);
        if (c.secret_key_is_dev_fallback) QV_WARNING("⚠️  使用默认开发密钥！请勿在生产环境中使用。");
        if (c.jwt_secret_key_is_dev_fallback) QV_WARNING("⚠️  使用默认 JWT 密钥！请勿在生产环境中使用。");
        QV_INFO("[Dev] Quorvel startup (log file: " + path + ")");
        if (!already_open) std::cout << "[Config] ✓ 日志文件已配置: " << path << std::endl;
    } else if (c.class_name == "ProductionConfig") {
        // Settles one secret. A real value passes untouched; an empty one or the placeholder stops
        // an ordinary production start with ConfigError. In packaged mode the key is replaced,
        // through the reference, by the one kept in the data folder, so c.data_dir must already be
        // set.
        auto check = [&](std::string& key, const char* placeholder, const char* name, const char* notice,
                         const char* error, const char* file) {
            if (!key.empty() && key != placeholder) return;
            if (!c.packaged) throw ConfigError(error);
            std::cout << notice << std::endl;
            (void)name;
            key = persistent_generated_key(c.data_dir, file);
        };
        check(c.secret_key, kSecretKeyPlaceholder, "SECRET_KEY", "[Config] ⚠️ SECRET_KEY 使用默认值（打包模式）",
              "生产环境必须设置 SECRET_KEY 环境变量", ".secret_key");
        check(c.jwt_secret_key, kJwtSecretKeyPlaceholder, "JWT_SECRET_KEY",
              "[Config] ⚠️ JWT_SECRET_KEY 使用默认值（打包模式）", "生产环境必须设置 JWT_SECRET_KEY 环境变量",
              ".jwt_secret_key");
        // Runs after load_config has split CORS_ORIGINS, so a list the operator gave is kept and
        // the local origins are used only when it came out empty.
        if (c.cors_origins.empty() || (c.cors_origins.size() == 1 && c.cors_origins[0].empty())) {
            c.cors_origins = {"http://localhost", "http://localhost:80", "http://127.0.0.1", "http://127.0.0.1:80"};
            std::cout << "[Config] ℹ️ CORS_ORIGINS 未设置，使用默认值: [";
            for (std::size_t i = 0; i < c.cors_origins.size(); ++i)
                std::cout << (i ? ", " : "") << "'" << c.cors_origins[i] << "'";
            std::cout << "]" << std::endl;
        }
        std::string path = (fs::path(c.log_dir) / "quorvel.log").string();
        util::open_log_file({path, 10485760, 10, false}, LogLevel::Info);
        QV_INFO("Quorvel startup (log file: " + path + ")");
    }
}

}  // namespace quorvel::app
