#include "capture/output_pace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vemo {
namespace {

constexpr double kMiB = 1 << 20;

// An output at `outputMiBps` behind a board at `boardMiBps`, sampled every
// 50 ms, as the library would count it: at the board's rate until the ring's
// room is taken, then at the output's; a consumer that stalls takes nothing
// for `stallFor` seconds from `stallFrom`.
struct PacedRun {
    std::vector<OutputPace::Sample> samples;
    std::uint64_t counted = 0;
    double seconds = 0;
    std::uint64_t output = 0;
    double outputSeconds = 0;
    // When the loop, back from waiting on the full ring, first checked a
    // half the board had overflowed into; nothing when it never waited.
    std::optional<double> firstError;
};

PacedRun Simulate(double boardMiBps, double outputMiBps, double countedMiB, double stallFrom = -1, double stallFor = 0) {
    PacedRun run;
    double given = 0, taken = 0, t = 0;
    bool overflowed = false;
    double const step = 0.05;
    while (given < countedMiB * kMiB) {
        t += step;
        bool const stalled = stallFrom >= 0 && t > stallFrom && t <= stallFrom + stallFor;
        double const room = static_cast<double>(kRingBacklogBytes) - (given - taken);
        double const freed = stalled ? 0 : outputMiBps * kMiB * step;
        if (boardMiBps * kMiB * step > room + freed) overflowed = true;
        if (overflowed && freed > 0 && !run.firstError) run.firstError = t;
        given += std::min(boardMiBps * kMiB * step, room + freed);
        given = std::min(given, countedMiB * kMiB);
        if (!stalled) taken = std::min(given, taken + outputMiBps * kMiB * step);
        run.samples.push_back({t, static_cast<std::uint64_t>(taken)});
    }
    run.seconds = t;
    while (taken < given) {
        t += step;
        taken = std::min(given, taken + outputMiBps * kMiB * step);
        run.samples.push_back({t, static_cast<std::uint64_t>(taken)});
    }
    run.counted = static_cast<std::uint64_t>(given);
    run.output = static_cast<std::uint64_t>(taken);
    run.outputSeconds = t;
    return run;
}

TEST(OutputPace, TellsARingThatFilledFromOneThatDidNot) {
    struct Case {
        char const* what;
        double board, output, counted, stallFrom, stallFor;
        bool filled;
    } const cases[] = {
        {"an output as fast as the board", 190, 400, 4096, -1, 0, false},
        {"an output a little slower, over less than the ring", 190, 150, 900, -1, 0, false},
        {"an output at half the board's rate, long enough to fill the ring", 190, 95, 4096, -1, 0, true},
        {"a consumer far slower than the board", 190, 30, 2048, -1, 0, true},
        {"a slow board that the output keeps up with", 10, 200, 400, -1, 0, false},
        {"a consumer that stops for a while and then keeps up", 190, 1000, 3000, 2, 8, true},
        {"a consumer that stops for less than the ring lasts", 190, 1000, 3000, 2, 2, false},
    };
    for (Case const& c : cases) {
        PacedRun const run = Simulate(c.board, c.output, c.counted, c.stallFrom, c.stallFor);
        std::optional<PaceFacts> const pace =
            JudgePace(run.samples, run.counted, run.seconds, run.output, run.outputSeconds);
        ASSERT_TRUE(pace) << c.what;
        EXPECT_EQ(pace->ringFilled, c.filled) << c.what << ": backlog " << pace->backlogBytes / kMiB << " MiB";
        // Without a stall the library's count grows evenly and the backlog
        // cannot pass the ring's room.
        if (c.stallFor == 0) {
            EXPECT_LE(pace->backlogBytes, kRingBacklogBytes + 64 * kMiB) << c.what;
        }
    }
}

TEST(OutputPace, OutputRateIsTheWholeCapturesAndNothingIsJudgedWithoutFigures) {
    PacedRun const run = Simulate(190, 30, 2048);
    std::optional<PaceFacts> const pace = JudgePace(run.samples, run.counted, run.seconds, run.output, run.outputSeconds);
    ASSERT_TRUE(pace);
    EXPECT_NEAR(pace->outputBytesPerSecond / kMiB, 30, 1);

    EXPECT_FALSE(JudgePace({}, run.counted, run.seconds, run.output, run.outputSeconds));
    EXPECT_FALSE(JudgePace(run.samples, run.counted, 0, run.output, run.outputSeconds));
    EXPECT_FALSE(JudgePace(run.samples, run.counted, run.seconds, run.output, 0));
}

TEST(OutputPace, TheRealTimeRateIsTheBoardsWhereTheCaptureKeptPace) {
    struct Case {
        char const* what;
        double board, output, counted, stallFrom, stallFor;
    } const cases[] = {
        {"an output as fast as the board", 190, 400, 2048, -1, 0},
        {"an output at half the board's rate, long enough to fill the ring", 190, 95, 4096, -1, 0},
        {"a consumer far slower than the board", 190, 30, 2048, -1, 0},
        {"a consumer that stops for a while and then keeps up", 190, 1000, 3000, 2, 8},
        {"a consumer that stops early for long", 190, 1000, 2000, 0.6, 9},
        {"a slow board", 10, 200, 200, -1, 0},
    };
    for (Case const& c : cases) {
        PacedRun const run = Simulate(c.board, c.output, c.counted, c.stallFrom, c.stallFor);
        std::optional<PaceFacts> const pace =
            JudgePace(run.samples, run.counted, run.seconds, run.output, run.outputSeconds);
        ASSERT_TRUE(pace) << c.what;
        bool const lost = run.firstError.has_value();
        std::optional<double> const rate =
            RealTimeRate(run.samples, run.counted, run.seconds, lost, run.firstError, pace->ringFilled, c.board * kMiB);
        ASSERT_TRUE(rate) << c.what;
        // Never the count over a time that includes the lost time, and
        // within the 2% convert allows for it.
        EXPECT_NEAR(*rate / kMiB, c.board, c.board * 0.02) << c.what << (lost ? ", which lost data" : "");
        if (lost) {
            EXPECT_LT(run.counted / run.seconds / kMiB, c.board * 0.98) << c.what << ": the count's own rate";
        }
        // Measured below a board's nominal rate, the figure is the output's,
        // which would place a loss too early: none is given.
        if (lost) {
            EXPECT_FALSE(RealTimeRate(run.samples, run.counted, run.seconds, lost, run.firstError, pace->ringFilled,
                                      2 * c.board * kMiB))
                << c.what;
        }
    }
}

TEST(OutputPace, TheRealTimeRateOfALossWithoutFiguresIsNotGuessed) {
    // Errors early in a capture whose ring never filled: the count kept
    // real time, whatever flagged them.
    PacedRun const run = Simulate(190, 400, 100);
    std::optional<double> const early =
        RealTimeRate(run.samples, run.counted, run.seconds, true, 0.1, false, 190 * kMiB);
    ASSERT_TRUE(early);
    EXPECT_NEAR(*early, run.counted / run.seconds, 1);
    // A starved machine's first error, long before the ring was full, is no
    // moment of a full ring: what the output held then and the ring over
    // its time is far above any board.
    PacedRun const slow = Simulate(190, 30, 2048);
    EXPECT_FALSE(RealTimeRate(slow.samples, slow.counted, slow.seconds, true, 0.05, true, 190 * kMiB));
    // A device gives no samples: a loss behind a full ring leaves no rate.
    EXPECT_FALSE(RealTimeRate({}, run.counted, run.seconds, true, 3.0, true, 190 * kMiB));
    EXPECT_FALSE(RealTimeRate({}, 0, 0, false, std::nullopt, false, 190 * kMiB));
}

TEST(OutputPace, ThinsItsSamplesButKeepsTheFirstAndTheLatest) {
    OutputPace pace(8);
    for (int i = 0; i < 1000; ++i) pace.Add(i * 0.05, static_cast<std::uint64_t>(i) * 100);
    ASSERT_LE(pace.Samples().size(), 8u);
    EXPECT_EQ(pace.Samples().front().bytes, 0u);
    EXPECT_EQ(pace.Samples().back().bytes, 99900u);
    for (std::size_t i = 1; i < pace.Samples().size(); ++i)
        EXPECT_LT(pace.Samples()[i - 1].seconds, pace.Samples()[i].seconds);
}

}  // namespace
}  // namespace vemo
