// Times: UTC in storage, ISO 8601 text in replies.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::util {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

TimePoint now_utc();
// "2026-12-14T14:05:07.123456" (the fraction left out when zero), no zone offset.
std::string iso_utc(TimePoint t);
std::string iso_now_utc();
// The text a database column gets for a time: "2026-12-14 14:05:07.123456".
std::string db_time(TimePoint t);
// db_time of the present moment.
std::string db_now();
// Parses stored or ISO times ("2026-12-14 14:05:07[.ffffff][+00[:00]|Z]"); a time
// without zone is read as UTC. `had_zone` tells whether the text carried one.
std::optional<TimePoint> parse_time(const std::string& text, bool* had_zone = nullptr);
// The API form of a stored time: ISO text, with "+00:00" when the database kept the zone.
std::string iso_from_db(const std::string& stored);
// An ISO 8601 date, or date and time with optional fraction and offset ("Z" read as "+00:00"),
// as the database's UTC time text; nothing when the text does not read.
std::optional<std::string> iso_to_db_time(std::string text);
// Formats with strftime conversions in UTC.
std::string format_utc(TimePoint t, const char* format);
// The present moment in the server's local zone, formatted with strftime conversions.
std::string format_local_now(const char* format = "%Y-%m-%d %H:%M:%S");

// The current Unix time in whole seconds.
inline long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace quorvel::util
