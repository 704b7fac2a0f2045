/*
 * Backs the tests with throwaway resources: temporary folders, databases, a Redis server, the
 * application served inside the test process, and the real program run as a child process. Both
 * ways of serving are reached over loopback through one HTTP client, so a test reads the same kind
 * of reply from either. Child processes go through a single spawn helper, which merges the
 * environment and sends the output to a file that is read back later. Cleanup rests on destructors
 * and on member order: the folder is declared first, so it outlives the servers that write in it.
 * Ports picked ahead of a start are not reserved, so starting and waiting for an answer are
 * separate steps.
 */
#include "support/harness.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cache/redis.h"
#include "mail/services.h"
#include "store/database.h"
#include "store/schema.h"
#include "table_routes/records_routes.h"
#include "workflows/templates.h"

// POSIX leaves it to the program to declare this; spawn_program copies the current environment
// from it.
extern char** environ;

namespace fs = std::filesystem;

namespace quorvel::testing {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer that
    // ends in a null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The port is chosen once and kept, so url() stays the same when a test stops the server and
// starts it again.
ThrowawayRedis::ThrowawayRedis() : port_(free_port()) {}
// This body runs before dir_ is destroyed, so the pid file is still there for stop() to read.
ThrowawayRedis::~ThrowawayRedis() {
    stop();
}
std::string ThrowawayRedis::url() const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/0";
}
std::string ThrowawayRedis::pidfile() const {
    return dir_.path() + "/redis.pid";
}

