// Entry program: settings files, configuration, command line, the application, then one
// sub-command or the start-up sequence and serving.
#include <CLI/CLI.hpp>
#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/application.h"
#include "app/config.h"
#include "app/migrations.h"
#include "app/redis_manager.h"
#include "app/shell.h"
#include "app/static_serving.h"
#include "core/admin.h"
#include "store/database.h"
#include "store/lookup_cache.h"
#include "table_routes/records_routes.h"
#include "util/child_process.h"
#include "util/libraries.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"
#include "web/guards.h"
#include "web/server.h"
#include "workflows/engine.h"

using namespace quorvel;

// The allocator's settings, read by jemalloc when it starts (before main). A burst of large
// bodies leaves freed pages on the arenas of request threads that may then stay idle, and
// without a purging thread of its own jemalloc gives pages back only when an arena is used
// again: its background threads (started in main, see start_allocator_purging) return what has
// lain unused for about ten seconds, whichever thread freed it, so the process shrinks back after
// a burst. Pages go straight back (no lazily freed stage, which the system would still count as
// the process's). A shorter decay cost record pages CPU time (pages given back and then faulted
// in again). MALLOC_CONF in the environment still overrides these.
extern "C" {
extern const char* malloc_conf;
__attribute__((used)) const char* malloc_conf = "dirty_decay_ms:10000,muzzy_decay_ms:0";
// jemalloc's control entry; absent when the program runs on another allocator (sanitizers).
int mallctl(const char* name, void* old, std::size_t* old_size, void* value,
            std::size_t value_size) __attribute__((weak));
}

namespace {

int parse_port(const std::string& text) {
    std::size_t pos = 0;
    int port = 0;
    try {
        port = std::stoi(text, &pos);
    } catch (...) {
        pos = 0;
    }
    if (pos == 0 || pos != text.size())
        throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    return port;
}

// The signals that ask the program to stop.
sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

const char* signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

// Blocks the stop signals in the calling thread, and so in every thread and child made after it
// (children get default handling and an empty mask when their program starts). Called first in
// main, before any thread exists, so that only StopSignals' thread ever takes them.
void block_stop_signals() {
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An inherited "ignore" (a shell's background job ignores SIGINT) would drop a stop instead of
    // leaving it for the waiting thread.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

// Starts jemalloc's background purging threads. They are started here, once the stop signals
// are blocked, rather than by the settings above: jemalloc would start them before main, with
// every signal briefly blocked in the main thread while it does, and a stop signal in that moment
// would end the process unhandled. A MALLOC_CONF that names background_thread decides alone.
void start_allocator_purging() {
    const char* conf = std::getenv("MALLOC_CONF");
    if (!mallctl || (conf && std::strstr(conf, "background_thread"))) return;
    bool on = true;
    if (mallctl("background_thread", nullptr, nullptr, &on, sizeof on) != 0)
        std::cerr << "[Server] The allocator's background threads could not be started" << std::endl;
}

// The one thread that takes the stop signals. While the server starts or serves, the first one
// asks for the orderly stop, and later ones only say that the stop goes on. A sub-command ends
// at the first one, by that signal, as a command-line program does.
class StopSignals {
  public:
    explicit StopSignals(bool serving)
        : serving_(serving), thread_(util::start_named_thread("stop-signals", [this] { run(); })) {}
    ~StopSignals() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        // Wakes the thread, which then leaves; signals stay blocked, so later ones wait unseen
        // until the process has ended.
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first stop signal, or 0 while none has come.
    int requested() {
        std::lock_guard lock(mutex_);
        return first_;
    }
    // Waits for the first stop signal and answers it.
    int wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return first_ != 0; });
        return first_;
    }

  private:
    void run() {
        const sigset_t set = stop_signal_set();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            std::unique_lock lock(mutex_);
            if (closing_) return;
            if (!serving_) {
                // Default handling, unblocked in this thread alone: the signal ends the process.
                std::signal(sig, SIG_DFL);
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, sig);
                pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                pthread_kill(pthread_self(), sig);
                continue;
            }
            if (first_ == 0) {
                first_ = sig;
                lock.unlock();
                cv_.notify_all();
                continue;
            }
            std::cout << std::string("[Server] ") + signal_name(sig) +
                             " received while stopping; the stop goes on\n"
                      << std::flush;
        }
    }

    const bool serving_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int first_ = 0;
    bool closing_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// The packaged build's extras: the front-end route and a Redis server of its own.
