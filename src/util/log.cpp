#include "util/log.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/log_repeating.h"

namespace quorvel::util {
namespace {

struct LogState {
    std::mutex mutex;
    LogFileOptions options;
    std::FILE* file = nullptr;
    std::size_t size = 0;
};

LogState& state() {
    static LogState s;
    return s;
}

// Without a file nothing is logged; the level is the file's.
std::atomic<int> g_level{100};

bool open_current(LogState& s) {
    s.file = std::fopen(s.options.path.c_str(), "ab");
    if (!s.file) return false;
    struct stat st {};
    s.size = (::stat(s.options.path.c_str(), &st) == 0) ? static_cast<std::size_t>(st.st_size) : 0;
    return true;
}

// quorvel.log.9 -> .10 (dropping an old .10) ... quorvel.log -> .1, then a fresh file.
bool rollover(LogState& s) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    const std::string& base = s.options.path;
    bool ok = true;
    if (s.options.backups > 0) {
        fs::remove(base + "." + std::to_string(s.options.backups), ec);
        for (int i = s.options.backups - 1; i >= 1; --i) {
            std::string from = base + "." + std::to_string(i);
            if (fs::exists(from, ec)) {
                fs::rename(from, base + "." + std::to_string(i + 1), ec);
                if (ec) ok = false;
            }
        }
        fs::rename(base, base + ".1", ec);
        if (ec) ok = false;
    } else {
        fs::resize_file(base, 0, ec);
        if (ec) ok = false;
    }
    open_current(s);
    return ok;
}

}  // namespace

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    return "INFO";
}

void open_log_file(const LogFileOptions& options, LogLevel level) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.file) {
        s.options = options;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(options.path).parent_path(), ec);
        open_current(s);
    }
    g_level = static_cast<int>(level);
}

void set_log_level(LogLevel level) { g_level = static_cast<int>(level); }

bool log_enabled(LogLevel level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

void close_log_file() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    g_level = 100;
}

std::string log_file_path() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.file ? s.options.path : std::string();
}

namespace {
struct Repeats {
    std::mutex mutex;
    struct Entry {
        std::chrono::steady_clock::time_point written;
        long long held_back = 0;
    };
    std::unordered_map<std::string, Entry> entries;
};
Repeats& repeats() {
    static Repeats& r = *new Repeats;  // never destroyed: threads may log while the process ends
    return r;
}
std::atomic<long long> g_repeat_window_ms{60000};
}  // namespace

void set_log_repeat_window(long long milliseconds) {
    g_repeat_window_ms = milliseconds;
}

void log_repeating(LogLevel level, const char* file, int line, std::string_view message) {
    const auto now = std::chrono::steady_clock::now();
    const auto window = std::chrono::milliseconds(g_repeat_window_ms.load());
    std::string key = std::string(file) + ":" + std::to_string(line) + "\n";
    key += message;
    long long held_back = 0;
    {
        Repeats& r = repeats();
        std::lock_guard lock(r.mutex);
        if (r.entries.size() > 4096) {
            // Many different messages: forget the ones whose quiet period is over.
            for (auto it = r.entries.begin(); it != r.entries.end();)
                it = now - it->second.written >= window ? r.entries.erase(it) : std::next(it);
        }
        auto [it, fresh] = r.entries.try_emplace(std::move(key));
        if (!fresh && now - it->second.written < window) {
            ++it->second.held_back;
            return;
        }
        held_back = it->second.held_back;
        it->second = {now, 0};
    }
    if (held_back == 0) {
        log_line(level, file, line, message);
        return;
    }
    std::string text(message);
    text += " (repeated " + std::to_string(held_back) + " more times since last logged)";
    log_line(level, file, line, text);
}

std::string format_log_line(LogLevel level, const char* file, int line, std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    // The local "YYYY-MM-DD HH:MM:SS" is worked out once a second per thread: localtime_r takes
    // the C library's process-wide time-zone lock, which busy request threads would queue on.
    thread_local std::time_t last_second = -1;
    thread_local char seconds_text[80];
    if (t != last_second) {
        std::tm tm{};
        localtime_r(&t, &tm);
        std::snprintf(seconds_text, sizeof seconds_text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        last_second = t;
    }
    std::string out;
    out.reserve(message.size() + 80);
    out += seconds_text;
    out += ',';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    out += ' ';
    out += level_name(level);
    out += ": ";
    out += message;
    out += " [in ";
    out += file;
    out += ':';
    out += std::to_string(line);
    out += ']';
    return out;
}

void log_line(LogLevel level, const char* file, int line, std::string_view message) {
    if (!log_enabled(level)) return;
    std::string text = format_log_line(level, file, line, message);
    text += '\n';
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.file) return;
    if (s.options.max_bytes > 0 && s.size + text.size() >= s.options.max_bytes) {
        bool ok = rollover(s);
        if (!ok && !s.options.swallow_rollover_failure) {
            std::fprintf(stderr, "--- Logging error ---\nlog rollover failed for %s\n",
                         s.options.path.c_str());
            return;
        }
        if (!s.file) return;
    }
    std::fwrite(text.data(), 1, text.size(), s.file);
    std::fflush(s.file);
    s.size += text.size();
}

}  // namespace quorvel::util
