/*
 * Measures how fast a disk takes data and judges whether it can follow the board. Planning decides
 * from the capture's size and the free space whether a test is useful and how long it should be.
 * The run writes a scratch file in the output's folder, timing each write and the final flush, and
 * the report turns those figures into text and an exit status. The verdict rests on the ring: a
 * slower disk loses data only once the backlog has filled it. Rates are held in MB/s throughout
 * and converted to MiB/s only for printing.
 */
#include "capture/disk_check.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "os/files.h"

namespace vemo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteBytes = kHalfBytes;  // what the library's writer writes at a time

// The folder a test file for `place` goes in: the place itself when it is
// one, else the folder of the output file it names.
fs::path FolderOf(std::string const& place) {
    // The error code only keeps is_directory from throwing; a place that cannot be examined counts
    // as a file name, and its parent is used.
    std::error_code ec;
    fs::path const given(place);
    fs::path folder = fs::is_directory(given, ec) ? given : given.parent_path();
    // A bare name such as "out.bin" has an empty parent path, which means the current folder.
    if (folder.empty()) folder = ".";
    return folder;
}

std::string TestFilePath(std::string const& place, std::string& error) {
    std::error_code ec;
    fs::path const folder = FolderOf(place);
    if (!fs::is_directory(folder, ec)) {
        error = "no folder " + folder.string() + " to write a test file in";
        return {};
    }
    // The clock's tick count in the name makes it unlikely that two checks in one folder pick the
    // same file.
    return (folder /
            ("vemo-disk-check-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".tmp"))
        .string();
}


}  // namespace

std::optional<std::uint64_t> FreeBytes(std::string const& place) {
    std::error_code ec;
    fs::space_info const space = fs::space(FolderOf(place), ec);
    // The standard library reports an unknown figure as -1 cast to unsigned, which would otherwise
    // read as an enormous amount of free space.
    if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(space.available);
}

// Leaves a tenth of the free space or 64 MiB untouched, whichever is more, and rounds down to
// whole writes. With 1000 MiB free the margin is 100 MiB and the room 900 MiB; with 100 MiB free
// the margin is 64 MiB and the room 36 MiB; with 64 MiB or less the room is 0, which callers take
// as no test possible.
std::uint64_t TestRoom(std::uint64_t freeBytes) {
    std::uint64_t const margin = std::max<std::uint64_t>(freeBytes / 10, 64ull << 20);
    std::uint64_t const room = freeBytes > margin ? freeBytes - margin : 0;
    return room / kWriteBytes * kWriteBytes;
}

// Unknown free space neither warns nor shortens the test. A capture too big for the disk is only
// warned about, and the planning goes on.
CaptureDiskPlan PlanCaptureDiskCheck(std::uint64_t captureBytes, std::optional<std::uint64_t> freeBytes) {
    CaptureDiskPlan plan;
    if (freeBytes && *freeBytes < captureBytes)
        plan.notes.push_back("warning: the file system has " + Mebibytes(*freeBytes) + " free, less than the " +
                             Mebibytes(captureBytes) + " of this capture: the capture would fill it and end there");
    // The capture loop waits for the disk only once 511 slots are waiting.
    if (captureBytes <= kRingBacklogBytes) {
        plan.notes.push_back("the ring holds the whole " + Mebibytes(captureBytes) +
                             " of this capture, so no disk can make it lose data; no disk check was run");
        return plan;
    }
    // Rounded down to whole writes, as TestRoom does, so that the two lengths compare like with
    // like.
    plan.bytes = std::min(captureBytes, kDiskCheckDefaultBytes) / kWriteBytes * kWriteBytes;
    if (freeBytes && TestRoom(*freeBytes) < plan.bytes) {
        plan.bytes = TestRoom(*freeBytes);
        if (plan.bytes == 0) {
            plan.notes.push_back("no disk check was run: the file system has only " + Mebibytes(*freeBytes) +
                                 " free, too little for a test file");
            return plan;
        }
        plan.notes.push_back("the disk check writes " + Mebibytes(plan.bytes) + ", what the free space of " +
                             Mebibytes(*freeBytes) + " allows; a test shorter than the capture may miss a slow-down");
    }
    // Reached only when a test is both useful and possible; the early returns above leave a note
    // saying why not.
    plan.run = true;
    return plan;
}

// Returns the rate in MB/s. A bare number is taken as MB/s, and spaces before the unit are
// allowed; 190.7MiB/s becomes about 199.96.
std::optional<double> ParseRate(std::string const& text, std::string& error) {
    char* end = nullptr;
    double const value = std::strtod(text.c_str(), &end);
    std::string unit(end != nullptr ? end : "");
    unit.erase(0, unit.find_first_not_of(' '));
    double scale = 0;
    if (unit.empty() || unit == "MB/s")
        scale = 1;
    else if (unit == "MiB/s")
        scale = kBytesPerMiB / 1e6;
    // strtod also accepts "inf" and "nan" and turns a huge number into infinity, so those are
    // refused here. An unmoved end pointer means no number was read, as in "MB/s" alone.
    if (end == text.c_str() || scale == 0 || !std::isfinite(value) || !(value > 0)) {
        error = "--rate " + text + ": expected a rate above 0 in MB/s (200, 200MB/s) or MiB/s (190.7MiB/s)";
        return std::nullopt;
    }
    return value * scale;
}

// Strips an accepted unit from the text in place, so "200 MB/s" becomes "200". Text that is all
// digits, or does not start with one, passes through unchanged and without a message; an empty
// result therefore does not prove that the text is a valid setting.
std::string BandwidthUnitProblem(std::string& text) {
    std::size_t const digits = text.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos) return {};
    std::string unit = text.substr(digits);
    unit.erase(0, unit.find_first_not_of(' '));
    if (unit == "MB" || unit == "MB/s") {
        text.erase(digits);
        return {};
    }
    return text + ": the setting is a number of MB/s, 50 to 200 (200, 200MB, 200MB/s), not \"" +
           unit + "\"; the board's rate at it is (200 - 10 x code) MB/s";
}