std::unique_ptr<app::RedisManager> initialize_packaging_mode(app::Application& application) {
    if (app::configure_static_serving(application)) application.static_serving_installed = true;
    try {
        const int redis_port = parse_port(app::env("REDIS_PORT", "6379"));
        const std::string redis_host = app::env("REDIS_HOST", "localhost");
        auto manager = std::make_unique<app::RedisManager>(redis_port, redis_host);
        // Kept in the data folder, so the next start of this install finds a child that a
        // killed server left running.
        manager->set_pid_file((std::filesystem::path(application.config.data_dir) /
                               ("redis-" + std::to_string(redis_port) + ".pid"))
                                  .string());
        if (manager->start()) {
            std::cout << "[Packaging] ✓ Redis auto-started on " << redis_host << ":" << redis_port
                      << std::endl;
            return manager;
        }
        std::cout << "[Packaging] ⚠️ Redis failed to start - running in degraded mode"
                  << std::endl;
        std::cout << "[Packaging]   (Caching and real-time features may be limited)" << std::endl;
    } catch (const std::exception& e) {
        std::cout << "[Packaging] ⚠️ Redis initialization error: " << e.what() << std::endl;
        std::cout << "[Packaging]   Continuing without Redis..." << std::endl;
    }
    return nullptr;
}

// The orderly stop, whether the server serves or still starts: runs of users' code end (they may
// last minutes), so the workers serving them finish; workflow runs end at their next node or
// attempt, and no run waits for a script slot; then the server, the Redis child and the exit
// hooks stop.
int orderly_stop(int sig, web::Server* server, app::RedisManager* redis_manager) {
    std::cout << "[Server] " << signal_name(sig) << " received, stopping..." << std::endl;
    QV_INFO(std::string("[Server] ") + signal_name(sig) + " received, stopping");
    util::stop_all_children();
    workflows::begin_workflow_engine_stop();
    if (server) server->stop();
    if (redis_manager && redis_manager->is_running()) {
        std::cout << std::endl << "[Packaging] Stopping Redis..." << std::endl;
        redis_manager->stop();
    }
    // A child that lives but did not answer the check is ended all the same.
    if (redis_manager) redis_manager->stop();
    app::run_exit_hooks();
    std::cout << "[Server] Stopped" << std::endl;
    return 0;
}

