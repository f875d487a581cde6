// The one JSON line of --stats: what the capture gave, for scripts.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "capture/monitor.h"
#include "capture/request.h"
#include "capture/verdict.h"

namespace vemo {

void PrintStats(std::FILE* out, CaptureFacts const& facts, Verdict const& verdict, CaptureRequest const& scan,
                std::vector<double> const& errorTimes, std::optional<CaptureMonitor::Span> span, double elapsed,
                std::string const& shownPath, std::optional<unsigned> chosenBoard);

}  // namespace vemo
