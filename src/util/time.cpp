/*
 * Turns microsecond UTC time points into text and back. Output for replies and the database goes
 * through civil_of and format_civil, which do their own calendar arithmetic, while format_utc and
 * format_local_now hand a broken-down time to strftime. Reading has two entrances: parse_time
 * tries the fixed stored form first and then a lenient scan, and iso_to_db_time accepts only text
 * that matches its whole pattern. Offsets are subtracted on reading, so a TimePoint here is in
 * UTC.
 */
#include "util/time.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>

namespace quorvel::util {

// The system clock may tick finer than a microsecond; the cast drops the rest so that the value
// fits TimePoint.
TimePoint now_utc() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

namespace {

// Calendar arithmetic on the proleptic Gregorian calendar, so that formatting and parsing
// never take the C library's time-zone lock (gmtime_r and timegm hold one process-wide lock,
// which every request thread would queue on for each time it writes).
constexpr long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of the year: January and
    // February belong to the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306
    // and doe 135080; 4 * 146097 + 135080 - 719468 is 0, the epoch day.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted first to get the floor: year
    // -1 belongs to era -1, which keeps yoe within 0..399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
    long long year;
    unsigned month, day, hour, minute, second;
    long micros;
};

Civil civil_of(TimePoint t) {
    const long long total_us = t.time_since_epoch().count();
    long long secs = total_us / 1000000;
    long micros = static_cast<long>(total_us % 1000000);
    // Before the epoch the remainder is negative and is borrowed from the next larger unit, here
    // and for the days below. One microsecond before the epoch gives secs -1 and micros 999999,
    // then day -1 and rem 86399: 1969-12-31 23:59:59.999999.
    if (micros < 0) {
        micros += 1000000;
        --secs;
    }
    long long days = secs / 86400;
    long long rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // The inverse of days_from_civil: z counts days from 1 March of year 0, and an era is 400
    // years of 146097 days.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the month counted from March, 0 to 11: 9 is December, and 10 becomes January, which is
    // why the year goes up by one again for months 1 and 2.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
    return {y,
            m,
            d,
            static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem % 3600 / 60),
            static_cast<unsigned>(rem % 60),
            micros};
}

// Fills the field from its right end, with leading zeros, and moves `out` past it. Digits beyond
// `width` would be lost, so callers pass values that fit.
void put_digits(char*& out, unsigned long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out += width;
}

// "YYYY-MM-DD<sep>HH:MM:SS" and, when `fraction`, ".ffffff"; years outside 0..9999 go
// through snprintf as before.
std::string format_civil(const Civil& c, char separator, bool fraction) {
    // The quick path below writes exactly four year digits and takes no sign.
    if (c.year < 0 || c.year > 9999) {
        char buf[64];
        if (fraction)
            std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u.%06ld", c.year, c.month, c.day,
                          separator, c.hour, c.minute, c.second, c.micros);
        else
            std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", c.year, c.month, c.day, separator,
                          c.hour, c.minute, c.second);
        return buf;
    }
    // The longest text here is 26 characters: 19 for date and time, 7 for the fraction. No
    // terminating null is written, so the string is built from the length.
    char buf[32];
    char* o = buf;
    put_digits(o, static_cast<unsigned long long>(c.year), 4);
    *o++ = '-';
    put_digits(o, c.month, 2);
    *o++ = '-';
    put_digits(o, c.day, 2);
    *o++ = separator;
    put_digits(o, c.hour, 2);
    *o++ = ':';
    put_digits(o, c.minute, 2);
    *o++ = ':';
    put_digits(o, c.second, 2);
    if (fraction) {
        *o++ = '.';
        put_digits(o, static_cast<unsigned long long>(c.micros), 6);
    }
    return std::string(buf, static_cast<std::size_t>(o - buf));
}

void split(TimePoint t, std::tm& tm, long& micros) {
    // floor, not a truncating cast, keeps micros from going negative for times before the epoch.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    micros = static_cast<long>((t - secs).count());
    std::time_t tt = Clock::to_time_t(secs);
    gmtime_r(&tt, &tm);
}

