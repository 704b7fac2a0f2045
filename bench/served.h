// Running the quorvel program as users run it, for the benchmarks: a child process in the
// production configuration (or another named one), a redis-server of its own on a free port,
// a fresh data folder, and HTTP/1.1 over loopback. QUORVEL_BINARY overrides the program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace quorvel::bench {

// The captcha answer the benchmarks' users give: the program is started with it as its fixed
// answer instead of reading captcha pictures.
inline constexpr const char* kCaptcha = "BENCH7";

inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

[[noreturn]] inline void fail(const std::string& text) {
    throw std::runtime_error(text);
}

// The fields of /proc/<pid>/stat from the third (the state) on; empty once the process is gone.
inline std::vector<std::string> proc_stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    const auto name_end = s.rfind(')');
    if (name_end == std::string::npos) return fields;
    std::istringstream rest(s.substr(name_end + 2));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Field `n` (numbered as in proc(5)) of stat `fields` as a number; 0 when it is missing.
inline long long proc_stat_number(const std::vector<std::string>& fields, std::size_t n) {
    return n >= 3 && n - 3 < fields.size() ? std::stoll(fields[n - 3]) : 0;
}

// User plus system CPU time in stat `fields`, in milliseconds (utime and stime: fields 14, 15).
inline double cpu_ms_of(const std::vector<std::string>& fields) {
    return static_cast<double>(proc_stat_number(fields, 14) + proc_stat_number(fields, 15)) *
           1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system CPU time of a process, in milliseconds.
inline double cpu_ms(pid_t pid) { return cpu_ms_of(proc_stat_fields(pid)); }

// The value of the command-line option at argv[i], taken from argv[i + 1] (moving i past it);
// a missing value ends the program.
inline std::string option_value(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
    }
    return std::string(argv[++i]);
}

inline std::string random_hex(int n) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += digits[rng() % 16];
    return s;
}

// A port nobody listens on at this moment.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        fail("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// Connections to the server, and whole sends on them: the loopback helpers the tests use too.
using quorvel::testing::connect_loopback;
using quorvel::testing::send_all;

// ---------------------------------------------------------------------------------------------
// Child processes and what /proc tells about them

struct Child {
    pid_t pid = -1;
    std::filesystem::path log;
    int status = 0;  // once it has ended
    bool ended = false;
};

inline Child spawn(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                   const std::filesystem::path& log) {
    std::vector<std::string> argv_s = args;
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    Child c;
    c.log = log;
    const int rc = posix_spawnp(&c.pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) fail("cannot start " + argv_s[0] + ": " + std::strerror(rc));
    return c;
}

inline bool running(Child& c) {
    if (c.pid <= 0 || c.ended) return false;
    if (::waitpid(c.pid, &c.status, WNOHANG) == 0) return true;
    c.ended = true;
    return false;
}

inline std::string how_it_ended(const Child& c) {
    if (WIFSIGNALED(c.status))
        return std::string("killed by signal ") + strsignal(WTERMSIG(c.status));
    return "exit status " + std::to_string(WEXITSTATUS(c.status));
}

inline void stop(Child& c) {
    if (c.pid <= 0) return;
    if (running(c)) {
        ::kill(c.pid, SIGTERM);
        for (int i = 0; i < 300 && running(c); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (running(c)) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &c.status, 0);
        }
    }
    c.pid = -1;
    c.ended = false;
}

inline std::string tail_of(const std::filesystem::path& file, std::size_t bytes = 2000) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

// ---------------------------------------------------------------------------------------------
// Redis: one command over a fresh connection, answered as text

inline std::string redis_command(int port, const std::vector<std::string>& args) {
    int fd = connect_loopback(port);
    if (fd < 0) fail("redis does not answer on port " + std::to_string(port));
    std::string cmd = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) cmd += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    send_all(fd, cmd);
    std::string in;
    char buf[65536];
    auto more = [&] {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            fail("redis closed the connection");
        }
        in.append(buf, static_cast<std::size_t>(n));
    };
    while (in.find("\r\n") == std::string::npos) more();
    std::string answer;
    const std::size_t eol = in.find("\r\n");
    if (in[0] == '$') {
        const long len = std::atol(in.c_str() + 1);
        while (len >= 0 && in.size() < eol + 2 + static_cast<std::size_t>(len)) more();
        if (len >= 0) answer = in.substr(eol + 2, static_cast<std::size_t>(len));
    } else {
        answer = in.substr(0, eol);
    }
    ::close(fd);
    return answer;
}

// ---------------------------------------------------------------------------------------------
// HTTP/1.1 over one kept-alive loopback connection

struct Reply {
    int status = 0;
    std::string body;
    double ms = 0;  // from sending the request until the whole reply was read
    nlohmann::json parsed() const { return nlohmann::json::parse(body); }
};

class Http {
  public:
    explicit Http(int port) : port_(port) {}
    ~Http() { close_(); }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    Reply send(const std::string& method, const std::string& target, const std::string& headers,
               const std::string& body = "") {
        std::string req = method + " " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                          headers;
        if (!body.empty() || method == "POST" || method == "PUT")
            req +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        req += "\r\n";
        req += body;
        for (int attempt = 0;; ++attempt) {
            const auto t0 = std::chrono::steady_clock::now();
            if (fd_ < 0 && (fd_ = connect_loopback(port_)) < 0)
                fail(std::string("cannot connect to the server: ") + std::strerror(errno));
            Reply r;
            bool started = false;
            if (send_all(fd_, req) && read_reply(r, started)) {
                r.ms = ms_since(t0);
                return r;
            }
            close_();
            // A kept-alive connection the server had closed: send again on a new one.
            if (started || attempt > 0) fail(method + " " + target + ": connection lost");
        }
    }

