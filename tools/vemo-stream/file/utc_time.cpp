/*
 * Checks UTC timestamps and shifts them by a number of seconds using only arithmetic. LaterTime
 * validates its input with DatetimeProblem, turns the date into a day number, adds everything up
 * as one count of the smallest printed unit, then splits that count back into date and time. The
 * fixed character positions it reads rely on that validation having passed.
 */
#include "file/utc_time.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vemo {

namespace {

// Days since 1970-01-01 of a civil date, and back (H. Hinnant's algorithms),
// so that a time is moved without the C library's time zone.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years run from March here, so January and February belong to the year before and a leap day
    // falls last.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // lands in era -1, not 0.
    std::int64_t const era = (y >= 0 ? y : y - 399) / 400;
    auto const yoe = static_cast<unsigned>(y - era * 400);
    unsigned const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    std::int64_t const era = (z >= 0 ? z : z - 146096) / 146097;
    auto const doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365; the era's last day, 146096, becomes 145999
    // and so year 399.
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned const mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
    // calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::string DatetimeProblem(std::string const& text) {
    // YYYY-MM-DDTHH:MM:SS[.f...]Z
    auto digits = [&](std::size_t at, std::size_t n) {
        if (at + n > text.size()) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    // The length test comes first because the fixed indexes after it depend on it. Only the form
    // is checked, not the range of each field.
    bool ok = text.size() >= 20 && digits(0, 4) && text[4] == '-' && digits(5, 2) && text[7] == '-' && digits(8, 2) &&
              text[10] == 'T' && digits(11, 2) && text[13] == ':' && digits(14, 2) && text[16] == ':' &&
              digits(17, 2) && text.back() == 'Z';
    // A fraction needs at least one digit, so a bare point before the Z is refused.
    if (ok && text.size() > 20) ok = text[19] == '.' && text.size() > 21 && digits(20, text.size() - 21);
    if (ok) return {};
    return "\"" + text + "\" is not a UTC time as core:datetime takes it (2026-12-24T13:05:06.789Z)";
}

std::string LaterTime(std::string const& started, double seconds, int decimals) {
    if (!DatetimeProblem(started).empty()) return {};
    decimals = std::clamp(decimals, 0, 6);
    auto const number = [&](std::size_t at, std::size_t n) { return std::stoll(started.substr(at, n)); };
    std::int64_t const days = DaysFromCivil(number(0, 4), static_cast<unsigned>(number(5, 2)),
                                            static_cast<unsigned>(number(8, 2)));
    // Takes the point and digits without the Z, such as ".789".
    double const fraction = started.size() > 20 ? std::strtod(started.substr(19, started.size() - 20).c_str(), nullptr)
                                                : 0.0;
    double const scale = std::pow(10.0, decimals);
    // Whole units of the last place since the epoch, rounded once.
    auto const units = static_cast<std::int64_t>(std::llround(
        ((static_cast<double>(days) * 86400 + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2)) +
         fraction + seconds) *
        scale));
    auto const perDay = static_cast<std::int64_t>(86400 * scale);
    std::int64_t day = units / perDay, rest = units % perDay;
    // Before 1970 the remainder can be negative: -1 second gives day 0, rest -1, which becomes day
    // -1, rest 86399, or 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += perDay;
        --day;
    }
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(day, y, m, d);
    auto const whole = static_cast<std::int64_t>(scale);
    std::int64_t const second = rest / whole;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m,
                          d, static_cast<long long>(second / 3600), static_cast<long long>(second / 60 % 60),
                          static_cast<long long>(second % 60));
    // Padding keeps leading zeros: 7 units at three decimals print as .007.
    if (decimals > 0)
        n += std::snprintf(text + n, sizeof text - n, ".%0*lld", decimals, static_cast<long long>(rest % whole));
    std::snprintf(text + n, sizeof text - n, "Z");
    return text;
}

}  // namespace vemo
