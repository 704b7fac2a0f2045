// Configuration from the environment, settings files and the log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/config.h"
#include "support/harness.h"
#include "util/log.h"
#include "web/server.h"

using namespace quorvel;
using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

TEST(Config, DatabaseAddressResolution) {
    TempDir dir;
    std::string data = dir.path() + "/data";
    struct Case {
        std::string given, expected;
    };
    for (const auto& c : std::vector<Case>{
             {"", "sqlite:///" + data + "/quorvel.db"},
             {"  ", "sqlite:///" + data + "/quorvel.db"},
             {"sqlite:///data/app.db", "sqlite:///" + data + "/app.db"},
             {"sqlite:///other/app.db", "sqlite:///" + data + "/other/app.db"},
             {"sqlite:////abs/app.db", "sqlite:////abs/app.db"},
             {"postgresql://u:secret@h/db", "postgresql://u:secret@h/db"},
             {"postgresql+psycopg://u@h/db", "postgresql+psycopg://u@h/db"},
         }) {
        // The variables must be in place before load_config runs, since it reads the environment
        // at the call.
        ScopedEnv env(Env{{"DATA_DIR", data}, {"DATABASE_URL", c.given}});
        EXPECT_EQ(app::load_config("development").database_url, c.expected) << c.given;
    }
}

TEST(Config, WholeNumbersAndSwitches) {
    struct Case {
        std::string value;
        long long expected;
    };
    // 52428800 (50 * 1024 * 1024) is the default. Surrounding spaces are ignored, but zero,
    // negative, fractional and non-numeric values fall back to the default instead of raising an
    // error.
    for (const auto& c : std::vector<Case>{{"", 52428800}, {"1024", 1024}, {" 2048 ", 2048}, {"0", 52428800},
                                           {"-5", 52428800}, {"abc", 52428800}, {"1.5", 52428800}}) {
        ScopedEnv env(Env{{"MAX_CONTENT_LENGTH", c.value}});
        EXPECT_EQ(app::load_config("development").max_content_length, c.expected) << c.value;
    }
    // Only the word "true", in whatever case, switches this on; "1" counts as off.
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{{"True", true}, {"TRUE", true}, {"1", false}, {"", false}}) {
        ScopedEnv env(Env{{"ENABLE_REALTIME", value}});
        EXPECT_EQ(app::load_config("development").realtime_enabled, on) << value;
    }
    {
        // Unlike the content length above, a malformed number here stops the load with an error.
        ScopedEnv env(Env{{"SOCKETIO_PING_TIMEOUT", "x"}});
        EXPECT_THROW(app::load_config("development"), app::ConfigError);
    }
    EXPECT_EQ(app::load_config("development").ipv6_client_prefix, 64);
    // -1 marks a value that must be refused. The cases sit on both edges of the accepted range: 1
    // and 128 load, 0 and 129 throw.
    for (const auto& [value, bits] : std::vector<std::pair<std::string, int>>{
             {"56", 56}, {"128", 128}, {"1", 1}, {"0", -1}, {"129", -1}, {"x", -1}}) {
        ScopedEnv env(Env{{"IPV6_CLIENT_PREFIX", value}});
        if (bits < 0)
            EXPECT_THROW(app::load_config("development"), app::ConfigError) << value;
        else
            EXPECT_EQ(app::load_config("development").ipv6_client_prefix, bits) << value;
    }
    {
        // A variable that is set but empty gets the default, just as if it were absent.
        ScopedEnv env(Env{{"REDIS_URL", ""}, {"UPLOAD_FOLDER", ""}});
        auto c = app::load_config("development");
        EXPECT_EQ(c.redis_url, "redis://localhost:6379/0");
        EXPECT_EQ(c.upload_folder, "uploads");
    }
    EXPECT_THROW(app::load_config("staging"), app::ConfigError);
}

// Without a queue address of its own, the queue uses the Redis server of REDIS_URL with database
// 2: "/0" is replaced by "/2", and an address without a database gets "/2" appended. Host, port
// and password carry over. An explicit address is taken as it stands.
TEST(Config, MessageQueueOfTheScaleOut) {
    struct Case {
        Env env;
        std::string queue;
        bool docker;
    };
    const Case cases[] = {
        {Env{{"REDIS_URL", "redis://:pw@cache.local:6380/0"},
             {"SOCKETIO_MESSAGE_QUEUE", ""},
             {"DOCKER_ENV", "false"}},
         "redis://:pw@cache.local:6380/2", false},
        {Env{{"REDIS_URL", "redis://cache.local:6380"},
             {"SOCKETIO_MESSAGE_QUEUE", ""},
             {"DOCKER_ENV", ""}},
         "redis://cache.local:6380/2", false},
        {Env{{"SOCKETIO_MESSAGE_QUEUE", "redis://mq.local:6379/5"}, {"DOCKER_ENV", "True"}},
         "redis://mq.local:6379/5", true},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.env);
        auto config = app::load_config("development");
        EXPECT_EQ(config.socketio_message_queue, c.queue);
        EXPECT_EQ(config.docker_env, c.docker);
    }
}

