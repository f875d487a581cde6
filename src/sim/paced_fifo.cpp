// The paced source and the board's FIFO: the arithmetic of virtual time as
// pure functions, and the board's state stepped by them under its lock.
//
// The source runs in real time from stream enable on, whatever the engine
// does: the engine is the board thread, and when it falls behind (a host
// late to hand descriptors back, a link slower than the source, or a thread
// that runs late on a loaded machine) the FIFO fills and refuses words, as
// a board's FIFO does behind an engine slower than its source. The FIFO is
// settled with what was produced each time the engine takes from it, finds
// a descriptor still held, starts, or wakes with no channel running.
//
// Whatever the FIFO has no room for is lost in whole words and raises the
// data error in the same step, under the board's lock, so no register store
// falls between a loss and its error.
#include "sim/paced_fifo.h"

#include <algorithm>
#include <string>

#include "sim/world.h"

namespace sim::detail {

namespace paced {

double RateAtBandwidth(double fullRateMBps, std::uint32_t code) {
    return fullRateMBps * 1e6 * (200.0 - 10.0 * code) / 200.0;
}

std::uint64_t ProducedBy(RateSteps const& rates, Clock::time_point t) {
    auto step = rates.end();
    while (step != rates.begin() && (step - 1)->from > t) --step;
    if (step == rates.begin()) return rates.front().producedAt;
    --step;
    double const bytes = step->bytesPerSecond * 1e-9 * static_cast<double>(Nanos(t - step->from));
    return step->producedAt + RoundDownToWord(static_cast<std::uint64_t>(bytes));
}

Clock::time_point WhenProduced(RateSteps const& rates, std::uint64_t streamBytes) {
    for (std::size_t i = 0; i < rates.size(); ++i) {
        RateStep const& step = rates[i];
        if (streamBytes <= step.producedAt) return step.from;
        if (i + 1 < rates.size() && streamBytes > rates[i + 1].producedAt) continue;
        if (step.bytesPerSecond <= 0) return Clock::time_point::max();
        double const nanos =
            static_cast<double>(RoundUpToWord(streamBytes - step.producedAt)) / (step.bytesPerSecond * 1e-9);
        auto t = step.from + std::chrono::nanoseconds(static_cast<std::int64_t>(nanos) + 1);
        // The division may round below the word; a few nanoseconds settle it.
        for (int n = 0; n < 64 && ProducedBy(rates, t) < streamBytes; ++n) t += std::chrono::nanoseconds(1 + n * n);
        return t;
    }
    return Clock::time_point::max();
}

FifoFill Fill(std::uint64_t level, std::uint64_t fresh, std::uint64_t taken, std::uint64_t capacity) {
    std::uint64_t held = level + fresh - std::min(taken, level + fresh);
    if (held <= capacity) return {held, 0};
    // The newest words found no room: the FIFO keeps what it holds and
    // refuses them whole.
    std::uint64_t const lost = RoundUpToWord(held - capacity);
    return {held - lost, lost};
}

Clock::time_point EngineMoment(Clock::time_point start, Clock::time_point produced, std::uint64_t length,
                               double linkBytesPerSecond) {
    Clock::time_point when = std::max(start, produced);
    if (linkBytesPerSecond > 0) {
        double const nanos = static_cast<double>(length) / (linkBytesPerSecond * 1e-9);
        when = std::max(when, start + std::chrono::nanoseconds(static_cast<std::int64_t>(nanos) + 1));
    }
    return when;
}

Clock::time_point OverflowAt(RateSteps const& rates, std::uint64_t settled, std::uint64_t level, std::uint64_t capacity,
                             std::uint64_t ahead) {
    return WhenProduced(rates, settled + (capacity - std::min(level, capacity)) + ahead + kFifoWord);
}

double RateOver(std::uint64_t bytes, Clock::time_point from, Clock::time_point to) {
    return to > from ? static_cast<double>(bytes) / (1e-9 * static_cast<double>(Nanos(to - from))) : 0.0;
}

}  // namespace paced

namespace {

constexpr std::size_t kGapLogCapacity = 65536;

// Appends a lost stretch to a list in stream order, merged with the last
// one when they touch.
void AppendGap(StreamGap gap, auto& list, std::size_t capacity) {
    if (!list.empty() && list.back().streamOffset + list.back().length == gap.streamOffset) {
        list.back().length += gap.length;
    } else if (list.size() < capacity) {
        list.push_back(gap);
    }
}

}  // namespace

std::uint64_t Board::Produced(Clock::time_point t) const {
    return rates_.empty() ? settled_ : paced::ProducedBy(rates_, t);
}

Clock::time_point Board::WhenProduced(std::uint64_t streamBytes) const {
    return paced::WhenProduced(rates_, streamBytes);
}

void Board::Settle(Clock::time_point t, std::uint64_t taken) {
    if (rates_.empty()) return;
    std::uint64_t const produced = std::max(Produced(t), settled_);
    std::uint64_t const fresh = produced - settled_;
    // The engine waited for its bytes to exist, so they are all here.
    paced::FifoFill const fill = paced::Fill(fifoLevel_, fresh, taken, fifoCapacity_);
    if (fill.lost > 0) {
        std::uint64_t const lost = fill.lost;
        StreamGap const gap{produced - lost, lost};
        AppendGap(gap, fifoGaps_, ~std::size_t{0});
        AppendGap(gap, gapLog_, kGapLogCapacity);
        bytesLost_ += lost;
        // The words were lost as they came; a re-arm that came after the
        // last of them has already cleared their error, even when the board
        // works the loss out later.
        if (WhenProduced(produced) > rearmAt_) {
            bytesLostSinceRearm_ += lost;
            RaiseDataError();
        }
    }
    fifoLevel_ = fill.held;
    bytesProduced_ += fresh;
    settled_ = produced;
    settledAt_ = std::max(settledAt_, t);
    while (rates_.size() > 1 && rates_[1].from <= settledAt_) rates_.erase(rates_.begin());
}

void Board::SettleIdle(Clock::time_point t) {
    if (paced_ && !rates_.empty() && t > settledAt_) Settle(t, 0);
}

Clock::time_point Board::Now() const { return world_.Now(); }

Clock::time_point Board::Horizon(std::uint64_t ahead) const {
    if (!paced_ || !streamEnabled_ || rates_.empty()) return Clock::time_point::max();
    if (ahead == 0 && fifoLevel_ + paced::kFifoWord > fifoCapacity_ && !fifoGaps_.empty()) {
        // Overflowing already: the moment it began stays put. Taken from the
        // next word instead, it would move on with the clock, and the thread
        // would look without sleeping for as long as the host holds every
        // descriptor (through the library's settle pauses at every capture's
        // end) rather than until 1 ms past the overflow.
        StreamGap const& gap = fifoGaps_.back();
        if (gap.streamOffset + gap.length == settled_) return WhenProduced(gap.streamOffset + paced::kFifoWord);
    }
    return paced::OverflowAt(rates_, settled_, fifoLevel_, fifoCapacity_, ahead);
}

bool Board::TakeStream(std::uint64_t length, Clock::time_point seen, std::vector<Piece>& pieces, Clock::time_point* at,
                       bool* atKnown, Clock::time_point* wrote) {
    pieces.clear();
    *atKnown = false;
    if (!streamEnabled_) return false;
    auto const now = Now();
    Clock::time_point when = now;
    if (paced_) {
        // The moment a continuously running engine writes the descriptor: not
        // before the host had handed it back, nor before its last byte has
        // been produced, nor before the link has carried it after the one
        // before (the link does not save up while the engine waits).
        Clock::time_point const produced = WhenProduced(paced::NeededFor(settled_, fifoLevel_, length));
        if (produced == Clock::time_point::max()) return false;
        // It starts to move the descriptor once the host has handed it back
        // and the link is free; until then the FIFO only fills.
        Clock::time_point const start = std::max({seen, linkFreeAt_, settledAt_});
        when = paced::EngineMoment(start, produced, length, link_.payloadBytesPerSecond);
        if (when > now) {
            *at = when;
            *atKnown = true;
            return false;
        }
        largestLagNanos_ = std::max(largestLagNanos_, Nanos(now - when));
        if (now - when > maxLag_) {
            // The host has seen this board's completions too late to judge
            // it by the engine's time: the FIFO is accounted at the thread's.
            if (!lagReported_)
                world_.Anomaly("board " + std::to_string(index_) + ": the board thread wrote a descriptor " +
                               std::to_string(Nanos(now - when) / 1000) + " us after the engine it models, past " +
                               std::to_string(Nanos(maxLag_) / 1000) +
                               " us; its FIFO is accounted at the thread's own time from there");
            lagReported_ = true;
            when = now;
        } else {
            Settle(start, 0);
        }
        Settle(when, length);
        linkFreeAt_ = when;
    }
    lastDeliveryAt_ = when;
    *wrote = when;
    deliveredSinceEnable_ += length;
    bytesDelivered_ += length;
    // The descriptor's bytes: the oldest the FIFO holds, across the stretches
    // it lost.
    for (std::uint64_t rest = length; rest > 0;) {
        if (!fifoGaps_.empty() && fifoGaps_.front().streamOffset <= cursor_) {
            cursor_ = std::max(cursor_, fifoGaps_.front().streamOffset + fifoGaps_.front().length);
            fifoGaps_.pop_front();
            continue;
        }
        std::uint64_t n = rest;
        if (!fifoGaps_.empty()) n = std::min(n, fifoGaps_.front().streamOffset - cursor_);
        if (!pieces.empty() && pieces.back().streamOffset + pieces.back().length == cursor_)
            pieces.back().length += n;
        else
            pieces.push_back({cursor_, n});
        cursor_ += n;
        rest -= n;
    }
    return true;
}

}  // namespace sim::detail
