/*
 * Runs a Redis server as a child process of this program: finds an executable, starts it, checks
 * that it answers, reports its state and stops it. A start first clears what could hold the port
 * (an own child gone silent, then a child that a dead owner recorded in the pid file), spawns the
 * new server and polls it until it replies. Only after that is the pid file written and the
 * manager entered in a process-wide registry, whose exit hook stops children still held when the
 * process ends. One shared manager is created on first request and lives until it is cleaned up.
 */
#include "app/redis_manager.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/config.h"
#include "cache/redis.h"

namespace quorvel::app {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The connect and reply time-outs of the readiness check.
constexpr milliseconds kCheckTimeout{1000};

namespace {

// Managers with a started child, stopped by the exit hook when the process ends without its
// orderly stop. Never destroyed, so managers that outlive static destruction can still leave.
struct Registry {
    // Guards both the set and the hook flag, since managers may register and leave from different
    // threads.
    std::mutex mutex;
    // Pointers are not owned here; the destructor takes its manager out, so the exit hook does not
    // reach a destroyed one.
    std::set<RedisManager*> managers;
    // Keeps the hook to one std::atexit registration however many managers start a child or
    // restart theirs.
    bool hook_installed = false;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Copies the pointers and releases the lock before stopping anything, because a stop can wait
// seconds for its child and would hold up register_for_exit and unregister meanwhile. A manager
// already stopped holds no process, so its stop() returns at once.
void stop_registered_managers() {
    std::vector<RedisManager*> managers;
    {
        std::lock_guard lock(registry().mutex);
        managers.assign(registry().managers.begin(), registry().managers.end());
    }
    for (RedisManager* m : managers) m->stop();
}

// Runs after each successful start. The set absorbs the repeated insert of a manager that was
// stopped and started again, since stop() leaves the registration in place.
void register_for_exit(RedisManager* m) {
    std::lock_guard lock(registry().mutex);
    registry().managers.insert(m);
    if (!registry().hook_installed) {
        registry().hook_installed = true;
        std::atexit(stop_registered_managers);
    }
}

void unregister(RedisManager* m) {
    std::lock_guard lock(registry().mutex);
    registry().managers.erase(m);
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

// The text as UTF-8 with bytes that do not decode dropped.
std::string valid_utf8(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one, such as a stray continuation byte.
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        // The length check comes first, so a sequence cut off at the end of the text is never read
        // past the end.
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) out.append(s, i, len);
        // A bad sequence gives up only its first byte, and decoding resumes at the next. For the
        // bytes 41 C3 42, C3 asks for a continuation, 42 is none, so C3 is dropped and the result
        // is "AB".
        i += ok ? len : 1;
    }
    return out;
}

// The first `n` characters of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        // Steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut never
        // falls inside a character. With n = 1, "éa" gives the two bytes of "é".
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

// Fields of /proc/<pid>/stat after the command name: state (index 0), ..., start time
// (index 19). Nothing when the process does not exist.
std::optional<std::vector<std::string>> stat_fields(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one certain end of it. Splitting the whole line at blanks would shift the fields behind
    // such a name.
    const auto close = line.rfind(')');
    // The fields begin two characters after the parenthesis; a start beyond the end of the line
    // would make substr throw.
    if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 20) return std::nullopt;
    return fields;
}

// The process's start time (clock ticks after boot), which tells a process from a later one
// that reuses its id; nothing when it does not exist.
std::optional<std::string> start_time_of(int pid) {
    auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    // The start time is field 22 of the line in proc's numbering. The state, field 3, has index 0
    // here, so 22 - 3 = 19; stat_fields has made sure that at least 20 fields exist.
    return (*fields)[19];
}

// Gone, or a zombie that only its new parent can reap.
bool process_ended(int pid) {
    // Signal 0 delivers nothing and only tests for the process. A failure other than ESRCH, such
    // as EPERM for another user's process, means that it exists, so it counts as not ended.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    auto fields = stat_fields(pid);
    return !fields || (*fields)[0] == "Z";
}

// Polls every 50 ms because the process is not this program's child and cannot be waited for
// directly. The state is tested before the deadline, so even a zero timeout checks once.
bool wait_until_ended(int pid, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

// The pid file records the running child and its owner, each as process id and start time,
// so that a later server can tell a child that a dead owner left behind from any other process.
struct PidRecord {
    int child = 0;
    std::string child_start;
    int owner = 0;
    std::string owner_start;
};

// All four values must parse; a missing, empty or cut-off file gives nothing, which
// stop_orphaned_child treats as a file to remove.
std::optional<PidRecord> read_pid_file(const std::string& path) {
    std::ifstream in(path);
    PidRecord r;
    if (!(in >> r.child >> r.child_start >> r.owner >> r.owner_start)) return std::nullopt;
    return r;
}

// Stops the child named by the pid file when its owner no longer runs and the process is still
// that child (not a later process that reuses its id), so that the new child can bind the port
// and the old one does not serve in its place. The file goes either way.
void stop_orphaned_child(const std::string& pid_file) {
    if (pid_file.empty()) return;
    const auto record = read_pid_file(pid_file);
    std::error_code ec;
    if (!record) {
        fs::remove(pid_file, ec);
        return;
    }
    // Comparing the start time as well as the id guards against reuse: if the owner 812 has died
    // and an unrelated process now has id 812, its start time differs and the owner counts as
    // gone. A process that does not exist yields an empty optional, which equals no recorded
    // string.
    const bool owner_alive = start_time_of(record->owner) == record->owner_start;
    const bool child_alive =
        !process_ended(record->child) && start_time_of(record->child) == record->child_start;
    if (!owner_alive && child_alive) {
        const int pid = record->child;
        std::cout << "[Redis] Stopping a Redis server left by an earlier run (PID: " << pid
                  << ")..." << std::endl;
        ::kill(pid, SIGTERM);
        // SIGTERM gets the full stop timeout before SIGKILL follows, which is given two more
        // seconds to take effect.
        if (!wait_until_ended(pid, milliseconds(RedisManager::kStopTimeout))) {
            ::kill(pid, SIGKILL);
            wait_until_ended(pid, milliseconds(2000));
        }
        if (process_ended(pid))
            std::cout << "[Redis] ✓ Stopped (PID: " << pid << ")" << std::endl;
        else
            std::cout << "[Redis] ⚠️ Failed to stop (PID: " << pid << ")" << std::endl;
    }
    // The record must stay in this case, since the other server's successor needs it to recognise
    // the child should that server die.
    if (owner_alive && child_alive) return;  // another running server's child
    fs::remove(pid_file, ec);
}

// A start time that cannot be read is written as "0", so that the line keeps its four fields and
// read_pid_file can still parse it.
void write_pid_file(const std::string& path, int child) {
    if (path.empty()) return;
    const int self = static_cast<int>(::getpid());
    std::ofstream out(path, std::ios::trunc);
    out << child << " " << start_time_of(child).value_or("0") << " " << self << " "
        << start_time_of(self).value_or("0") << "\n";
}

std::string kind_of(const std::exception& e) {
    int status = 0;
    // The demangled name comes in a malloc'd buffer, hence the std::free below, which also accepts
    // the null of a failed call. As std::exception is polymorphic, typeid names the type actually
    // thrown, not the base class.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return out;
}

}  // namespace

// The order is the preference: the constructor takes the first usable entry, so a server placed
// near the program or in the working folder wins over the system's.
std::vector<std::string> RedisManager::default_candidates() {
    const fs::path program = program_folders().program_folder;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return {(program / ".." / "redis-server").string(), (program / "redis-server").string(),
            (cwd / "redis-server").string(), "/usr/bin/redis-server",
            "/usr/local/bin/redis-server"};
}

// A list given by the caller replaces the default places instead of adding to them. When nothing
// usable is found the object still stands, but with executable_ empty, so start() refuses and
// get_status() reports it as not configured.
RedisManager::RedisManager(int port, std::string host,
                           std::optional<std::vector<std::string>> candidates)
    : port_(port), host_(std::move(host)) {
    const std::vector<std::string> places = candidates ? *candidates : default_candidates();
    for (const auto& c : places) {
        std::error_code ec;
        // Made absolute here because start() runs the child in the executable's own folder, where
        // a relative path would no longer lead to it.
        const fs::path p = fs::absolute(c, ec).lexically_normal();
        if (ec) continue;
        if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) {
            executable_ = p.string();
            std::cout << "[Redis] Found executable: " << *executable_ << std::endl;
            return;
        }
    }
    std::cout << "[Redis] Warning: No Redis executable found in expected locations" << std::endl;
    std::cout << "[Redis] Searched paths:" << std::endl;
    for (const auto& c : places) std::cout << "  - " << c << std::endl;
}

