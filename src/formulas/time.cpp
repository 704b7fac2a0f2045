/*
 * Converts between day counts, clock times, Unix times and texts, with a time held as a count of
 * microseconds of local clock time from 1970-01-01. The calendar functions at the top are pure
 * arithmetic and everything else builds on them. Unix times go through the process-wide local
 * zone, which is loaded on first use or replaced by name, and whose UTC offset comes from the zone
 * database or, for late times, from the POSIX rule in the zone file. Values enter through
 * date_reading: numbers are taken as Unix milliseconds, while texts are tried as bare digits, then
 * as ISO 8601, then against four fixed patterns. A reading that fails or leaves the supported
 * range comes back empty.
 */
#include "formulas/time.h"

#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "formulas/text.h"
#include "formulas/value.h"

namespace quorvel::formulas::time {

// Rounds towards minus infinity where C++ division rounds towards zero, so times before 1970 fall
// in the right day: -1 / 86400 gives 0 with remainder -1, and the step down makes it day -1. b
// must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Counts years from March so that a leap day is the last day of its year and the month lengths
// follow one formula. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    // The shift by 399 makes the division round down for negative years, which keeps yoe in
    // 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Months run from 0 (March) to 11 (February); (153 * month + 2) / 5 is the number of days
    // before that month: 0, 31, 61, 92 and so on.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, using the same March-based years and 400-year eras of 146097
// days.
Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out of doe before dividing by 365. The last term matters on the final
    // day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    return Civil{static_cast<int>(y + (m <= 2)), m, d};
}

bool is_leap(std::int64_t y) noexcept {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// m must be 1 to 12, since it indexes the table unchecked; callers that parse text establish that
// before they call.
unsigned last_day_of_month(std::int64_t y, unsigned m) noexcept {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && is_leap(y)) return 29;
    return kDays[m - 1];
}

// kMaxDays is itself a valid day, so the upper bound is the midnight after it, exclusive.
bool in_range(std::int64_t micros) noexcept {
    return micros >= kMinDays * kMicrosPerDay && micros < (kMaxDays + 1) * kMicrosPerDay;
}

Clock split(std::int64_t micros) noexcept {
    // Flooring keeps rem in 0 up to one day even before 1970: -1 splits into day -1 and
    // 23:59:59.999999.
    const std::int64_t days = floor_div(micros, kMicrosPerDay);
    std::int64_t rem = micros - days * kMicrosPerDay;
    const Civil c = civil_from_days(days);
    Clock k{};
    k.year = c.year;
    k.month = c.month;
    k.day = c.day;
    k.hour = static_cast<unsigned>(rem / (3600 * kMicrosPerSecond));
    rem %= 3600 * kMicrosPerSecond;
    k.minute = static_cast<unsigned>(rem / (60 * kMicrosPerSecond));
    rem %= 60 * kMicrosPerSecond;
    k.second = static_cast<unsigned>(rem / kMicrosPerSecond);
    k.micro = rem % kMicrosPerSecond;
    // Monday is 1 and Sunday 7. Day 0 was a Thursday: (0 + 7 + 3) % 7 + 1 = 4. The extra 7 keeps
    // the remainder positive for negative days.
    k.weekday = static_cast<unsigned>(((days % 7) + 7 + 3) % 7 + 1);
    k.yearday = static_cast<unsigned>(days - days_from_civil(c.year, 1, 1) + 1);
    return k;
}

void append_date(std::string& out, std::int64_t days) {
    const Civil c = civil_from_days(days);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
    out += buf;
}

// The fraction is written only when it is not zero, and then with all six digits: 500 microseconds
// print as ".000500". utc_zone adds the suffix but does not shift the time, so micros must already
// be in UTC when it is set.
void append_date_time(std::string& out, std::int64_t micros, bool utc_zone) {
    const Clock k = split(micros);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", k.year, k.month, k.day, k.hour,
                  k.minute, k.second);
    out += buf;
    if (k.micro != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(k.micro));
        out += buf;
    }
    if (utc_zone) out += "+00:00";
}

// ---------------------------------------------------------------------------
// Local time zone

