/*
 * Builds the two halves of a real-time test: an in-process application server on loopback, and a
 * forked Node process that acts as its socket client. Commands go to the peer as JSON lines
 * through its stdin. A background thread reads its stdout and appends each parsed report to a
 * mutex-guarded list, which the waiting methods search. Users are written straight to the store,
 * so the server object has to exist first to create the schema.
 */
#include "realtime/realtime_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "access/tokens.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/uuid.h"

namespace quorvel::testing::realtime_tests {

namespace {

std::string peer_dir() {
    const char* src = std::getenv("QUORVEL_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/realtime/peer";
}

std::string next_ip() {
    static std::atomic<int> n{0};
    int k = ++n;
    return "10.7." + std::to_string((k / 250) % 250) + "." + std::to_string(k % 250 + 1);
}

}  // namespace

RealtimeServer::RealtimeServer(Env env, bool realtime) {
    std::map<std::string, std::string> vars = {
        {"DATA_DIR", dir_.path() + "/data"},
        {"TEST_DATABASE_URL", fresh_database_url(dir_.path())},
        {"SECRET_KEY", "test-secret-key"},
        {"JWT_SECRET_KEY", "test-jwt-secret-key"}};
    // Caller entries replace defaults with the same key, so a test can override even the database
    // URL.
    for (auto& [k, v] : env) vars[k] = v;
    // The environment is set before create_app runs. Members are destroyed in reverse order, so
    // the variables and the directory outlive the server and application.
    env_ = std::make_unique<ScopedEnv>(vars);
    app_ = app::create_app("testing", realtime);
    store::create_all(store::session());
    store::end_session();
    web::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so the real number must be read through port()
    // after start.
    options.port = 0;
    // The handler holds its own shared_ptr and does not capture this.
    auto application = app_;
    server_ = std::make_unique<web::Server>(
        [application](web::Request& r) { return application->handle(r); }, options);
    server_->start();
}

// Requests stop first, so none is being served while the exit hooks run.
RealtimeServer::~RealtimeServer() {
    server_->stop();
    app::run_exit_hooks();
    store::end_session();
}

HttpReply RealtimeServer::request(const std::string& method, const std::string& path,
                                  const std::string& body,
                                  const std::map<std::string, std::string>& headers) {
    return http_request(port(), method, path, body, headers);
}

User make_user(const std::string& stem) {
    static std::atomic<int> n{0};
    const std::string name = stem + std::to_string(++n);
    // The counter restarts in each process; the uuid part keeps emails distinct even if a database
    // is reused.
    const std::string email = name + "-" + util::uuid4().substr(0, 8) + "@example.com";
    auto& s = store::session();
    s.begin();
    core::Value u = core::create_user(s, core::NewUser{email, "Passw0rd!", name});
    // Committed before the session ends, so server threads with other sessions can see the user.
    s.commit();
    store::end_session();
    const std::string id = u["id"].get<std::string>();
    return {id, email, access::create_token(id, "access", 3600, {{"token_version", 0}}), name};
}

// A null body sends no content and no Content-Type. A wrong status records a failure but does not
// stop the test, and an empty reply comes back as null JSON.
json api(RealtimeServer& server, const User& who, const std::string& method,
         const std::string& path, const json& body, int status) {
    std::map<std::string, std::string> headers{{"X-Forwarded-For", next_ip()}};
    if (!who.token.empty()) headers["Authorization"] = "Bearer " + who.token;
    if (!body.is_null()) headers["Content-Type"] = "application/json";
    HttpReply r =
        server.request(method, path, body.is_null() ? std::string() : body.dump(), headers);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return r.body.empty() ? json() : r.body_json();
}

bool node_available() {
    // The static initialiser runs once per process, so later calls reuse the answer, including a
    // failed install.
    static const bool ok = [] {
        if (std::system("node --version >/dev/null 2>&1") != 0) return false;
        struct stat st {};
        const std::string modules = peer_dir() + "/node_modules/socket.io-client";
        if (::stat(modules.c_str(), &st) != 0) {
            const std::string cmd =
                "cd '" + peer_dir() + "' && npm ci --no-audit --no-fund >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) return false;
        }
        return ::stat(modules.c_str(), &st) == 0;
    }();
    return ok;
}

NodePeer::NodePeer() {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    // Computed before the fork, so the child needs no allocation before exec.
    const std::string dir = peer_dir();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        // The relative name peer.js depends on this directory. _exit leaves without running the
        // parent's exit handlers or flushing its copied buffers.
        if (::chdir(dir.c_str()) != 0) _exit(127);
        ::execlp("node", "node", "peer.js", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // With the child's pipe ends closed here, the reader sees end of file once the child is gone.
    in_fd_ = to_child[1];
    out_fd_ = from_child[0];
    reader_ = std::thread([this] { read_loop(); });
}

// Closing stdin signals end of input; the child then gets about one second (50 polls of 20 ms)
// before SIGKILL. The reader is joined before its descriptor is closed.
NodePeer::~NodePeer() {
    if (in_fd_ >= 0) ::close(in_fd_);
    if (pid_ > 0) {
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
}

void NodePeer::read_loop() {
    std::string buf;
    char tmp[65536];
    while (true) {
        ssize_t n = ::read(out_fd_, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
        std::size_t pos;
        // One read may hold several lines or part of one; an unfinished tail stays in buf for the
        // next read.
        while ((pos = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, pos);
            buf.erase(0, pos + 1);
            // Non-throwing parse: an exception escaping this thread would end the process, so
            // lines that are not JSON are dropped.
            json report = json::parse(line, nullptr, false);
            if (report.is_discarded()) continue;
            {
                std::lock_guard lock(mu_);
                reports_.emplace_back(std::move(report), false);
            }
            cv_.notify_all();
        }
    }
}

void NodePeer::send(const json& command) {
    // dump() escapes newlines inside strings, so a command always occupies exactly one line.
    std::string line = command.dump() + "\n";
    [[maybe_unused]] auto n = ::write(in_fd_, line.data(), line.size());
}

void NodePeer::connect(const std::string& id, const std::string& url, const json& options) {
    // The fixed keys are written after the copy, so options cannot override cmd, id or url.
    json c = options;
    c["cmd"] = "connect";
    c["id"] = id;
    c["url"] = url;
    send(c);
}

void NodePeer::emit(const std::string& id, const std::string& event, const json& data) {
    send({{"cmd", "emit"}, {"id", id}, {"event", event}, {"data", data}});
}

// Leaves the data key out entirely, whereas emit with null JSON sends "data": null.
void NodePeer::emit_bare(const std::string& id, const std::string& event) {
    send({{"cmd", "emit"}, {"id", id}, {"event", event}});
}

void NodePeer::close(const std::string& id) {
    send({{"cmd", "close"}, {"id", id}});
}

std::optional<json> NodePeer::wait(const std::function<bool(const json&)>& match,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    // The predicate runs before any sleep, so reports that already arrived match at once. It runs
    // with mu_ held, so match must not call wait or pending. Marking the report taken here means
    // no two waiters get the same one.
    cv_.wait_for(lock, timeout, [&] {
        for (auto& [report, taken] : reports_) {
            if (!taken && match(report)) {
                taken = true;
                found = report;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<json> NodePeer::maybe_event(const std::string& id, const std::string& name,
                                          std::chrono::milliseconds timeout) {
    auto r = wait(
        [&](const json& m) {
            return m.value("id", "") == id && m.value("type", "") == "event" &&
                   m.value("event", "") == name;
        },
        timeout);
    if (!r) return std::nullopt;
    // An event without data yields null JSON, distinct from the nullopt of a time-out.
    return (*r)["data"];
}

json NodePeer::event(const std::string& id, const std::string& name,
                     std::chrono::milliseconds timeout) {
    auto r = maybe_event(id, name, timeout);
    EXPECT_TRUE(r.has_value()) << id << " did not receive " << name;
    return r.value_or(json());
}

// A snapshot that neither waits nor marks anything taken, so a later wait can still return these
// reports.
std::vector<json> NodePeer::pending(const std::string& id, const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (auto& [report, taken] : reports_)
        if (!taken && report.value("id", "") == id &&
            (name.empty() || report.value("event", "") == name))
            out.push_back(report);
    return out;
}

}  // namespace quorvel::testing::realtime_tests
