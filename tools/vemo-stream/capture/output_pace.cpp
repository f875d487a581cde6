#include "capture/output_pace.h"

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
    facts.ringFilled = facts.backlogBytes >= kRingBacklogBytes - kRingBacklogBytes / 10;
    return facts;
}

std::optional<double> RealTimeRate(std::vector<OutputPace::Sample> const& samples, std::uint64_t counted,
                                   double transferSeconds, bool lostData, std::optional<double> firstErrorSeconds,
                                   bool ringFilled, double nominal) {
    bool const timed = transferSeconds > 0 && counted > 0;
    if (!lostData) return timed ? std::optional<double>(static_cast<double>(counted) / transferSeconds) : std::nullopt;
    // A stretch long enough that the writer's 2 MiB steps and the 50 ms
    // between samples make up a small part of it.
    constexpr double kShortestSeconds = 0.25;
    constexpr std::uint64_t kShortestBytes = 32u << 20;
    double const before = firstErrorSeconds ? *firstErrorSeconds : transferSeconds;
    // A measure far above the nominal rate is of something else: a first
    // error that came before the ring was full (a starved machine's), which
    // the ring's bound takes for a full ring.
    auto const board = [&](double rate) { return nominal <= 0 || (rate >= 0.98 * nominal && rate <= 1.1 * nominal); };
    double best = 0;
    auto const first = std::find_if(samples.begin(), samples.end(), [](auto const& s) { return s.bytes > 0; });
    for (auto s = first; s != samples.end() && s->seconds <= before; ++s) {
        double const seconds = s->seconds - first->seconds;
        double const rate = static_cast<double>(s->bytes - first->bytes) / seconds;
        if (seconds >= kShortestSeconds && s->bytes - first->bytes >= kShortestBytes && board(rate))
            best = std::max(best, rate);
    }
    if (ringFilled && firstErrorSeconds && *firstErrorSeconds > 0 && !samples.empty()) {
        // The ring is full when a loss is checked; the slot the writer is
        // emptying may be counted in the output already.
        std::uint64_t held = 0;
        for (auto const& s : samples)
            if (s.seconds <= *firstErrorSeconds) held = s.bytes;
        double const rate = static_cast<double>(held + kRingBacklogBytes - 2 * kHalfBytes) / *firstErrorSeconds;
        if (board(rate)) best = std::max(best, rate);
    }
    if (best > 0) return best;
    // A ring that never filled never held the loop: the count kept real time.
    if (!ringFilled && timed) return static_cast<double>(counted) / transferSeconds;
    return std::nullopt;
}

}  // namespace vemo