namespace {

// A POSIX TZ rule such as "EST5EDT,M3.2.0,M11.1.0": the zone's rule for the
// times after its last listed transition (the footer of its zone file).
class PosixRule {
  public:
    // Reads the text from left to right, with i shared by the helpers, and returns null unless
    // every character is consumed. The zone names are skipped, as only the offsets and dates are
    // used.
    static std::unique_ptr<PosixRule> parse(std::string_view spec) {
        auto r = std::make_unique<PosixRule>();
        std::size_t i = 0;
        if (!name(spec, i)) return nullptr;
        std::int64_t std_offset = 0;
        if (!offset(spec, i, std_offset)) return nullptr;
        // POSIX offsets count westwards, the opposite of the UTC offsets kept here: "EST5" becomes
        // -18000.
        r->std_ = -std_offset;
        if (i == spec.size()) return r;
        if (!name(spec, i)) return nullptr;
        r->has_dst_ = true;
        // Summer time is one hour ahead of standard time unless the text states its own offset.
        r->dst_ = r->std_ + 3600;
        if (i < spec.size() && spec[i] != ',') {
            std::int64_t dst_offset = 0;
            if (!offset(spec, i, dst_offset)) return nullptr;
            r->dst_ = -dst_offset;
        }
        if (i == spec.size()) {
            // No rule given: the customary one.
            r->start_ = Date{'M', 3, 2, 0, 7200};
            r->end_ = Date{'M', 11, 1, 0, 7200};
            return r;
        }
        if (spec[i++] != ',' || !date(spec, i, r->start_)) return nullptr;
        if (i >= spec.size() || spec[i++] != ',' || !date(spec, i, r->end_)) return nullptr;
        if (i != spec.size()) return nullptr;
        return r;
    }

    // UTC offset in seconds at a Unix time.
    std::int64_t offset_at(std::int64_t t) const {
        // A rule with no summer time has no dates to look at.
        if (!has_dst_) return std_;
        // The standard offset may put a time close to New Year in the neighbouring year. The loop
        // also tries the year before and the year after, which covers that as well as a summer
        // that began in the previous year.
        const int year = civil_from_days(floor_div(t + std_, 86'400)).year;
        for (int y = year - 1; y <= year + 1; ++y) {
            // Each date is a wall-clock time in the offset in force just before the change, so the
            // start is converted with the standard offset and the end with the summer one. For
            // EST5EDT, 02:00 becomes 07:00 UTC at the start and 06:00 UTC at the end.
            const std::int64_t begin = at(start_, y) - std_;
            const std::int64_t end = at(end_, y) - dst_;
            // When the start falls after the end within a year, as in the southern hemisphere,
            // summer runs on to the end date of the following year.
            if (begin < end) {
                if (t >= begin && t < end) return dst_;
            } else if (t >= begin && t < at(end_, y + 1) - dst_) {
                return dst_;
            }
        }
        return std_;
    }

  private:
    struct Date {
        char kind;  // 'J' (1..365, no leap day), 'N' (0..365), 'M' (month.week.day)
        int a, b, c;
        std::int64_t time;
    };

    // A name is either any text in angle brackets, such as "<+03>", or a run of at least three
    // letters. On success i stands just past it.
    static bool name(std::string_view s, std::size_t& i) {
        if (i < s.size() && s[i] == '<') {
            const std::size_t close = s.find('>', i);
            if (close == std::string_view::npos) return false;
            i = close + 1;
            return true;
        }
        const std::size_t start = i;
        while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
        return i - start >= 3;
    }
    // Takes one to three digits, so out stays at or below 999 and cannot overflow.
    static bool number(std::string_view s, std::size_t& i, int& out) {
        const std::size_t start = i;
        out = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
            out = out * 10 + (s[i++] - '0');
        return i > start;
    }
    // Reads [+-]h[:m[:s]] into seconds with the sign as written. It serves both the zone offsets,
    // which parse then negates, and the time of day after '/' in a rule date, which is used as it
    // is.
    static bool offset(std::string_view s, std::size_t& i, std::int64_t& out) {
        int sign = 1;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
        int h = 0;
        int m = 0;
        int sec = 0;
        if (!number(s, i, h)) return false;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!number(s, i, m)) return false;
            if (i < s.size() && s[i] == ':') {
                ++i;
                if (!number(s, i, sec)) return false;
            }
        }
        out = sign * (h * 3600LL + m * 60LL + sec);
        return true;
    }
    static bool date(std::string_view s, std::size_t& i, Date& d) {
        // A date without a '/' part changes at 02:00, which is 7200 seconds.
        d = Date{'N', 0, 0, 0, 7200};
        if (i < s.size() && s[i] == 'M') {
            ++i;
            d.kind = 'M';
            if (!number(s, i, d.a) || i >= s.size() || s[i++] != '.') return false;
            if (!number(s, i, d.b) || i >= s.size() || s[i++] != '.') return false;
            if (!number(s, i, d.c)) return false;
            if (d.a < 1 || d.a > 12 || d.b < 1 || d.b > 5 || d.c > 6) return false;
        } else {
            if (i < s.size() && s[i] == 'J') {
                ++i;
                d.kind = 'J';
            }
            if (!number(s, i, d.a) || d.a > 365) return false;
        }
        if (i < s.size() && s[i] == '/') {
            ++i;
            if (!offset(s, i, d.time)) return false;
        }
        return true;
    }
    // Local seconds (from the Unix epoch) at which a rule date falls in year y.
    static std::int64_t at(const Date& d, int y) {
        std::int64_t days = 0;
        if (d.kind == 'J') {
            // 'J' days never count 29 February: day 60 is 1 March in every year, so leap years
            // need one more day from there on.
            days = days_from_civil(y, 1, 1) + d.a - 1 + ((is_leap(y) && d.a >= 60) ? 1 : 0);
        } else if (d.kind == 'N') {
            days = days_from_civil(y, 1, 1) + d.a;
        } else {
            const std::int64_t first = days_from_civil(y, static_cast<unsigned>(d.a), 1);
            const auto first_wd = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 0 Sunday
            // Finds the first wanted weekday of the month, then adds whole weeks. For M3.2.0 in
            // 2024, 1 March is a Friday (5), so (0 - 5 + 7) % 7 = 2 gives the 3rd, and one more
            // week gives the 10th.
            days = first + ((d.c - first_wd) + 7) % 7 + (d.b - 1) * 7;
            // Week 5 means the last such weekday of the month; where there is no fifth one, the
            // loop below steps back a week.
            const std::int64_t last = first + last_day_of_month(y, static_cast<unsigned>(d.a)) - 1;
            while (days > last) days -= 7;
        }
        return days * 86'400 + d.time;
    }