bool ThrowawayRedis::start() {
    const std::string cmd =
        "redis-server --port " + std::to_string(port_) +
        " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes --pidfile " + pidfile() +
        " --dir " + dir_.path() + " --logfile " + dir_.path() + "/redis.log >/dev/null 2>&1";
    // With --daemonize the command returns once the server has gone to the background, so a zero
    // status does not yet mean that it accepts connections; the ping loop below settles that.
    if (std::system(cmd.c_str()) != 0) return false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        if (cache::RedisClient(url()).ping()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void ThrowawayRedis::stop() {
    // The daemon is not a child of this process, so its pid is known only from the pid file.
    // Without a readable file there is nothing to stop, which makes a second call, or a call
    // before start(), do nothing.
    std::ifstream in(pidfile());
    pid_t pid = 0;
    // A pid of 0 or below must not reach kill, which would take it for a whole process group or
    // for every process it may signal.
    if (!(in >> pid) || pid <= 0) return;
    in.close();
    ::kill(pid, SIGTERM);
    // Signal 0 sends nothing and only tests whether the pid exists; waitpid would not work on a
    // process that is not a child. The wait is at most 100 rounds of 50 ms, about 5 s.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // With the file gone, a later stop() cannot signal a pid that the system has since given to
    // another process.
    std::remove(pidfile().c_str());
}

ScopedEnv::ScopedEnv(std::map<std::string, std::string> set, std::vector<std::string> unset) {
    for (const auto& [k, v] : set) {
        const char* old = std::getenv(k.c_str());
        // An empty optional records that the variable did not exist, which is different from an
        // empty value: the destructor then unsets it instead of setting it to "". Objects whose
        // names overlap must be destroyed in the reverse order of their creation, or an older
        // value is put back too early.
        saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    for (const auto& k : unset) {
        const char* old = std::getenv(k.c_str());
        saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
        ::unsetenv(k.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
    }
}

bool on_postgres() {
    const char* url = std::getenv("TEST_DATABASE_URL");
    return url && std::string(url).rfind("postgres", 0) == 0;
}

std::string fresh_database_url(const std::string& dir) {
    if (!on_postgres()) return "sqlite:///" + (fs::path(dir) / "test.db").string();
    static std::atomic<int> counter{0};
    std::string base = std::getenv("TEST_DATABASE_URL");
    // The pid keeps test processes that run side by side apart, and the counter keeps the fixtures
    // of one process apart: process 4711 makes qvt_4711_1, then qvt_4711_2.
    std::string name = "qvt_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    PGconn* conn = PQconnectdb(base.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish frees it; the
        // result's message below is copied before PQclear for the same reason.
        std::string err = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot reach the test PostgreSQL: " + err);
    }
    PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + err);
    auto slash = base.rfind('/');
    return base.substr(0, slash + 1) + name;
}

// Throws when the body is not valid JSON, an empty body included.
json HttpReply::body_json() const { return json::parse(body); }
// The lookup is exact and http_request stores the names in lower case, so ask for "content-type",
// not "Content-Type".
bool HttpReply::has_header(const std::string& name) const { return headers.count(name) > 0; }
std::string HttpReply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Opens a new connection for each call. An error status is an ordinary reply, while a refused
// connection or a time-out is thrown by Poco; answers_health relies on that difference.
HttpReply http_request(int port, const std::string& method, const std::string& path, const std::string& body,
                       const std::map<std::string, std::string>& headers) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest req(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    bool has_type = false;
    for (const auto& [k, v] : headers) {
        req.set(k, v);
        if (Poco::icompare(k, "Content-Type") == 0) has_type = true;
    }
    // A POST or PUT without a body still states a length of 0, so the server knows that nothing
    // follows. The JSON type is only a default: a Content-Type from the caller, in any letter
    // case, is kept.
    if (!body.empty() || method == "POST" || method == "PUT") {
        if (!has_type) req.setContentType("application/json");
        req.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    std::ostream& os = session.sendRequest(req);
    os << body;
    Poco::Net::HTTPResponse resp;
    std::istream& is = session.receiveResponse(resp);
    HttpReply out;
    out.status = resp.getStatus();
    for (const auto& [k, v] : resp) {
        std::string key = k;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header that occurs more than once, such as Set-Cookie, keeps only the last value met.
        out.headers[key] = v;
    }
    std::ostringstream ss;
    Poco::StreamCopier::copyStream(is, ss);
    out.body = ss.str();
    return out;
}

TestServer::TestServer(std::map<std::string, std::string> env, const std::string& config,
                       const std::function<void(web::ServerOptions&)>& adjust) {
    std::map<std::string, std::string> vars = {{"DATA_DIR", dir_.path() + "/data"},
                                               {"TEST_DATABASE_URL", fresh_database_url(dir_.path())},
                                               {"SECRET_KEY", "test-secret-key"},
                                               {"JWT_SECRET_KEY", "test-jwt-secret-key"}};
    // The caller's values are laid over the defaults, so a test can replace the database or a
    // secret as well as add variables.
    for (auto& [k, v] : env) vars[k] = v;
    // Read after the overlay, so a TEST_DATABASE_URL given by the caller is also used for the
    // other configurations, unless the caller names DATABASE_URL itself.
    if (config != "testing" && !vars.count("DATABASE_URL")) vars["DATABASE_URL"] = vars["TEST_DATABASE_URL"];
    // Set before create_app, so that the application is built under these variables. They stay in
    // force until this object goes, because env_ is destroyed after server_ and app_.
    env_ = std::make_unique<ScopedEnv>(vars);
    app_ = app::create_app(config, false);
    if (config == "testing") {
        // The testing configuration creates no tables at build; the tests want the schema, and
        // the default mail and workflow templates that a build over an existing schema seeds.
        store::create_all(store::session());
        store::end_session();
        mail::init_default_email_templates();
        workflows::init_default_templates();
        store::end_session();
    }
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    app_->configure_server(options);
    options.paced = table_routes::is_record_search;  // as the program serves
    // Runs last, so a test's change wins over both the application's settings and the lines above.
    if (adjust) adjust(options);
    // The handler captures a shared pointer of its own rather than this object, so the application
    // lives at least as long as the handler.
    auto application = app_;
    server_ = std::make_unique<web::Server>([application](web::Request& r) { return application->handle(r); },
                                            options);
    server_->start();
}

TestServer::~TestServer() {
    // The server is stopped before the exit hooks run and the session ends; the members are
    // destroyed only after this body, with the folder last.
    server_->stop();
    app::run_exit_hooks();
    store::end_session();
}

HttpReply TestServer::request(const std::string& method, const std::string& path, const std::string& body,
                              const std::map<std::string, std::string>& headers) {
    return http_request(port(), method, path, body, headers);
}
HttpReply TestServer::get(const std::string& path, const std::map<std::string, std::string>& headers) {
    return request("GET", path, "", headers);
}
HttpReply TestServer::del(const std::string& path, const std::map<std::string, std::string>& headers) {
    return request("DELETE", path, "", headers);
}
HttpReply TestServer::post(const std::string& path, const json& body, const std::map<std::string, std::string>& headers) {
    // A null value is sent as an empty body, not as the text "null"; put() does the same.
    return request("POST", path, body.is_null() ? "" : body.dump(), headers);
}
HttpReply TestServer::put(const std::string& path, const json& body, const std::map<std::string, std::string>& headers) {
    return request("PUT", path, body.is_null() ? "" : body.dump(), headers);
}

std::string program_path() {
    // The child changes its folder before it executes the program, so a relative path here would
    // be looked up from the child's folder. The fallback is absolute for that reason.
    const char* p = std::getenv("QUORVEL_BINARY");
    if (p) return p;
    return (fs::current_path() / "quorvel").string();
}

int free_port() {
    // Port 0 lets the system choose. The socket closes on return, so the number is free for the
    // caller to bind but is not held for it.
    Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
    return s.address().port();
}

std::string read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
    ::close(fd);
    // The loop leaves 0 in `got` at the end of the file and a negative value on an error; text
    // read before an error is dropped, so that a caller does not take half a file for a whole one.
    return got < 0 ? std::string() : text;
}

long proc_status_kib(int pid, const std::string& name) {
    std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
    // The colon keeps a name from matching a longer one that starts the same. For "VmRSS:   5120
    // kB", atol skips the blanks, stops before the unit and gives 5120.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return 0;
}

int processes_with(const std::string& marker) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only folders named by digits alone are processes; "self", for one, would count the
        // caller a second time.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments in cmdline are separated by null bytes, so a marker has to lie within one
        // argument. The calling process is counted too when its own command line holds the marker.
        if (read_proc_file(entry.path() / "cmdline").find(marker) != std::string::npos) ++n;
    }
    return n;
}

