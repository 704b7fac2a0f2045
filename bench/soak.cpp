// Soak run of the real server program: starts `quorvel` in its production configuration (a
// fresh data folder, SQLite or the PostgreSQL database given) with a `redis-server` of its own,
// signs up and signs in one account per connection, builds a base with two tables joined by a
// two-way link field and some records, then for the given time drives mixed traffic over
// loopback from keep-alive connections: reads of /api/auth/me, record pages and searches, single
// records and their links, record edits, link edits and removals, test runs of users' scripts
// (harmless ones, busy loops, fork bombs, huge allocations, daemons, connections to the host's
// services: each must stay inside its sandbox), and a share of malformed or
// hostile requests (invalid JSON, 100,000-level and 2,001-level nesting, wrong types, huge
// strings, NUL characters, wrong content types, truncated bodies, an absurd Content-Length),
// while slow connections send a partial request head and one header line or byte every few
// seconds, and slow-body connections send a whole head announcing a 100,000-byte body to the
// record batch creation (a route that takes large bodies, so the server gathers it rather than
// refusing it at once) and then one byte of it every few seconds, all reconnecting whenever the
// server closes them. With
// --large-slow-bodies, as many more connections each announce a 50 MiB body (the request limit)
// and send it at 12 KiB/s, above the minimum rate, and six clients send whole 45 MB bodies at
// full speed, one after another with a pause; none of them signs in. Heavy
// clients, each signed in as a user of its own, search a large table (`?search=`) and export it
// (CSV, JSON and .xlsx in turn) one request after another for the whole run; the table is seeded
// before the traffic through the batch-create route, 1,000 records a request.
//
// Each connection signs in as its own user and keeps under the per-user limits of the record
// routes; the client address of every request (X-Forwarded-For, honoured from loopback) comes
// from the benchmark range 198.18.0.0/15. Refusals (4xx, and 429 and the admission control's 503
// with Retry-After counted apart) are expected; any other 5xx, a crash, a normal or heavy request
// left without a reply, a server that no longer answers at the end, or a sign-in lockout that
// does not hold fail the run.
//
//   bench/soak [--duration S] [--database URL] [--server PATH] [--redis URL] [--redis-restart]
//              [--outage S] [--connections N] [--slow N] [--slow-bodies N]
//              [--large-slow-bodies N] [--hostile PCT]
//              [--timeout S] [--big-table K] [--searches N] [--exports M]
//              [--skip KINDS] [--keep]
//
//   --duration S      seconds of traffic (600)
//   --database URL    DATABASE_URL of the server; default TEST_DATABASE_URL when that names
//                     PostgreSQL, else a SQLite file in the run's temporary folder
//   --server PATH     the server program (default: quorvel beside this program's bench/ folder)
//   --redis URL       use this Redis server instead of starting one
//   --redis-restart   stop the Redis server at 40 % of the run for --outage seconds, then start
//                     it again on the same port; the lockout check runs during the outage
//   --outage S        length of the Redis outage (30)
//   --connections N   keep-alive traffic connections, one thread and one user each (64)
//   --slow N          slow connections (200)
//   --slow-bodies N   slow-body connections (100)
//   --large-slow-bodies N  connections sending 50 MiB bodies at 12 KiB/s, with six full-speed
//                     senders of 45 MB bodies (0: none)
//   --hostile PCT     percentage of malformed or hostile requests (2)
//   --timeout S       how long a request may wait for its reply (30; heavy requests: 900)
//   --big-table K     records of the large table that the heavy clients search and export
//                     (1000000; 0: no large table and no heavy clients)
//   --searches N      heavy clients searching the large table (40)
//   --exports M       heavy clients exporting the large table (4)
//   --skip KINDS      leave out these kinds of request, comma-separated short names: me,
//                     tasks-page, people-page, search, get-record, edit-record, link-tasks,
//                     link-people, unlink, record-links, script, invalid-json, nesting-100k,
//                     nesting-2001, wrong-types, huge-strings, nul-text, content-type,
//                     truncated, huge-length
//   --keep            keep the temporary folder (server log, database, cores) after a clean run
//
// The lockout check signs in five times with a wrong password for one account, then with the
// right one: the sixth and seventh attempts must answer 429. It runs with Redis up early in the
// run and, with --redis-restart, again while Redis is down.
//
// Prints requests, status counts (overall and per kind of request, with latencies; the hostile
// kinds also per route), every distinct 5xx (kind, route, status, reply) and the first few in
// full with the server's log lines of their request ids, the slow connections' fate, the server's
// heavy requests apart (answered, deliberate refusals 429 and 503, other 5xx, other), the server's
// RSS (after set-up, at the end, at its peak, and the steady state: the means of the first and
// the last minute after a warm-up and the trend in between), whether the same process still
// answers, how it shut down (with a backtrace from its core when it crashed and gdb is
// installed), and the lockout checks. Exits 0 when the run passed, 1 when it failed, 2 when it
// could not be set up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/loopback.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string clip(const std::string& s, std::size_t n) {
    std::string out =
        s.size() > n ? s.substr(0, n) + "...(" + std::to_string(s.size()) + " bytes)" : s;
    for (auto& c : out)
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    return out;
}

// ------------------------------------------------------------------ options

struct Options {
    int duration = 600;
    std::string database;
    std::string server;
    std::string redis_url;
    bool redis_restart = false;
    int outage = 30;
    int connections = 64;
    int slow = 200;
    int slow_bodies = 100;
    int large_slow_bodies = 0;
    double hostile_pct = 2.0;
    int timeout = 30;
    long big_records = 1000000;
    int searches = 40;
    int exports = 4;
    bool keep = false;
    std::string skip;  // kinds of request left out, by short name
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(
        stderr,
        "soak: %s\nusage: soak [--duration S] [--database URL] [--server PATH] [--redis URL]"
        " [--redis-restart] [--outage S] [--connections N] [--slow N] [--slow-bodies N]"
        " [--large-slow-bodies N]"
        " [--hostile PCT] [--timeout S] [--big-table K] [--searches N] [--exports M]"
        " [--skip KINDS] [--keep]\n",
        why);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        auto number = [&]() {
            const std::string v = value();
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || d < 0) usage(("bad value of " + a).c_str());
            return d;
        };
        if (a == "--duration")
            o.duration = static_cast<int>(number());
        else if (a == "--database")
            o.database = value();
        else if (a == "--server")
            o.server = value();
        else if (a == "--redis")
            o.redis_url = value();
        else if (a == "--redis-restart")
            o.redis_restart = true;
        else if (a == "--outage")
            o.outage = static_cast<int>(number());
        else if (a == "--connections")
            o.connections = static_cast<int>(number());
        else if (a == "--slow")
            o.slow = static_cast<int>(number());
        else if (a == "--slow-bodies")
            o.slow_bodies = static_cast<int>(number());
        else if (a == "--large-slow-bodies")
            o.large_slow_bodies = static_cast<int>(number());
        else if (a == "--hostile")
            o.hostile_pct = number();
        else if (a == "--timeout")
            o.timeout = static_cast<int>(number());
        else if (a == "--big-table")
            o.big_records = static_cast<long>(number());
        else if (a == "--searches")
            o.searches = static_cast<int>(number());
        else if (a == "--exports")
            o.exports = static_cast<int>(number());
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--skip")
            o.skip = value();
        else
            usage(("unknown option " + a).c_str());
    }
    if (o.connections < 1 || o.connections > 64)
        usage("--connections must be 1 to 64 (one address block per connection)");
    if (o.duration < 1 || o.timeout < 1) usage("--duration and --timeout must be at least 1");
    if (o.big_records == 0) o.searches = o.exports = 0;
    if (o.searches + o.exports > 150) usage("--searches and --exports: at most 150 in all");
    if (o.redis_restart && !o.redis_url.empty())
        usage("--redis-restart needs the Redis server that soak starts itself");
    if (o.database.empty()) {
        const char* t = std::getenv("TEST_DATABASE_URL");
        if (t && std::string(t).rfind("postgres", 0) == 0) o.database = t;
    }
    if (o.server.empty()) {
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        o.server = (self.parent_path().parent_path() / "quorvel").string();
    }
    return o;
}