    std::int64_t std_ = 0;
    std::int64_t dst_ = 0;
    bool has_dst_ = false;
    Date start_{};
    Date end_{};
};

// A loaded zone. tz belongs to the date library's database, and rule is null when the zone file
// gave no usable footer.
struct LocalZone {
    std::string name;
    const date::time_zone* tz = nullptr;
    std::unique_ptr<PosixRule> rule;
    // Unix time from which rule answers in place of tz; meaningful only when rule is set.
    std::int64_t rule_from = 0;
};

std::mutex g_zones_mutex;
// Zones are never removed, so references returned by local_zone stay valid after the zone is
// replaced, and the address of a zone is never reused for another one. OffsetCache relies on the
// latter. Growth of the vector moves only the pointers.
std::vector<std::unique_ptr<LocalZone>> g_zones;  // kept for the life of the process
// The zone in use, read without the mutex; null until the first one is installed.
std::atomic<const LocalZone*> g_zone{nullptr};

// Returns the text between the last two line breaks of the zone file, or an empty string when the
// file cannot be read or has no such part.
std::string zone_file_footer(const std::string& name) {
    std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
    if (!in) return {};
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The footer exists only from version 2 of the format on; the version is the character after
    // "TZif".
    if (data.size() < 5 || data.compare(0, 4, "TZif") != 0 || data[4] < '2') return {};
    if (data.empty() || data.back() != '\n') return {};
    const std::size_t start = data.rfind('\n', data.size() - 2);
    if (start == std::string::npos) return {};
    return data.substr(start + 1, data.size() - start - 2);
}

// Throws when the database does not know the name; set_local_time_zone turns that into false and
// local_zone into its next choice.
std::unique_ptr<LocalZone> make_zone(std::string_view name) {
    auto zone = std::make_unique<LocalZone>();
    zone->tz = date::locate_zone(std::string(name));
    zone->name = std::string(zone->tz->name());
    const std::string footer = zone_file_footer(zone->name);
    if (!footer.empty()) {
        zone->rule = PosixRule::parse(footer);
        // The period that holds 1 January 9000 is taken as the last one the database lists, and
        // the rule takes over where it begins.
        const auto far = date::sys_days{date::year{9000} / 1 / 1};
        zone->rule_from = zone->tz->get_info(far).begin.time_since_epoch().count();
    }
    return zone;
}

// Takes ownership and makes the zone current. The release store pairs with the acquire load in
// local_zone, so a thread that sees the pointer also sees the zone fully built.
const LocalZone& install(std::unique_ptr<LocalZone> zone) {
    std::lock_guard lock(g_zones_mutex);
    g_zones.push_back(std::move(zone));
    g_zone.store(g_zones.back().get(), std::memory_order_release);
    return *g_zones.back();
}

// The first call picks the zone: the one named by TZ, then the system's, then Etc/UTC. A failure
// in the first two is swallowed to reach the next, but if even Etc/UTC cannot be loaded the
// exception reaches the caller.
const LocalZone& local_zone() {
    if (const LocalZone* z = g_zone.load(std::memory_order_acquire)) return *z;
    std::unique_ptr<LocalZone> zone;
    if (const char* env = std::getenv("TZ"); env && *env) {
        std::string_view name(env);
        // POSIX lets a TZ value start with a colon, which is not part of the zone name.
        if (name.front() == ':') name.remove_prefix(1);
        try {
            zone = make_zone(name);
        } catch (const std::exception&) {
        }
    }
    if (!zone) {
        try {
            zone = make_zone(date::current_zone()->name());
        } catch (const std::exception&) {
        }
    }
    if (!zone) zone = make_zone("Etc/UTC");
    {
        std::lock_guard lock(g_zones_mutex);
        if (const LocalZone* z = g_zone.load(std::memory_order_acquire)) return *z;
    }
    return install(std::move(zone));
}

// The last database period this thread looked up, valid for Unix seconds in [begin, end). The zone
// pointer is part of the key, so installing another zone makes the entry miss without any explicit
// reset.
struct OffsetCache {
    const LocalZone* zone = nullptr;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t offset = 0;
};
thread_local OffsetCache t_offset_cache;

std::int64_t offset_at(const LocalZone& z, std::int64_t sys_seconds) {
    OffsetCache& c = t_offset_cache;
    if (c.zone == &z && sys_seconds >= c.begin && sys_seconds < c.end) return c.offset;
    // Answers from the rule are not cached; they are worked out afresh each time.
    if (z.rule && sys_seconds >= z.rule_from) return z.rule->offset_at(sys_seconds);
    const date::sys_seconds t{std::chrono::seconds{sys_seconds}};
    const date::sys_info info = z.tz->get_info(t);
    std::int64_t end = info.end.time_since_epoch().count();
    // Cuts the cached period off where the rule takes over, since the cache is consulted first and
    // would otherwise answer for times that belong to the rule.
    if (z.rule) end = std::min(end, z.rule_from);
    c = OffsetCache{&z, info.begin.time_since_epoch().count(), end, info.offset.count()};
    return c.offset;
}

// Looks up the offset as if the local time were a Unix time. The result can be wrong near a
// transition, but the caller probes a full day to either side, so an approximate value is enough.
std::int64_t before_guess(const LocalZone& z, std::int64_t local_sec) {
    return offset_at(z, local_sec);
}

// The supported days with two days to spare at both ends, so that a Unix time just outside may
// still be brought into range by its UTC offset; in_range decides after the shift.
constexpr std::int64_t kMinUnixSeconds = kMinDays * 86'400 - 2 * 86'400;
constexpr std::int64_t kMaxUnixSeconds = (kMaxDays + 1) * 86'400 + 2 * 86'400;

}  // namespace

