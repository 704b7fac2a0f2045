#include "util/log.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/log_repeating.h"
#include "util/log_writer.h"
#include "util/thread.h"

namespace quorvel::util {
namespace {

// The file is written by one named thread ("log-writer"): a request formats its line and
// hands it over under a short lock, never waiting on the disk. The queue holds at most
// kQueueBytes of lines; a line that finds it full waits up to kFullWait for room and is then
// dropped and counted, and the writer notes the count in the file once it has caught up.
// Closing the file, and the end of the process, write out what is queued first.
constexpr std::size_t kQueueBytes = 16u << 20;
constexpr auto kFullWait = std::chrono::milliseconds(50);

struct LogState {
    std::mutex mutex;                  // the queue and the file's opening and closing
    std::condition_variable work;      // lines queued, or the writer asked to stop
    std::condition_variable progress;  // lines written: room in the queue, flushes done
    std::vector<std::string> queue;
    std::size_t queued_bytes = 0;
    std::uint64_t queued = 0;   // lines handed over so far
    std::uint64_t written = 0;  // lines the writer has dealt with so far
    long long dropped = 0;      // lines dropped on a full queue, not yet noted in the file
    bool writer_running = false;
    bool stop = false;
    std::thread writer;
    bool exit_hook = false;
    bool open = false;  // a file is open (the writer may be between two files of a rollover)
    // Touched by the writer alone while it runs (and under `mutex` otherwise).
    LogFileOptions options;
    std::FILE* file = nullptr;
    std::size_t size = 0;
};

LogState& state() {
    static LogState& s = *new LogState;  // never destroyed: threads may log while the process ends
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

namespace {

// Writes one line as the rotating file handler does: rolls over first when the line would
// bring the file to its limit.
void write_line(LogState& s, const std::string& text) {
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
    s.size += text.size();
}

void writer_loop(LogState& s) {
    std::vector<std::string> batch;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.work.wait(lock, [&] { return !s.queue.empty() || s.dropped > 0 || s.stop; });
        if (s.queue.empty() && s.dropped == 0 && s.stop) break;
        batch.swap(s.queue);
        s.queued_bytes = 0;
        const long long dropped = std::exchange(s.dropped, 0);
        lock.unlock();
        for (const auto& text : batch) write_line(s, text);
        if (dropped > 0)
            write_line(s, format_log_line(LogLevel::Warning, __FILE__, __LINE__,
                                          std::to_string(dropped) +
                                              " log lines were dropped: the log file could not "
                                              "keep up") +
                              "\n");
        if (s.file) std::fflush(s.file);
        const std::size_t done = batch.size();
        batch.clear();
        lock.lock();
        s.written += done;
        s.progress.notify_all();
    }
    s.writer_running = false;
    s.progress.notify_all();
}

// Writes out what is queued and ends the writer; later lines are written at once.
void stop_writer(LogState& s) {
    std::thread writer;
    {
        std::lock_guard lock(s.mutex);
        if (!s.writer_running && !s.writer.joinable()) return;
        s.stop = true;
        writer = std::move(s.writer);
    }
    s.work.notify_all();
    if (writer.joinable()) writer.join();
    std::lock_guard lock(s.mutex);
    s.stop = false;
}

}  // namespace

void open_log_file(const LogFileOptions& options, LogLevel level) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.open) {
        s.options = options;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(options.path).parent_path(), ec);
        open_current(s);
        s.open = s.file != nullptr;
        if (s.file && !s.writer_running) {
            s.writer_running = true;
            s.writer = start_named_thread("log-writer", [&s] { writer_loop(s); });
            if (!s.exit_hook) {
                // Lines still queued when the process ends are written out first.
                s.exit_hook = true;
                std::atexit([] { stop_writer(state()); });
            }
        }
    }
    g_level = static_cast<int>(level);
}

void set_log_level(LogLevel level) { g_level = static_cast<int>(level); }

bool log_enabled(LogLevel level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

void flush_log() {
    LogState& s = state();
    std::unique_lock lock(s.mutex);
    const std::uint64_t target = s.queued;
    s.progress.wait(lock, [&] { return !s.writer_running || s.written >= target; });
}

void close_log_file() {
    LogState& s = state();
    stop_writer(s);
    std::lock_guard lock(s.mutex);
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.open = false;
    g_level = 100;
}

std::string log_file_path() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.open ? s.options.path : std::string();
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
    std::unique_lock lock(s.mutex);
    if (!s.open) return;
    if (!s.writer_running) {
        // No writer (the process is ending): written at once.
        write_line(s, text);
        if (s.file) std::fflush(s.file);
        return;
    }
    if (s.queued_bytes + text.size() > kQueueBytes && !s.queue.empty()) {
        const std::uint64_t seen = s.written;
        s.progress.wait_for(lock, kFullWait, [&] {
            return !s.writer_running || s.written != seen ||
                   s.queued_bytes + text.size() <= kQueueBytes;
        });
        if (s.writer_running && s.queued_bytes + text.size() > kQueueBytes && !s.queue.empty()) {
            ++s.dropped;
            return;
        }
        if (!s.writer_running) {
            write_line(s, text);
            if (s.file) std::fflush(s.file);
            return;
        }
    }
    s.queued_bytes += text.size();
    s.queue.push_back(std::move(text));
    ++s.queued;
    const bool wake = s.queue.size() == 1;
    lock.unlock();
    if (wake) s.work.notify_one();
}

}  // namespace quorvel::util
