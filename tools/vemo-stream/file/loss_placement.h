// Where in a capture file its data errors may lie. The library logs each
// error's time on its capture clock, which started as the second warm-up
// half completed. While the ring has room the loop counts every half as the
// board fills it, so the file's half k is checked (k + 1) half periods after
// that start. When the ring is full the loop waits for room, the clock runs
// on and no half is counted, so from then on a half is checked late by up to
// all the time the capture lost. A logged time therefore places its half
// only within a range, never at one half from an assumed clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

struct LossFacts {
    std::vector<double> errorTimes;          // the log's times, seconds on the capture clock
    std::optional<std::int64_t> dataErrors;  // the library's count; nothing when unknown
    bool halted = false;                     // the last error ended the capture and is in no half of the file
    std::uint64_t halves = 0;                // in the file
    double halfSeconds = 0;                  // one half at the board's rate; 0 when unknown
    double rateTolerance = 0;                // how far the board's real rate may lie from it, as a fraction
    std::optional<double> transferSeconds;   // the library's own, from the clock's start
    std::optional<int> result;               // RunStream's half count
};

// The halves first to last (of the file) that hold one or more errors.
struct LossRange {
    std::uint64_t firstHalf = 0;
    std::uint64_t lastHalf = 0;
    std::vector<double> times;  // the logged times placed in it
    std::uint64_t unlogged = 0;  // errors past the log's end, somewhere from firstHalf to the file's end
    bool countUnknown = false;   // more errors of an unknown number lie there
};

struct LossPlacement {
    std::vector<LossRange> ranges;  // in file order, none touching another
    std::uint64_t placed = 0;       // errors the ranges hold
    std::uint64_t outside = 0;      // logged errors after the file's last half (it ends early)
    bool anyRange = false;          // some range spans more than one half
    std::optional<double> lostSeconds;  // the most the capture can have lost; nothing when unknown
    // Why the errors cannot be placed at all (no rate, an unknown count);
    // empty when they can. The ranges then hold what could be placed.
    std::string unplaceable;
};

// The time the capture lost: its transfer time less its counted halves at
// `halfSeconds`; never below 0. Nothing without a transfer time or count.
std::optional<double> LostSeconds(std::optional<double> transferSeconds, std::optional<int> result,
                                  double halfSeconds);

LossPlacement PlaceLosses(LossFacts const& facts);

}  // namespace vemo