namespace {

// Starts the quorvel program with `args` in `cwd`, its standard output and error into
// `out_path`. Environment: this process's, with `env` laid over it ("\x01unset" removes).
int spawn_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::string& cwd, const std::string& out_path,
                  const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> argv_s = launcher;
    argv_s.push_back(program_path());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers, like those in envp below, point into the strings of the vector, so that
    // vector must not change until the spawn is done.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Merging through a map leaves one entry for each name, so an override replaces the inherited
    // value instead of standing beside it.
    std::map<std::string, std::string> envmap;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Only the first '=' separates, so "A=b=c" gives the name A and the value "b=c".
        auto eq = kv.find('=');
        if (eq != std::string::npos) envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v == "\x01unset") envmap.erase(k);
        else envmap[k] = v;
    }
    std::vector<std::string> env_s;
    for (const auto& [k, v] : envmap) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The child carries out these actions in the order they are added. Output is opened before the
    // change of folder, so a relative out_path is taken from this process's folder, and standard
    // error then becomes a copy of the same descriptor, so both streams share one file position
    // and do not overwrite each other.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    auto* spawn = launcher.empty() ? posix_spawn : posix_spawnp;  // a launcher is found on PATH
    int rc = spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The spawn functions return an error number; it is reduced to 0 here, which the callers take
    // to mean that nothing was started.
    return rc == 0 ? pid : 0;
}

}  // namespace

ProcessResult run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::string& cwd, int timeout_seconds) {
    // Output goes to a file rather than a pipe, so a talkative program cannot block on a full pipe
    // while the loop below only polls for its end.
    const std::string out_path = (fs::path(cwd) / ".program-output").string();
    const pid_t pid = spawn_program(args, env, cwd, out_path);
    if (pid <= 0) throw std::runtime_error("cannot start " + program_path());
    ProcessResult result;
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (true) {
        pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGTERM);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Follows the shell's convention: exit code 3 gives 3, and an end by SIGTERM (15) gives 143. A
    // program that handles the SIGTERM of a time-out and exits by itself reports its own code.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    std::ifstream in(out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    result.output = ss.str();
    return result;
}

ServerProcess::ServerProcess(const std::map<std::string, std::string>& env, const std::string& dir,
                             const std::vector<std::string>& launcher) {
    auto port = env.find("FLASK_PORT");
    // The port is looked up in `env` alone, not in this process's environment; without it the file
    // is "server-.log". ProductionServer::output() builds the same name, so the two must change
    // together.
    log_ = dir + "/server-" + (port == env.end() ? std::string() : port->second) + ".log";
    pid_ = spawn_program({}, env, dir, log_, launcher);
}

bool ServerProcess::ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    // Collecting the child frees its pid for reuse, so pid_ is cleared below and neither stop()
    // nor the destructor can signal a stranger. The exit status is not kept, and started() is
    // false from then on.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
}

std::string ServerProcess::output() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {
// Whether a server answers /api/health on `port` within 120 s; with `p`, only while it runs.
bool answers_health(int port, ServerProcess* p = nullptr) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < deadline && !(p && p->ended());) {
        // Until the server listens, http_request throws; that counts as not ready yet, and the
        // loop tries again after 100 ms.
        try {
            if (http_request(port, "GET", "/api/health").status == 200) return true;
        } catch (...) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Tells the test why the process on `port` did not come up, with the end of its output.
void report_unhealthy(ServerProcess& p, int port) {
    // The report shows at most the last 4000 bytes: of 10000 it starts at byte 6000, and a shorter
    // output is shown whole.
    const std::string out = p.output();
    ADD_FAILURE() << "the server on port " << port << (p.ended() ? " ended" : " did not answer in 120 s")
                  << "; the end of its output:\n"
                  << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
}
}  // namespace

