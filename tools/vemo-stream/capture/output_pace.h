// Whether a capture's output kept pace with the board. The library's loop
// copies each half into its 1 GiB ring as the board fills it; an output that
// takes the data more slowly lets the ring fill, the loop then waits for
// room, and the board's FIFO overflows into data errors. Those errors say
// nothing of their cause, so the host measures it: what the output held
// over the transfer against what the library counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/disk_check.h"

namespace vemo {

// The bytes the output held at moments of the transfer, in seconds from its
// start. Kept bounded for a capture of any length: past `limit` samples
// every other one is dropped, which keeps the first and the latest.
class OutputPace {
public:
    struct Sample {
        double seconds;
        std::uint64_t bytes;
    };
    explicit OutputPace(std::size_t limit = 1u << 16) : limit_(limit < 4 ? 4 : limit) {}
    void Add(double seconds, std::uint64_t bytes);
    std::vector<Sample> const& Samples() const { return samples_; }

private:
    std::size_t limit_;
    std::vector<Sample> samples_;
};

struct PaceFacts {
    // The output's rate over the whole capture, in bytes a second.
    double outputBytesPerSecond = 0;
    // The most the library held back from the output at any sample, with
    // the library's count taken as growing evenly over its transfer time.
    std::uint64_t backlogBytes = 0;
    // That backlog came within a tenth of the ring's room: the ring filled.
    bool ringFilled = false;
};

// `counted` bytes over `transferSeconds` are the library's own figures;
// `outputBytes` over `outputSeconds` what the output took in all, counted
// from the same start. Nothing when there is nothing to judge by (no
// samples, no transfer time).
std::optional<PaceFacts> JudgePace(std::vector<OutputPace::Sample> const& samples, std::uint64_t counted,
                                   double transferSeconds, std::uint64_t outputBytes, double outputSeconds);

// The board's rate, in bytes a second, where the capture kept real time.
// Without a loss that is the library's count over its transfer time. With
// one, that time includes the time lost while the full ring held the loop,
// so the rate is taken before the first loss (`firstErrorSeconds`, on the
// capture clock, which starts after the samples' clock): the output's
// fastest growth over a stretch from its first data, which is the board's
// rate while the output kept up; and, when the ring filled, what the output
// held at the first error plus the full ring, which the library had counted
// by then at most at the board's rate. Both fall short of the board's rate
// rather than past it, so the larger is taken; but a rate too low would
// place a loss too early, so one below the bandwidth's nominal rate
// (`nominal`, bytes a second) less 2% is no measure of the board, only of an
// output that never kept up, and one more than 10% above it is of a first
// error that came before the ring was full. Nothing when no such measure is
// had and the ring filled.
std::optional<double> RealTimeRate(std::vector<OutputPace::Sample> const& samples, std::uint64_t counted,
                                   double transferSeconds, bool lostData, std::optional<double> firstErrorSeconds,
                                   bool ringFilled, double nominal);

}  // namespace vemo