int serve(const std::shared_ptr<app::Application>& application, const std::string& config_name,
          bool realtime, StopSignals& stop_signals) {
    const std::string host = app::env("FLASK_HOST", "0.0.0.0");
    const int port = parse_port(app::env("FLASK_PORT", "5000"));
    const bool debug =
        !app::packaged_mode() && util::ascii_lower(app::env("FLASK_DEBUG", "True")) == "true";

    std::cout << "Starting Quorvel server..." << std::endl;
    std::cout << "Environment: " << config_name << std::endl;
    std::cout << "Host: " << host << std::endl;
    std::cout << "Port: " << port << std::endl;
    std::cout << "Debug: " << (debug ? "True" : "False") << std::endl;
    std::cout << "Real-time collaboration: " << (realtime ? "enabled" : "disabled") << std::endl;
    std::cout << "API Documentation: http://" << host << ":" << port << "/api/" << std::endl;

    std::signal(SIGPIPE, SIG_IGN);

    // A stop asked for while the server starts ends the step under way, then the orderly stop
    // runs in place of the next step.
    if (const int sig = stop_signals.requested()) return orderly_stop(sig, nullptr, nullptr);
    std::unique_ptr<app::RedisManager> redis_manager;
    if (app::packaged_mode()) {
        std::cout << "[Packaging] Running in packaged mode (quorvel-packaged)" << std::endl;
        std::cout << "Frontend URL: http://" << host << ":" << port << "/" << std::endl;
        redis_manager = initialize_packaging_mode(*application);
    } else {
        std::cout << "[Development] Running in development mode" << std::endl;
        std::cout << "Frontend URL: http://localhost:3000" << std::endl;
    }
    if (const int sig = stop_signals.requested())
        return orderly_stop(sig, nullptr, redis_manager.get());

    std::cout << "[Init] Checking database schema..." << std::endl;
    try {
        app::run_migrations();
    } catch (const std::exception& e) {
        std::cout << "[Init] ⚠️ Database migration warning: " << e.what() << std::endl;
        std::cout << "[Init]   Falling back to creating all tables directly (init-db)..." << std::endl;
        try {
            app::init_db();
        } catch (const std::exception& e2) {
            std::cout << "[Init] ⚠️ Database init warning: " << e2.what() << std::endl;
            std::cout << "[Init]   (If this is a fresh install, tables will be created on first use)" << std::endl;
        }
    }
    store::end_session();
    // The schema work writes past the sessions whose commits the look-up copies follow.
    store::drop_lookups();
    if (const int sig = stop_signals.requested())
        return orderly_stop(sig, nullptr, redis_manager.get());
    // The templates' tables exist now, also on the first start of a fresh install.
    app::seed_default_templates();

    core::ensure_default_admin_exists(application->config.default_admin_email,
                                      application->config.default_admin_password);
    store::end_session();
    // Runs that an earlier stop or crash left unfinished are ended, with the reason.
    workflows::end_interrupted_instances();
    if (const int sig = stop_signals.requested())
        return orderly_stop(sig, nullptr, redis_manager.get());

    if (realtime && !application->config.realtime_enabled) {
        std::cout << "[Server] ⚠️ Real-time collaboration was disabled due to initialization error" << std::endl;
        std::cout << "[Server]   Running in standard mode (without WebSocket support)" << std::endl;
    } else if (realtime && !application->socketio_ready) {
        std::cout << "[Server] ⚠️ SocketIO object not properly initialized" << std::endl;
        std::cout << "[Server]   Running in standard mode" << std::endl;
    }

    application->debug = debug;

    web::ServerOptions options;
    options.host = host;
    options.port = port;
    application->configure_server(options);
    options.paced = table_routes::is_record_search;
    // Bodies count under the client's key as the application's other counts do: the forwarding
    // headers only from a trusted proxy, an IPv6 client by its network.
    options.client_address = [](const std::string& peer, const web::Headers& headers) {
        web::Request request;
        request.peer_address = peer;
        request.headers = headers;
        return web::client_key(request);
    };
    web::Server server([application](web::Request& r) { return application->handle(r); }, options);
    server.start();
    std::cout << " * Serving on http://" << host << ":" << server.port() << std::endl;
    return orderly_stop(stop_signals.wait(), &server, redis_manager.get());
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else, so that no thread or child is ever made with them open.
    block_stop_signals();
    start_allocator_purging();
    // Held before any thread starts; every thread has stopped when it goes.
    util::Libraries libraries;
    std::ios::sync_with_stdio(true);
    app::load_settings_files();
    const std::string config_name = app::env("FLASK_ENV", "development");

    // Reading the configuration prints the data folder and database lines.
    try {
        app::load_config(config_name);
    } catch (const app::ConfigError& e) {
        if (app::is_known_config(config_name)) {
            std::cerr << "Error: " << e.what() << std::endl;
            return 1;
        }
    }

    CLI::App cli{"Quorvel Server"};
    cli.allow_extras();
    bool realtime_flag = false;
    cli.add_flag("-r,--enable-realtime", realtime_flag, "Enable real-time collaboration via SocketIO");
    auto* init_db = cli.add_subcommand("init-db", "Initialize database tables");
    auto* migrate = cli.add_subcommand("migrate", "Run database migrations (upgrade to latest version)");
    auto* ensure_admin = cli.add_subcommand("ensure-admin", "Ensure default admin exists (auto-create if missing)");
    auto* create_admin = cli.add_subcommand("create-admin", "Create admin user");
    std::string email, password, name;
    create_admin->add_option("email", email, "Admin email")->required();
    create_admin->add_option("password", password, "Admin password")->required();
    create_admin->add_option("name", name, "Admin name")->required();
    auto* shell = cli.add_subcommand("shell", "Start interactive shell");
    for (auto* sub : {init_db, migrate, ensure_admin, create_admin, shell}) sub->allow_extras();
    cli.require_subcommand(0, 1);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << (create_admin->parsed() ? create_admin->help() : cli.help()) << std::endl;
        std::cerr << "error: " << e.what() << std::endl;
        return 2;
    }
    const bool realtime = realtime_flag || util::ascii_lower(app::env("ENABLE_REALTIME")) == "true";
    const bool serving = !init_db->parsed() && !migrate->parsed() && !ensure_admin->parsed() &&
                         !create_admin->parsed() && !shell->parsed();
    StopSignals stop_signals(serving);

    // Every way out of here stops the background threads the build started (the Socket.IO
    // engine and presence sweep, the workflow engine) before static destruction.
    struct ExitHooks {
        ~ExitHooks() { app::run_exit_hooks(); }
    } exit_hooks;

    // The start-up sequence and `migrate` seed the templates once the schema work is done.
    if (!init_db->parsed() && !ensure_admin->parsed() && !create_admin->parsed() &&
        !shell->parsed())
        app::seed_after_schema_work();

    std::shared_ptr<app::Application> application;
    try {
        application = app::create_app(config_name, realtime);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }

    std::error_code ec;
    std::filesystem::create_directories(application->config.data_dir, ec);
    std::cout << "[Init] Data directory: " << std::filesystem::absolute(application->config.data_dir).string()
              << std::endl;

    try {
        if (init_db->parsed()) {
            app::init_db();
        } else if (migrate->parsed()) {
            app::run_migrations();
            store::end_session();
            app::seed_default_templates();
        } else if (ensure_admin->parsed()) {
            core::ensure_default_admin_exists(application->config.default_admin_email,
                                              application->config.default_admin_password);
        } else if (create_admin->parsed()) {
            core::create_admin(email, password, name);
        } else if (shell->parsed()) {
            app::run_shell(std::cin, std::cout);
        } else {
            return serve(application, config_name, realtime, stop_signals);
        }
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        store::end_session();
        return 1;
    }
    store::end_session();
    return 0;
}