std::optional<std::uint64_t> BytesBeforeOverflow(double boardMBps, double diskMBps) {
    // Equal rates count as keeping up, which also keeps the division below away from zero.
    if (diskMBps >= boardMBps) return std::nullopt;
    // The ring fills at the difference of the two rates.
    return static_cast<std::uint64_t>(static_cast<double>(kRingBacklogBytes) * boardMBps / (boardMBps - diskMBps));
}

std::string NoDiskAt(std::string const& place) {
    std::error_code ec;
    fs::file_status const status = fs::status(place, ec);
    // A path that does not exist yet is no problem, as an output file normally has still to be
    // created. Status follows symbolic links, so a link to a device is reported as a device.
    if (ec || !fs::exists(status) || fs::is_directory(status) || fs::is_regular_file(status)) return {};
    char const* const kind = fs::is_fifo(status)                                          ? "a pipe"
                             : fs::is_socket(status)                                      ? "a socket"
                             : fs::is_character_file(status) || fs::is_block_file(status) ? "a device"
                                                                                           : "not a file";
    return place + " is " + kind + ", not a file on a disk: there is no disk to check";
}

DiskCheckResult RunDiskCheck(DiskCheckRequest const& request) {
    using Clock = std::chrono::steady_clock;
    DiskCheckResult result;
    // A board rate given in the request wins over the one derived from the bandwidth setting.
    result.neededMBps = request.boardMBps.value_or(BandwidthMBps(request.bandwidth));
    result.noDisk = NoDiskAt(request.place);
    if (!result.noDisk.empty()) return result;
    std::string const path = TestFilePath(request.place, result.error);
    if (path.empty()) return result;

    std::error_code ec;
    std::uint64_t bytes = request.bytes;
    // A length the user chose is written whole or refused; the default one
    // shrinks to what the free space allows.
    if (std::optional<std::uint64_t> const free = FreeBytes(request.place)) {
        // A chosen length is held against the whole free space, without TestRoom's margin. With
        // 100 MiB free, a chosen 100 MiB is accepted, while a default test is cut to 36 MiB.
        bool const refused = request.bytesChosen ? *free < bytes : TestRoom(*free) == 0;
        if (refused) {
            result.error = "the file system of " + fs::path(path).parent_path().string() + " has " + Mebibytes(*free) +
                           " free, too little for a test of " + Mebibytes(bytes);
            return result;
        }
        if (!request.bytesChosen) bytes = std::min(bytes, TestRoom(*free));
    }
    result.bytes = bytes;
    // A scratch file: gone when closed, even when the check is interrupted.
    std::unique_ptr<NewFile> file = NewFile::Create(path, result.error, NewFile::Kind::Scratch);
    if (!file) return result;

    // Bytes that are not all zero, so no file system can skip them.
    std::vector<unsigned char> block(kWriteBytes);
    // As 131 is odd, the low byte runs through all 256 values before it repeats: 7, 138, 13 and so
    // on.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);

    std::vector<double> done;  // seconds at the end of each write
    Clock::time_point const start = Clock::now();
    bool ok = true;
    for (std::uint64_t written = 0; ok && written < bytes; written += kWriteBytes) {
        // Asked before each write, so a stop takes effect once the write in progress has returned.
        if (request.stopped && request.stopped()) {
            result.stopped = true;
            result.error = "stopped";
            ok = false;
            break;
        }
        // The last write is shorter when the length is not a multiple of the write size.
        std::size_t const length = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteBytes, bytes - written));
        ok = file->Write(block.data(), length, result.error);
        done.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (ok) ok = file->Sync(result.error);
    // Taken after the flush and before the file is closed, so the sustained rate includes data the
    // system had still been holding in memory.
    result.syncedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Success, failure and a stop all pass through here, so the file is closed and removed before
    // any result is returned.
    file.reset();
    fs::remove(path, ec);  // already gone on both systems; a file system that kept it loses it here
    if (!ok) return result;

    result.ran = true;
    result.seconds = done.empty() ? 0 : done.back();
    result.sustainedMBps = result.syncedSeconds > 0 ? bytes / result.syncedSeconds / 1e6 : 0;
    // The slowest stretch of one second: for each write, the bytes that
    // reached the file in the second before it ended.
    double const window = 1.0;
    // Under two seconds there are too few full windows to compare, so the average of the whole run
    // stands in for the worst second.
    result.shortRun = result.seconds < 2 * window;
    if (result.shortRun) {
        result.worstSecondMBps = result.seconds > 0 ? bytes / result.seconds / 1e6 : 0;
    } else {
        // Marks that no window has been measured yet. The run lasted at least two seconds, so its
        // last write replaces it.
        result.worstSecondMBps = -1;
        // The window slides forward with both ends, so one pass is enough. With writes ending at
        // 0.6, 1.2, 1.8 and 2.4 s, the one at 1.8 looks back to 0.8 and counts two writes, those
        // at 1.2 and 1.8.
        std::size_t first = 0;
        for (std::size_t last = 0; last < done.size(); ++last) {
            // A write that ended within the first second has no full second behind it.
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

// Failures go to stderr and the rest to `out`. Having no disk to check counts as success, a
// stopped test is reported like a failed one, and a slow disk has a status of its own.
ExitStatus ReportDiskCheck(DiskCheckRequest const& request, DiskCheckResult const& result, std::FILE* out) {
    if (!result.noDisk.empty()) {
        std::fprintf(out, "disk-check: %s; nothing was written\n", result.noDisk.c_str());
        return kExitOk;
    }
    if (!result.ran) {
        std::fprintf(stderr, "vemo-stream: disk-check: %s; nothing was left behind\n", result.error.c_str());
        return kExitCannotWrite;
    }
    // Rates are figured in MB/s, the board's own unit, and shown in MiB/s,
    // as every size and rate vemo-stream prints.
    double const toMiBps = 1e6 / kBytesPerMiB;
    std::fprintf(out, "disk-check: %s at %s in 2 MiB writes%s\n", Mebibytes(result.bytes).c_str(), request.place.c_str(),
                 result.bytes < request.bytes ? " (what the free space allows)" : "");
    std::fprintf(out, "  written at        %8.1f MiB/s over %.2f s\n",
                 result.seconds > 0 ? result.bytes / result.seconds / kBytesPerMiB : 0.0, result.seconds);
    std::fprintf(out, "  worst second      %8.1f MiB/s%s\n", result.worstSecondMBps * toMiBps,
                 result.shortRun ? " (the run was shorter than two seconds: its whole)" : "");
    std::fprintf(out, "  on the disk at    %8.1f MiB/s with the final flush, %.2f s\n", result.sustainedMBps * toMiBps,
                 result.syncedSeconds);
    std::string const needs =
        request.boardMBps ? "the board's rate of " : "bandwidth " + std::to_string(request.bandwidth) + " needs ";
    std::fprintf(out, "  %s%.1f MiB/s: ", needs.c_str(), result.neededMBps * toMiBps);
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
                 *overflow / kBytesPerMiB);
    return kExitDiskSlow;
}

}  // namespace vemo
