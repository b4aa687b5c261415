// Times on the command line of the loader tools, as UR8 (days since
// 1982-01-01 00:00, the packet store's SCET scale). Accepted forms:
//   16131.25                      UR8 days, as they are
//   2026-03-02  2026-03-02T06:00:00.5  (ISO 8601; a trailing Z is allowed)
//   2026-061    2026-061T06:00:00.5    (year and day of year)
// A space may stand for the T. Leap seconds are not counted: every day has
// 86,400 seconds, as in UR8 itself.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "util.hpp"

namespace zqtime {

inline int days_in_year(int y) { return is_leap(y) ? 366 : 365; }

// Midnight starting day doy of year as UR8; also before 1982, where the
// result is negative.
inline double ydoy_to_ur8(int year, int doy)
{
    double ur8 = 0.0;
    if (year >= 1982) {
        time_ydoy_to_ur8(&ur8, year, doy);
        return ur8;
    }
    for (int y = year; y < 1982; y++)
        ur8 -= days_in_year(y);
    return ur8 + (doy - 1);
}

inline int day_of_year(int year, int month, int day)
{
    static constexpr int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return before[month - 1] + day + (month > 2 && is_leap(year) ? 1 : 0);
}

inline int days_in_month(int year, int month)
{
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
}

namespace detail {

// Reads exactly n digits at text[pos].
inline bool digits(const std::string &text, size_t &pos, int n, int &out)
{
    out = 0;
    for (int i = 0; i < n; i++, pos++) {
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
            return false;
        out = out * 10 + (text[pos] - '0');
    }
    return true;
}

}  // namespace detail

// The time the text names, or nothing when it is none of the forms above.
inline std::optional<double> parse(const std::string &text)
{
    using detail::digits;
    if (text.empty())
        return std::nullopt;
    // A plain number is UR8.
    bool date_like = text.size() >= 8 && text[4] == '-';
    if (!date_like) {
        char *end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !std::isfinite(v))
            return std::nullopt;
        return v;
    }
    size_t pos = 0;
    int year, a, b = 0, doy;
    if (!digits(text, pos, 4, year) || year < 1900 || year > 2999 || text[pos++] != '-')
        return std::nullopt;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        pos++;
    size_t n = pos - start;
    pos = start;
    if (n == 3) {  // year-day of year
        if (!digits(text, pos, 3, a) || a < 1 || a > days_in_year(year))
            return std::nullopt;
        doy = a;
    } else if (n == 2) {
        if (!digits(text, pos, 2, a) || a < 1 || a > 12 || pos >= text.size() || text[pos++] != '-' ||
            !digits(text, pos, 2, b) || b < 1 || b > days_in_month(year, a))
            return std::nullopt;
        doy = day_of_year(year, a, b);
    } else {
        return std::nullopt;
    }
    double seconds = 0.0;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
        pos++;
        int h, m, s = 0;
        if (!digits(text, pos, 2, h) || h > 23 || pos >= text.size() || text[pos++] != ':' ||
            !digits(text, pos, 2, m) || m > 59)
            return std::nullopt;
        double frac = 0.0;
        if (pos < text.size() && text[pos] == ':') {
            pos++;
            if (!digits(text, pos, 2, s) || s > 59)
                return std::nullopt;
            if (pos < text.size() && text[pos] == '.') {
                size_t f = pos;
                pos++;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
                    pos++;
                if (pos == f + 1)
                    return std::nullopt;
                frac = std::strtod(text.substr(f, pos - f).c_str(), nullptr);
            }
        }
        seconds = h * 3600.0 + m * 60.0 + s + frac;
    }
    if (pos < text.size() && text[pos] == 'Z')
        pos++;
    if (pos != text.size())
        return std::nullopt;
    return ydoy_to_ur8(year, doy) + seconds / 86400.0;
}

// UR8 as year-day of year with milliseconds, e.g. 2026-061T06:00:00.000;
// times before 1982 print as 1982-001 (the UR8 conversions start there).
inline std::string format(double ur8)
{
    int year, doy;
    time_ur8_to_ydoy(&year, &doy, ur8);
    double day_start = ydoy_to_ur8(year, doy);
    long ms = std::lround((ur8 - day_start) * 86400000.0);
    if (ms < 0)
        ms = 0;
    if (ms >= 86400000L) {  // rounding reached the next day
        ms -= 86400000L;
        if (++doy > days_in_year(year)) {
            doy = 1;
            year++;
        }
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%03dT%02ld:%02ld:%02ld.%03ld", year, doy, ms / 3600000,
             ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return buf;
}

}  // namespace zqtime
