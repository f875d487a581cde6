// A moment's calendar fields in UTC, from the C library of each system
// (posix/utc_calendar.cpp, win32/utc_calendar.cpp), chosen by the build.
#pragma once

#include <ctime>

namespace vemo {

// `seconds` since the epoch as UTC's year, month, day and time of day;
// thread-safe, unlike std::gmtime.
std::tm UtcCalendar(std::time_t seconds);

}  // namespace vemo
