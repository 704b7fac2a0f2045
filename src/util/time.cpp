#include "util/time.h"

#include <cstdio>
#include <ctime>

namespace quorvel::util {

TimePoint now_utc() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

namespace {
void split(TimePoint t, std::tm& tm, long& micros) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    micros = static_cast<long>((t - secs).count());
    std::time_t tt = Clock::to_time_t(secs);
    gmtime_r(&tt, &tm);
}
}  // namespace

std::string iso_utc(TimePoint t) {
    std::tm tm{};
    long us = 0;
    split(t, tm, us);
    char buf[48];
    if (us)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string iso_now_utc() { return iso_utc(now_utc()); }

std::string db_time(TimePoint t) {
    std::tm tm{};
    long us = 0;
    split(t, tm, us);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
    return buf;
}

std::optional<TimePoint> parse_time(const std::string& text, bool* had_zone) {
    int Y, M, D, h = 0, m = 0, s = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &Y, &M, &D, &consumed) != 3) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(consumed);
    long us = 0;
    int offset_minutes = 0;
    bool zone = false;
    if (i < text.size() && (text[i] == ' ' || text[i] == 'T')) {
        int n = 0;
        if (std::sscanf(text.c_str() + i + 1, "%2d:%2d:%2d%n", &h, &m, &s, &n) < 2) return std::nullopt;
        if (n == 0) {
            std::sscanf(text.c_str() + i + 1, "%2d:%2d%n", &h, &m, &n);
        }
        i += 1 + static_cast<std::size_t>(n);
        if (i < text.size() && text[i] == '.') {
            ++i;
            int digits = 0;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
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
    auto tp = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::from_time_t(tt)) +
              std::chrono::microseconds(us) - std::chrono::minutes(offset_minutes);
    return tp;
}

std::string iso_from_db(const std::string& stored) {
    bool zone = false;
    auto t = parse_time(stored, &zone);
    if (!t) return stored;
    return zone ? iso_utc(*t) + "+00:00" : iso_utc(*t);
}

std::string format_utc(TimePoint t, const char* format) {
    std::tm tm{};
    long us = 0;
    split(t, tm, us);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace quorvel::util