// Does not check the length: the caller must know that the text reaches `from + count`.
bool digits_at(const std::string& s, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

unsigned number_at(const std::string& s, std::size_t from, std::size_t count) {
    unsigned v = 0;
    for (std::size_t i = from; i < from + count; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    return v;
}

// The stored form "YYYY-MM-DD HH:MM:SS[.ffffff]" (or with 'T'), no zone, every field in range:
// read without sscanf. Anything else takes the general parser.
std::optional<TimePoint> parse_plain(const std::string& text) {
    const std::size_t n = text.size();
    // Only these two lengths occur, 19 without a fraction and 26 with six digits of it. The test
    // also makes the fixed indexes below valid.
    if (n != 19 && n != 26) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    if (!digits_at(text, 0, 4) || !digits_at(text, 5, 2) || !digits_at(text, 8, 2) || !digits_at(text, 11, 2) ||
        !digits_at(text, 14, 2) || !digits_at(text, 17, 2))
        return std::nullopt;
    long micros = 0;
    if (n == 26) {
        if (text[19] != '.' || !digits_at(text, 20, 6)) return std::nullopt;
        micros = static_cast<long>(number_at(text, 20, 6));
    }
    const unsigned y = number_at(text, 0, 4), mo = number_at(text, 5, 2), d = number_at(text, 8, 2);
    const unsigned h = number_at(text, 11, 2), mi = number_at(text, 14, 2), s = number_at(text, 17, 2);
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // February gets its 29th day only in a leap year: 2000 divides by 400 and has one, 2100
    // divides by 100 but not by 400 and has none.
    if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
    const long long secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return TimePoint(std::chrono::microseconds(secs * 1000000 + micros));
}

}  // namespace

std::string iso_utc(TimePoint t) {
    const Civil c = civil_of(t);
    return format_civil(c, 'T', c.micros != 0);
}

std::string iso_now_utc() { return iso_utc(now_utc()); }

// The fraction is written even when zero, so the text has 26 characters for years 0 to 9999: its
// text order is then time order, and parse_plain can read it back.
std::string db_time(TimePoint t) { return format_civil(civil_of(t), ' ', true); }

std::string db_now() {
    return db_time(now_utc());
}

std::optional<TimePoint> parse_time(const std::string& text, bool* had_zone) {
    if (auto plain = parse_plain(text)) {
        if (had_zone) *had_zone = false;
        return plain;
    }
    int Y, M, D, h = 0, m = 0, s = 0;
    int consumed = 0;
    // %n stores how many characters were read and is not counted in the result, so 3 means that
    // year, month and day were all found.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &Y, &M, &D, &consumed) != 3) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(consumed);
    long us = 0;
    int offset_minutes = 0;
    bool zone = false;
    if (i < text.size() && (text[i] == ' ' || text[i] == 'T')) {
        int n = 0;
        if (std::sscanf(text.c_str() + i + 1, "%2d:%2d:%2d%n", &h, &m, &s, &n) < 2) return std::nullopt;
        // Without seconds the first scan stops before its %n and leaves n at 0, though hour and
        // minute are set. The second scan is there to learn the length.
        if (n == 0) {
            std::sscanf(text.c_str() + i + 1, "%2d:%2d%n", &h, &m, &n);
        }
        i += 1 + static_cast<std::size_t>(n);
        if (i < text.size() && text[i] == '.') {
            ++i;
            int digits = 0;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                // Digits after the sixth are skipped, and fewer are filled up with zeros below:
                // ".5" gives 5, then five times ten, 500000 microseconds.
                if (digits < 6) {
                    us = us * 10 + (text[i] - '0');
                    ++digits;
                }
                ++i;
            }
            while (digits++ < 6) us *= 10;
        }
        if (i < text.size()) {
            char c = text[i];
            if (c == 'Z') {
                zone = true;
            } else if (c == '+' || c == '-') {
                int oh = 0, om = 0;
                std::string rest = text.substr(i + 1);
                // The offset may be written "+05:30", "+0530" or "+05"; the length and the colon
                // choose the scan.
                if (rest.size() >= 5 && rest[2] == ':') std::sscanf(rest.c_str(), "%2d:%2d", &oh, &om);
                else if (rest.size() >= 4) std::sscanf(rest.c_str(), "%2d%2d", &oh, &om);
                else std::sscanf(rest.c_str(), "%2d", &oh);
                offset_minutes = (oh * 60 + om) * (c == '-' ? -1 : 1);
                zone = true;
            }
        }
    }
    std::tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    std::time_t tt = timegm(&tm);
    if (had_zone) *had_zone = zone;
    // Local time minus offset is UTC: 14:05 at +05:30 (330 minutes) becomes 08:35.
    auto tp = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::from_time_t(tt)) +
              std::chrono::microseconds(us) - std::chrono::minutes(offset_minutes);
    return tp;
}

std::string iso_from_db(const std::string& stored) {
    bool zone = false;
    auto t = parse_time(stored, &zone);
    // Text that does not parse is passed on unchanged.
    if (!t) return stored;
    // parse_time has already moved the time to UTC, so the suffix is +00:00 whatever the stored
    // offset was: "2026-12-14 14:05:07+02" becomes "2026-12-14T12:05:07+00:00".
    return zone ? iso_utc(*t) + "+00:00" : iso_utc(*t);
}

std::string format_utc(TimePoint t, const char* format) {
    std::tm tm{};
    long us = 0;
    split(t, tm, us);
    char buf[128];
    // strftime answers 0 when the result does not fit the buffer, which gives an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::optional<std::string> iso_to_db_time(std::string text) {
    for (std::size_t p; (p = text.find('Z')) != std::string::npos;) text.replace(p, 1, "+00:00");
    // Compiled once, at the first call. The offset group sits inside the time group, so a bare
    // date with an offset does not match, nor does a fraction of more than six digits.
    static const std::regex form(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)"
        R"((?:([+-])(\d{2}):?(\d{2}))?)?$)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    // A part that was left out counts as 0, so a bare date means midnight. The pattern bounds the
    // digits, so stoi cannot overflow.
    auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    const int y = num(1), mo = num(2), d = num(3), h = num(4), mi = num(5), sec = num(6);
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59 || y < 1) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month(mo),
                                          std::chrono::day(d)};
    // Catches days that the month lacks, such as 30 February.
    if (!ymd.ok()) return std::nullopt;
    std::string fraction = m[7].matched ? m[7].str() : "";
    // Pads on the right, since these are decimal places: "25" becomes "250000" microseconds.
    fraction.resize(6, '0');
    util::TimePoint t = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
        std::chrono::seconds(sec) + std::chrono::microseconds(std::stoi(fraction)));
    if (m[8].matched) {
        const int oh = num(9), om = num(10);
        if (oh > 23 || om > 59) return std::nullopt;
        auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
        // A "+" zone is ahead of UTC, so its offset is taken off: 2026-12-14T01:00+02:00 is stored
        // as 2026-12-13 23:00:00.000000.
        t = m[8].str() == "+" ? t - offset : t + offset;
    }
    return util::db_time(t);
}

std::string format_local_now(const char* format) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace quorvel::util
