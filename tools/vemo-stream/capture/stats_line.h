// The one JSON line of --stats: what the capture gave, for scripts.
#pragma once

#include <cstdio>
#include <string>

#include "capture/verdict.h"

namespace vemo {

// Prints the line of `facts` (and of their verdict's status), naming the
// output `shownPath`, and flushes it.
void PrintStats(std::FILE* out, CaptureFacts const& facts, std::string const& shownPath);

// That line's text, without its line end.
std::string StatsLine(CaptureFacts const& facts, std::string const& shownPath);

}  // namespace vemo
