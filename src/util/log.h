// The application log: one rotating file, lines of the form
// "2026-12-14 14:05:07,123 INFO: message [in /path/file.cpp:42]".
#pragma once

#include <string>
#include <string_view>

namespace quorvel::util {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

const char* level_name(LogLevel level);

struct LogFileOptions {
    std::string path;                       // the log file
    std::size_t max_bytes = 10485760;       // rotate before a line would reach this size
    int backups = 10;                       // quorvel.log.1 (newest) ... .10 (oldest)
    bool swallow_rollover_failure = true;   // false: report on stderr and drop the line
};

// Opens (or keeps) the process's log file; a second call only changes the level.
void open_log_file(const LogFileOptions& options, LogLevel level);
void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void close_log_file();
std::string log_file_path();

void log_line(LogLevel level, const char* file, int line, std::string_view message);

// Formats one log line (without the trailing newline); exposed for tests.
std::string format_log_line(LogLevel level, const char* file, int line, std::string_view message);

}  // namespace quorvel::util

#define QV_LOG(level, msg)                                                          \
    do {                                                                            \
        if (::quorvel::util::log_enabled(level))                                    \
            ::quorvel::util::log_line(level, __FILE__, __LINE__, (msg));            \
    } while (0)
#define QV_DEBUG(msg) QV_LOG(::quorvel::util::LogLevel::Debug, msg)
#define QV_INFO(msg) QV_LOG(::quorvel::util::LogLevel::Info, msg)
#define QV_WARNING(msg) QV_LOG(::quorvel::util::LogLevel::Warning, msg)
#define QV_ERROR(msg) QV_LOG(::quorvel::util::LogLevel::Error, msg)
