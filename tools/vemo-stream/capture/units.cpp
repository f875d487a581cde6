/*
 * Formats sizes and rates for messages and derives the board's nominal rate from a bandwidth
 * setting, going through BandwidthCode so that the code and the rate printed together agree.
 */
#include "capture/units.h"

#include <algorithm>
#include <cstdio>

namespace vemo {

std::string Mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kBytesPerMiB);
    return text;
}

double MiBps(double MBps) { return MBps * 1e6 / kBytesPerMiB; }

int BandwidthCode(int bandwidth) {
    // A setting of 30 is raised to 50 first, giving code 15 and 50 MB/s.
    int const clamped = std::clamp(bandwidth, 50, 200);
    return static_cast<int>((200.0 - clamped) / 10.0);
}

double BandwidthMBps(int bandwidth) { return 200.0 - 10.0 * BandwidthCode(bandwidth); }

std::string BandwidthText(int bandwidth) {
    char text[96];
    std::snprintf(text, sizeof text, "bandwidth %d (code %d: nominally %.0f MB/s, %.1f MiB/s)", bandwidth,
                  BandwidthCode(bandwidth), BandwidthMBps(bandwidth), MiBps(BandwidthMBps(bandwidth)));
    return text;
}

}  // namespace vemo
