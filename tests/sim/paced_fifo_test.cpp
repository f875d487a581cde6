// The paced source and FIFO's arithmetic at chosen moments of the manual
// clock: what the source has produced, when it will have, what an
// overflowing FIFO loses, and when the engine writes a descriptor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "sim/paced_fifo.h"

namespace sim::test {
namespace {

using detail::Clock;
using detail::ManualTime;
namespace paced = detail::paced;
using std::chrono::nanoseconds;

constexpr Clock::time_point kNever = Clock::time_point::max();

// The manual clock `ns` nanoseconds on from an origin, as a board reads it.
Clock::time_point At(std::int64_t ns) {
    return ManualTime(0) + std::chrono::duration_cast<Clock::duration>(nanoseconds(ns));
}

// One byte a nanosecond from 1000 ns, half that from 2000 ns (having made
// 992 bytes, the 8 of an unfinished word not counted), stopped at 3000 ns.
paced::RateSteps const kSteps = {
    {At(1000), 0, 1e9},
    {At(2000), 992, 5e8},
    {At(3000), 992 + 496, 0},
};

TEST(PacedSource, ProducesWholeWordsAtEachStepsRate) {
    struct Row {
        std::int64_t at;
        std::uint64_t produced;
    } const rows[] = {
        {500, 0},           // before the stream was enabled
        {1000, 0},          // at the enable
        {1010, 0},          // ten bytes: no whole word yet
        {1020, 16},         // one word, the rest of the next not counted
        {1999, 992},        // the first rate's last word before the change
        {2000, 992},        // the change itself
        {2040, 992 + 16},   // 20 bytes at the half rate
        {3000, 1488},       // stopped
        {1'000'000, 1488},  // and nothing more after
    };
    for (Row const& row : rows) EXPECT_EQ(paced::ProducedBy(kSteps, At(row.at)), row.produced) << "at " << row.at;
}

TEST(PacedSource, SaysWhenItWillHaveProducedAByteCount) {
    struct Row {
        std::uint64_t bytes;
        std::int64_t first;  // the first nanosecond with them produced; -1: never
    } const rows[] = {
        {0, 1000},            // already at the enable
        {16, 1016},           // the first word
        {992, 1992},          // the first step's last word
        {1000, 2032},         // a word into the half rate
        {1488, 2992},         // the last word before the stop
        {1489, -1},           // past the stop: never
        {1'000'000'000, -1},  // far past it
    };
    for (Row const& row : rows) {
        Clock::time_point const when = paced::WhenProduced(kSteps, row.bytes);
        if (row.first < 0) {
            EXPECT_EQ(when, kNever) << row.bytes << " bytes";
            continue;
        }
        // At or a few nanoseconds after the first moment, with the bytes there.
        EXPECT_GE(when, At(row.first)) << row.bytes << " bytes";
        EXPECT_LE(when, At(row.first + 4)) << row.bytes << " bytes";
        EXPECT_GE(paced::ProducedBy(kSteps, when), row.bytes) << row.bytes << " bytes";
    }
}

TEST(PacedSource, WhenProducedFindsEveryWordAtARateThatDividesBadly) {
    // 0.3 bytes a nanosecond: no word ends on a whole nanosecond, and the
    // division rounds both ways.
    paced::RateSteps const steps = {{At(7), 0, 3e8}};
    for (std::uint64_t bytes = 1; bytes <= 64 * 1024; bytes += 13) {
        Clock::time_point const when = paced::WhenProduced(steps, bytes);
        ASSERT_NE(when, kNever) << bytes;
        ASSERT_GE(paced::ProducedBy(steps, when), bytes) << bytes;
        ASSERT_LT(paced::ProducedBy(steps, when - nanoseconds(5)), bytes) << bytes;
    }
}

TEST(PacedSource, BandwidthCodeLowersTheRateByTwentiethsOfTheFull) {
    struct Row {
        double fullMBps;
        std::uint32_t code;
        double bytesPerSecond;
    } const rows[] = {
        {200, 0, 200e6},
        {200, 10, 100e6},
        {100, 19, 5e6},
    };
    for (Row const& row : rows)
        EXPECT_DOUBLE_EQ(paced::RateAtBandwidth(row.fullMBps, row.code), row.bytesPerSecond) << "code " << row.code;
}

TEST(PacedFifo, LosesWhatHasNoRoomInWholeWords) {
    struct Row {
        char const* what;
        std::uint64_t level, fresh, taken, capacity;
        std::uint64_t held, lost;
    } const rows[] = {
        {"room to spare", 0, 64, 0, 128, 64, 0},
        {"exactly full", 64, 64, 0, 128, 128, 0},
        {"a byte over loses a word", 120, 9, 0, 128, 113, 16},
        {"full, the engine taking less than came", 128, 32, 16, 128, 128, 16},
        {"the engine takes what came", 100, 64, 64, 128, 100, 0},
        {"the engine would take more than there is", 32, 16, 100, 128, 0, 0},
    };
    for (Row const& row : rows) {
        paced::FifoFill const fill = paced::Fill(row.level, row.fresh, row.taken, row.capacity);
        EXPECT_EQ(fill.held, row.held) << row.what;
        EXPECT_EQ(fill.lost, row.lost) << row.what;
        EXPECT_LE(fill.held, row.capacity) << row.what;
    }
}

TEST(PacedFifo, ADescriptorNeedsOnlyWhatTheFifoDoesNotHoldAlready) {
    EXPECT_EQ(paced::NeededFor(1000, 0, 64), 1064u);
    EXPECT_EQ(paced::NeededFor(1000, 32, 64), 1032u);
    EXPECT_EQ(paced::NeededFor(1000, 100, 64), 1000u);
}

TEST(PacedFifo, OverflowsOnceTheSourceHasFilledTheRoomLeftAndWhatTheEngineTakes) {
    paced::RateSteps const steps = {{At(1'000'000), 0, 1e9}};
    struct Row {
        char const* what;
        std::uint64_t settled, level, ahead;
        std::int64_t first;  // the first nanosecond with the overflowing word produced
    } const rows[] = {
        {"empty, nothing ahead", 0, 0, 0, 1'000'000 + 256 + 16},
        {"empty, two descriptors ahead", 0, 0, 512, 1'000'000 + 256 + 512 + 16},
        {"half full", 128, 128, 0, 1'000'000 + 128 + 128 + 16},
        {"fuller than it holds", 0, 300, 0, 1'000'000 + 16},
    };
    for (Row const& row : rows) {
        Clock::time_point const when = paced::OverflowAt(steps, row.settled, row.level, 256, row.ahead);
        EXPECT_GE(when, At(row.first)) << row.what;
        EXPECT_LE(when, At(row.first + 4)) << row.what;
    }
    paced::RateSteps const stopped = {{At(0), 0, 1e9}, {At(100), 96, 0}};
    EXPECT_EQ(paced::OverflowAt(stopped, 96, 0, 256, 0), kNever) << "a stopped source never fills it";
}

TEST(PacedEngine, WritesADescriptorOnceHandedBackProducedAndCarried) {
    struct Row {
        char const* what;
        std::int64_t start, produced;
        double link;
        std::int64_t earliest, latest;
    } const rows[] = {
        {"its bytes were there when it was handed back", 1000, 500, 0, 1000, 1000},
        {"it waits for its last byte", 1000, 5000, 0, 5000, 5000},
        {"the link carries 1000 bytes in 2 us", 1000, 500, 5e8, 3000, 3001},
        {"the last byte comes after the link would be done", 1000, 5000, 5e8, 5000, 5000},
    };
    for (Row const& row : rows) {
        Clock::time_point const when = paced::EngineMoment(At(row.start), At(row.produced), 1000, row.link);
        EXPECT_GE(when, At(row.earliest)) << row.what;
        EXPECT_LE(when, At(row.latest)) << row.what;
    }
}

TEST(PacedEngine, RateOverTheDeliveriesIsZeroWithoutTime) {
    EXPECT_DOUBLE_EQ(paced::RateOver(1000, At(5000), At(6000)), 1e9);
    EXPECT_EQ(paced::RateOver(1000, At(5000), At(5000)), 0.0);
    EXPECT_EQ(paced::RateOver(1000, At(6000), At(5000)), 0.0);
}

}  // namespace
}  // namespace sim::test
