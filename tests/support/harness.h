// Test harness: a temporary data folder, a fresh database (SQLite file, or a new
// PostgreSQL database when TEST_DATABASE_URL names one), an application built in-process
// and served on a free loopback port, and a small HTTP client.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/application.h"
#include "web/server.h"

namespace quorvel::testing {

using json = nlohmann::json;
using Env = std::map<std::string, std::string>;

// A temporary folder removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A redis-server of a test's own on a fixed free port, started and stopped at will; stopped
// when the object goes. For tests that read what the whole server holds or counts, which other
// programs on a shared server would change.
class ThrowawayRedis {
  public:
    ThrowawayRedis();
    ~ThrowawayRedis();
    std::string url() const;
    bool start();  // true once the server answers
    void stop();

  private:
    std::string pidfile() const;
    TempDir dir_;
    int port_;
};

// Sets environment variables for the life of the object, restoring the old values after.
class ScopedEnv {
public:
    explicit ScopedEnv(std::map<std::string, std::string> set, std::vector<std::string> unset = {});
    ~ScopedEnv();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// True when the tests run against PostgreSQL.
bool on_postgres();
// A fresh, empty database for one test fixture: an SQLite file in `dir`, or a newly
// created PostgreSQL database next to TEST_DATABASE_URL.
std::string fresh_database_url(const std::string& dir);

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    json body_json() const;
    bool has_header(const std::string& name) const;
    std::string header(const std::string& name) const;
};

HttpReply http_request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                       const std::map<std::string, std::string>& headers = {});

// An application on the testing configuration over a fresh database, served on a free port;
// `adjust`, when given, changes the server's options after the application set them (shorter
// deadlines, fewer connections).
class TestServer {
public:
    explicit TestServer(std::map<std::string, std::string> env = {}, const std::string& config = "testing",
                        const std::function<void(web::ServerOptions&)>& adjust = {});
    ~TestServer();
    app::Application& app() { return *app_; }
    std::shared_ptr<app::Application> app_ptr() { return app_; }
    int port() const { return server_->port(); }
    HttpReply get(const std::string& path, const std::map<std::string, std::string>& headers = {});
    HttpReply del(const std::string& path, const std::map<std::string, std::string>& headers = {});
    HttpReply post(const std::string& path, const json& body, const std::map<std::string, std::string>& headers = {});
    HttpReply put(const std::string& path, const json& body, const std::map<std::string, std::string>& headers = {});
    HttpReply request(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::map<std::string, std::string>& headers = {});
    const std::string& data_dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> env_;
    std::shared_ptr<app::Application> app_;
    std::unique_ptr<web::Server> server_;
};

// Runs the quorvel program with the given arguments and environment in `cwd`; captures
// its output (standard output and error together) and exit status.
struct ProcessResult {
    int status = -1;
    std::string output;
};
ProcessResult run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::string& cwd, int timeout_seconds = 60);
std::string program_path();
int free_port();
// How many processes of the machine have `marker` in their command line (zombies have none).
int processes_with(const std::string& marker);
// The whole text of a file such as /proc/<pid>/stat; "" when it cannot be read (the process
// ended before or while it was read, which a file stream would report by throwing).
std::string read_proc_file(const std::string& path);
// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long proc_status_kib(int pid, const std::string& name);

// A quorvel server process started with `env` (as run_program reads it) in `dir`, its output in
// dir/server-<FLASK_PORT>.log; stopped (SIGTERM, then SIGKILL after 5 s) when the object goes.
// With a `launcher` (a program and its arguments, found on PATH), that program is started with
// the server's command line after its own, and `pid` is the launcher's.
class ServerProcess {
  public:
    ServerProcess(const std::map<std::string, std::string>& env, const std::string& dir,
                  const std::vector<std::string>& launcher = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // Sends `signal` and waits at most `within` for the process to end: its exit status (128 plus
    // the signal's number when a signal ended it), or -1 while it still runs.
    int stop(int signal, std::chrono::milliseconds within);
    // Whether it has ended (reaped; it is then stopped already).
    bool ended();
    // Its output so far.
    std::string output() const;

  private:
    int pid_ = 0;
    std::string log_;
};

// A server process on `env` in `dir`, served on a port of its own that it is given in
// FLASK_PORT (written into `port`), answering /api/health; null (and the test told why) when it
// does not come up. A port that another socket took between its choice and the server's start
// is replaced by another.
std::unique_ptr<ServerProcess> start_server_on_free_port(Env env, const std::string& dir, int& port);

// Whether GET /api/health on the port answers 200 within 120 s.
bool wait_healthy(int port);

// The default administrator of a server program started with production_env, and the captcha
// answer it accepts.
inline constexpr const char* kAdminEmail = "admin@example.com";
inline constexpr const char* kAdminPassword = "Admin12345";
inline constexpr const char* kCaptchaAnswer = "QV42";

// The environment of a server program (as ServerProcess takes it) in the production
// configuration: its data and temporary files in `dir` over a fresh database, served on
// 127.0.0.1:`port` with the Redis server at `redis_url`, with test secrets, the default
// administrator above and the fixed captcha answer.
Env production_env(const std::string& dir, int port, const std::string& redis_url);

// A server program on production_env in a temporary folder of its own, with a Redis server of
// its own; stopped when the object goes.
class ProductionServer {
  public:
    ProductionServer();
    // Starts the Redis server and the program; true once the program answers /api/health.
    bool start();
    int port() const { return port_; }
    int pid() const { return process_ ? process_->pid() : 0; }
    const std::string& dir() const { return dir_.path(); }
    const Env& env() const { return env_; }
    // What the program wrote to its standard output and error so far.
    std::string output() const;

  private:
    TempDir dir_;
    ThrowawayRedis redis_;
    int port_;
    Env env_;
    std::unique_ptr<ServerProcess> process_;
};

// Signs in to the server program on `port` as the default administrator: the access token, or
// "" (with a test failure that shows the reply) when the sign-in fails.
std::string admin_login(int port);

// The headers of a JSON request, with `token` as its bearer when one is given.
std::map<std::string, std::string> json_headers(const std::string& token = "");

// Creates a base "B" and a table "T" in it through the API on `port`, asked with `headers`: the
// table's id, or "" (with a test failure that shows the reply) when either is refused.
std::string create_table_over_api(int port, const std::map<std::string, std::string>& headers);

}  // namespace quorvel::testing