// ------------------------------------------------------------------ child processes

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Starts `argv` in `cwd` with `env` (NAME=value entries), its output appended to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& cwd, const fs::path& log, bool core_dumps) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (core_dumps) {
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

std::string describe_exit(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")" + (WCOREDUMP(status) ? ", core dumped" : "");
    return "status " + std::to_string(status);
}

// Sends SIGTERM and waits up to `grace` seconds, then SIGKILL. Returns the exit status.
int terminate(pid_t pid, double grace) {
    int status = 0;
    ::kill(pid, SIGTERM);
    const auto t0 = Clock::now();
    while (seconds_since(t0) < grace) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

std::string mib(long kib) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return b;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ------------------------------------------------------------------ sockets and HTTP

using quorvel::testing::connect_loopback;
using quorvel::testing::reply_head;
using quorvel::testing::send_all;
using quorvel::testing::status_of;

struct Reply {
    int status = 0;  // 0: no reply
    std::string body;       // with Connection::discard_bodies, its first bytes only
    std::size_t bytes = 0;  // of the body
    std::string failure;  // why there is no reply
    bool close = false;   // the server ends the connection after this reply
    double ms = 0;
};

// One keep-alive HTTP/1.1 connection to the server.
class Connection {
  public:
    Connection(int port, int timeout_s) : port_(port), timeout_s_(timeout_s) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Keeps only the first bytes of each reply's body (exports of a large table), counting
    // the rest.
    void discard_bodies() { discard_ = true; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }

    // Sends a whole request and reads its reply. A connection the server closed while idle
    // is opened again and the request sent once more.
    Reply exchange(const std::string& request) {
        const auto t0 = Clock::now();
        Reply r;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = fd_ >= 0;
            if (!reused && !open()) {
                r.failure = "connect failed";
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no busy loop
                break;
            }
            const bool sent = send_all(fd_, request);
            std::size_t got = 0;
            r = read_reply(&got);
            if (r.status == 0 && reused && got == 0) {  // stale keep-alive connection
                close();
                continue;
            }
            if (!sent && r.status == 0) r.failure = "send failed";
            break;
        }
        if (r.status == 0 || r.close) close();
        r.ms = seconds_since(t0) * 1000;
        return r;
    }

    // Sends `text` on a connection of its own and reads the reply, waiting `wait_s` seconds at
    // most; with `end_sending` the sending side is closed first, as by a client whose body was
    // cut off.
    Reply exchange_once(const std::string& text, bool end_sending, int wait_s) {
        close();
        const auto t0 = Clock::now();
        Reply r;
        if (!open()) {
            r.failure = "connect failed";
            return r;
        }
        timeval tv{wait_s, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        send_all(fd_, text);
        if (end_sending) ::shutdown(fd_, SHUT_WR);
        std::size_t got = 0;
        r = read_reply(&got);
        close();
        r.ms = seconds_since(t0) * 1000;
        return r;
    }

  private:
    bool open() {
        fd_ = connect_loopback(port_, timeout_s_);
        return fd_ >= 0;
    }

    // Appends what the socket gives to buf_; false at end of stream, on error or time-out.
    bool fill(std::string* why, std::size_t* got) {
        char chunk[65536];
        while (true) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                buf_.append(chunk, static_cast<std::size_t>(n));
                *got += static_cast<std::size_t>(n);
                return true;
            }
            if (n == 0)
                *why = "closed by server";
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                *why = "time-out";
            else
                *why = std::string("receive failed: ") + std::strerror(errno);
            return false;
        }
    }

    Reply read_reply(std::size_t* got) {
        Reply r;
        std::size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(&r.failure, got)) return r;
        const std::string head = buf_.substr(0, head_end + 2);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto sp = head.find(' ');
        const int status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
        auto header = [&](const std::string& name) -> std::optional<std::string> {
            const auto at = lower.find("\r\n" + name + ":");
            if (at == std::string::npos) return std::nullopt;
            const auto start = at + 3 + name.size();
            std::string v = lower.substr(start, lower.find("\r\n", start) - start);
            v.erase(0, v.find_first_not_of(' '));
            return v;
        };
        r.close = head.rfind("HTTP/1.0", 0) == 0 || header("connection") == std::string("close");
        std::size_t pos = head_end + 4;
        const auto length = header("content-length");
        const auto encoding = header("transfer-encoding");
        if (encoding && encoding->find("chunked") != std::string::npos) {
            while (true) {
                std::size_t eol;
                while ((eol = buf_.find("\r\n", pos)) == std::string::npos)
                    if (!fill(&r.failure, got)) return r;
                const std::size_t size = std::strtoul(buf_.c_str() + pos, nullptr, 16);
                const std::size_t data = eol + 2;
                while (buf_.size() < data + size + 2)
                    if (!fill(&r.failure, got)) return r;
                r.body.append(buf_, data, size);
                pos = data + size + 2;
                if (size == 0) break;
            }
        } else if (length && discard_) {
            std::size_t left = std::strtoul(length->c_str(), nullptr, 10);
            while (true) {
                const std::size_t have = std::min(left, buf_.size() - pos);
                if (r.body.size() < kKeptBytes)
                    r.body.append(buf_, pos, std::min(have, kKeptBytes - r.body.size()));
                r.bytes += have;
                left -= have;
                buf_.erase(0, pos + have);
                pos = 0;
                if (left == 0) break;
                if (!fill(&r.failure, got)) return r;
            }
        } else if (length) {
            const std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
            while (buf_.size() < pos + size)
                if (!fill(&r.failure, got)) return r;
            r.body = buf_.substr(pos, size);
            pos += size;
        } else {
            std::string why;
            while (fill(&why, got)) {
            }
            r.body = buf_.substr(pos);
            pos = buf_.size();
            r.close = true;
        }
        buf_.erase(0, pos);
        if (!discard_ || r.bytes == 0) r.bytes = r.body.size();
        r.status = status;
        r.failure.clear();
        return r;
    }

    static constexpr std::size_t kKeptBytes = 600;
    int port_;
    int timeout_s_;
    int fd_ = -1;
    std::string buf_;
    bool discard_ = false;
};

std::string request_text(const std::string& method, const std::string& path,
                         const std::string& token, const std::string& client_ip,
                         const std::string& content_type, const std::string& body,
                         std::optional<std::size_t> declared_length = std::nullopt) {
    std::string r =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: quorvel-soak\r\n";
    if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
    if (!client_ip.empty()) r += "X-Forwarded-For: " + client_ip + "\r\n";
    if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
    if (!body.empty() || declared_length || method == "POST" || method == "PUT")
        r += "Content-Length: " + std::to_string(declared_length.value_or(body.size())) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

std::string url_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// ------------------------------------------------------------------ Redis

struct RedisAddress {
    std::string host = "127.0.0.1";
    int port = 6379;
    int db = 0;
    std::string password;
};

RedisAddress parse_redis_url(const std::string& url) {
    RedisAddress a;
    std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        std::string cred = rest.substr(0, at);
        a.password = cred.substr(cred.find(':') == std::string::npos ? 0 : cred.find(':') + 1);
        rest = rest.substr(at + 1);
    }
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        a.db = std::atoi(rest.c_str() + slash + 1);
        rest = rest.substr(0, slash);
    }
    if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        a.port = std::atoi(rest.c_str() + colon + 1);
        rest = rest.substr(0, colon);
    }
    if (!rest.empty() && rest != "localhost") a.host = rest;
    return a;
}

// Runs one command; the reply as text (a bulk or simple string, or an integer), nothing when
// Redis cannot be reached, answers an error or a null.
std::optional<std::string> redis_command(const RedisAddress& a,
                                         const std::vector<std::string>& cmd) {
    if (a.host != "127.0.0.1") return std::nullopt;  // only servers on this machine are read
    const int fd = connect_loopback(a.port, 5);
    if (fd < 0) return std::nullopt;
    auto encode = [](const std::vector<std::string>& words) {
        std::string s = "*" + std::to_string(words.size()) + "\r\n";
        for (auto& w : words) s += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
        return s;
    };
    std::string out;
    int replies = 1;
    if (!a.password.empty()) out += encode({"AUTH", a.password}), ++replies;
    if (a.db != 0) out += encode({"SELECT", std::to_string(a.db)}), ++replies;
    out += encode(cmd);
    std::optional<std::string> result;
    std::string buf;
    char chunk[4096];
    auto line = [&]() -> std::optional<std::string> {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        std::string l = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        return l;
    };
    if (send_all(fd, out)) {
        for (int i = 0; i < replies; ++i) {
            auto l = line();
            if (!l || l->empty()) {
                result.reset();
                break;
            }
            if ((*l)[0] == '$') {
                const long size = std::atol(l->c_str() + 1);
                if (size < 0) {
                    result.reset();
                    continue;
                }
                while (buf.size() < static_cast<std::size_t>(size) + 2) {
                    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0) break;
                    buf.append(chunk, static_cast<std::size_t>(n));
                }
                result = buf.substr(0, static_cast<std::size_t>(size));
                buf.erase(0, std::min(buf.size(), static_cast<std::size_t>(size) + 2));
            } else if ((*l)[0] == '+' || (*l)[0] == ':') {
                result = l->substr(1);
            } else {
                result.reset();
            }
        }
    }
    ::close(fd);
    return result;
}

class RedisServer {
  public:
    RedisServer(fs::path dir, int port) : dir_(std::move(dir)), port_(port) {}
    ~RedisServer() { stop(); }