std::unique_ptr<ServerProcess> start_server_on_free_port(Env env, const std::string& dir, int& port) {
    for (int attempt = 0;; ++attempt) {
        port = free_port();
        // `env` is a copy, so a new port can be written into it for each attempt without touching
        // the caller's map.
        env["FLASK_PORT"] = std::to_string(port);
        auto p = std::make_unique<ServerProcess>(env, dir);
        if (!p->started()) {
            ADD_FAILURE() << "cannot start " << program_path();
            return nullptr;
        }
        if (answers_health(port, p.get())) return p;
        // Attempts count from 0, so there are at most four starts. Only a server that ended with
        // the address in use gets another port; any other failure is reported at once. The ended
        // process is already reaped, so destroying `p` here does not wait.
        if (attempt < 3 && p->ended() &&
            p->output().find("Address already in use") != std::string::npos)
            continue;
        report_unhealthy(*p, port);
        return nullptr;
    }
}

int ServerProcess::stop(int signal, std::chrono::milliseconds within) {
    // -1 also stands for a process that never started or was already reaped, not just for one that
    // still runs.
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    // When the time runs out, pid_ is kept, so a further stop() with a stronger signal, or the
    // destructor, can still end the process. With `within` at 0 the signal is sent but the loop is
    // not entered, and the answer is -1.
    for (auto deadline = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < deadline;) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

ServerProcess::~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait without a limit does end, and it leaves no
    // zombie behind.
    waitpid(pid_, &status, 0);
}

bool wait_healthy(int port) { return answers_health(port); }

Env production_env(const std::string& dir, int port, const std::string& redis_url) {
    // Each call makes a new database, and on PostgreSQL it can throw. That database is derived
    // from this process's TEST_DATABASE_URL, which is then taken out of the child's environment by
    // the marker that spawn_program understands.
    return {{"DATA_DIR", dir + "/data"},
            {"DATABASE_URL", fresh_database_url(dir)},
            {"TEST_DATABASE_URL", "\x01unset"},
            {"TMPDIR", dir},
            {"FLASK_ENV", "production"},
            {"FLASK_HOST", "127.0.0.1"},
            {"FLASK_PORT", std::to_string(port)},
            {"SECRET_KEY", "production-test-secret"},
            {"JWT_SECRET_KEY", "production-test-jwt-secret"},
            {"REDIS_URL", redis_url},
            {"DEFAULT_ADMIN_EMAIL", kAdminEmail},
            {"DEFAULT_ADMIN_PASSWORD", kAdminPassword},
            {"CAPTCHA_FIXED_ANSWER", kCaptchaAnswer}};
}

// Members are initialised in the order of their declaration, so dir_, redis_ and port_ are ready
// when env_ is built from them. Destruction runs the other way: the program stops first, while its
// Redis server and folder still exist.
ProductionServer::ProductionServer()
    : port_(free_port()), env_(production_env(dir_.path(), port_, redis_.url())) {}

bool ProductionServer::start() {
    // Redis has to answer before the program starts, since REDIS_URL in env_ already points to it.
    if (!redis_.start()) return false;
    process_ = std::make_unique<ServerProcess>(env_, dir_.path());
    return process_->started() && wait_healthy(port_);
}

std::string ProductionServer::output() const {
    std::ifstream in(dir_.path() + "/server-" + std::to_string(port_) + ".log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string admin_login(int port) {
    const HttpReply r = http_request(
        port, "POST", "/api/auth/login",
        json({{"email", kAdminEmail}, {"password", kAdminPassword}, {"captcha", kCaptchaAnswer}})
            .dump(),
        json_headers());
    if (r.status == 200) return r.body_json()["data"]["tokens"].value("access_token", "");
    // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with ""
    // and has to check for it.
    ADD_FAILURE() << "sign-in as the administrator -> " << r.status << " " << r.body;
    return "";
}

std::string create_table_over_api(int port, const std::map<std::string, std::string>& headers) {
    const HttpReply base =
        http_request(port, "POST", "/api/bases", json({{"name", "B"}}).dump(), headers);
    if (base.status != 201) {
        ADD_FAILURE() << "base creation -> " << base.status << " " << base.body;
        return "";
    }
    // The new base's id becomes part of the path, so the table request can only follow a base that
    // was made. Both requests carry the caller's headers, such as those json_headers builds from a
    // token.
    const HttpReply table = http_request(
        port, "POST", "/api/bases/" + base.body_json()["data"]["id"].get<std::string>() + "/tables",
        json({{"name", "T"}}).dump(), headers);
    if (table.status != 201) {
        ADD_FAILURE() << "table creation -> " << table.status << " " << table.body;
        return "";
    }
    return table.body_json()["data"]["id"];
}

std::map<std::string, std::string> json_headers(const std::string& token) {
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
    // Without a token the header is left out altogether rather than sent with an empty bearer, as
    // the sign-in request needs.
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return headers;
}

}  // namespace quorvel::testing