RedisManager::~RedisManager() {
    stop();
    unregister(this);
}

std::optional<int> RedisManager::pid() const {
    if (!redis_process_) return std::nullopt;
    return redis_process_->pid();
}

// Ready means that the server on the port answers PING and reports our child's process id. Any
// exception, such as a refused connection while the child is still starting, simply counts as not
// ready.
bool RedisManager::check_ready() const {
    if (!redis_process_) return false;
    try {
        cache::RedisClient client("redis://" + host_ + ":" + std::to_string(port_) + "/0", 1,
                                  kCheckTimeout, kCheckTimeout);
        if (client.command({"PING"}) != "PONG") return false;
        // Only our own child counts: another server on the port (one left by an earlier run,
        // or anyone else's) answers PING too, while our child has failed to bind.
        const nlohmann::json info = client.command({"INFO", "server"});
        std::istringstream lines(info.is_string() ? info.get<std::string>() : "");
        for (std::string line; std::getline(lines, line);) {
            // INFO lines end in CR LF and getline removes only the LF; with the CR left on, the id
            // would never match. "process_id:4711" then yields "4711" from position 11, the length
            // of the key.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("process_id:", 0) == 0)
                return line.substr(11) == std::to_string(redis_process_->pid());
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Not a pure query: a child that has ended is reported and its handle dropped, so pid() is empty
// afterwards. One that is alive but does not answer also gives false, yet keeps its handle, and
// start() relies on that to end it.
bool RedisManager::is_running() {
    if (!redis_process_) return false;
    if (auto code = redis_process_->poll()) {
        if (*code != 0)
            std::cout << "[Redis] Process exited unexpectedly with code " << *code << std::endl;
        redis_process_.reset();
        return false;
    }
    return check_ready();
}

// Goes straight to SIGKILL, without the grace period of stop() and without touching the pid file.
// The wait lets the killed child end before its handle is dropped.
void RedisManager::kill_and_drop() {
    if (!redis_process_) return;
    if (!redis_process_->poll()) {
        redis_process_->send_signal(SIGKILL);
        redis_process_->wait_for(milliseconds(2000));
    }
    redis_process_.reset();
}

// Needs a spawned child, as redis_process_ is used unchecked. The timeout is turned into a number
// of tries 500 ms apart, so 5 s would mean 10; the time the checks themselves take comes on top.
bool RedisManager::wait_until_ready() {
    const int attempts = static_cast<int>(milliseconds(kStartupTimeout).count() / 500);
    for (int i = 0; i < attempts; ++i) {
        // Looking for an exit first ends the wait at once when the child has failed, for instance
        // because the port is taken, and prints the start of what it wrote to stderr.
        if (redis_process_->poll()) {
            const std::string text = valid_utf8(redis_process_->read_stderr());
            if (!text.empty())
                std::cout << "[Redis] Process exited with error: " << first_chars(text, 200)
                          << std::endl;
            return false;
        }
        if (check_ready()) return true;
        std::this_thread::sleep_for(milliseconds(500));
    }
    return false;
}

bool RedisManager::start() {
    try {
        if (!executable_) {
            std::cout << "[Redis] ✗ Cannot start: executable not found on port " << port_
                      << std::endl;
            return false;
        }
        if (is_running()) {
            std::cout << "[Redis] Already running on " << host_ << ":" << port_
                      << " (PID: " << *pid() << ")" << std::endl;
            return true;
        }
        // A child that lives but no longer answers would hold the port against a new one.
        kill_and_drop();
        if (!is_loopback(host_))
            std::cout
                << "[Redis] ⚠️ Warning: binding to " << host_
                << ", which is not a loopback address; the Redis server runs without a password"
                << std::endl;
        std::cout << "[Redis] Starting Redis on " << host_ << ":" << port_ << "..." << std::endl;
        // With the append-only file switched off, the server does not log its writes to disk. It
        // takes at most 100 clients and closes connections idle for 300 seconds, so users of it
        // must be ready to reconnect.
        const std::vector<std::string> argv = {*executable_,
                                               "--port",
                                               std::to_string(port_),
                                               "--bind",
                                               host_,
                                               "--loglevel",
                                               "warning",
                                               "--maxclients",
                                               "100",
                                               "--timeout",
                                               "300",
                                               "--tcp-backlog",
                                               "511",
                                               "--save",
                                               "",
                                               "--appendonly",
                                               "no"};
        // Has to come before the spawn: a leftover server still bound to the port would keep the
        // new child from binding it.
        stop_orphaned_child(pid_file_);
        util::SpawnOptions options;
        options.working_folder = fs::path(*executable_).parent_path().string();
        try {
            redis_process_.emplace(util::ChildProcess::spawn(argv, options));
        } catch (const std::system_error& e) {
            // The error code tells a missing file from a refused one. No child exists at this
            // point, so there is nothing to kill.
            const int code = e.code().value();
            if (code == ENOENT)
                std::cout << "[Redis] ✗ Executable not found: " << e.what() << std::endl;
            else if (code == EACCES || code == EPERM)
                std::cout << "[Redis] ✗ Permission denied: " << e.what() << std::endl;
            else
                std::cout << "[Redis] ✗ Error starting: " << kind_of(e) << ": " << e.what() << std::endl;
            return false;
        }
        if (wait_until_ready()) {
            std::cout << "[Redis] ✓ Started successfully (PID: " << *pid() << ")" << std::endl;
            // Recorded only once the child is ready; one that fails to start is killed below and
            // needs neither a pid file nor the exit hook.
            write_pid_file(pid_file_, *pid());
            register_for_exit(this);
            return true;
        }
        std::cout << "[Redis] ✗ Failed to start within " << kStartupTimeout.count() << "s"
                  << std::endl;
        kill_and_drop();
        return false;
    } catch (const std::exception& e) {
        std::cout << "[Redis] ✗ Error starting: " << kind_of(e) << ": " << e.what() << std::endl;
        redis_process_.reset();
        return false;
    }
}

// Asks with SIGTERM, waits up to the timeout, then uses SIGKILL and waits two seconds more. A zero
// or negative timeout means kStopTimeout. Without a child it does nothing, so the destructor, the
// exit hook and explicit calls may follow one another.
void RedisManager::stop(milliseconds timeout) {
    if (!redis_process_) return;
    // Kept apart because the messages below still name the child.
    const int child = redis_process_->pid();
    try {
        // Only a child that has ended counts as not running here: one that is alive but silent
        // is ended all the same, so no stray server keeps the port.
        if (redis_process_->poll()) {
            // Called for its side effect: it prints a non-zero exit code before the handle goes.
            is_running();
            std::cout << "[Redis] Not running" << std::endl;
            redis_process_.reset();
            return;
        }
        if (timeout.count() <= 0) timeout = kStopTimeout;
        std::cout << "[Redis] Stopping (PID: " << child << ")..." << std::endl;
        if (int err = redis_process_->send_signal(SIGTERM); err != 0) {
            if (err == ESRCH)
                std::cout << "[Redis] Process already exited (PID: " << child << ")" << std::endl;
            else
                std::cout << "[Redis] ✗ Error stopping: " << std::strerror(err) << std::endl;
        } else if (redis_process_->wait_for(timeout)) {
            std::cout << "[Redis] ✓ Stopped gracefully (PID: " << child << ")" << std::endl;
        } else {
            std::cout << "[Redis] Force killing (PID: " << child << ")..." << std::endl;
            redis_process_->send_signal(SIGKILL);
            if (redis_process_->wait_for(milliseconds(2000)))
                std::cout << "[Redis] ✓ Killed forcefully (PID: " << child << ")" << std::endl;
            else
                std::cout << "[Redis] ⚠️ Failed to kill process (PID: " << child
                          << "), may be zombie" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cout << "[Redis] ✗ Unexpected error: " << kind_of(e) << ": " << e.what() << std::endl;
    }
    redis_process_.reset();
    forget_pid_file();
}

void RedisManager::forget_pid_file() {
    if (pid_file_.empty()) return;
    // Only the record of this process's own child goes.
    const auto record = read_pid_file(pid_file_);
    if (record && record->owner == static_cast<int>(::getpid())) {
        std::error_code ec;
        fs::remove(pid_file_, ec);
    }
}

bool RedisManager::restart() {
    std::cout << "[Redis] Restarting..." << std::endl;
    stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return start();
}

// is_running() must come first, as it drops an ended child and the "pid" entry is read after that.
// "running" false together with a pid therefore means a child that is alive but not answering.
nlohmann::json RedisManager::get_status() {
    const bool running = is_running();
    nlohmann::json status = {{"configured", executable_.has_value()},
                             {"running", running},
                             {"port", port_},
                             {"host", host_},
                             {"executable", executable_ ? *executable_ : "Not found"},
                             {"pid", pid() ? nlohmann::json(*pid()) : nlohmann::json(nullptr)}};
    if (running) {
        try {
            cache::RedisClient client("redis://" + host_ + ":" + std::to_string(port_) + "/0", 1,
                                      kCheckTimeout, kCheckTimeout);
            const nlohmann::json info = client.command({"INFO"});
            std::map<std::string, std::string> values;
            std::istringstream lines(info.is_string() ? info.get<std::string>() : "");
            std::string line;
            while (std::getline(lines, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // Splits at the first colon, so a value may contain further ones:
                // "used_memory_human:1.05M" is stored as "1.05M" under its key. Blank lines and
                // "#" section headings are skipped.
                auto colon = line.find(':');
                if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
                values[line.substr(0, colon)] = line.substr(colon + 1);
            }
            auto text = [&](const char* key) {
                auto it = values.find(key);
                return it == values.end() ? std::string("Unknown") : it->second;
            };
            // A missing, non-numeric or overflowing value becomes 0, so one odd entry does not
            // cost the rest of the status.
            auto number = [&](const char* key) -> long long {
                auto it = values.find(key);
                if (it == values.end()) return 0;
                try {
                    return std::stoll(it->second);
                } catch (...) {
                    return 0;
                }
            };
            status["version"] = text("redis_version");
            status["connected_clients"] = number("connected_clients");
            status["used_memory_human"] = text("used_memory_human");
            status["uptime_in_seconds"] = number("uptime_in_seconds");
        } catch (const std::exception& e) {
            // A failure here leaves "running" true and adds "error"; the version, client, memory
            // and uptime entries may then be absent, so readers must not count on them.
            status["error"] = e.what();
        }
    }
    return status;
}

// Asks the server through is_running(), so it can wait on the network and can drop an ended child;
// it is more than formatting.
std::string RedisManager::to_string() {
    return "<RedisManager " + host_ + ":" + std::to_string(port_) + " (" +
           (is_running() ? "Running" : "Stopped") + ")>";
}

namespace {
std::mutex g_global_mutex;
std::unique_ptr<RedisManager>& global_manager() {
    static auto* m = new std::unique_ptr<RedisManager>;
    return *m;
}
}  // namespace

// Port and host count only for the call that creates the manager; later calls get the existing one
// whatever they pass. The reference holds until cleanup_global_manager() runs, so callers must not
// keep it beyond that.
RedisManager& get_global_redis_manager(int port, const std::string& host) {
    std::lock_guard lock(g_global_mutex);
    auto& m = global_manager();
    if (!m) m = std::make_unique<RedisManager>(port, host);
    return *m;
}

void cleanup_global_manager() {
    std::unique_ptr<RedisManager> m;
    {
        std::lock_guard lock(g_global_mutex);
        // Taken out under the lock but stopped after its release, so a slow stop does not block
        // get_global_redis_manager(). The manager is destroyed on return, and a later request
        // creates a new one.
        m = std::move(global_manager());
    }
    if (m) m->stop();
}

}  // namespace quorvel::app
