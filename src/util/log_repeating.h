// Log lines that may repeat on every request while a dependency (Redis) is down.
#pragma once

#include <string_view>

#include "util/log.h"

namespace quorvel::util {

// Logs a message that may repeat on every request while a dependency (Redis) is down: the
// first of each message from one place is written at once; identical ones within the next
// minute are only counted, and the first one after that minute is written with the number
// held back ("... (repeated 41 more times since last logged)").
void log_repeating(LogLevel level, const char* file, int line, std::string_view message);
// The quiet period of log_repeating, in milliseconds (60000; tests shorten it).
void set_log_repeat_window(long long milliseconds);

}  // namespace quorvel::util

#define QV_LOG_REPEATING(level, msg)                                          \
    do {                                                                      \
        if (::quorvel::util::log_enabled(level))                              \
            ::quorvel::util::log_repeating(level, __FILE__, __LINE__, (msg)); \
    } while (0)
#define QV_WARNING_REPEATING(msg) QV_LOG_REPEATING(::quorvel::util::LogLevel::Warning, msg)
#define QV_ERROR_REPEATING(msg) QV_LOG_REPEATING(::quorvel::util::LogLevel::Error, msg)
