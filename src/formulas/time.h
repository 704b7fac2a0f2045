// Calendar arithmetic, the server's local time zone and the date reading of
// values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::formulas {

class Value;

namespace time {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

struct Civil {
    int year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
Civil civil_from_days(std::int64_t days) noexcept;
bool is_leap(std::int64_t y) noexcept;
unsigned last_day_of_month(std::int64_t y, unsigned m) noexcept;
// Days since 1970-01-01 of 0001-01-01 and of 9999-12-31.
constexpr std::int64_t kMinDays = -719'162;
constexpr std::int64_t kMaxDays = 2'932'896;
// Whether clock microseconds lie within the years 1 to 9999.
bool in_range(std::int64_t micros) noexcept;
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept;

// A clock time broken into its fields.
struct Clock {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t micro;
    unsigned weekday;  // 1 Monday .. 7 Sunday
    unsigned yearday;  // 1..366
};
Clock split(std::int64_t micros) noexcept;

void append_date(std::string& out, std::int64_t days);
void append_date_time(std::string& out, std::int64_t micros, bool utc_zone);

// The server's local time zone. By default the zone named by the TZ variable
// when it names a known zone, else the system's zone, else UTC.
bool set_local_time_zone(std::string_view name);
std::string local_time_zone_name();
// Clock microseconds in the local zone of an instant (microseconds since the
// Unix epoch); empty when the year leaves 1..9999.
std::optional<std::int64_t> local_from_unix(std::int64_t unix_micros);
// Unix seconds (as a double) of a clock time taken as local time; a clock time
// that falls in a gap or a fold uses the offset before the transition.
double unix_seconds_from_local(std::int64_t micros);
// Today's date in the local zone.
std::int64_t local_today();
// Now, as microseconds since the Unix epoch.
std::int64_t now_unix_micros();

// The reading of a number as milliseconds since the Unix epoch in local time,
// rounded to microseconds (half to even); empty when it cannot be converted.
std::optional<std::int64_t> reading_from_millis(double ms);

// ISO 8601 date or date and time (calendar or week dates, basic or extended,
// any one character between date and time, fraction, offset).
struct IsoTime {
    std::int64_t micros;                 // the clock time as written
    std::optional<std::int64_t> offset;  // offset in microseconds when given
};
std::optional<IsoTime> parse_iso(std::string_view s);
// parse_iso with each 'Z' of the text read as "+00:00".
std::optional<IsoTime> parse_iso_zulu(std::string_view s);

// The four fixed patterns "%Y-%m-%d", "%Y/%m/%d", "%Y-%m-%d %H:%M:%S" and
// "%Y-%m-%dT%H:%M:%S" on the whole text.
std::optional<std::int64_t> parse_patterns(std::string_view s);

// The date reading of a value: clock microseconds without zone, or empty.
std::optional<std::int64_t> date_reading(const Value& v);

}  // namespace time
}  // namespace quorvel::formulas
