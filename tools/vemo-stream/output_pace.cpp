#include "output_pace.h"

#include <algorithm>

namespace vemo {

void OutputPace::Add(double seconds, std::uint64_t bytes) {
    samples_.push_back({seconds, bytes});
    if (samples_.size() <= limit_) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < samples_.size(); i += 2) samples_[kept++] = samples_[i];
    if (samples_[kept - 1].seconds != seconds) samples_[kept++] = {seconds, bytes};
    samples_.resize(kept);
}

std::optional<PaceFacts> JudgePace(std::vector<OutputPace::Sample> const& samples, std::uint64_t counted,
                                   double transferSeconds, std::uint64_t outputBytes, double outputSeconds) {
    if (samples.empty() || !(transferSeconds > 0) || !(outputSeconds > 0)) return std::nullopt;
    PaceFacts facts;
    facts.outputBytesPerSecond = static_cast<double>(outputBytes) / outputSeconds;
    // While the ring has room the loop counts each half as the board fills
    // it, and the library's mean rate is at most the board's: a backlog the
    // ring never reached stays below the real one. The line runs above the
    // library's count only where that count stood still, which the loop does
    // only in front of a full ring (or when the machine starves it for
    // seconds). Past the transfer's end the library counts no more.
    double const rate = static_cast<double>(counted) / transferSeconds;
    for (OutputPace::Sample const& sample : samples) {
        double const given = std::min(rate * std::min(sample.seconds, transferSeconds), static_cast<double>(counted));
        if (given > static_cast<double>(sample.bytes))
            facts.backlogBytes =
                std::max(facts.backlogBytes, static_cast<std::uint64_t>(given - static_cast<double>(sample.bytes)));
    }
    facts.ringFilled = facts.backlogBytes >= kRingBytes - kRingBytes / 10;
    return facts;
}

}  // namespace vemo
