#include "file/loss_placement.h"

#include <algorithm>
#include <cmath>

namespace vemo {

namespace {

// Beyond the rate: the log's and the report's three decimals, the loop seeing
// the second warm-up half late (which sets the clock back), and the loop
// checking one half late without losing anything, up to half a period.
double Slack(double halfSeconds) { return halfSeconds / 2 + 0.002; }

// The half flagged is the one the loop waited with; the board had filled the
// next one and then ran out of room, so the break in the data lies in the
// half after that, once the board's FIFO (at most a half) has drained into it.
constexpr std::uint64_t kBreakAfterFlag = 2;

}  // namespace

std::optional<double> LostSeconds(std::optional<double> transferSeconds, std::optional<int> result,
                                  double halfSeconds) {
    if (!transferSeconds || !result || !(halfSeconds > 0)) return std::nullopt;
    double const counted = *result > 2 ? static_cast<double>(*result - 2) * halfSeconds : 0.0;
    return std::max(0.0, *transferSeconds - counted);
}

LossPlacement PlaceLosses(LossFacts const& facts) {
    LossPlacement placement;
    std::uint64_t const logged = facts.errorTimes.size();
    std::int64_t const beyond =
        facts.dataErrors ? *facts.dataErrors - static_cast<std::int64_t>(logged) - (facts.halted ? 1 : 0) : 0;
    std::uint64_t const unlogged = beyond > 0 ? static_cast<std::uint64_t>(beyond) : 0;
    if (facts.dataErrors && logged == 0 && unlogged == 0) return placement;
    if (facts.halves == 0) {
        placement.outside = logged;
        return placement;
    }
    std::uint64_t const last = facts.halves - 1;

    if (!(facts.halfSeconds > 0)) {
        placement.unplaceable = "no rate is known, so no time places a half";
        // Somewhere in the file is all that is known.
        LossRange all;
        all.lastHalf = last;
        all.times = facts.errorTimes;
        all.unlogged = unlogged;
        all.countUnknown = !facts.dataErrors;
        placement.ranges.push_back(all);
        placement.placed = logged + unlogged;
        placement.anyRange = last > 0;
        return placement;
    }
    if (!facts.dataErrors)
        placement.unplaceable = "the capture's count of data errors is unknown (its log was cut short)";

    double const shortest = facts.halfSeconds / (1 + facts.rateTolerance);
    double const longest = facts.halfSeconds * (1 + facts.rateTolerance);
    placement.lostSeconds = LostSeconds(facts.transferSeconds, facts.result, shortest);
    double const slack = Slack(facts.halfSeconds);
    auto const clamp = [](double k) { return k > 0 ? static_cast<std::uint64_t>(k) : std::uint64_t{0}; };
    // Without a transfer time nothing bounds the lost time: a half as early
    // as the file's first.
    auto const earliest = [&](double t) {
        if (!placement.lostSeconds) return std::uint64_t{0};
        return clamp(std::ceil((t - *placement.lostSeconds - slack) / longest - 1));
    };
    auto const latest = [&](double t) { return clamp(std::floor((t + slack) / shortest - 1)); };

    auto const add = [&](LossRange range) {
        range.lastHalf = std::min(range.lastHalf, last);
        range.firstHalf = std::min(range.firstHalf, range.lastHalf);
        if (!placement.ranges.empty() && range.firstHalf <= placement.ranges.back().lastHalf + 1) {
            LossRange& joined = placement.ranges.back();
            joined.firstHalf = std::min(joined.firstHalf, range.firstHalf);
            joined.lastHalf = std::max(joined.lastHalf, range.lastHalf);
            joined.times.insert(joined.times.end(), range.times.begin(), range.times.end());
            joined.unlogged += range.unlogged;
            joined.countUnknown = joined.countUnknown || range.countUnknown;
        } else {
            placement.ranges.push_back(std::move(range));
        }
    };
    for (double t : facts.errorTimes) {
        LossRange range;
        range.firstHalf = earliest(t);
        range.lastHalf = std::max(range.firstHalf, latest(t)) + kBreakAfterFlag;
        if (range.firstHalf > last) {
            ++placement.outside;
            continue;
        }
        range.times.push_back(t);
        ++placement.placed;
        add(std::move(range));
    }
    if (unlogged > 0 || !facts.dataErrors) {
        // The log ends at its 256th time; the rest came after its last one.
        LossRange rest;
        rest.firstHalf = logged > 0 ? std::min(earliest(facts.errorTimes.back()), last) : 0;
        rest.lastHalf = last;
        rest.unlogged = unlogged;
        rest.countUnknown = !facts.dataErrors;
        placement.placed += unlogged;
        add(std::move(rest));
    }
    for (LossRange const& range : placement.ranges)
        if (range.lastHalf > range.firstHalf) placement.anyRange = true;
    return placement;
}

}  // namespace vemo
