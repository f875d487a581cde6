#include "disk_check.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "host_os.h"

namespace vemo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBytes = 2u << 20;  // what the library's writer writes at a time

std::string TestFilePath(std::string const& place, std::string& error) {
    std::error_code ec;
    fs::path const given(place);
    fs::path folder = fs::is_directory(given, ec) ? given : given.parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) {
        error = "no folder " + folder.string() + " to write a test file in";
        return {};
    }
    return (folder /
            ("vemo-disk-check-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".tmp"))
        .string();
}

}  // namespace

int BandwidthCode(int bandwidth) {
    int const clamped = std::clamp(bandwidth, 50, 200);
    return static_cast<int>((200.0 - clamped) / 10.0);
}

double BandwidthMBps(int bandwidth) { return 200.0 - 10.0 * BandwidthCode(bandwidth); }

std::optional<std::uint64_t> BytesBeforeOverflow(double boardMBps, double diskMBps) {
    if (diskMBps >= boardMBps) return std::nullopt;
    // The ring fills at the difference of the two rates.
    return static_cast<std::uint64_t>(static_cast<double>(kRingBytes) * boardMBps / (boardMBps - diskMBps));
}

DiskCheckResult RunDiskCheck(DiskCheckRequest const& request) {
    using Clock = std::chrono::steady_clock;
    DiskCheckResult result;
    result.neededMBps = request.boardMBps.value_or(BandwidthMBps(request.bandwidth));
    std::string const path = TestFilePath(request.place, result.error);
    if (path.empty()) return result;

    std::error_code ec;
    fs::space_info const space = fs::space(fs::path(path).parent_path(), ec);
    if (!ec && space.available < request.bytes) {
        result.error = "the file system of " + fs::path(path).parent_path().string() + " has " +
                       std::to_string(space.available >> 20) + " MiB free, fewer than the " +
                       std::to_string(request.bytes >> 20) + " MiB of the test";
        return result;
    }
    // A scratch file: gone when closed, even when the check is interrupted.
    std::unique_ptr<NewFile> file = NewFile::Create(path, result.error, NewFile::Kind::Scratch);
    if (!file) return result;

    // Bytes that are not all zero, so no file system can skip them.
    std::vector<unsigned char> block(kWriteBytes);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);

    std::vector<double> done;  // seconds at the end of each write
    Clock::time_point const start = Clock::now();
    bool ok = true;
    for (std::uint64_t written = 0; ok && written < request.bytes; written += kWriteBytes) {
        std::size_t const length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBytes, request.bytes - written));
        ok = file->Write(block.data(), length, result.error);
        done.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (ok) ok = file->Sync(result.error);
    result.syncedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    file.reset();
    fs::remove(path, ec);  // already gone on both systems; a file system that kept it loses it here
    if (!ok) return result;

    result.ran = true;
    result.seconds = done.empty() ? 0 : done.back();
    result.sustainedMBps = result.syncedSeconds > 0 ? request.bytes / result.syncedSeconds / 1e6 : 0;
    // The slowest stretch of one second: for each write, the bytes that
    // reached the file in the second before it ended.
    double const window = 1.0;
    result.shortRun = result.seconds < 2 * window;
    if (result.shortRun) {
        result.worstSecondMBps = result.seconds > 0 ? request.bytes / result.seconds / 1e6 : 0;
    } else {
        result.worstSecondMBps = -1;
        std::size_t first = 0;
        for (std::size_t last = 0; last < done.size(); ++last) {
            if (done[last] < window) continue;
            while (done[first] <= done[last] - window) ++first;
            // Writes first..last ended inside the second; the one before
            // first ended at or before its start.
            double const mbps = static_cast<double>(last - first + 1) * kWriteBytes / window / 1e6;
            if (result.worstSecondMBps < 0 || mbps < result.worstSecondMBps) result.worstSecondMBps = mbps;
        }
    }
    return result;
}

ExitStatus ReportDiskCheck(DiskCheckRequest const& request, DiskCheckResult const& result, std::FILE* out) {
    if (!result.ran) {
        std::fprintf(stderr, "vemo-stream: disk-check: %s; nothing was left behind\n", result.error.c_str());
        return kExitCannotWrite;
    }
    double const mib = 1024.0 * 1024.0;
    std::fprintf(out, "disk-check: %.1f MiB at %s in 2 MiB writes\n", request.bytes / mib, request.place.c_str());
    std::fprintf(out, "  written at        %8.1f MB/s over %.2f s\n",
                 result.seconds > 0 ? request.bytes / result.seconds / 1e6 : 0.0, result.seconds);
    std::fprintf(out, "  worst second      %8.1f MB/s%s\n", result.worstSecondMBps,
                 result.shortRun ? " (the run was shorter than two seconds: its whole)" : "");
    std::fprintf(out, "  on the disk at    %8.1f MB/s with the final flush, %.2f s\n", result.sustainedMBps,
                 result.syncedSeconds);
    std::string const needs =
        request.boardMBps ? "the board's rate of " : "bandwidth " + std::to_string(request.bandwidth) + " needs ";
    std::fprintf(out, "  %s%.1f MB/s: ", needs.c_str(), result.neededMBps);
    // The ring evens out a slow second; only the sustained rate decides
    // whether it overflows.
    std::optional<std::uint64_t> const overflow = BytesBeforeOverflow(result.neededMBps, result.sustainedMBps);
    if (!overflow) {
        std::fprintf(out, "the disk keeps up (%.2fx)%s\n", result.sustainedMBps / result.neededMBps,
                     result.worstSecondMBps < result.neededMBps
                         ? "; its worst second falls behind, which the ring absorbs"
                         : "");
        return kExitOk;
    }
    std::fprintf(out,
                 "the disk falls behind; the 1 GiB ring is full after about %.1f MiB of a capture, "
                 "and a longer capture loses data\n",
                 *overflow / mib);
    return kExitDiskSlow;
}

}  // namespace vemo