TEST(Config, ProductionOriginsAndKeys) {
    {
        ScopedEnv env(Env{{"CORS_ORIGINS", "http://a.example,http://b.example, http://c.example"}});
        auto c = app::load_config("production");
        // The list is split at commas alone, so the space before the third origin stays part of
        // it.
        EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"http://a.example", "http://b.example", " http://c.example"}));
        EXPECT_FALSE(c.debug);
    }
    {
        // The second argument lists variables to be absent. Loading without a secret key still
        // succeeds; it is init_config that refuses the result, which is why only that call is
        // expected to throw.
        ScopedEnv env(Env{{"JWT_SECRET_KEY", "jwt"}}, {"SECRET_KEY"});
        auto c = app::load_config("production");
        EXPECT_THROW(app::init_config(c), app::ConfigError);
    }
    {
        // The placeholder is refused just like a missing key, although the variable is set.
        ScopedEnv env(Env{{"SECRET_KEY", app::kSecretKeyPlaceholder}, {"JWT_SECRET_KEY", "jwt"}});
        auto c = app::load_config("production");
        EXPECT_THROW(app::init_config(c), app::ConfigError);
    }
    // Development takes its fallback keys from the example settings file, and says so.
    {
        ScopedEnv env(Env{}, {"SECRET_KEY", "JWT_SECRET_KEY"});
        auto c = app::load_config("development");
        EXPECT_TRUE(c.secret_key_is_dev_fallback);
        EXPECT_TRUE(c.jwt_secret_key_is_dev_fallback);
    }
    auto dev = app::load_config("development");
    EXPECT_EQ(dev.cors_origins.size(), 10u);
    EXPECT_TRUE(app::load_config("testing").cache_in_memory);
}

TEST(Config, SettingsFileOverridesOnlyWhenAsked) {
    TempDir dir;
    std::string file = dir.path() + "/.env";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before load_env_file reads it. The lines cover a comment, an "export" prefix, both kinds of
    // quotes and a space after the closing quote.
    std::ofstream(file) << "# comment\nQV_PROBE_A=from-file\nexport QV_PROBE_B=\"quoted value\"\nQV_PROBE_C='x y' \n";
    // A starts with a value to show which side wins; B and C start absent, so their values can
    // come only from the file.
    ScopedEnv env(Env{{"QV_PROBE_A", "from-env"}}, {"QV_PROBE_B", "QV_PROBE_C"});
    app::load_env_file(file, false);
    EXPECT_EQ(app::env("QV_PROBE_A"), "from-env");
    EXPECT_EQ(app::env("QV_PROBE_B"), "quoted value");
    EXPECT_EQ(app::env("QV_PROBE_C"), "x y");
    app::load_env_file(file, true);
    EXPECT_EQ(app::env("QV_PROBE_A"), "from-file");
}

TEST(LogFile, LineFormatAndRotation) {
    std::string line = util::format_log_line(util::LogLevel::Warning, "/src/x.cpp", 42, "hello");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING: hello \[in /src/x\.cpp:42\])")))
        << line;

    TempDir dir;
    std::string path = dir.path() + "/logs/quorvel.log";
    util::close_log_file();
    util::open_log_file({path, 400, 3, true}, util::LogLevel::Debug);
    // Each line has a 23-character time stamp, the message and the source position, at least 50
    // bytes together. Forty lines therefore need 2000 bytes or more, beyond the 1600 that the
    // current file and three older ones hold at 400 each, so rotation reaches ".3" and must
    // discard the oldest lines.
    for (int i = 0; i < 40; ++i) QV_INFO("line number " + std::to_string(i));
    util::close_log_file();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(path + ".1"));
    EXPECT_TRUE(fs::exists(path + ".3"));
    EXPECT_FALSE(fs::exists(path + ".4"));
    EXPECT_LT(fs::file_size(path), 400u);
    // ".1" holds lines newer than ".2".
    std::ifstream one(path + ".1"), two(path + ".2");
    std::string l1, l2;
    std::getline(one, l1);
    std::getline(two, l2);
    // Skips the 7 characters of "number "; stoi then stops at the first non-digit, so the source
    // position after the number does no harm.
    auto number = [](const std::string& l) { return std::stoi(l.substr(l.find("number ") + 7)); };
    EXPECT_GT(number(l1), number(l2));
}

}  // namespace

// On a SQLite file every request worker can hold a connection of its own; a PostgreSQL server
// keeps the configured pool of 10.
namespace {
TEST(Config, PoolCoversTheRequestWorkersOnSqlite) {
    TempDir dir;
    // The empty address belongs with the SQLite cases because it resolves to a file in DATA_DIR.
    for (const auto& [url, at_least_workers] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {"sqlite:////abs/app.db", true}, {"postgresql://u@h/db", false}}) {
        ScopedEnv env(Env{{"DATA_DIR", dir.path() + "/data"}, {"DATABASE_URL", url}});
        const app::Config c = app::load_config("production");
        // The comparison is strict: with every worker holding a connection, at least one is left
        // over. The worker count is read from the server's defaults, so raising that default
        // requires the pool to grow with it.
        if (at_least_workers)
            EXPECT_GT(c.pool_size, static_cast<std::size_t>(web::ServerOptions{}.max_threads))
                << url;
        else
            EXPECT_EQ(c.pool_size, 10u) << url;
    }
}
}  // namespace
