#include "file/loss_placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vemo {
namespace {

// One half of 2 MiB at bandwidth 200 (200 MB/s), and at bandwidth 50.
constexpr double kHalf200 = 2097152 / 200e6;
constexpr double kHalf50 = 2097152 / 50e6;

// The capture clock's time at which the loop checks the file's half k, when
// `lostBefore` seconds went by in front of a full ring before it, and the
// loop saw the half `late` seconds after the board completed it.
double CheckedAt(std::uint64_t k, double half, double lostBefore = 0, double late = 0.0004) {
    return static_cast<double>(k + 1) * half + lostBefore + late;
}

// A capture of `halves` file halves that lost `lost` seconds in all; its
// rate known as convert knows it: from the library's count over its time
// when it lost nothing, else from the output's growth (2%).
LossFacts Capture(std::uint64_t halves, double half, double lost, std::vector<double> times) {
    LossFacts facts;
    facts.errorTimes = std::move(times);
    facts.dataErrors = static_cast<std::int64_t>(facts.errorTimes.size());
    facts.halves = halves;
    facts.halfSeconds = half;
    facts.result = static_cast<int>(halves + 2);
    facts.transferSeconds = static_cast<double>(halves) * half + lost + 0.0004;
    facts.rateTolerance = lost > 0 ? 0.02 : 0.004 / *facts.transferSeconds;
    return facts;
}

bool Covers(LossPlacement const& placement, std::uint64_t half) {
    for (LossRange const& range : placement.ranges)
        if (range.firstHalf <= half && half <= range.lastHalf) return true;
    return false;
}

std::uint64_t Covered(LossPlacement const& placement) {
    std::uint64_t n = 0;
    for (LossRange const& range : placement.ranges) n += range.lastHalf - range.firstHalf + 1;
    return n;
}

TEST(LossPlacement, ACaptureThatKeptRealTimeGetsEachErrorOnItsOwnHalf) {
    struct Case {
        char const* what;
        double half;
        double late;  // how late the loop saw the half
        std::vector<std::uint64_t> flagged;
    } const cases[] = {
        {"the first and the last half", kHalf200, 0.0004, {0, 99}},
        {"scattered halves at bandwidth 200", kHalf200, 0.0004, {3, 17, 18, 60}},
        {"a loop that saw its halves 3 ms late", kHalf200, 0.003, {5, 40}},
        {"bandwidth 50", kHalf50, 0.001, {1, 2, 50}},
    };
    for (Case const& c : cases) {
        std::vector<double> times;
        for (std::uint64_t k : c.flagged) times.push_back(CheckedAt(k, c.half, 0, c.late));
        LossPlacement const placement = PlaceLosses(Capture(100, c.half, 0, times));
        EXPECT_TRUE(placement.unplaceable.empty()) << c.what;
        EXPECT_EQ(placement.placed, c.flagged.size()) << c.what;
        for (std::uint64_t k : c.flagged) EXPECT_TRUE(Covers(placement, k)) << c.what << ": half " << k;
        // The two halves after it, where the break in the data lies when
        // the flag is a loss, and a half more for the loop's lateness and
        // the rate's three decimals.
        EXPECT_LE(Covered(placement), 4 * c.flagged.size()) << c.what;
        for (std::uint64_t k : c.flagged) EXPECT_TRUE(Covers(placement, std::min<std::uint64_t>(k + 2, 99))) << c.what;
    }
}

TEST(LossPlacement, ATimeAfterLostTimePlacesItsHalfOnlyWithinTheStretchLost) {
    // A consumer that stopped: the loop waited 2.7 s in front of the full
    // ring, then checked half 563, the one the board was filling.
    double const lost = 2.7;
    LossFacts const facts = Capture(1024, kHalf200, lost, {CheckedAt(563, kHalf200, lost)});
    LossPlacement const placement = PlaceLosses(facts);
    ASSERT_EQ(placement.ranges.size(), 1u);
    LossRange const& range = placement.ranges[0];
    EXPECT_TRUE(placement.anyRange);
    EXPECT_LE(range.firstHalf, 563u);
    // At most the halves the lost time spans, and the rate's 2% over the
    // capture's halves, on each side.
    std::uint64_t const spread = static_cast<std::uint64_t>(2 * 0.02 * 1026) + 2;
    EXPECT_GE(range.firstHalf, 563u - spread);
    EXPECT_GE(range.lastHalf, 563u + static_cast<std::uint64_t>(lost / kHalf200));
    EXPECT_LE(range.lastHalf, 563u + static_cast<std::uint64_t>(lost / kHalf200) + spread + 2);
    ASSERT_TRUE(placement.lostSeconds);
    EXPECT_GE(*placement.lostSeconds, lost);
    EXPECT_LE(*placement.lostSeconds, lost + 0.02 * 1024 * kHalf200 + 0.01);
}

TEST(LossPlacement, AConsumerSlowThroughoutHasEveryBrokenHalfCovered) {
    // The ring filled at half 713; from then the loop took a half each time
    // the consumer took one at 50 MB/s, and each had lost data before it.
    std::uint64_t const halves = 1024, firstBroken = 713;
    std::vector<double> times;
    double lost = 0;
    for (std::uint64_t k = firstBroken; k < halves; ++k) {
        lost += kHalf50 - kHalf200;
        if (times.size() < 256) times.push_back(CheckedAt(k, kHalf200, lost));
    }
    LossFacts facts = Capture(halves, kHalf200, lost, times);
    facts.dataErrors = static_cast<std::int64_t>(halves - firstBroken);
    LossPlacement const placement = PlaceLosses(facts);
    EXPECT_EQ(placement.placed, halves - firstBroken);
    for (std::uint64_t k = firstBroken; k < halves; ++k) EXPECT_TRUE(Covers(placement, k)) << "half " << k;
    ASSERT_FALSE(placement.ranges.empty());
    // The 55 errors past the log's end lie after its last time, to the end.
    EXPECT_EQ(placement.ranges.back().lastHalf, halves - 1);
    EXPECT_EQ(placement.ranges.back().unlogged, halves - firstBroken - 256);
}

TEST(LossPlacement, ErrorsWhoseRangesJoinGetOneStretch) {
    double const lost = 5 * kHalf200;
    LossFacts const facts =
        Capture(64, kHalf200, lost, {CheckedAt(20, kHalf200, lost), CheckedAt(23, kHalf200, lost)});
    LossPlacement const placement = PlaceLosses(facts);
    ASSERT_EQ(placement.ranges.size(), 1u);
    EXPECT_EQ(placement.ranges[0].times.size(), 2u);
    EXPECT_TRUE(Covers(placement, 20) && Covers(placement, 23));
}

TEST(LossPlacement, WhatTheRecordLacksSaysWhatCanBePlaced) {
    struct Case {
        char const* what;
        LossFacts facts;
        std::size_t ranges;
        std::uint64_t first, last;  // of the last range
        bool unplaceable;
        std::uint64_t outside;
    };
    auto const with = [](LossFacts facts, auto change) {
        change(facts);
        return facts;
    };
    LossFacts const base = Capture(16, kHalf200, 0, {CheckedAt(4, kHalf200)});
    Case const cases[] = {
        {"no error at all", Capture(16, kHalf200, 0, {}), 0, 0, 0, false, 0},
        {"an error that halted the capture, after its last half",
         with(Capture(16, kHalf200, 0, {}), [](LossFacts& f) { f.halted = true, f.dataErrors = 1; }), 0, 0, 0, false, 0},
        {"errors past the log, with none logged", with(base, [](LossFacts& f) { f.errorTimes.clear(); }), 1, 0, 15,
         false, 0},
        // From the logged error's half, 4, less the slack of a short capture's rate.
        {"a count nobody knows", with(base, [](LossFacts& f) { f.dataErrors.reset(); }), 1, 3, 15, true, 0},
        {"no rate", with(base, [](LossFacts& f) { f.halfSeconds = 0; }), 1, 0, 15, true, 0},
        {"no transfer time: from the file's start",
         with(base, [](LossFacts& f) { f.transferSeconds.reset(); }), 1, 0, 6, false, 0},
        {"a file that ends before the error's half", with(base, [](LossFacts& f) { f.halves = 3; }), 0, 0, 0, false,
         1},
        {"an empty file", with(base, [](LossFacts& f) { f.halves = 0; }), 0, 0, 0, false, 1},
    };
    for (Case const& c : cases) {
        LossPlacement const placement = PlaceLosses(c.facts);
        ASSERT_EQ(placement.ranges.size(), c.ranges) << c.what;
        EXPECT_EQ(!placement.unplaceable.empty(), c.unplaceable) << c.what << ": " << placement.unplaceable;
        EXPECT_EQ(placement.outside, c.outside) << c.what;
        if (c.ranges == 0) continue;
        EXPECT_EQ(placement.ranges.back().firstHalf, c.first) << c.what;
        EXPECT_EQ(placement.ranges.back().lastHalf, c.last) << c.what;
    }
}

TEST(LossPlacement, LostTimeIsTheTransferLessItsHalvesAndNeverBelowZero) {
    EXPECT_NEAR(*LostSeconds(3.0, 102, 0.01), 2.0, 1e-9);
    EXPECT_EQ(*LostSeconds(0.5, 102, 0.01), 0.0);
    EXPECT_FALSE(LostSeconds(std::nullopt, 102, 0.01));
    EXPECT_FALSE(LostSeconds(3.0, std::nullopt, 0.01));
    EXPECT_FALSE(LostSeconds(3.0, 102, 0));
}

}  // namespace
}  // namespace vemo
