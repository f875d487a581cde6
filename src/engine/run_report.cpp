// What follows the polling loop: the transfer time and rate, the drain of
// the ring with its spinner, the amount written, the data-error line and the
// error-time log, and the clean-up that gives the board back.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "api/session_flags.h"
#include "board/dma_buffers.h"
#include "board/dma_channel.h"
#include "board/library_state.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "engine/capture.h"
#include "engine/disk_writer.h"
#include "engine/report_words.h"
#include "engine/sample_ring.h"

namespace engine {

namespace {

constexpr char kSpinner[8] = {'?', '\\', '|', '/', '?', '\\', '|', '/'};
constexpr std::uint32_t kDrainPauseMs = 100;
constexpr std::uint32_t kSettleMs = 100;

// The folder part of the log's path may have 250 characters, so that the
// name and its terminator fit a path of 260.
constexpr std::uint32_t kTempFolderBuffer = 251;
constexpr std::uint32_t kTempFolderMaxLength = 250;
constexpr std::size_t kLogPathCapacity = 260;
constexpr char kErrorLogName[] = "iqerrors";

// ReleaseDmaChannel's answer while the channel's status still shows it active.
constexpr std::uint32_t kChannelStillActive = 10;

// A channel's status may show it active for a moment after its start bit
// dropped; its buffer is released only once it is idle, or after this long.
constexpr auto kChannelStopDeadline = std::chrono::seconds(1);

void SetTextAttribute(std::uint16_t attribute) {
    platform::SetConsoleTextAttribute(platform::GetStdHandle(platform::kStdOutputHandle), attribute);
}

void ShowDrain(Capture const& c) {
    SampleRing& ring = sampleRing;
    if (ring.pendingSlots.load() <= 1) return;
    if (c.verbose) std::printf("%s\n", words::kDrainStart);
    int spin = 0;
    std::int32_t previous = c.halves;
    for (;;) {
        if (ring.pendingSlots.load() <= 1) break;
        std::int32_t const pending = ring.pendingSlots.load();
        if (pending >= previous) break;
        if (c.verbose) {
            std::printf(words::kDrainFormat, kSpinner[spin], pending * 100.0 / c.halves);
            std::fflush(stdout);
        }
        previous = pending;
        platform::Sleep(kDrainPauseMs);
        spin = (spin + 1) % 8;
    }
    std::printf("\r%48s\n", "");
}

void WriteErrorLog(Capture const& c) {
    char path[kLogPathCapacity];
    std::uint32_t const length = platform::GetTempPathA(kTempFolderBuffer, path);
    std::FILE* log = nullptr;
    if (length != 0 && length <= kTempFolderMaxLength) {
        std::memcpy(path + length, kErrorLogName, sizeof kErrorLogName);
        log = platform::OpenTempFile(path, "w+");
    }
    if (log == nullptr) {
        std::printf("%s\n", words::kErrorLogFailed);
        return;
    }
    if (c.errorTimes.count == 0) std::fputs("Err", log);
    for (std::uint32_t i = 0; i < c.errorTimes.count; ++i) std::fprintf(log, "%.3f\n", c.errorTimes.seconds[i]);
    std::fclose(log);
}

void ReportErrors(Capture const& c) {
    SetTextAttribute(4);
    if (c.verbose)
        std::printf(words::kErrorCountFormat, static_cast<int>(c.errorCount), c.errorCount * 100.0 / (c.halves - 2));
    SetTextAttribute(7);
    WriteErrorLog(c);
}

// A write that failed is told whether verbose is on or not, on one line a
// host can read: the bytes the capture counted that the file lacks, why,
// and where the file ends, which after a failure is always the end of the
// whole halves before it unless a pipe's reader already had part of the
// next.
void ReportWriteFailure(Capture const& c) {
    WriteFailure failure{};
    if (!GetFirstWriteFailure(failure)) return;
    std::uint64_t const copied = c.halves > 2 ? static_cast<std::uint64_t>(c.halves - 2) : 0;
    std::uint64_t const expected = copied * kSlotBytes;
    std::uint64_t const fileEnd = sampleRing.bytesWritten.load();
    std::uint64_t const lost = expected > fileEnd ? expected - fileEnd : 0;
    char reason[256];
    int const used = std::snprintf(reason, sizeof reason, "%s",
                                   failure.errorCode != 0 ? std::strerror(failure.errorCode) : words::kWriteCutShort);
    if (!failure.cutBack && used > 0 && static_cast<std::size_t>(used) < sizeof reason)
        std::snprintf(reason + used, sizeof reason - static_cast<std::size_t>(used),
                      words::kWritePartFormat, failure.partialBytes);
    std::printf(words::kWriteFailureFormat, lost, c.path, reason, fileEnd, fileEnd / kSlotBytes);
}

void StopChannel(Capture const& c) {
    auto const deadline = std::chrono::steady_clock::now() + kChannelStopDeadline;
    while (board::ReleaseDmaChannel(c.board, c.channel) == kChannelStillActive &&
           std::chrono::steady_clock::now() < deadline)
        platform::Sleep(1);
}

}  // namespace

std::int32_t FinishCapture(Capture& c) {
    SampleRing& ring = sampleRing;
    std::int32_t const h = c.halves;
    CaptureClock const now = ReadCaptureClock();
    if (c.verbose) {
        double const seconds = ElapsedSeconds(c.clockStart, now);
        std::printf(words::kTransferTimeFormat, seconds);
        if (seconds > 0)
            std::printf(words::kRateFormat,
                        static_cast<double>(2 * std::int64_t{h}) / seconds, h / seconds * 2097152.0);
    }
    ShowDrain(c);

    CaptureClock const end = ReadCaptureClock();
    if (c.verbose) {
        std::printf(words::kWrittenFormat, static_cast<double>(ring.bytesWritten.load()) / (1 << 20), c.path);
        std::printf(words::kTotalTimeFormat, ElapsedSeconds(c.clockStart, end));
    }
    if (c.errorCount != 0) ReportErrors(c);

    platform::Sleep(kSettleMs);
    while (ring.pendingSlots.load() != 0) platform::Sleep(1);
    StopDiskWriter(c.writer);
    std::fclose(ring.outputFile);
    ring.outputFile = nullptr;
    ReportWriteFailure(c);
    std::fflush(stdout);
    return ReleaseCapture(c);
}

std::int32_t ReleaseCapture(Capture& c) {
    SampleRing& ring = sampleRing;
    platform::Sleep(kSettleMs);
    // The stream goes off at the end of every capture. The register word
    // last held the final half's CaptureStatus, and skipping the write when
    // that read 0 would leave the board streaming after a clean capture: a
    // board keeps its state between sessions, so the next capture would take
    // the stream up where this one stopped instead of starting it afresh.
    c.registerWord = 0;
    board::WriteBar(c.board, 0, board::reg::kCaptureControl, sizeof c.registerWord, &c.registerWord,
                    sizeof c.registerWord);
    if (ring.outputFile != nullptr) {
        std::fclose(ring.outputFile);
        ring.outputFile = nullptr;
    }
    captureResources.ReleaseRing(ring.slots);
    ring.slots = nullptr;
    ring.slotCount = 0;
    StopChannel(c);
    board::FreeDmaBuffer(c.board, c.bufferAddress);
    api::transferring.store(0);
    return c.halves;
}

}  // namespace engine
