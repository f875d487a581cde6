/*
 * Fills a local tm through gmtime_r, which uses no shared buffer.
 */
#include <time.h>

#include "os/utc_calendar.h"

namespace vemo {

std::tm UtcCalendar(std::time_t seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return utc;
}

}  // namespace vemo
