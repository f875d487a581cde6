// The disk check: whether the disk at a capture's place keeps up with the
// board, measured with a test file written the way the library's writer
// writes (2 MiB at a time), for longer than the ring can absorb.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/units.h"
#include "exit_status.h"

namespace vemo {

inline constexpr std::uint64_t kDiskCheckDefaultBytes = 1536ull << 20;  // past the 1 GiB ring and the cache's burst

struct DiskCheckRequest {
    std::string place;  // a folder, or an output file (the test file goes beside it)
    std::uint64_t bytes = kDiskCheckDefaultBytes;
    // Nothing given by the user: the test shrinks to what the free space
    // allows, rather than being refused.
    bool bytesChosen = false;
    int bandwidth = 200;
    std::optional<double> boardMBps;  // the board's rate in MB/s; empty: the one of the bandwidth code
    std::function<bool()> stopped;    // asked to end (SIGTERM): the test ends before its next write
};

struct DiskCheckResult {
    std::string noDisk;          // NoDiskAt's reason: nothing was written, nothing is wrong
    bool stopped = false;        // the request's `stopped` ended it; the test file is gone
    bool ran = false;            // the test file was written whole
    std::uint64_t bytes = 0;     // its length: the request's, or less where the free space is less
    std::string error;           // why not
    double seconds = 0;          // writing, without the final flush
    double syncedSeconds = 0;    // with it
    double worstSecondMBps = 0;  // the slowest one-second stretch (the whole run when shorter)
    bool shortRun = false;       // the run lasted under two seconds: no second stood alone
    double neededMBps = 0;
    double sustainedMBps = 0;  // bytes over the time with the flush
};

// The bytes free to this user on the file system of `place` (a folder or a
// file's path); nothing when the system cannot tell.
std::optional<std::uint64_t> FreeBytes(std::string const& place);

// The most a test file may take of `freeBytes`: it leaves a tenth of them,
// and at least 64 MiB, to everything else that writes there meanwhile, in
// whole 2 MiB writes.
std::uint64_t TestRoom(std::uint64_t freeBytes);

// What capture --check-disk does for a capture of `captureBytes`: a capture
// the ring holds whole loses nothing to a slow disk and is not tested; a
// longer one is tested with as much as it writes, at most the default test
// and what the free space allows. `notes` tell the user each choice, and a
// capture larger than the free space.
struct CaptureDiskPlan {
    bool run = false;
    std::uint64_t bytes = 0;
    std::vector<std::string> notes;
};
CaptureDiskPlan PlanCaptureDiskCheck(std::uint64_t captureBytes, std::optional<std::uint64_t> freeBytes);

// A rate as --rate takes it: a number of MB/s (10^6 bytes a second), or one
// with the unit MB/s or MiB/s. The rate in MB/s, or nothing with `error`.
std::optional<double> ParseRate(std::string const& text, std::string& error);

// A setting as -b takes it, in place: a number, or one with the setting's
// own unit MB or MB/s ("200MB"), which is dropped; another unit is named in
// the error. Empty when `text` is a setting's number now.
std::string BandwidthUnitProblem(std::string& text);

// The bytes a capture at boardMBps takes before the ring is full, on a disk
// of diskMBps; empty when the disk keeps up.
std::optional<std::uint64_t> BytesBeforeOverflow(double boardMBps, double diskMBps);

// Why `place` has no disk to check: it names a device, a pipe or a socket
// (/dev/null, a FIFO), which a capture writes to without a file system's
// pace; empty for a folder, a regular file or a path not there yet.
std::string NoDiskAt(std::string const& place);

// Writes, times and removes the test file; leaves nothing behind, also on failure.
DiskCheckResult RunDiskCheck(DiskCheckRequest const& request);

// Prints the result to `out` and returns the exit status: 0 the disk keeps
// up, kExitDiskSlow it falls behind, kExitCannotWrite no test file.
ExitStatus ReportDiskCheck(DiskCheckRequest const& request, DiskCheckResult const& result, std::FILE* out);

}  // namespace vemo
