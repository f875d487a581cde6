// The paced source and the board's FIFO in virtual time, as arithmetic on
// time points and byte counts alone: the board keeps the state, under its
// lock, and asks these what it comes to. Kept apart from the board so that
// the arithmetic can be checked at chosen moments of the manual clock,
// without a board thread.
//
// The source produces whole 16-byte words at a rate that changes in steps
// (stream enable, a bandwidth change, stream disable); the engine empties
// the FIFO no faster than the link carries payload, and what the FIFO has
// no room for is lost whole, the newest words first.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/clock.h"

namespace sim::detail::paced {

// The FIFO moves whole words; the source produces them and a full FIFO
// refuses them whole.
inline constexpr std::uint64_t kFifoWord = 16;

constexpr std::uint64_t RoundUpToWord(std::uint64_t bytes) { return (bytes + kFifoWord - 1) / kFifoWord * kFifoWord; }
constexpr std::uint64_t RoundDownToWord(std::uint64_t bytes) { return bytes / kFifoWord * kFifoWord; }

// The source's rate in bytes per second at CaptureControl's bandwidth code:
// bandwidth 200 - 10 * code of the board's full rate, so the lower the
// bandwidth, the lower the rate.
double RateAtBandwidth(double fullRateMBps, std::uint32_t code);

// The source's rate from `from` on, and what it had produced then.
struct RateStep {
    Clock::time_point from;
    std::uint64_t producedAt;
    double bytesPerSecond;
};
using RateSteps = std::vector<RateStep>;

// What the source had produced by t, in whole words; before the first step,
// what it had produced at that step. `rates` is not empty, its steps in time
// order.
std::uint64_t ProducedBy(RateSteps const& rates, Clock::time_point t);

// A moment by which the source has produced `streamBytes` bytes, at most a
// few nanoseconds after the first such moment; max() when it never does at
// the rates known (it stopped before).
Clock::time_point WhenProduced(RateSteps const& rates, std::uint64_t streamBytes);

// The FIFO after a step in which it held `level`, the source added `fresh`
// and the engine took `taken` out: what exceeds `capacity` is lost, rounded
// up to whole words, and the FIFO keeps the rest.
struct FifoFill {
    std::uint64_t held;
    std::uint64_t lost;
};
FifoFill Fill(std::uint64_t level, std::uint64_t fresh, std::uint64_t taken, std::uint64_t capacity);

// The stream bytes the source must have produced before a descriptor of
// `length` bytes can be written, with the source settled to `settled` and
// the FIFO holding `level`.
constexpr std::uint64_t NeededFor(std::uint64_t settled, std::uint64_t level, std::uint64_t length) {
    return settled + (length - (length < level ? length : level));
}

// The moment a continuously running engine has written a descriptor of
// `length` bytes: not before `produced` (its last byte exists), and not
// before the link, from `start` on (the host had handed it back and the link
// was free), has carried it at `linkBytesPerSecond` (0: no limit). The link
// does not save up while the engine waits.
Clock::time_point EngineMoment(Clock::time_point start, Clock::time_point produced, std::uint64_t length,
                               double linkBytesPerSecond);

// When the FIFO, holding `level` of `capacity` with the source settled to
// `settled`, overflows if the engine takes `ahead` more bytes and no more:
// the moment the first word finds no room. max() when the source never
// fills it.
Clock::time_point OverflowAt(RateSteps const& rates, std::uint64_t settled, std::uint64_t level, std::uint64_t capacity,
                             std::uint64_t ahead);

// Bytes per second over (from, to]; 0 when no time has passed.
double RateOver(std::uint64_t bytes, Clock::time_point from, Clock::time_point to);

}  // namespace sim::detail::paced