    bool start() {
        fs::create_directories(dir_);
        pid_ =
            spawn({"/usr/bin/env", "redis-server", "--port", std::to_string(port_), "--bind",
                   "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir_.string()},
                  {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")},
                  dir_, dir_ / "redis.log", false);
        RedisAddress a;
        a.port = port_;
        for (int i = 0; i < 100; ++i) {
            if (redis_command(a, {"PING"}) == std::string("PONG")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() {
        if (pid_ > 0) terminate(pid_, 10);
        pid_ = -1;
    }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

  private:
    fs::path dir_;
    int port_;
    pid_t pid_ = -1;
};

// ------------------------------------------------------------------ kinds and statistics

enum Kind : int {
    // ordinary traffic
    kMe,
    kTaskPage,
    kPeoplePage,
    kSearch,
    kGetRecord,
    kEditRecord,
    kLinkSet,
    kLinkSetReverse,
    kUnlink,
    kRecordLinks,
    kScript,
    // malformed or hostile
    kBadJson,
    kDeep100k,
    kDeep2001,
    kWrongType,
    kHugeString,
    kNulText,
    kWrongContentType,
    kTruncated,
    kHugeLength,
    // lockout check, and the health probe
    kCaptcha,
    kLogin,
    kHealth,
    // heavy clients
    kBigSearch,
    kBigExport,
    kKindCount
};
constexpr int kFirstHostile = kBadJson, kFirstCheck = kCaptcha, kFirstHeavy = kBigSearch;

const char* const kKindNames[kKindCount] = {"GET /api/auth/me",
                                            "GET tasks page",
                                            "GET people page",
                                            "GET records search",
                                            "GET record",
                                            "PUT record values",
                                            "PUT links (tasks)",
                                            "PUT links (people)",
                                            "DELETE link",
                                            "GET record links",
                                            "POST script test run",
                                            "hostile: invalid JSON",
                                            "hostile: nesting 100k",
                                            "hostile: nesting 2001",
                                            "hostile: wrong types",
                                            "hostile: huge strings",
                                            "hostile: NUL text",
                                            "hostile: content type",
                                            "hostile: truncated",
                                            "hostile: huge length",
                                            "check: captcha",
                                            "check: sign-in",
                                            "check: /api/health",
                                            "heavy: big search",
                                            "heavy: big export"};

// Short names of the kinds, for --skip.
const char* const kKindKeys[kKindCount] = {
    "me",           "tasks-page",   "people-page", "search",       "get-record", "edit-record",
    "link-tasks",   "link-people",  "unlink",      "record-links", "script",     "invalid-json",
    "nesting-100k", "nesting-2001", "wrong-types", "huge-strings", "nul-text",   "content-type",
    "truncated",    "huge-length",  "captcha",     "sign-in",      "health",     "big-search",
    "big-export"};

// The kinds named in a comma-separated list; an unknown name ends the program.
std::vector<bool> parse_skip(const std::string& list) {
    std::vector<bool> skip(kKindCount, false);
    std::stringstream ss(list);
    for (std::string name; std::getline(ss, name, ',');) {
        if (name.empty()) continue;
        const auto at = std::find_if(kKindKeys, kKindKeys + kFirstCheck,
                                     [&](const char* k) { return name == k; });
        if (at == kKindKeys + kFirstCheck) {
            std::string known;
            for (int k = 0; k < kFirstCheck; ++k)
                known += std::string(k ? ", " : "") + kKindKeys[k];
            std::fprintf(stderr, "soak: unknown kind '%s' in --skip (kinds: %s)\n", name.c_str(),
                         known.c_str());
            std::exit(2);
        }
        skip[static_cast<std::size_t>(at - kKindKeys)] = true;
    }
    return skip;
}

struct KindStats {
    long requests = 0;
    std::map<int, long> statuses;  // 0: no reply
    long busy = 0;                 // of the 503s, the admission control's deliberate ones
    std::vector<float> ms;
    std::map<std::string, std::map<int, long>> routes;  // statuses per route, of hostile kinds
};

void merge_into(std::vector<KindStats>& to, const std::vector<KindStats>& from) {
    for (std::size_t k = 0; k < to.size(); ++k) {
        to[k].requests += from[k].requests;
        to[k].busy += from[k].busy;
        for (auto& [st, n] : from[k].statuses) to[k].statuses[st] += n;
        to[k].ms.insert(to[k].ms.end(), from[k].ms.begin(), from[k].ms.end());
        for (auto& [route, statuses] : from[k].routes)
            for (auto& [st, n] : statuses) to[k].routes[route][st] += n;
    }
}

struct ServerFault {
    double at;  // seconds into the traffic
    int kind;
    std::string route, request_body;
    int status;
    std::string reply, request_id;
    bool log_read = false;
    std::vector<std::string> log;  // the server's log lines naming the request id
};

struct Shared {
    Clock::time_point start;
    std::atomic<bool> stop{false};
    std::atomic<long> requests{0}, fives{0}, limited{0}, unanswered{0}, busy{0};
    std::atomic<bool> redis_down{false};
    std::atomic<long> fives_during_outage{0};
    std::mutex mu;
    std::vector<ServerFault> faults;  // every 5xx, kept up to a cap
    std::map<std::tuple<int, std::string, int, std::string>, long> distinct_faults;
    std::vector<std::string> unanswered_samples;
};

std::string request_id_of(const std::string& body) {
    try {
        const json j = json::parse(body);
        return j.contains("request_id") && j["request_id"].is_string()
                   ? j["request_id"].get<std::string>()
                   : "";
    } catch (...) {
        return "";
    }
}

// What a 5xx said, short enough to group replies by: its message and error word.
std::string reply_gist(const std::string& body) {
    try {
        const json j = json::parse(body);
        std::string g = j.value("message", json("")).is_string() ? j.value("message", "") : "";
        if (j.contains("error") && j["error"].is_string())
            g += " [" + j["error"].get<std::string>() + "]";
        return g.empty() ? clip(body, 120) : g;
    } catch (...) {
        return clip(body, 120);
    }
}

// A 503 of the admission control (a request that found no worker or no heavy-work slot in time):
// a deliberate refusal, not a fault.
bool deliberate_busy(const Reply& r) {
    return r.status == 503 && r.body.find("\"service_unavailable\"") != std::string::npos;
}

void record(Shared& shared, std::vector<KindStats>& stats, int kind, const std::string& route,
            const std::string& request_body, const Reply& r) {
    KindStats& k = stats[static_cast<std::size_t>(kind)];
    ++k.requests;
    ++k.statuses[r.status];
    if (kind >= kFirstHostile && kind < kFirstCheck) ++k.routes[route][r.status];
    k.ms.push_back(static_cast<float>(r.ms));
    shared.requests.fetch_add(1, std::memory_order_relaxed);
    if (r.status == 429) shared.limited.fetch_add(1, std::memory_order_relaxed);
    if (r.status == 0 && (kind < kFirstHostile || kind >= kFirstHeavy)) {
        shared.unanswered.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(shared.mu);
        if (shared.unanswered_samples.size() < 10)
            shared.unanswered_samples.push_back(std::string(kKindNames[kind]) + " " + route + ": " +
                                                r.failure);
    }
    if (deliberate_busy(r)) {
        ++k.busy;
        shared.busy.fetch_add(1, std::memory_order_relaxed);
    } else if (r.status >= 500) {
        shared.fives.fetch_add(1, std::memory_order_relaxed);
        if (shared.redis_down) shared.fives_during_outage.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(shared.mu);
        ++shared.distinct_faults[{kind, route, r.status, reply_gist(r.body)}];
        if (shared.faults.size() < 1000)
            shared.faults.push_back({seconds_since(shared.start), kind, route,
                                     clip(request_body, 160), r.status, clip(r.body, 600),
                                     request_id_of(r.body)});
    }
}

// The server's log lines of the first few 5xx, found by their request ids while the log file
// that holds them is still there (the log is rotated every few megabytes under this load).
void attach_log_lines(Shared& shared, const fs::path& logs) {
    std::vector<std::pair<std::size_t, std::string>> wanted;
    {
        std::lock_guard lock(shared.mu);
        for (std::size_t i = 0; i < std::min<std::size_t>(5, shared.faults.size()); ++i)
            if (!shared.faults[i].log_read && !shared.faults[i].request_id.empty())
                wanted.emplace_back(i, shared.faults[i].request_id);
    }
    for (auto& [i, id] : wanted) {
        std::vector<std::string> found;
        for (const char* name : {"quorvel.log.1", "quorvel.log"}) {
            std::ifstream in(logs / name);
            bool inside = false;  // continuation lines (stack traces) of a matching line
            for (std::string line; std::getline(in, line);) {
                const bool stamped =
                    line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0]));
                if (stamped) inside = line.find(id) != std::string::npos;
                if (inside && found.size() < 20) found.push_back(clip(line, 300));
            }
        }
        std::lock_guard lock(shared.mu);
        shared.faults[i].log = std::move(found);
        shared.faults[i].log_read = true;
    }
}

// ------------------------------------------------------------------ set-up over HTTP

struct Account {
    std::string email, password, id, access, refresh;
};

struct Fixture {
    std::string base_id, tasks, people, workflow_id;
    std::string f_name, f_count, f_done, f_notes, f_owners;  // fields of Tasks
    std::string p_name, p_age, p_tasks;  // fields of People (p_tasks: inverse link)
    std::vector<std::string> task_ids, people_ids;
    std::string items, i_name, i_count, i_notes;  // the large table and its fields
    long items_count = 0;
};

struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Requests of the set-up: any answer but the expected status aborts the run.
class Api {
  public:
    Api(int port, int timeout) : conn_(port, timeout) {}

    json call(const std::string& method, const std::string& path, const json& body,
              const std::string& token, int expect, const std::string& ip = "198.19.255.1") {
        const std::string text = body.is_null() ? "" : body.dump();
        const Reply r = conn_.exchange(
            request_text(method, path, token, ip, text.empty() ? "" : "application/json", text));
        if (r.status != expect)
            throw SetupError(
                method + " " + path + " answered " +
                (r.status ? std::to_string(r.status) + " " + clip(r.body, 400) : r.failure));
        try {
            return json::parse(r.body);
        } catch (const std::exception&) {
            throw SetupError(method + " " + path + ": reply is not JSON: " + clip(r.body, 200));
        }
    }

  private:
    Connection conn_;
};

// The code of the captcha just issued for `scene` to `ip`, as the image shows it: read from the
// Redis server that holds it.
std::string captcha_code(const RedisAddress& redis, const std::string& scene,
                         const std::string& ip) {
    auto stored = redis_command(redis, {"GET", "captcha:auth:" + scene + ":" + ip});
    if (!stored) return "";
    try {
        return json::parse(*stored).value("code", "");
    } catch (...) {
        return "";
    }
}

void sign_up_and_in(int port, int timeout, const RedisAddress& redis, Account& a,
                    const std::string& ip) {
    Api api(port, timeout);
    api.call("GET", "/api/auth/captcha?key=register", nullptr, "", 200, ip);
    api.call("POST", "/api/auth/register",
             {{"email", a.email},
              {"password", a.password},
              {"name", a.email.substr(0, a.email.find('@'))},
              {"captcha", captcha_code(redis, "register", ip)}},
             "", 201, ip);
    api.call("GET", "/api/auth/captcha?key=login", nullptr, "", 200, ip);
    const json in = api.call("POST", "/api/auth/login",
                             {{"email", a.email},
                              {"password", a.password},
                              {"captcha", captcha_code(redis, "login", ip)}},
                             "", 200, ip);
    a.id = in["data"]["user"]["id"];
    a.access = in["data"]["tokens"]["access_token"];
    a.refresh = in["data"]["tokens"]["refresh_token"];
}

std::vector<std::string> batch_create(Api& api, const std::string& token, const std::string& table,
                                      const std::vector<json>& values) {
    json records = json::array();
    for (auto& v : values) records.push_back({{"values", v}});
    const json r = api.call("POST", "/api/tables/" + table + "/records/batch",
                            {{"records", records}}, token, 200);
    return r["data"]["record_ids"].get<std::vector<std::string>>();
}

Fixture build_fixture(int port, int timeout, const std::vector<Account>& users,
                      const std::string& tag) {
    Api api(port, timeout);
    const std::string& owner = users[0].access;
    Fixture f;
    f.base_id = api.call("POST", "/api/bases", {{"name", "Soak " + tag}}, owner, 201)["data"]["id"];
    const json tasks = api.call("POST", "/api/bases/" + f.base_id + "/tables", {{"name", "Tasks"}},
                                owner, 201)["data"];
    const json people = api.call("POST", "/api/bases/" + f.base_id + "/tables",
                                 {{"name", "People"}}, owner, 201)["data"];
    f.tasks = tasks["id"];
    f.people = people["id"];
    f.f_name = tasks["primary_field_id"];
    f.p_name = people["primary_field_id"];
    auto field = [&](const std::string& table, const std::string& name, const std::string& type) {
        return api
            .call("POST", "/api/tables/" + table + "/fields", {{"name", name}, {"type", type}},
                  owner, 201)["data"]["id"]
            .get<std::string>();
    };
    f.f_count = field(f.tasks, "Count", "number");
    f.f_done = field(f.tasks, "Done", "checkbox");
    f.f_notes = field(f.tasks, "Notes", "long_text");
    f.p_age = field(f.people, "Age", "number");
    const json link = api.call("POST", "/api/fields/link",
                               {{"table_id", f.tasks},
                                {"target_table_id", f.people},
                                {"relationship_type", "many_to_many"},
                                {"name", "Owners"},
                                {"bidirectional", true}},
                               owner, 201)["data"];
    f.f_owners = link["field"]["id"];
    f.p_tasks = link["inverse_field"]["id"];
    // A workflow whose script node the members (administrators of the base) test-run.
    f.workflow_id = api.call("POST", "/api/bases/" + f.base_id + "/workflows",
                             {{"name", "Scripts"}, {"table_id", f.tasks}}, owner, 201)["data"]["id"];

    // Members, at most 100 a request.
    for (std::size_t from = 1; from < users.size(); from += 100) {
        json members = json::array();
        for (std::size_t i = from; i < std::min(users.size(), from + 100); ++i)
            members.push_back({{"email", users[i].email}, {"role", "admin"}});
        const json added = api.call("POST", "/api/bases/" + f.base_id + "/members/batch",
                                    {{"members", members}}, owner, 200);
        if (added["data"].value("success_count", 0) != static_cast<int>(members.size()))
            throw SetupError("adding members: " + clip(added.dump(), 400));
    }

    std::vector<json> values;
    for (int i = 0; i < 100; ++i)
        values.push_back({{f.p_name, "Person " + std::to_string(i)}, {f.p_age, 20 + i % 50}});
    f.people_ids = batch_create(api, owner, f.people, values);
    values.clear();
    for (int i = 0; i < 200; ++i)
        values.push_back({{f.f_name, "Task " + std::to_string(i)},
                          {f.f_count, i},
                          {f.f_done, i % 3 == 0},
                          {f.f_notes, "first notes of task " + std::to_string(i)}});
    f.task_ids = batch_create(api, owner, f.tasks, values);
    for (int i = 0; i < 20; ++i)
        api.call(
            "PUT",
            "/api/records/" + f.task_ids[static_cast<std::size_t>(i)] + "/links/" + f.f_owners,
            {{"target_record_ids", json::array({f.people_ids[static_cast<std::size_t>(i)],
                                                f.people_ids[static_cast<std::size_t>(i + 1)]})}},
            owner, 200);
    return f;
}

// A user's limited requests of the last 61 seconds: at most `limit` in any such span, so
// that the server's fixed windows never see more, wherever they start (Redis restarts and
// refusals move them).
// After a refusal all of them wait the whole window, as the reply asks.
struct Budget {
    std::deque<Clock::time_point> sent;
    Clock::time_point held_until;
    bool take(std::size_t limit) {
        const auto now = Clock::now();
        if (now < held_until) return false;
        while (!sent.empty() && now - sent.front() > std::chrono::seconds(61)) sent.pop_front();
        if (sent.size() >= limit) return false;
        sent.push_back(now);
        return true;
    }
    void hold() { held_until = Clock::now() + std::chrono::seconds(61); }
};

// Batch creations per user and minute that the route allows, less some slack.
constexpr std::size_t kBatchBudget = 190;

// Makes the large table ("Items": a name, a count and notes) in the base and fills it with
// `count` records through the batch-create route, 1,000 records a request, from up to eight
// connections, each signed in as another user and kept under that user's limit.
void seed_big_table(int port, int timeout, const std::vector<Account>& users, Fixture& f,
                    long count) {
    Api api(port, timeout);
    const std::string& owner = users[0].access;
    const json items = api.call("POST", "/api/bases/" + f.base_id + "/tables", {{"name", "Items"}},
                                owner, 201)["data"];
    f.items = items["id"];
    f.i_name = items["primary_field_id"];
    auto field = [&](const std::string& name, const std::string& type) {
        return api
            .call("POST", "/api/tables/" + f.items + "/fields", {{"name", name}, {"type", type}},
                  owner, 201)["data"]["id"]
            .get<std::string>();
    };
    f.i_count = field("Count", "number");
    f.i_notes = field("Notes", "long_text");
    f.items_count = count;
    const long batches = (count + 999) / 1000;
    std::atomic<long> next{0};
    std::mutex mu;
    std::string error;
    std::vector<std::thread> seeders;
    const auto t0 = Clock::now();
    for (std::size_t t = 0; t < std::min<std::size_t>(8, users.size()); ++t)
        seeders.emplace_back([&, t] {
            Api seeder(port, std::max(timeout, 120));
            Budget budget;
            const std::string ip = "198.19.252." + std::to_string(t + 1);
            for (long b; (b = next++) < batches;) {
                while (!budget.take(kBatchBudget))
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                json records = json::array();
                for (long i = b * 1000; i < std::min(count, (b + 1) * 1000); ++i)
                    records.push_back(
                        {{"values",
                          {{f.i_name, "Item " + std::to_string(i)},
                           {f.i_count, i},
                           {f.i_notes, "notes of item " + std::to_string(i) + ", batch " +
                                           std::to_string(b) + ", seeded for the soak run"}}}});
                try {
                    seeder.call("POST", "/api/tables/" + f.items + "/records/batch",
                                {{"records", records}}, users[t].access, 200, ip);
                } catch (const std::exception& e) {
                    std::lock_guard lock(mu);
                    error = e.what();
                    next = batches;
                }
                if (b % 100 == 99)
                    std::fprintf(stderr, "soak: seeded %ld of %ld records (%.0f s)\n",
                                 std::min(count, (b + 1) * 1000), count, seconds_since(t0));
            }
        });
    for (auto& t : seeders) t.join();
    if (!error.empty()) throw SetupError("seeding the large table: " + error);
}

// ------------------------------------------------------------------ traffic

const std::string& deep_array(int depth) {
    static std::mutex mu;
    static std::map<int, std::string> made;
    std::lock_guard lock(mu);
    auto& s = made[depth];
    if (s.empty())
        s = std::string(static_cast<std::size_t>(depth), '[') +
            std::string(static_cast<std::size_t>(depth), ']');
    return s;
}

const std::string& huge_text() {
    static const std::string s(1 << 20, 'x');
    return s;
}

// Requests per user and minute that the record routes allow, less some slack.
constexpr std::size_t kQueryBudget = 180, kWriteBudget = 90, kScriptBudget = 20;

class Driver {
  public:
    Driver(int index, int port, const Options& o, const std::vector<bool>& skip, const Fixture& f,
           Account& user, Shared& shared)
        : index_(index),
          skip_(skip),
          conn_(port, o.timeout),
          f_(f),
          user_(user),
          shared_(shared),
          hostile_pct_(o.hostile_pct),
          rng_(static_cast<unsigned>(index) * 7919u + 17u),
          stats_(kKindCount) {}

    void run() {
        auto refreshed = Clock::now();
        while (!shared_.stop.load(std::memory_order_relaxed)) {
            if (seconds_since(refreshed) > 2700) {  // access tokens last an hour
                refresh_token();
                refreshed = Clock::now();
            }
            if (std::uniform_real_distribution<double>(0, 100)(rng_) < hostile_pct_)
                hostile();
            else
                ordinary();
        }
    }

    std::vector<KindStats>& stats() { return stats_; }

  private:
    // A client address of this connection's block of 2048 in 198.18.0.0/15.
    std::string next_ip() {
        const std::uint32_t a = (198u << 24) | (18u << 16) |
                                (static_cast<std::uint32_t>(index_) * 2048u + (++n_ % 2048u));
        return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
               std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    template <class T>
    const T& any(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
    }

    // Edits go mostly to a few hot records, so that writers meet on the same rows.
    const std::string& task() {
        return pick(10) < 6 ? f_.task_ids[static_cast<std::size_t>(pick(8))] : any(f_.task_ids);
    }
    const std::string& person() {
        return pick(10) < 6 ? f_.people_ids[static_cast<std::size_t>(pick(4))] : any(f_.people_ids);
    }

    void send(int kind, const std::string& method, const std::string& path, const std::string& body,
              const std::string& content_type = "application/json") {
        const std::string route = method + " " + route_of(path);
        const Reply r = conn_.exchange(request_text(method, path, user_.access, next_ip(),
                                                    body.empty() ? "" : content_type, body));
        record(shared_, stats_, kind, route, body, r);
        if (r.status == 429) {
            if (route.rfind("GET /api/tables/{id}/records", 0) == 0) query_.hold();
            if (route == "PUT /api/records/{id}") write_.hold();
            if (kind == kScript) script_.hold();
        }
    }

    // The path with ids and query values replaced by placeholders, to group replies by.
    std::string route_of(std::string path) const {
        const auto q = path.find('?');
        std::string query = q == std::string::npos ? "" : path.substr(q);
        path = path.substr(0, q);
        std::string out;
        std::stringstream ss(path);
        std::string part;
        while (std::getline(ss, part, '/')) {
            if (part.empty()) continue;
            out += "/" + (part.size() == 36 && part[8] == '-' ? std::string("{id}") : part);
        }
        std::string keys;
        std::stringstream qs(query.empty() ? "" : query.substr(1));
        while (std::getline(qs, part, '&'))
            keys += (keys.empty() ? "?" : "&") + part.substr(0, part.find('=')) + "=";
        return out + keys;
    }

    // Share of each ordinary kind in 100; a kind whose per-user budget is spent this minute,
    // or that is skipped, gives way to another roll.
    static constexpr std::array<int, kFirstHostile> kShares = {18, 15, 5, 5, 10, 20, 13, 5, 4, 3, 2};

    int choose_ordinary() {
        for (int tries = 0; tries < 20; ++tries) {
            int roll = pick(100), kind = 0;
            while (roll >= kShares[static_cast<std::size_t>(kind)])
                roll -= kShares[static_cast<std::size_t>(kind++)];
            if (skip_[static_cast<std::size_t>(kind)]) continue;
            if (kind == kTaskPage || kind == kPeoplePage || kind == kSearch) {
                if (!query_.take(kQueryBudget)) continue;
            } else if (kind == kEditRecord && !write_.take(kWriteBudget)) {
                continue;
            } else if (kind == kScript && !script_.take(kScriptBudget)) {
                continue;
            }
            return kind;
        }
        return kMe;
    }

    void ordinary() {
        const int kind = choose_ordinary();
        switch (kind) {
            case kMe:
                return send(kind, "GET", "/api/auth/me", "");
            case kTaskPage:
            case kPeoplePage: {
                const bool tasks = kind == kTaskPage;
                return send(kind, "GET",
                            "/api/tables/" + (tasks ? f_.tasks : f_.people) + "/records?page=" +
                                std::to_string(1 + pick(tasks ? 10 : 5)) + "&per_page=20",
                            "");
            }
            case kSearch:
                return send(kind, "GET",
                            "/api/tables/" + f_.tasks + "/records?search=" +
                                url_encode("Task 1" + std::to_string(pick(10))) + "&per_page=50",
                            "");
            case kGetRecord:
                return send(kind, "GET", "/api/records/" + (pick(2) ? task() : person()), "");
            case kEditRecord: {
                const long n = ++edits_;
                json values = {{f_.f_count, n},
                               {f_.f_done, n % 2 == 0},
                               {f_.f_notes, "edit " + std::to_string(n) + " by connection " +
                                                std::to_string(index_)}};
                return send(kind, "PUT", "/api/records/" + task(), json{{"values", values}}.dump());
            }
            case kLinkSet:
            case kLinkSetReverse: {
                const bool forward = kind == kLinkSet;
                json targets = json::array();
                for (int i = pick(forward ? 4 : 3); i > 0; --i)
                    targets.push_back(forward ? person() : task());
                return send(kind, "PUT",
                            "/api/records/" + (forward ? task() + "/links/" + f_.f_owners
                                                       : person() + "/links/" + f_.p_tasks),
                            json{{"target_record_ids", targets}}.dump());
            }
            case kUnlink:
                return send(kind, "DELETE",
                            "/api/records/" + task() + "/links/" + f_.f_owners +
                                "?target_record_id=" + person(),
                            "");
            case kScript: {
                // Users' code, harmless or hostile; the sandbox must keep every kind to its run.
                static const std::array<std::pair<int, const char*>, 6> scripts = {{
                    {5, "result = sum(range(1000))"},
                    {2, "while True:\n    pass"},
                    {5, "import os\nwhile True:\n    os.fork()"},
                    {5, "block = bytearray(2 << 30)"},
                    {5, "import os\nif os.fork() == 0:\n    os.setsid()\n    if os.fork() == 0:\n"
                        "        import time\n        time.sleep(30)\n    os._exit(0)\nresult = 1"},
                    {5, "import socket\nsocket.create_connection(('127.0.0.1', 6379), timeout=1)"},
                }};
                const auto& [timeout, source] = scripts[static_cast<std::size_t>(pick(6))];
                return send(kind, "POST", "/api/workflows/" + f_.workflow_id + "/nodes/script/test",
                            json{{"language", "python"}, {"timeout", timeout}, {"script_source", source}}
                                .dump());
            }
            default:
                return send(kind, "GET", "/api/records/" + task() + "/links", "");
        }
    }

    // A malformed or hostile request of a kind drawn at random, to one of the routes that read
    // a body: a record edit (while the user's write budget lasts), a link edit, the profile or
    // sign-in.
    void hostile() {
        std::vector<int> kinds;
        for (int k = kFirstHostile; k < kFirstCheck; ++k)
            if (!skip_[static_cast<std::size_t>(k)]) kinds.push_back(k);
        if (kinds.empty()) return ordinary();
        const int kind = any(kinds);
        ++hostile_sent_;
        int route = pick(4);
        if (route == 0 && !write_.take(kWriteBudget)) route = 1;
        std::string method = "PUT", path;
        std::function<std::string(const std::string&)> wrap;  // a value into a body of the route
        switch (route) {
            case 0:
                path = "/api/records/" + any(f_.task_ids);
                wrap = [this](const std::string& v) {
                    return "{\"values\":{\"" + f_.f_notes + "\":" + v + "}}";
                };
                break;
            case 1:
                path = "/api/records/" + any(f_.task_ids) + "/links/" + f_.f_owners;
                wrap = [](const std::string& v) { return "{\"target_record_ids\":" + v + "}"; };
                break;
            case 2:
                path = "/api/auth/me";
                wrap = [](const std::string& v) { return "{\"name\":" + v + "}"; };
                break;
            default:
                method = "POST";
                path = "/api/auth/login";
                // A new address each time, so that these refusals lock no one out.
                wrap = [n = std::to_string(index_) + "-" +
                            std::to_string(hostile_sent_)](const std::string& v) {
                    return "{\"email\":\"nobody" + n + "@soak.invalid\",\"password\":" + v +
                           ",\"captcha\":\"0000\"}";
                };
        }
        const std::string good = wrap("\"Value-1\"");
        switch (kind) {
            case kBadJson: {
                static const char* const bad[] = {"{\"values\": {",
                                                  "{'values': 1}",
                                                  "{\"a\": tru}",
                                                  "\xff\xfe{}",
                                                  "{\"values\":{\"x\":\"\xc3\x28\"}}",
                                                  "[1,,2]"};
                const std::string body = pick(2) ? wrap("\"\xff\xfe\xfd\"") : bad[pick(6)];
                return send(kind, method, path, body);
            }
            case kDeep100k:
                return send(kind, method, path, wrap(deep_array(100000)));
            case kDeep2001:
                return send(kind, method, path, wrap(deep_array(2001)));
            case kWrongType: {
                static const char* const values[] = {"null",        "5",        "true", "{}",
                                                     "[1,null,{}]", "\"text\"", "1e400"};
                const std::string v = values[pick(7)];
                if (route == 0 && pick(2))
                    return send(kind, method, path, "{\"values\":" + v + "}");
                if (route == 2 && pick(2)) return send(kind, method, path, "{\"name\":null}");
                return send(kind, method, path, wrap(v));
            }
            case kHugeString: {
                // Stored record values are kept small: a huge text goes to the other routes.
                if (route == 0)
                    return send(kind, "PUT", "/api/auth/me", "{\"name\":\"" + huge_text() + "\"}");
                return send(kind, method, path, wrap("\"" + huge_text() + "\""));
            }
            case kNulText:
                return send(kind, method, path, wrap("\"Ab\\u0000cdefg1\""));
            case kWrongContentType: {
                static const char* const types[] = {
                    "text/plain", "application/x-www-form-urlencoded",
                    "multipart/form-data; boundary=soak", "application/xml"};
                return send(kind, method, path, good, types[pick(4)]);
            }
            case kTruncated: {
                const std::string head_and_part =
                    request_text(method, path, user_.access, next_ip(), "application/json",
                                 good.substr(0, good.size() / 2), good.size() + 4096);
                const Reply r = conn_.exchange_once(head_and_part, true, 15);
                return record(shared_, stats_, kind, method + " " + route_of(path),
                              good.substr(0, good.size() / 2), r);
            }
            default: {  // kHugeLength: the head alone, the server should not wait for the body
                const std::string head =
                    request_text(method, path, user_.access, next_ip(), "application/json", "",
                                 std::size_t{999999999999});
                const Reply r = conn_.exchange_once(head, false, 10);
                return record(shared_, stats_, kind, method + " " + route_of(path), "", r);
            }
        }
    }

    void refresh_token() {
        const Reply r = conn_.exchange(
            request_text("POST", "/api/auth/refresh", user_.refresh, next_ip(), "", ""));
        try {
            if (r.status == 200) user_.access = json::parse(r.body)["data"]["access_token"];
        } catch (...) {
        }
    }

    int index_;
    std::vector<bool> skip_;
    Connection conn_;
    const Fixture& f_;
    Account& user_;
    Shared& shared_;
    double hostile_pct_;
    std::mt19937 rng_;
    std::vector<KindStats> stats_;
    Budget query_, write_, script_;
    std::uint32_t n_ = 0;
    long edits_ = 0;
    long hostile_sent_ = 0;
};

// ------------------------------------------------------------------ heavy clients

// How long a heavy request may wait for its reply: an export of a large table is written whole
// before its first byte is sent.
constexpr int kHeavyTimeout = 900;
// Exports per user and minute that the route allows, less one.
constexpr std::size_t kExportBudget = 9;

// One user that searches the large table, or exports it, one request after another until the
// run ends; the request under way then finishes. A refusal (429, 503) is followed by a pause.
class HeavyClient {
  public:
    HeavyClient(int index, bool exports, int port, const Fixture& f, const Account& user,
                Shared& shared)
        : index_(index),
          exports_(exports),
          conn_(port, kHeavyTimeout),
          f_(f),
          user_(user),
          shared_(shared),
          rng_(static_cast<unsigned>(index) * 104729u + 7u),
          stats_(kKindCount) {
        conn_.discard_bodies();
    }

    void run() {
        static const char* const formats[] = {"csv", "json", "excel"};
        long n = 0;
        while (!shared_.stop.load(std::memory_order_relaxed)) {
            const std::string ip = "198.19.251." + std::to_string(index_ % 250 + 1);
            Reply r;
            std::string route;
            if (exports_) {
                if (!budget_.take(kExportBudget)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    continue;
                }
                const char* format = formats[(index_ + n++) % 3];
                route = std::string("POST /api/export/") + format;
                r = conn_.exchange(request_text("POST", std::string("/api/export/") + format,
                                                user_.access, ip, "application/json",
                                                json{{"table_id", f_.items}}.dump()));
                record(shared_, stats_, kBigExport, route, "", r);
                if (r.status == 200) exported_bytes_ += r.bytes;
            } else {
                const long item =
                    std::uniform_int_distribution<long>(0, std::max(0L, f_.items_count - 1))(rng_);
                route = "GET /api/tables/{id}/records?search=";
                r = conn_.exchange(request_text("GET",
                                                "/api/tables/" + f_.items + "/records?search=" +
                                                    url_encode("Item " + std::to_string(item)) +
                                                    "&per_page=50",
                                                user_.access, ip, "", ""));
                record(shared_, stats_, kBigSearch, route, "", r);
            }
            if (r.status == 429) budget_.hold();
            if (r.status == 429 || r.status == 503 || r.status == 0)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    std::vector<KindStats>& stats() { return stats_; }
    std::size_t exported_bytes() const { return exported_bytes_; }

  private:
    int index_;
    bool exports_;
    Connection conn_;
    const Fixture& f_;
    const Account& user_;
    Shared& shared_;
    std::mt19937 rng_;
    std::vector<KindStats> stats_;
    Budget budget_;
    std::size_t exported_bytes_ = 0;
};

// ------------------------------------------------------------------ slow connections

struct SlowStats {
    long connects = 0, connect_failures = 0, closed_by_server = 0, closed_after_send_failure = 0;
    long pieces = 0;
    std::map<int, long> replies;  // status of what the server answered before closing
};

// What opening a slow sender's connection came to.
enum class Opened { no, head_failed, yes };

// Opens a slow sender's connection to the server on `port` into `fd` and sends `head` on it,
// counting the connection, or the failure to make one, in `st` (SlowStats or LargeStats).
template <class Stats>
Opened open_slow(int port, int& fd, const std::string& head, Stats& st) {
    fd = connect_loopback(port, 2);
    if (fd < 0) {
        ++st.connect_failures;
        return Opened::no;
    }
    ++st.connects;
    return send_all(fd, head) ? Opened::yes : Opened::head_failed;
}

// Keeps `count` connections that send "GET /api/auth/me" with a partial head and then, every
// 2 to 6 seconds, one more header line (even connections) or one more byte of one (odd ones);
// with `bodies`, connections that send a whole head of a record batch creation in `table`
// announcing 100,000 bytes (past the bound of the routes that take small bodies, within that of
// this one) and then one byte of the body every 2 to 6 seconds, each from a client address of
// its own in 203.0.113.0/24 (X-Forwarded-For; a server bounds the bodies one address sends at
// once). A connection the server closes is opened again.
void dawdle(int port, int count, const std::atomic<bool>& stop, SlowStats& st,
            bool bodies = false, const std::string& table = "") {
    struct Slow {
        int fd = -1;
        Clock::time_point next;
        std::size_t sent = 0;  // bytes of header lines sent since the head
        std::string got;
    };
    auto head_of = [bodies, &table](std::size_t i) -> std::string {
        if (!bodies)
            return "GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: "
                   "quorvel-soak-slow\r\n";
        return "POST /api/tables/" + table +
               "/records/batch HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: "
               "quorvel-soak-slow\r\nX-Forwarded-For: 203.0.113." +
               std::to_string(1 + i % 254) +
               "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    };
    const std::string line = bodies ? std::string("{") : std::string("X-Dawdle: 0123456789\r\n");
    std::vector<Slow> conns(static_cast<std::size_t>(count));
    std::mt19937 rng(4242);
    auto later = [&] {
        return Clock::now() +
               std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 6000)(rng));
    };
    auto end = [&](Slow& s) {
        if (!s.got.empty()) {
            const auto sp = s.got.find(' ');
            ++st.replies[sp == std::string::npos ? 0 : std::atoi(s.got.c_str() + sp + 1)];
        }
        ::close(s.fd);
        s.fd = -1;
        s.got.clear();
    };
    std::vector<pollfd> fds;
    while (!stop.load()) {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < conns.size(); ++i) {
            Slow& s = conns[i];
            if (s.fd < 0) {
                s.sent = 0;
                const Opened opened = open_slow(port, s.fd, head_of(i), st);
                if (opened == Opened::head_failed) {
                    ++st.closed_after_send_failure;
                    end(s);
                }
                if (opened == Opened::yes) s.next = later();
            } else if (now >= s.next) {
                const bool bytewise = bodies || i % 2 == 1;
                const std::string piece = bytewise ? line.substr(s.sent % line.size(), 1) : line;
                if (!send_all(s.fd, piece)) {
                    ++st.closed_after_send_failure;
                    end(s);
                    continue;
                }
                s.sent += piece.size();
                ++st.pieces;
                s.next = later();
            }
        }
        fds.clear();
        for (auto& s : conns) fds.push_back({s.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                conns[i].got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            ++st.closed_by_server;
            end(conns[i]);
        }
    }
    for (auto& s : conns)
        if (s.fd >= 0) ::close(s.fd);
}

// ------------------------------------------------------------------ large bodies

struct LargeStats {
    long connects = 0, connect_failures = 0, closed_by_server = 0;
    long long bytes = 0;          // body bytes the slow senders sent
    std::map<int, long> replies;  // what the server answered slow senders before closing
    std::mutex mu;                // guards what follows (the full-speed senders')
    long full_sent = 0;           // whole bodies sent at full speed and answered
    long full_failed = 0;         // of them, connections that failed before a reply
    long full_deliberate = 0;     // of them, the admission control's 503s with Retry-After
    std::map<int, long> full_replies;
    double full_max_s = 0;  // the longest send and reply of one of them
};

// Keeps `count` connections that each announce a 50 MiB body to the record-create route of
// `table` and send it at 12 KiB/s (a little every 100 ms), each from a client address of its own
// in 198.51.100.0/24; and six clients that each send a whole 45 MB body there at full speed,
// read the reply and start again after 10 s, from addresses in 192.0.2.0/24. None signs in.
void large_bodies(int port, int count, const std::string& table, const std::atomic<bool>& stop,
                  LargeStats& st) {
    constexpr long long kDeclared = 52428800, kFull = 45000000;
    constexpr std::size_t kPiece = 12288 / 10;
    auto head = [&](const std::string& ip, long long length) {
        return "POST /api/tables/" + table +
               "/records HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: quorvel-soak-large\r\n"
               "X-Forwarded-For: " +
               ip + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    const std::string open_text = "{\"values\":{\"x\":\"";
    const std::string full_body =
        open_text + std::string(static_cast<std::size_t>(kFull) - open_text.size() - 3, 'a') +
        "\"}}";
    std::vector<std::thread> full;
    for (int k = 0; k < 6; ++k)
        full.emplace_back([&, k] {
            const std::string h = head("192.0.2." + std::to_string(k + 1), kFull);
            while (!stop.load()) {
                const auto started = Clock::now();
                const std::string got = reply_head(port, {h, full_body}, 60);
                {
                    std::lock_guard lock(st.mu);
                    const int status = status_of(got);
                    std::string head = got.substr(0, got.find("\r\n\r\n"));
                    for (auto& ch : head)
                        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    if (status == 0)
                        ++st.full_failed;
                    else if (status == 503 && head.find("\r\nretry-after:") != std::string::npos)
                        ++st.full_deliberate;
                    else
                        ++st.full_replies[status];
                    ++st.full_sent;
                    st.full_max_s = std::max(st.full_max_s, seconds_since(started));
                }
                for (int i = 0; i < 100 && !stop.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

    struct Slow {
        int fd = -1;
        long long sent = 0;
        std::string got;
    };
    std::vector<Slow> conns(static_cast<std::size_t>(count));
    const std::string piece(kPiece, ' ');
    auto end = [&](Slow& s) {
        if (!s.got.empty()) ++st.replies[status_of(s.got)];
        ::close(s.fd);
        s.fd = -1;
        s.got.clear();
    };
    auto next_tick = Clock::now();
    while (!stop.load()) {
        next_tick += std::chrono::milliseconds(100);
        for (std::size_t i = 0; i < conns.size(); ++i) {
            Slow& s = conns[i];
            if (s.fd < 0) {
                s.sent = 0;
                const std::string h = head("198.51.100." + std::to_string(1 + i % 254), kDeclared);
                if (open_slow(port, s.fd, h, st) == Opened::head_failed) end(s);
                continue;
            }
            if (s.sent >= kDeclared) continue;
            const auto size = static_cast<std::size_t>(
                std::min<long long>(static_cast<long long>(kPiece), kDeclared - s.sent));
            const ssize_t n = ::send(s.fd, piece.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                s.sent += n;
                st.bytes += n;
            }
        }
        for (auto& s : conns) {
            if (s.fd < 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                s.got.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ++st.closed_by_server;
                end(s);
            }
        }
        std::this_thread::sleep_until(next_tick);
    }
    for (auto& s : conns)
        if (s.fd >= 0) ::close(s.fd);
    for (auto& t : full) t.join();
}

// ------------------------------------------------------------------ sign-in lockout

// Five refused sign-ins with a wrong password, then two with the right one, which must meet
// the lockout (429). Answers "holds" or "FAILED", with the statuses seen.
std::pair<bool, std::string> lockout_check(int port, int timeout, const RedisAddress& redis,
                                           const Account& a, const std::string& ip, Shared& shared,
                                           std::vector<KindStats>& stats) {
    Connection conn(port, timeout);
    std::string seen;
    bool ok = true;
    for (int attempt = 1; attempt <= 7; ++attempt) {
        // The admission control's 503 (the request waited too long for a worker and was never
        // served) is no attempt: the same attempt is made again, at most 20 times.
        Reply r;
        for (int tries = 0; tries < 20; ++tries) {
            if (tries > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
            const Reply c =
                conn.exchange(request_text("GET", "/api/auth/captcha?key=login", "", ip, "", ""));
            record(shared, stats, kCaptcha, "GET /api/auth/captcha?key=", "", c);
            std::string code = captcha_code(redis, "login", ip);
            if (code.empty())
                code = "0000";  // the captcha cannot be read: a refused attempt all the same
            const std::string body = json{
                {"email", a.email},
                {"password", attempt > 5 ? a.password : "Wrong-pass-9"},
                {"captcha", code}}.dump();
            r = conn.exchange(
                request_text("POST", "/api/auth/login", "", ip, "application/json", body));
            record(shared, stats, kLogin, "POST /api/auth/login", body, r);
            if (r.status != 503) break;
            seen += "(503) ";
        }
        const bool right = attempt > 5;
        seen += (attempt == 6 ? " -> " : attempt > 1 ? " " : "") + std::to_string(r.status);
        if (right)
            ok = ok && r.status == 429;
        else
            ok = ok && (r.status == 401 || r.status == 403);
    }
    return {ok, std::string(ok ? "holds" : "FAILED") +
                    " (wrong password x5, then the right one x2: " + seen + ")"};
}

// ------------------------------------------------------------------ report

double percentile(std::vector<float>& v, double p) {
    if (v.empty()) return 0;
    const std::size_t i =
        std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

std::string backtrace_of_core(const std::string& server, const fs::path& dir, pid_t pid) {
    fs::path core;
    for (const auto& name : {"core." + std::to_string(pid), std::string("core")})
        if (fs::exists(dir / name)) core = dir / name;
    if (core.empty()) {
        std::string pattern = read_file("/proc/sys/kernel/core_pattern");
        if (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
        return "no core file in " + dir.string() + " (core_pattern: " + pattern + ")";
    }
    if (std::system("command -v gdb >/dev/null 2>&1") != 0)
        return "core: " + core.string() + " (gdb not installed)";
    const fs::path out = dir / "backtrace.txt";
    // The innermost and the outermost frames of the crashing thread, then every thread.
    const std::string cmd =
        "gdb -q -batch -ex 'bt 25' -ex 'bt -25' -ex 'thread apply all bt 25' '" + server + "' '" +
        core.string() + "' > '" + out.string() + "' 2>&1";
    [[maybe_unused]] const int gdb_status = std::system(cmd.c_str());  // its output tells
    // Shown: the crashing thread, with runs of one frame (deep recursion) folded.
    std::string shown, last;
    int repeats = 0;
    auto flush = [&] {
        if (repeats > 0)
            shown += "    ... the same frame " + std::to_string(repeats) + " more times\n";
        repeats = 0;
    };
    std::vector<bool> seen;  // frame numbers already shown (the two listings may overlap)
    std::stringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Thread ", 0) == 0) break;
        if (line.empty() || line.rfind("[New LWP", 0) == 0 || line.rfind("warning:", 0) == 0)
            continue;
        if (line[0] == '#') {
            const auto number = static_cast<std::size_t>(std::atol(line.c_str() + 1));
            if (number < seen.size() && seen[number]) continue;
            if (number >= seen.size()) seen.resize(number + 1);
            seen[number] = true;
        }
        for (std::size_t at; (at = line.find("json_abi_v3_11_2::")) != std::string::npos;)
            line.erase(at, 18);
        const auto in = line.find(" in ");
        const std::string frame =
            line[0] == '#' && in != std::string::npos ? line.substr(in) : line;
        if (frame == last) {
            ++repeats;
            continue;
        }
        flush();
        last = frame;
        shown += clip(line, 220) + "\n";
    }
    flush();
    return "core: " + core.string() + ", all threads in " + out.string() + "\n" + shown;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    const std::vector<bool> skip = parse_skip(o.skip);
    ::signal(SIGPIPE, SIG_IGN);
    if (!fs::exists(o.server)) usage(("no server program at " + o.server).c_str());

    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
    const fs::path dir = fs::temp_directory_path() / ("quorvel-soak-" + tag);
    fs::create_directories(dir / "data");
    const bool sqlite = o.database.empty();
    const std::string database = sqlite ? "sqlite:///" + (dir / "soak.db").string() : o.database;

    std::optional<RedisServer> own_redis;
    std::string redis_url = o.redis_url;
    if (redis_url.empty()) {
        own_redis.emplace(dir / "redis", free_port());
        if (!own_redis->start()) {
            std::fprintf(stderr, "soak: redis-server did not start (see %s)\n",
                         (dir / "redis" / "redis.log").c_str());
            return 2;
        }
        redis_url = own_redis->url();
    }
    const RedisAddress redis = parse_redis_url(redis_url);

    // The production configuration with keys of this run; settings of tests are left out.
    std::vector<std::string> env;
    const std::vector<std::string> ours = {"FLASK_ENV",
                                           "FLASK_HOST",
                                           "FLASK_PORT",
                                           "FLASK_DEBUG",
                                           "DATA_DIR",
                                           "DATABASE_URL",
                                           "REDIS_URL",
                                           "SECRET_KEY",
                                           "JWT_SECRET_KEY",
                                           "TEST_DATABASE_URL",
                                           "CAPTCHA_FIXED_ANSWER",
                                           "DEFAULT_ADMIN_EMAIL",
                                           "DEFAULT_ADMIN_PASSWORD"};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(ours.begin(), ours.end(), name) == ours.end()) env.push_back(entry);
    }
    std::random_device rd;
    auto secret = [&] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "0123456789abcdef"[rd() % 16];
        return s;
    };
    for (const std::string& e : std::vector<std::string>{
             "FLASK_ENV=production", "FLASK_HOST=127.0.0.1", "FLASK_PORT=0", "FLASK_DEBUG=False",
             "DATA_DIR=" + (dir / "data").string(), "DATABASE_URL=" + database,
             "REDIS_URL=" + redis_url, "SECRET_KEY=" + secret(), "JWT_SECRET_KEY=" + secret()})
        env.push_back(e);

    const fs::path log = dir / "server.log";
    const pid_t server = spawn({o.server}, env, dir, log, true);
    int port = 0;
    int status = 0;
    for (int i = 0; i < 1200 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(server, &status, WNOHANG) == server) {
            std::fprintf(stderr, "soak: the server stopped during start-up (%s); its log:\n%s\n",
                         describe_exit(status).c_str(), read_file(log).c_str());
            return 2;
        }
        const std::string text = read_file(log);
        const auto at = text.find(" * Serving on http://127.0.0.1:");
        if (at != std::string::npos) port = std::atoi(text.c_str() + at + 31);
    }
    if (port == 0) {
        std::fprintf(stderr, "soak: the server did not start serving within a minute (see %s)\n",
                     log.c_str());
        terminate(server, 10);
        return 2;
    }
    std::printf("soak: server pid %d on 127.0.0.1:%d, %s, redis %s, temporary folder %s\n", server,
                port, sqlite ? "SQLite" : "PostgreSQL", redis_url.c_str(), dir.c_str());
    std::fflush(stdout);

    // Accounts: one per traffic connection, one per heavy client, and two for the lockout checks.
    const std::size_t heavy_clients = static_cast<std::size_t>(o.searches + o.exports);
    const std::size_t members = static_cast<std::size_t>(o.connections) + heavy_clients;
    std::vector<Account> users(members + 2);
    for (std::size_t i = 0; i < users.size(); ++i)
        users[i] = {"soak" + std::to_string(i) + "-" + tag + "@soak.test",
                    "Soak-pass-" + std::to_string(i) + "x", "", "", ""};
    Fixture fixture;
    const auto setup_start = Clock::now();
    try {
        std::vector<std::thread> workers;
        std::mutex mu;
        std::string error;
        std::atomic<std::size_t> next{0};
        for (int w = 0; w < 8; ++w)
            workers.emplace_back([&] {
                for (std::size_t i; (i = next++) < users.size();) {
                    try {
                        sign_up_and_in(port, o.timeout, redis, users[i],
                                       "198.19.254." + std::to_string(i + 1));
                    } catch (const std::exception& e) {
                        std::lock_guard lock(mu);
                        error = e.what();
                    }
                }
            });
        for (auto& w : workers) w.join();
        if (!error.empty()) throw SetupError(error);
        fixture = build_fixture(
            port, o.timeout,
            std::vector<Account>(users.begin(), users.begin() + static_cast<long>(members)), tag);
        if (o.big_records > 0) {
            const auto seed_start = Clock::now();
            seed_big_table(port, o.timeout,
                           std::vector<Account>(users.begin(), users.begin() + o.connections),
                           fixture, o.big_records);
            std::printf("soak: seeded the large table with %ld records in %.1f s\n", o.big_records,
                        seconds_since(seed_start));
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        int st = 0;
        const bool dead = ::waitpid(server, &st, WNOHANG) == server;
        std::fprintf(stderr, "soak: set-up failed: %s%s\n", e.what(),
                     dead ? (" (server " + describe_exit(st) + ")").c_str() : "");
        if (!dead) terminate(server, 20);
        std::fprintf(stderr, "soak: temporary folder kept: %s\n", dir.c_str());
        return 2;
    }
    const long rss_start = rss_kib(server);
    std::printf(
        "soak: set up %zu accounts, a base with two linked tables and %zu records in %.1f s; "
        "server RSS %s\n",
        users.size(), fixture.task_ids.size() + fixture.people_ids.size(),
        seconds_since(setup_start), mib(rss_start).c_str());
    std::printf(
        "soak: %d s of traffic from %d connections, %d slow connections, %d slow-body "
        "connections, %d large slow bodies, %.1f %% hostile, %d searching and %d exporting heavy "
        "clients%s\n",
        o.duration, o.connections, o.slow, o.slow_bodies, o.large_slow_bodies, o.hostile_pct,
        o.searches, o.exports,
        o.redis_restart ? ", Redis restarted mid-run" : "");
    std::fflush(stdout);

    // ---- traffic
    Shared shared;
    shared.start = Clock::now();
    std::vector<std::unique_ptr<Driver>> drivers;
    std::vector<std::thread> threads;
    for (int i = 0; i < o.connections; ++i)
        drivers.push_back(std::make_unique<Driver>(i, port, o, skip, fixture,
                                                   users[static_cast<std::size_t>(i)], shared));
    for (auto& d : drivers) threads.emplace_back([&d] { d->run(); });
    std::vector<std::unique_ptr<HeavyClient>> heavy;
    for (std::size_t i = 0; i < heavy_clients; ++i)
        heavy.push_back(std::make_unique<HeavyClient>(
            static_cast<int>(i), i >= static_cast<std::size_t>(o.searches), port, fixture,
            users[static_cast<std::size_t>(o.connections) + i], shared));
    std::vector<std::thread> heavy_threads;
    for (auto& h : heavy) heavy_threads.emplace_back([&h] { h->run(); });
    SlowStats slow;
    std::thread slow_thread([&] { dawdle(port, o.slow, shared.stop, slow); });
    SlowStats slow_body;
    std::thread slow_body_thread(
        [&] { dawdle(port, o.slow_bodies, shared.stop, slow_body, true, fixture.tasks); });
    LargeStats large;
    std::thread large_thread;
    if (o.large_slow_bodies > 0)
        large_thread = std::thread(
            [&] { large_bodies(port, o.large_slow_bodies, fixture.tasks, shared.stop, large); });

    std::vector<KindStats> check_stats(kKindCount);
    std::pair<bool, std::string> lockout_up{false, "not run"}, lockout_down{false, "not run"};
    // A lockout check after `delay` seconds, for one account and client address.
    auto check = [&](double delay, const Account& account, const std::string& ip,
                     std::pair<bool, std::string>& result) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        std::vector<KindStats> s(kKindCount);
        result = lockout_check(port, o.timeout, redis, account, ip, shared, s);
        std::lock_guard lock(shared.mu);
        merge_into(check_stats, s);
    };
    std::thread check_up(check, std::min(2.0, o.duration / 4.0), std::cref(users[users.size() - 2]),
                         "198.19.253.1", std::ref(lockout_up));
    std::thread check_down;
    // One client asks /api/health five times a second on a kept connection for the whole run:
    // its latency is what every user meets when the server is busy.
    std::vector<KindStats> health_stats(kKindCount);
    std::thread health_probe([&] {
        Connection conn(port, o.timeout);
        while (!shared.stop) {
            const Reply r = conn.exchange(request_text("GET", "/api/health", "", "", "", ""));
            record(shared, health_stats, kHealth, "GET /api/health", "", r);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    const double outage_at = o.duration * 0.4;
    const double outage_len = std::min<double>(o.outage, o.duration * 0.5);
    double outage_started = -1, outage_ended = -1;
    const double warmup_at = std::clamp(o.duration / 10.0, 5.0, 60.0);
    long rss_peak = rss_start;
    std::vector<std::pair<double, long>> rss_samples;  // (seconds into the traffic, KiB)
    bool died = false;
    int death_status = 0;
    double died_at = 0;
    double last_sample = 0, last_progress = 0;
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double t = seconds_since(shared.start);
        if (::waitpid(server, &death_status, WNOHANG) == server) {
            died = true;
            died_at = t;
            break;
        }
        if (t - last_sample >= 1) {
            last_sample = t;
            const long rss = rss_kib(server);
            rss_peak = std::max(rss_peak, rss);
            rss_samples.emplace_back(t, rss);
            attach_log_lines(shared, dir / "logs");
        }
        if (o.redis_restart && own_redis) {
            if (outage_started < 0 && t >= outage_at) {
                own_redis->stop();
                shared.redis_down = true;
                outage_started = t;
                std::fprintf(stderr, "soak: t=%.0fs Redis stopped\n", t);
                check_down = std::thread(check, 1.0, std::cref(users.back()), "198.19.253.2",
                                         std::ref(lockout_down));
            } else if (outage_started >= 0 && outage_ended < 0 &&
                       t >= outage_started + outage_len) {
                if (check_down.joinable()) check_down.join();
                const bool back = own_redis->start();
                shared.redis_down = false;
                outage_ended = t;
                std::fprintf(stderr, "soak: t=%.0fs Redis started again%s\n", t,
                             back ? "" : " (NOT answering)");
            }
        }
        if (t - last_progress >= 30) {
            last_progress = t;
            std::fprintf(
                stderr,
                "soak: t=%.0fs requests %ld (%.0f/s), 5xx %ld, 429 %ld, unanswered %ld, RSS %s\n",
                t, shared.requests.load(), shared.requests.load() / t, shared.fives.load(),
                shared.limited.load(), shared.unanswered.load(), mib(rss_kib(server)).c_str());
        }
        if (t >= o.duration) break;
    }
    const double traffic_seconds = seconds_since(shared.start);
    shared.stop = true;
    for (auto& th : threads) th.join();
    // Heavy requests under way finish first (an export of the large table may take a while).
    const auto heavy_end = Clock::now();
    for (auto& th : heavy_threads) th.join();
    const double heavy_tail = seconds_since(heavy_end);
    slow_thread.join();
    slow_body_thread.join();
    if (large_thread.joinable()) large_thread.join();
    check_up.join();
    health_probe.join();
    if (check_down.joinable()) check_down.join();
    if (own_redis && outage_started >= 0 && outage_ended < 0) own_redis->start();

    // ---- the server at the end
    attach_log_lines(shared, dir / "logs");
    long rss_end = 0;
    bool answering = false;
    if (!died) {
        rss_end = rss_kib(server);
        Connection c(port, 10);
        answering = c.exchange(request_text("GET", "/api/health", "", "", "", "")).status == 200;
        if (::waitpid(server, &death_status, WNOHANG) == server)
            died = true, died_at = traffic_seconds;
    }
    std::string shutdown;
    bool shutdown_crash = false;
    if (!died) {
        const int st = terminate(server, 30);
        shutdown = describe_exit(st);
        shutdown_crash = !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }

    // ---- report
    std::vector<KindStats> total(kKindCount);
    for (auto& d : drivers) merge_into(total, d->stats());
    std::size_t exported_bytes = 0;
    for (auto& h : heavy) {
        merge_into(total, h->stats());
        exported_bytes += h->exported_bytes();
    }
    merge_into(total, check_stats);
    merge_into(total, health_stats);
    std::map<int, long> by_status;
    long requests = 0;
    for (auto& k : total) {
        requests += k.requests;
        for (auto& [st, n] : k.statuses) by_status[st] += n;
    }

    std::printf("\n=== soak report (%s, %.0f s of traffic) ===\n", sqlite ? "SQLite" : "PostgreSQL",
                traffic_seconds);
    std::printf("requests: %ld (%.0f/s)\n", requests, requests / std::max(traffic_seconds, 1e-9));
    std::printf("status counts:");
    for (auto& [st, n] : by_status)
        std::printf(" %s: %ld", st ? std::to_string(st).c_str() : "no reply", n);
    std::printf("\n\n%-24s %9s %8s %7s %6s %6s %6s %8s %8s %8s %9s\n", "kind", "requests", "2xx",
                "4xx", "429", "503", "5xx", "no reply", "p50 ms", "p99 ms", "max ms");
    for (int k = 0; k < kKindCount; ++k) {
        auto& s = total[static_cast<std::size_t>(k)];
        if (s.requests == 0) continue;
        long ok = 0, c4 = 0, c429 = 0, c5 = 0, none = 0;
        for (auto& [st, n] : s.statuses) {
            if (st == 0)
                none += n;
            else if (st == 429)
                c429 += n;
            else if (st >= 500)
                c5 += n;
            else if (st >= 400)
                c4 += n;
            else
                ok += n;
        }
        const double p50 = percentile(s.ms, 0.5), p99 = percentile(s.ms, 0.99);
        const double max = s.ms.empty() ? 0 : *std::max_element(s.ms.begin(), s.ms.end());
        std::printf("%-24s %9ld %8ld %7ld %6ld %6ld %6ld %8ld %8.1f %8.1f %9.1f\n", kKindNames[k],
                    s.requests, ok, c4, c429, s.busy, c5 - s.busy, none, p50, p99, max);
    }
    std::printf(
        "(503: the admission control's deliberate refusals, with Retry-After; 5xx: any "
        "other)\n");

    if (heavy_clients > 0) {
        std::printf(
            "\nheavy requests (%ld records in the large table; %d searching, %d exporting "
            "clients; the last requests ended %.1f s after the traffic):\n%-24s %9s %9s %6s %6s "
            "%6s %6s %8s %8s %9s\n",
            o.big_records, o.searches, o.exports, heavy_tail, "kind", "requests", "answered", "429",
            "503", "5xx", "other", "p50 ms", "p99 ms", "max ms");
        for (int k = kFirstHeavy; k < kKindCount; ++k) {
            auto& s = total[static_cast<std::size_t>(k)];
            long ok = 0, c429 = 0, c5 = 0, other = 0;
            for (auto& [st, n] : s.statuses) {
                if (st >= 200 && st < 300)
                    ok += n;
                else if (st == 429)
                    c429 += n;
                else if (st >= 500)
                    c5 += n;
                else
                    other += n;
            }
            const double p50 = percentile(s.ms, 0.5), p99 = percentile(s.ms, 0.99);
            const double max = s.ms.empty() ? 0 : *std::max_element(s.ms.begin(), s.ms.end());
            std::printf("%-24s %9ld %9ld %6ld %6ld %6ld %6ld %8.1f %8.1f %9.1f\n", kKindNames[k],
                        s.requests, ok, c429, s.busy, c5 - s.busy, other, p50, p99, max);
        }
        std::printf("exported: %.1f MiB in all\n", static_cast<double>(exported_bytes) / 1048576.0);
    }

    std::printf("\nhostile requests by route (status: count):\n");
    for (int k = kFirstHostile; k < kFirstCheck; ++k)
        for (auto& [route, statuses] : total[static_cast<std::size_t>(k)].routes) {
            std::printf("  %-24s %-36s", kKindNames[k], route.c_str());
            for (auto& [st, n] : statuses)
                std::printf(" %s: %ld", st ? std::to_string(st).c_str() : "no reply", n);
            std::printf("\n");
        }

    std::printf("\ndeliberate 503s (admission control): %ld\n", shared.busy.load());
    std::vector<float> health_ms = total[kHealth].ms;
    const double health_p99 = percentile(health_ms, 0.99);
    std::printf("/api/health: %ld asked, p99 %.1f ms (target: under 100 ms)\n", total[kHealth].requests,
                health_p99);
    std::printf("5xx: %ld", shared.fives.load());
    if (o.redis_restart)
        std::printf(" (%ld while Redis was down)", shared.fives_during_outage.load());
    std::printf("\n");
    if (!shared.distinct_faults.empty()) {
        std::printf("distinct 5xx (kind | route | status | reply):\n");
        for (auto& [key, n] : shared.distinct_faults)
            std::printf("  %6ld x  %s | %s | %d | %s\n", n, kKindNames[std::get<0>(key)],
                        std::get<1>(key).c_str(), std::get<2>(key),
                        clip(std::get<3>(key), 200).c_str());
        std::printf("first 5xx in full:\n");
        for (std::size_t i = 0; i < std::min<std::size_t>(5, shared.faults.size()); ++i) {
            auto& f = shared.faults[i];
            std::printf("  t=%.1fs %s  %s -> %d\n    request body: %s\n    reply: %s\n", f.at,
                        kKindNames[f.kind], f.route.c_str(), f.status, f.request_body.c_str(),
                        f.reply.c_str());
            if (!f.log.empty()) std::printf("    server log lines of its request id:\n");
            for (auto& line : f.log) std::printf("      %s\n", line.c_str());
        }
    }
    if (shared.unanswered.load() > 0) {
        std::printf("ordinary requests without a reply: %ld, e.g.\n", shared.unanswered.load());
        for (auto& s : shared.unanswered_samples) std::printf("  %s\n", s.c_str());
    }
    std::printf(
        "slow connections: %ld opened, %ld closed by the server, %ld failed sending, %ld connect "
        "failures, "
        "%ld lines or bytes sent; replies before closing:",
        slow.connects, slow.closed_by_server, slow.closed_after_send_failure, slow.connect_failures,
        slow.pieces);
    if (slow.replies.empty()) std::printf(" none");
    for (auto& [st, n] : slow.replies) std::printf(" %d: %ld", st, n);
    std::printf("\n");
    std::printf(
        "slow-body connections: %ld opened, %ld closed by the server, %ld failed sending, %ld "
        "connect failures, %ld bytes sent; replies before closing:",
        slow_body.connects, slow_body.closed_by_server, slow_body.closed_after_send_failure,
        slow_body.connect_failures, slow_body.pieces);
    if (slow_body.replies.empty()) std::printf(" none");
    for (auto& [st, n] : slow_body.replies) std::printf(" %d: %ld", st, n);
    std::printf("\n");
    if (o.large_slow_bodies > 0) {
        std::printf(
            "large slow bodies (50 MiB at 12 KiB/s): %ld opened, %ld closed by the server, %ld "
            "connect failures, %.1f MiB sent; replies before closing:",
            large.connects, large.closed_by_server, large.connect_failures,
            static_cast<double>(large.bytes) / 1048576.0);
        if (large.replies.empty()) std::printf(" none");
        for (auto& [st, n] : large.replies) std::printf(" %d: %ld", st, n);
        std::printf("\nfull-speed 45 MB bodies: %ld sent, %ld without a reply, %ld deliberate 503s"
                    " (admission control), longest %.1f s; other replies:",
                    large.full_sent, large.full_failed, large.full_deliberate, large.full_max_s);
        if (large.full_replies.empty()) std::printf(" none");
        for (auto& [st, n] : large.full_replies) std::printf(" %d: %ld", st, n);
        std::printf("\n");
    }
    if (o.redis_restart)
        std::printf(
            "redis outage: %s\n",
            outage_started < 0
                ? "not reached"
                : ("stopped at t=" + std::to_string(static_cast<int>(outage_started)) + "s for " +
                   std::to_string(static_cast<int>(outage_ended - outage_started)) + " s")
                      .c_str());
    std::printf("lockout with Redis up: %s\n", lockout_up.second.c_str());
    if (o.redis_restart) std::printf("lockout with Redis down: %s\n", lockout_down.second.c_str());

    auto growth = [](long from, long to) {
        return from > 0 ? 100.0 * static_cast<double>(to - from) / static_cast<double>(from) : 0.0;
    };
    // RSS swings with the allocator's caches: the steady state is compared as the mean of the
    // minute after the warm-up against the mean of the last minute.
    auto mean_rss = [&](double from, double to) {
        double sum = 0;
        long n = 0;
        for (auto& [t, kib] : rss_samples)
            if (t >= from && t < to) sum += static_cast<double>(kib), ++n;
        return n ? static_cast<long>(sum / static_cast<double>(n)) : 0L;
    };
    // The least-squares slope of the samples after the warm-up, in KiB per minute.
    auto rss_trend = [&] {
        double n = 0, st = 0, sr = 0, stt = 0, str = 0;
        for (auto& [t, kib] : rss_samples) {
            if (t < warmup_at) continue;
            const double r = static_cast<double>(kib);
            n += 1, st += t, sr += r, stt += t * t, str += t * r;
        }
        const double d = n * stt - st * st;
        return n > 2 && d > 0 ? 60.0 * (n * str - st * sr) / d : 0.0;
    };
    const long rss_after_warmup = mean_rss(warmup_at, warmup_at + 60);
    const long rss_last = mean_rss(std::max(warmup_at, traffic_seconds - 60), traffic_seconds + 1);
    if (!died)
        std::printf(
            "server RSS: after set-up %s, end %s (%+.1f %%), peak %s; mean of the minute "
            "after the %.0f s warm-up %s, of the last minute %s (%+.1f %%); trend after the "
            "warm-up %+.2f MiB per minute\n",
            mib(rss_start).c_str(), mib(rss_end).c_str(), growth(rss_start, rss_end),
            mib(rss_peak).c_str(), warmup_at, mib(rss_after_warmup).c_str(), mib(rss_last).c_str(),
            growth(rss_after_warmup, rss_last), rss_trend() / 1024);
    else
        std::printf("server RSS: after set-up %s, peak %s\n", mib(rss_start).c_str(),
                    mib(rss_peak).c_str());
    if (died) {
        std::printf("server process: DIED at t=%.1fs (%s)\n", died_at,
                    describe_exit(death_status).c_str());
        std::printf("%s\n", backtrace_of_core(o.server, dir, server).c_str());
        const std::string text = read_file(log);
        std::printf("server log tail:\n%s\n",
                    text.substr(text.size() > 3000 ? text.size() - 3000 : 0).c_str());
    } else {
        std::printf("server process: %s (pid %d)\n",
                    answering ? "survived, answering /api/health" : "ALIVE BUT NOT ANSWERING",
                    server);
        std::printf("shutdown on SIGTERM: %s\n", shutdown.c_str());
        if (shutdown_crash) std::printf("%s\n", backtrace_of_core(o.server, dir, server).c_str());
    }

    std::vector<std::string> failures;
    if (shared.fives.load() > 0) failures.push_back(std::to_string(shared.fives.load()) + " 5xx");
    long slow_fives = 0;
    for (const SlowStats* stats : {&slow, &slow_body})
        for (auto& [st, n] : stats->replies)
            if (st >= 500) slow_fives += n;
    for (const auto* replies : {&large.replies, &large.full_replies})
        for (auto& [st, n] : *replies)
            if (st >= 500) slow_fives += n;
    if (slow_fives > 0) failures.push_back(std::to_string(slow_fives) + " 5xx to slow connections");
    if (large.full_failed > 0)
        failures.push_back(std::to_string(large.full_failed) + " full-speed bodies unanswered");
    if (died)
        failures.push_back("server crashed");
    else if (!answering)
        failures.push_back("server not answering");
    if (shutdown_crash) failures.push_back("unclean shutdown");
    if (shared.unanswered.load() > 0)
        failures.push_back(std::to_string(shared.unanswered.load()) + " unanswered");
    if (!lockout_up.first) failures.push_back("lockout (Redis up)");
    if (health_p99 >= 100) failures.push_back("/api/health p99 over 100 ms");
    if (o.redis_restart && !lockout_down.first) failures.push_back("lockout (Redis down)");
    std::string verdict = failures.empty() ? "PASS" : "FAIL:";
    for (auto& f : failures) verdict += " " + f + ";";
    if (!failures.empty()) verdict.pop_back();
    std::printf("result: %s\n", verdict.c_str());
    if (failures.empty() && !o.keep)
        fs::remove_all(dir);
    else
        std::printf("temporary folder kept: %s\n", dir.c_str());
    return failures.empty() ? 0 : 1;
}