  private:
    bool fill(bool& started) {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        started = true;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    bool read_reply(Reply& r, bool& started) {
        in_.clear();
        std::size_t head_end;
        while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(started)) return false;
        const std::string head = in_.substr(0, head_end);
        r.status = std::atoi(head.c_str() + head.find(' ') + 1);
        long long length = -1;
        bool chunked = false, close_after = false;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon), value = line.substr(colon + 1);
            for (auto& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            for (auto& ch : value)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (name == "content-length") length = std::atoll(value.c_str());
            if (name == "transfer-encoding" && value.find("chunked") != std::string::npos)
                chunked = true;
            if (name == "connection" && value.find("close") != std::string::npos)
                close_after = true;
        }
        std::size_t pos = head_end + 4;
        if (chunked) {
            while (true) {
                std::size_t eol;
                while ((eol = in_.find("\r\n", pos)) == std::string::npos)
                    if (!fill(started)) return false;
                const std::size_t size = std::strtoul(in_.c_str() + pos, nullptr, 16);
                pos = eol + 2;
                while (in_.size() < pos + size + 2)
                    if (!fill(started)) return false;
                r.body.append(in_, pos, size);
                pos += size + 2;
                if (size == 0) break;
            }
        } else if (length >= 0) {
            while (in_.size() < pos + static_cast<std::size_t>(length))
                if (!fill(started)) return false;
            r.body = in_.substr(pos, static_cast<std::size_t>(length));
        } else {
            while (fill(started)) {
            }
            r.body = in_.substr(pos);
            close_after = true;
        }
        if (close_after) close_();
        return true;
    }

    void close_() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int port_;
    int fd_ = -1;
    std::string in_;
};

// ---------------------------------------------------------------------------------------------
// The quorvel program and its Redis server

struct Settings {
    std::filesystem::path binary, dir;
    std::string secret_key = random_hex(48), jwt_secret_key = random_hex(48);
    std::string database_url;  // empty: SQLite in the data folder
    bool postgres = false;
};

inline std::map<std::string, std::string> base_env() {
    std::map<std::string, std::string> env;
    for (const char* k : {"PATH", "HOME", "LANG", "LC_ALL", "TZ", "USER"})
        if (const char* v = std::getenv(k)) env[k] = v;
    return env;
}

struct RedisServer {
    Child child;
    int port = 0;
};

inline RedisServer start_redis(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    for (int attempt = 0; attempt < 5; ++attempt) {
        RedisServer r;
        r.port = free_port();
        r.child = spawn({"redis-server", "--port", std::to_string(r.port), "--bind", "127.0.0.1",
                         "--save", "", "--appendonly", "no", "--dir", dir.string()},
                        base_env(), dir, dir / "redis.log");
        for (int i = 0; i < 100 && running(r.child); ++i) {
            try {
                if (redis_command(r.port, {"PING"}) == "+PONG") return r;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop(r.child);
    }
    fail("redis-server did not start (see " + (dir / "redis.log").string() + ")");
}

struct Quorvel {
    Child child;
    int port = 0;
};

// Starts the program with `config` ("production", or "testing" for the in-memory cache) and
// waits until it answers. `extra_env` adds to or overrides the environment, `args` follow the
// program's name on its command line (e.g. "-r" for real-time collaboration).
inline Quorvel start_quorvel(const Settings& s, const std::string& config,
                             const std::string& redis_url,
                             const std::map<std::string, std::string>& extra_env = {},
                             const std::vector<std::string>& args = {}) {
    auto env = base_env();
    env["FLASK_ENV"] = config;
    env["FLASK_HOST"] = "127.0.0.1";
    env["FLASK_DEBUG"] = "False";
    env["SECRET_KEY"] = s.secret_key;
    env["JWT_SECRET_KEY"] = s.jwt_secret_key;
    env["DATA_DIR"] = (s.dir / "data").string();
    env["REDIS_URL"] = redis_url;
    // The benchmark's users sign up with this answer instead of reading captcha pictures.
    env["CAPTCHA_FIXED_ANSWER"] = kCaptcha;
    // As behind a reverse proxy on the same machine: each simulated user comes from its own
    // address, so the per-address limits count users, not the benchmark.
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    const std::string url = s.database_url.empty()
                                ? "sqlite:///" + (s.dir / "data" / "quorvel.db").string()
                                : s.database_url;
    if (!s.database_url.empty()) env["DATABASE_URL"] = url;
    if (config == "testing") env["TEST_DATABASE_URL"] = url;
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> command{s.binary.string()};
    command.insert(command.end(), args.begin(), args.end());
    for (int attempt = 0; attempt < 3; ++attempt) {
        Quorvel q;
        q.port = free_port();
        env["FLASK_PORT"] = std::to_string(q.port);
        q.child = spawn(command, env, s.dir, s.dir / ("quorvel-" + config + ".log"));
        for (int i = 0; i < 1200 && running(q.child); ++i) {
            try {
                Http h(q.port);
                if (h.send("GET", "/api/health", "").status == 200) return q;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop(q.child);
    }
    fail("quorvel did not start:\n" + tail_of(s.dir / ("quorvel-" + config + ".log")));
}

// The program measured: QUORVEL_BINARY, or the quorvel of the build folder above bench/.
inline std::filesystem::path program() {
    if (const char* p = std::getenv("QUORVEL_BINARY")) return p;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "quorvel";
}

}  // namespace quorvel::bench
