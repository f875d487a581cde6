/*
 * Checks that LaterTime adds seconds to a UTC time string and that DatetimeProblem refuses
 * malformed ones.
 */
#include "file/utc_time.h"

#include <gtest/gtest.h>

#include <string>

namespace vemo {
namespace {

// Carries run through to the year, and 2028 has a 29 February where 2027 has not. Surplus digits
// go: .0841 at three decimals gives .084.
TEST(UtcTime, LaterTimeMovesATimeAcrossItsFields) {
    struct Case {
        char const* start;
        double seconds;
        int decimals;
        char const* expected;
    } const cases[] = {
        {"2026-12-24T13:05:06.789Z", 0.021, 2, "2026-12-24T13:05:06.81Z"},
        {"2026-12-24T13:05:06Z", 0.0841, 3, "2026-12-24T13:05:06.084Z"},
        {"2026-12-31T23:59:59.990Z", 0.021, 2, "2027-01-01T00:00:00.01Z"},
        {"2028-02-28T23:59:59.999Z", 0.5, 3, "2028-02-29T00:00:00.499Z"},
        {"2027-02-28T23:59:59.999Z", 0.5, 3, "2027-03-01T00:00:00.499Z"},
        {"2026-06-30T12:00:00.000Z", 3600, 0, "2026-06-30T13:00:00Z"},
        {"1999-12-31T23:59:59.5Z", 0.5, 1, "2000-01-01T00:00:00.0Z"},
    };
    for (Case const& c : cases) EXPECT_EQ(LaterTime(c.start, c.seconds, c.decimals), c.expected) << c.start;
}

TEST(UtcTime, WhatIsNoSuchTimeIsSaidAndNotMoved) {
    // A space for the T, no Z, and a point without digits are refused; LaterTime then returns an
    // empty string.
    for (char const* bad : {"yesterday", "2026-12-24 13:05:06Z", "2026-12-24T13:05:06", "2026-12-24T13:05:06.Z", ""}) {
        EXPECT_FALSE(DatetimeProblem(bad).empty()) << bad;
        EXPECT_EQ(LaterTime(bad, 1.0, 2), "") << bad;
    }
    EXPECT_EQ(DatetimeProblem("2026-12-24T13:05:06.789Z"), "");
}

}  // namespace
}  // namespace vemo
