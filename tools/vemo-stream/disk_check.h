// The disk check: whether the disk at a capture's place keeps up with the
// board, measured with a test file written the way the library's writer
// writes (2 MiB at a time), for longer than the ring can absorb.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "exit_status.h"

namespace vemo {

inline constexpr std::uint64_t kDiskCheckDefaultBytes = 1536ull << 20;  // past the 1 GiB ring and the cache's burst
// What the ring holds before the capture loop must wait: 511 of its 512 slots.
inline constexpr std::uint64_t kRingBytes = 511ull * (2u << 20);

struct DiskCheckRequest {
    std::string place;  // a folder, or an output file (the test file goes beside it)
    std::uint64_t bytes = kDiskCheckDefaultBytes;
    int bandwidth = 200;
    std::optional<double> boardMBps;  // the board's rate; empty: the one of the bandwidth code
};

struct DiskCheckResult {
    bool ran = false;            // the test file was written whole
    std::string error;           // why not
    double seconds = 0;          // writing, without the final flush
    double syncedSeconds = 0;    // with it
    double worstSecondMBps = 0;  // the slowest one-second stretch (the whole run when shorter)
    bool shortRun = false;       // the run lasted under two seconds: no second stood alone
    double neededMBps = 0;
    double sustainedMBps = 0;  // bytes over the time with the flush
};

// The board's rate for a bandwidth setting: code (200 - clamped) / 10
// truncated, (200 - 10 x code) MB/s, which is the stand-in's default board.
double BandwidthMBps(int bandwidth);
// The bandwidth code of a setting, as the library writes it to the board.
int BandwidthCode(int bandwidth);

// The bytes a capture at boardMBps takes before the ring is full, on a disk
// of diskMBps; empty when the disk keeps up.
std::optional<std::uint64_t> BytesBeforeOverflow(double boardMBps, double diskMBps);

// Writes, times and removes the test file; leaves nothing behind, also on failure.
DiskCheckResult RunDiskCheck(DiskCheckRequest const& request);

// Prints the result to `out` and returns the exit status: 0 the disk keeps
// up, kExitDiskSlow it falls behind, kExitCannotWrite no test file.
ExitStatus ReportDiskCheck(DiskCheckRequest const& request, DiskCheckResult const& result, std::FILE* out);

}  // namespace vemo