bool set_local_time_zone(std::string_view name) {
    try {
        install(make_zone(name));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string local_time_zone_name() {
    return local_zone().name;
}

std::optional<std::int64_t> local_from_unix(std::int64_t unix_micros) {
    const std::int64_t sec = floor_div(unix_micros, kMicrosPerSecond);
    // Tested before the offset lookup, which keeps extreme values away from the zone database and
    // the addition from overflowing.
    if (sec < kMinUnixSeconds || sec > kMaxUnixSeconds) return std::nullopt;
    const std::int64_t local = unix_micros + offset_at(local_zone(), sec) * kMicrosPerSecond;
    if (!in_range(local)) return std::nullopt;
    return local;
}

double unix_seconds_from_local(std::int64_t micros) {
    const LocalZone& z = local_zone();
    const std::int64_t sec = floor_div(micros, kMicrosPerSecond);
    const std::int64_t us = micros - sec * kMicrosPerSecond;
    // The offsets a day before and after; a clock time in a fold or a gap takes
    // the offset before the transition.
    const std::int64_t before = offset_at(z, sec - 86'400 - before_guess(z, sec));
    const std::int64_t after = offset_at(z, sec + 86'400 - before_guess(z, sec));
    std::int64_t unix_sec = sec - before;
    // The later offset is used only if the earlier one contradicts itself and the later one
    // confirms itself. In a spring gap neither is consistent, so the earlier one stays: 02:30 in
    // New York counts as UTC-5 and gives 07:30 UTC. In an autumn fold the earlier one is
    // consistent, so the first of the two passes is chosen.
    if (offset_at(z, unix_sec) != before && offset_at(z, sec - after) == after)
        unix_sec = sec - after;
    return static_cast<double>(unix_sec) + static_cast<double>(us) / 1e6;
}

std::int64_t now_unix_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A day number, not a time. If the current time has no local reading, the UTC day is used.
std::int64_t local_today() {
    const auto local = local_from_unix(now_unix_micros());
    return floor_div(local.value_or(now_unix_micros()), kMicrosPerDay);
}

namespace {

// std::round takes halves away from zero, so an exact half is redone at half scale: 2.5 gives 3 at
// first, then 2 * round(1.25) = 2, while 3.5 stays 4.
double round_half_even(double x) {
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    return r;
}

}  // namespace

// Splits the milliseconds into whole seconds and rounded microseconds, brings the latter into
// 0..999999, and then applies the local offset.
std::optional<std::int64_t> reading_from_millis(double ms) {
    if (!std::isfinite(ms)) return std::nullopt;
    const double t = ms / 1000.0;
    double whole = 0;
    double frac = std::modf(t, &whole);
    frac = round_half_even(frac * 1e6);
    // Rounding can fill up a whole second, which is carried. A negative fraction borrows one
    // instead: -1.5 ms gives -1500 microseconds, then 998500 with whole at -1.
    if (frac >= 1e6) {
        frac -= 1e6;
        whole += 1.0;
    } else if (frac < 0) {
        frac += 1e6;
        whole -= 1.0;
    }
    // Must come before the cast, because converting a double that does not fit in 64 bits is
    // undefined.
    if (whole < static_cast<double>(kMinUnixSeconds) ||
        whole > static_cast<double>(kMaxUnixSeconds))
        return std::nullopt;
    const auto sec = static_cast<std::int64_t>(whole);
    return local_from_unix(sec * kMicrosPerSecond + static_cast<std::int64_t>(frac));
}

// ---------------------------------------------------------------------------
// ISO 8601

namespace {

// A read position in a text. Reading past the end yields '\0', so the parsers can look ahead
// without testing the length.
struct Cursor {
    std::string_view s;
    std::size_t i;
    char at(std::size_t k) const { return k < s.size() ? s[k] : '\0'; }
    char cur() const { return at(i); }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Exactly n ASCII digits.
bool parse_digits(Cursor& c, int& out, std::size_t n) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const char ch = c.cur();
        if (!is_digit(ch)) return false;
        v = v * 10 + (ch - '0');
        ++c.i;
    }
    out = v;
    return true;
}

// Returns the byte offset at which the date ends and the separator stands, judged from the shape
// of the text alone; it may equal the length when there is no time. -1 means no valid date has
// this shape.
long find_separator(std::string_view s) {
    auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
    const std::size_t len = s.size();
    if (len == 7) return 7;
    if (at(4) == '-') {
        if (at(5) == 'W') {
            if (len < 8) return -1;
            if (len > 8 && at(8) == '-') {
                if (len == 9) return -1;
                // After "2024-W05-" two digits or more are a time with '-' as the separator, so
                // the date ends at 8; a single digit is the weekday and the date ends at 10.
                if (len > 10 && is_digit(at(10))) return 8;
                return 10;
            }
            return 8;
        }
        return 10;
    }
    if (at(4) == 'W') {
        std::size_t idx = 7;
        for (; idx < len; ++idx)
            if (!is_digit(s[idx])) break;
        if (idx < 9) return static_cast<long>(idx);
        // The digits run on through the separator position, so the length of the run decides. Time
        // digits come in pairs: an even end leaves a date of 7 characters plus one separator, an
        // odd end a date of 8 with a weekday digit.
        return idx % 2 == 0 ? 7 : 8;
    }
    return 8;
}

// Week 1 is the week that holds the first Thursday of the year, and day 1 is Monday.
bool iso_week_to_days(int iso_year, int week, int day, std::int64_t& days) {
    const std::int64_t jan1 = days_from_civil(iso_year, 1, 1);
    const auto jan1_weekday = static_cast<int>(((jan1 % 7) + 7 + 3) % 7);  // 0 Monday
    if (week <= 0 || week >= 53) {
        bool out_of_range = true;
        // Only years that start on a Thursday, or leap years that start on a Wednesday, have a
        // week 53.
        if (week == 53 && (jan1_weekday == 3 || (jan1_weekday == 2 && is_leap(iso_year))))
            out_of_range = false;
        if (out_of_range) return false;
    }
    if (day <= 0 || day >= 8) return false;
    std::int64_t week1_monday = jan1 - jan1_weekday;
    // If 1 January is a Friday or later, its week still belongs to the previous year. In 2021 it
    // was a Friday, so week 1 starts on 4 January.
    if (jan1_weekday > 3) week1_monday += 7;
    days = week1_monday + (week - 1) * 7 + day - 1;
    return true;
}

// Accepts dates with or without dashes, but not a mixture. len is the offset from find_separator
// and tells whether a weekday digit follows the week; without one the week means its Monday.
bool parse_date_part(std::string_view s, std::size_t len, std::int64_t& days) {
    Cursor c{s, 0};
    int year = 0;
    if (!parse_digits(c, year, 4)) return false;
    const bool uses_separator = c.cur() == '-';
    if (uses_separator) ++c.i;
    if (c.cur() == 'W') {
        ++c.i;
        int week = 0;
        int day = 1;
        if (!parse_digits(c, week, 2)) return false;
        if (c.i < len) {
            if (uses_separator) {
                if (c.cur() != '-') return false;
                ++c.i;
            }
            if (!parse_digits(c, day, 1)) return false;
        }
        if (!iso_week_to_days(year, week, day, days)) return false;
        // Week dates near the ends of the calendar can spill into a year outside the range, so the
        // day itself is checked.
        return days >= kMinDays && days <= kMaxDays;
    }
    int month = 0;
    int day = 0;
    if (!parse_digits(c, month, 2)) return false;
    if (uses_separator) {
        if (c.cur() != '-') return false;
        ++c.i;
    }
    if (!parse_digits(c, day, 2)) return false;
    // The month is tested before last_day_of_month is evaluated, as that function needs a month
    // from 1 to 12.
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        day > static_cast<int>(last_day_of_month(year, static_cast<unsigned>(month))))
        return false;
    days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return true;
}

// Returns <0 on failure, 0 at the end of the text, 1 when text follows.
int parse_hh_mm_ss_ff(Cursor c, std::size_t end, int vals[4]) {
    vals[0] = vals[1] = vals[2] = vals[3] = 0;
    bool has_separator = true;
    for (int i = 0; i < 3; ++i) {
        if (!parse_digits(c, vals[i], 2)) return -3;
        const char ch = c.cur();
        ++c.i;
        // The character after the hours settles the style: with a colon there, later fields need
        // colons too; otherwise they follow directly, as in "123045".
        if (i == 0) has_separator = ch == ':';
        // end is where the offset begins or the text stops. A character read there, such as the
        // '+' of an offset, gives 1; the end of the text gives 0.
        if (c.i >= end) return ch != '\0';
        if (has_separator && ch == ':') continue;
        if (ch == '.' || ch == ',') break;
        if (!has_separator) {
            // Without separators the character just read is the first digit of the next field, so
            // it is given back.
            --c.i;
        } else {
            return -4;
        }
    }
    const std::size_t remains = end - c.i;
    const std::size_t to_parse = remains >= 6 ? 6 : remains;
    if (to_parse == 0) return -3;
    if (!parse_digits(c, vals[3], to_parse)) return -3;
    static constexpr int kCorrection[] = {100000, 10000, 1000, 100, 10};
    // Scales a short fraction to microseconds: ".5" reads 5 and becomes 500000. Digits after the
    // sixth are skipped, not rounded.
    if (to_parse < 6) vals[3] *= kCorrection[to_parse - 1];
    while (is_digit(c.cur())) ++c.i;
    return c.cur() != '\0';
}

}  // namespace

// The result holds the clock time as written, with the offset beside it in microseconds and not
// applied. A date alone means midnight and has no offset.
std::optional<IsoTime> parse_iso(std::string_view s) {
    if (text::length(s) < 7) return std::nullopt;
    const long sep = find_separator(s);
    if (sep < 0) return std::nullopt;
    const auto sep_at = static_cast<std::size_t>(sep);
    std::int64_t days = 0;
    if (!parse_date_part(s, sep_at, days)) return std::nullopt;
    IsoTime result{days * kMicrosPerDay, std::nullopt};
    if (s.size() <= sep_at) return result;

    // The time and its offset follow the separator character.
    const std::string_view t = s.substr(sep_at + 1);
    std::size_t tz = 0;
    // Finds where the offset starts. Without one, tz ends at or past the end of t, which has_tz
    // relies on.
    do {
        const char ch = tz < t.size() ? t[tz] : '\0';
        if (ch == 'Z' || ch == '+' || ch == '-') break;
    } while (++tz < t.size());
    int vals[4];
    int rv = parse_hh_mm_ss_ff(Cursor{t, 0}, tz, vals);
    if (rv < 0) return std::nullopt;
    const bool has_tz = tz < t.size();
    // With no offset present, 1 means that characters were left over after the time.
    if (!has_tz && rv == 1) return std::nullopt;
    if (vals[0] > 23 || vals[1] > 59 || vals[2] > 59) return std::nullopt;
    result.micros += ((vals[0] * 3600LL + vals[1] * 60LL + vals[2]) * kMicrosPerSecond) + vals[3];
    if (!has_tz) return result;
    if (t[tz] == 'Z') {
        if (tz + 1 < t.size() && t[tz + 1] != '\0') return std::nullopt;
        result.offset = 0;
        return result;
    }
    const int sign = t[tz] == '-' ? -1 : 1;
    int offs[4];
    rv = parse_hh_mm_ss_ff(Cursor{t, tz + 1}, t.size(), offs);
    if (rv != 0) return std::nullopt;
    const std::int64_t offset =
        sign * ((offs[0] * 3600LL + offs[1] * 60LL + offs[2]) * kMicrosPerSecond + offs[3]);
    // The limit is on the total, which must be less than a day in either direction.
    if (offset <= -kMicrosPerDay || offset >= kMicrosPerDay) return std::nullopt;
    result.offset = offset;
    return result;
}

// Spells each 'Z' out as "+00:00" before parsing, so the offset goes through the numeric branch of
// parse_iso.
std::optional<IsoTime> parse_iso_zulu(std::string_view s) {
    if (s.find('Z') == std::string_view::npos) return parse_iso(s);
    std::string replaced;
    for (char ch : s) {
        if (ch == 'Z')
            replaced += "+00:00";
        else
            replaced.push_back(ch);
    }
    return parse_iso(replaced);
}

// ---------------------------------------------------------------------------
// Fixed patterns

namespace {

// One alternative of a pattern field: a run of character classes. 'd' is any
// decimal digit, 's' a blank, a range [lo, hi] otherwise.
struct Cls {
    char lo;
    char hi;
};
// Up to two character classes matched in a row; n says how many are used.
struct Alt {
    Cls cls[2];
    int n;
};

constexpr Cls kAnyDigit{'d', 'd'};
constexpr Alt kMonthAlts[] = {
    {{{'1', '1'}, {'0', '2'}}, 2}, {{{'0', '0'}, {'1', '9'}}, 2}, {{{'1', '9'}}, 1}};
// Two-digit forms come before the single digit because the first alternative that lets the rest
// match wins: with [1-9] first, "12" would stop after the 1. The last form allows a blank in place
// of a leading zero.
constexpr Alt kDayAlts[] = {{{{'3', '3'}, {'0', '1'}}, 2},
                            {{{'1', '2'}, kAnyDigit}, 2},
                            {{{'0', '0'}, {'1', '9'}}, 2},
                            {{{'1', '9'}}, 1},
                            {{{'s', 's'}, {'1', '9'}}, 2}};
constexpr Alt kHourAlts[] = {
    {{{'2', '2'}, {'0', '3'}}, 2}, {{{'0', '1'}, kAnyDigit}, 2}, {{kAnyDigit}, 1}};
constexpr Alt kMinuteAlts[] = {{{{'0', '5'}, kAnyDigit}, 2}, {{kAnyDigit}, 1}};
constexpr Alt kSecondAlts[] = {
    {{{'6', '6'}, {'0', '1'}}, 2}, {{{'0', '5'}, kAnyDigit}, 2}, {{kAnyDigit}, 1}};

enum class El : std::uint8_t {
    Year,
    Month,
    Day,
    Hour,
    Minute,
    Second,
    Dash,
    Slash,
    Colon,
    Space,
    T
};

// A small backtracking matcher over a list of elements. run handles element k and calls itself for
// the next one, while field tries the alternatives of a number in order. vals holds year, month,
// day, hour, minute and second, and is meaningful only after run returns true.
struct Matcher {
    std::string_view s;
    const El* els;
    int n;
    int vals[6] = {0, 0, 0, 0, 0, 0};
    std::size_t end = 0;

    // Matches one class at byte offset i; returns the digit value (0 for a
    // blank) and moves i, or -1.
    int match_cls(const Cls& c, std::size_t& i) const {
        if (i >= s.size()) return -1;
        std::size_t next = i;
        const char32_t ch = text::decode(s, next);
        if (c.lo == 'd') {
            const int d = text::digit_value(ch);
            if (d < 0) return -1;
            i = next;
            return d;
        }
        if (c.lo == 's') {
            if (ch != ' ') return -1;
            i = next;
            return 0;
        }
        // Ranges cover ASCII digits only, whereas the 'd' class takes decimal digits of any
        // script.
        if (ch < static_cast<char32_t>(c.lo) || ch > static_cast<char32_t>(c.hi)) return -1;
        i = next;
        return static_cast<int>(ch - '0');
    }

    bool field(int k, std::size_t i, int slot, const Alt* alts, int count) {
        for (int a = 0; a < count; ++a) {
            std::size_t j = i;
            int v = 0;
            bool ok = true;
            for (int c = 0; c < alts[a].n; ++c) {
                const int d = match_cls(alts[a].cls[c], j);
                if (d < 0) {
                    ok = false;
                    break;
                }
                v = v * 10 + d;
            }
            if (!ok) continue;
            vals[slot] = v;
            // If the rest of the pattern fails, the next alternative starts again from i and
            // overwrites the slot.
            if (run(k + 1, j)) return true;
        }
        return false;
    }

    bool run(int k, std::size_t i) {
        if (k == n) {
            // Reaching the last element is a match even if text remains; try_pattern compares end
            // with the size.
            end = i;
            return true;
        }
        switch (els[k]) {
            case El::Year: {
                std::size_t j = i;
                int v = 0;
                for (int c = 0; c < 4; ++c) {
                    const int d = match_cls(kAnyDigit, j);
                    if (d < 0) return false;
                    v = v * 10 + d;
                }
                vals[0] = v;
                return run(k + 1, j);
            }
            case El::Month:
                return field(k, i, 1, kMonthAlts, 3);
            case El::Day:
                return field(k, i, 2, kDayAlts, 5);
            case El::Hour:
                return field(k, i, 3, kHourAlts, 3);
            case El::Minute:
                return field(k, i, 4, kMinuteAlts, 2);
            case El::Second:
                return field(k, i, 5, kSecondAlts, 3);
            case El::Dash:
            case El::Slash:
            case El::Colon: {
                const char want = els[k] == El::Dash ? '-' : els[k] == El::Slash ? '/' : ':';
                if (i >= s.size() || s[i] != want) return false;
                return run(k + 1, i + 1);
            }
            case El::T:
                if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return false;
                return run(k + 1, i + 1);
            case El::Space: {
                // Records the position after each blank, then tries the longest run first and
                // gives blanks back one at a time. At least one blank is required.
                std::vector<std::size_t> stops;
                std::size_t j = i;
                while (j < s.size()) {
                    std::size_t next = j;
                    if (!text::is_space(text::decode(s, next))) break;
                    j = next;
                    stops.push_back(j);
                }
                for (auto it = stops.rbegin(); it != stops.rend(); ++it)
                    if (run(k + 1, *it)) return true;
                return false;
            }
        }
        return false;
    }
};

constexpr El kDash[] = {El::Year, El::Dash, El::Month, El::Dash, El::Day};
constexpr El kSlash[] = {El::Year, El::Slash, El::Month, El::Slash, El::Day};
constexpr El kSpaced[] = {El::Year, El::Dash,  El::Month,  El::Dash,  El::Day,   El::Space,
                          El::Hour, El::Colon, El::Minute, El::Colon, El::Second};
constexpr El kTee[] = {El::Year, El::Dash,  El::Month,  El::Dash,  El::Day,   El::T,
                       El::Hour, El::Colon, El::Minute, El::Colon, El::Second};

std::optional<std::int64_t> try_pattern(std::string_view s, const El* els, int n) {
    Matcher m{s, els, n};
    if (!m.run(0, 0) || m.end != s.size()) return std::nullopt;
    const int year = m.vals[0];
    const auto month = static_cast<unsigned>(m.vals[1]);
    const auto day = static_cast<unsigned>(m.vals[2]);
    // The alternatives limit the month to 1..12, as last_day_of_month needs, but they let through
    // year 0, day 31 in short months and seconds 60 and 61, which are refused here.
    if (year < 1 || day > last_day_of_month(year, month) || m.vals[5] > 59) return std::nullopt;
    return days_from_civil(year, month, day) * kMicrosPerDay +
           (m.vals[3] * 3600LL + m.vals[4] * 60LL + m.vals[5]) * kMicrosPerSecond;
}

bool starts_with_digit(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    return text::digit_value(text::decode(s, i)) >= 0;
}

// Order matters: eight digits are tried as a date before longer runs are tried as milliseconds,
// and a failed reading falls through to the next form. An ISO text yields its clock time as
// written, with any offset left out.
std::optional<std::int64_t> text_reading(std::string_view raw) {
    const std::string_view s = text::strip(raw);
    if (!starts_with_digit(s)) return std::nullopt;

    // All digits: eight of them are a compact date, more are milliseconds.
    std::size_t count = 0;
    bool all_digits = true;
    std::int64_t digits_value = 0;
    bool too_long = false;
    int ymd[8] = {};
    for (std::size_t i = 0; i < s.size();) {
        const int d = text::digit_value(text::decode(s, i));
        if (d < 0) {
            all_digits = false;
            break;
        }
        if (count < 8) ymd[count] = d;
        // Eighteen digits always fit in 64 bits; a longer run is marked and not read as a number.
        if (count >= 18)
            too_long = true;
        else
            digits_value = digits_value * 10 + d;
        ++count;
    }
    if (all_digits && count == 8) {
        const int year = ymd[0] * 1000 + ymd[1] * 100 + ymd[2] * 10 + ymd[3];
        const int month = ymd[4] * 10 + ymd[5];
        const int day = ymd[6] * 10 + ymd[7];
        if (year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
            day <= static_cast<int>(last_day_of_month(year, static_cast<unsigned>(month))))
            return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                   kMicrosPerDay;
    }
    if (all_digits && count > 8 && !too_long) {
        if (auto r = reading_from_millis(static_cast<double>(digits_value))) return r;
    }

    if (const auto iso = parse_iso_zulu(s)) return iso->micros;

    if (auto r = parse_patterns(s)) return r;
    return std::nullopt;
}

}  // namespace

// Each pattern must cover the whole text, so their order does not change the result. The date-only
// ones give midnight.
std::optional<std::int64_t> parse_patterns(std::string_view s) {
    if (auto r = try_pattern(s, kDash, 5)) return r;
    if (auto r = try_pattern(s, kSlash, 5)) return r;
    if (auto r = try_pattern(s, kSpaced, 11)) return r;
    if (auto r = try_pattern(s, kTee, 11)) return r;
    return std::nullopt;
}

// Stored dates and times are already local and are returned without a zone shift. Numbers count as
// Unix milliseconds and are converted to local time, a Boolean being 1 or 0 milliseconds. Other
// kinds have no reading.
std::optional<std::int64_t> date_reading(const Value& v) {
    switch (v.kind()) {
        case Kind::DateTime:
            return v.micros();
        case Kind::Date:
            return static_cast<std::int64_t>(v.days()) * kMicrosPerDay;
        case Kind::Text:
            return text_reading(v.as_text());
        case Kind::Integer:
            return reading_from_millis(static_cast<double>(v.as_int()));
        case Kind::Float:
            return reading_from_millis(v.as_float());
        case Kind::Boolean:
            return reading_from_millis(v.as_bool() ? 1.0 : 0.0);
        default:
            return std::nullopt;
    }
}

}  // namespace quorvel::formulas::time
