// The words of the library's report that a host reads back: every message on
// standard output by which a host tells how a session went (the set-up
// failures, the error count, the halt, a failed write, the transfer times),
// and the lines of the verbose report a host holds back when it is quiet.
// The engine, the session and the board report print them from here, and the
// host's report reader (tools/vemo-stream/library/report_reader.cpp) matches
// them from here, so a changed word changes both or fails the build below.
//
// Their bytes are the library's interface to every host that parses its
// output: change none of them. A message with figures is kept as the printf
// format it is printed with (used directly, so -Wformat checks its
// arguments) beside the fixed pieces a reader looks for, and a static_assert
// ties the pieces to the format.
#pragma once

#include <cinttypes>
#include <initializer_list>
#include <string_view>

namespace engine::words {

// True when `pieces` occur in `format` in this order, none overlapping.
constexpr bool InOrder(std::string_view format, std::initializer_list<std::string_view> pieces) {
    std::size_t at = 0;
    for (std::string_view piece : pieces) {
        std::size_t const found = format.find(piece, at);
        if (found == std::string_view::npos) return false;
        at = found + piece.size();
    }
    return true;
}

// True when `format` ends with `text` and a line feed.
constexpr bool EndsLine(std::string_view format, std::string_view text) {
    return format.ends_with('\n') && format.substr(0, format.size() - 1).ends_with(text);
}

// ---- set-up failures: the session ends before it captures -------------------
// Each is printed on a line of its own (a failed driver command's figures,
// "(Cmd=...)=N ", may come before it on that line).

constexpr char kApiInitFailed[] = "Failed to initialize Ostrel API.";
constexpr char kBoardNotFound[] = "VEMO PCIe Board not found.";
constexpr char kBadBoardIndex[] = "Incorrect board index!";
constexpr char kRingFailed[] = "Failed to allocate the 1 GiB ring buffer.";
constexpr char kWriteBufferFailed[] = "Failed to allocate write buffer.";
constexpr char kDmaProgramFailed[] = "Failed to program DMA engine.";
constexpr char kWriterFailed[] = "Failed to start the disk writer thread.";
constexpr char kPathTooLong[] = "Output path longer than 259 characters.";
// Followed on its line by the path in parentheses.
constexpr char kOpenFailed[] = "Could not open file.";
constexpr char kOpenFailedFormat[] = "\nCould not open file. (%s)\n";
static_assert(InOrder(kOpenFailedFormat, {"\n", kOpenFailed, " (%s)\n"}));

constexpr std::string_view kSetUpFailures[] = {
    kApiInitFailed, kBoardNotFound,   kBadBoardIndex, kOpenFailed,  kRingFailed,
    kWriteBufferFailed, kDmaProgramFailed, kWriterFailed, kPathTooLong,
};

// A failed driver command's figures, which come before the message of the
// step that failed: "(Cmd=%lX, OBA=%p, OBS=%u, BR=%lu)=%u ".
constexpr char kCommandFailureFormat[] = "(Cmd=%lX, OBA=%p, OBS=%u, BR=%lu)=%u ";
constexpr std::string_view kCommandFailureStart = "(Cmd=";
constexpr std::string_view kCommandFailureEnd = ")=";
static_assert(InOrder(kCommandFailureFormat, {kCommandFailureStart, kCommandFailureEnd, "%u "}));

// ---- the transfer ---------------------------------------------------------

// The channel could not be started; the session goes on to its report.
constexpr char kDmaStartFailed[] = "DMA write error 1";
// With halt on error, the capture's end at the first data error.
constexpr char kHalted[] = "Transfer halted due to data error. Try reducing the bandwidth or bit-depth.";
// The error-time log could not be made.
constexpr char kErrorLogFailed[] = "Could not open error list file.";

// The count of data errors and its share of the halves.
constexpr char kErrorCountFormat[] = "%d (%.2f%%) errors detected in data stream.\n";
constexpr std::string_view kErrorCountSuffix = " errors detected in data stream.";
constexpr std::string_view kErrorCountShareOpen = " (";
constexpr std::string_view kErrorCountShareClose = "%)";
static_assert(InOrder(kErrorCountFormat, {"%d", kErrorCountShareOpen, "%.2f%", kErrorCountShareClose}) &&
              EndsLine(kErrorCountFormat, kErrorCountSuffix));

// The first failed write, whether verbose is on or not: "Failed to write N
// bytes to PATH: REASON. The file ends at byte B, after K whole halves."
constexpr char kWriteFailureFormat[] = "Failed to write %" PRIu64 " bytes to %s: %s. The file ends at byte %" PRIu64
                                       ", after %" PRIu64 " whole halves.\n";
constexpr std::string_view kWriteFailureStart = "Failed to write ";
constexpr std::string_view kWriteFailureBytesTo = " bytes to ";
constexpr std::string_view kWriteFailureReason = ": ";
constexpr std::string_view kWriteFailureEnds = ". The file ends at byte ";
constexpr std::string_view kWriteFailureAfter = ", after ";
constexpr std::string_view kWriteFailureHalves = " whole halves";
static_assert(InOrder(kWriteFailureFormat, {kWriteFailureStart, "%", kWriteFailureBytesTo, "%s", kWriteFailureReason,
                                            "%s", kWriteFailureEnds, "%", kWriteFailureAfter, "%",
                                            kWriteFailureHalves, ".\n"}));
// The reason when the system gave no error code, and what a half written in
// part adds to it.
constexpr char kWriteCutShort[] = "the write was cut short";
constexpr char kWritePartFormat[] = "; the %" PRIu64 " bytes it wrote of that half could not be cut off again";

// ---- the verbose report: printed only when verbose is on --------------------

// The board list: "Number of VEMO boards   : N [0]->03:00.0 [1]->...".
constexpr char kBoardListFormat[] = "Number of VEMO boards   : %u ";
constexpr std::string_view kBoardList = "Number of VEMO boards   : ";
constexpr char kBoardEntryFormat[] = "[%u]->%02u:%02u.%01u ";
constexpr std::string_view kBoardEntryArrow = "]->";
static_assert(InOrder(kBoardListFormat, {kBoardList, "%u "}) && InOrder(kBoardEntryFormat, {"[%u", kBoardEntryArrow}));

// The board prompt, with several boards; it waits for the answer on its line.
constexpr char kPromptFormat[] = "\nSelect Board(0-%u): ";
constexpr std::string_view kPromptStart = "Select Board(";
constexpr std::string_view kPromptEnd = "): ";
static_assert(InOrder(kPromptFormat, {"\n", kPromptStart, "0-%u", kPromptEnd}) &&
              std::string_view(kPromptFormat).ends_with(kPromptEnd));

// The board report, one figure a line, each after its label.
constexpr char kApiVersionLabel[] = "Version of API          : ";
constexpr char kDriverVersionLabel[] = "Version of Driver       : ";
constexpr char kVendorIdLabel[] = "Vendor ID               : ";
constexpr char kDeviceIdLabel[] = "Device ID               : ";
constexpr char kBridgeVersionLabel[] = "OSTREL Bridge IP Ver.    : ";
constexpr char kChannelCountLabel[] = "OSTREL DMA channels      : ";
constexpr char kPayloadSupportedLabel[] = "payload size supported  : ";
constexpr char kPayloadNegotiatedLabel[] = "payload size negotiated : ";
constexpr char kSpeedSupportedLabel[] = "link speed              : ";
constexpr char kWidthSupportedLabel[] = "link width              : ";
constexpr char kSpeedNegotiatedLabel[] = "Link speed negotiated   : ";
// The board report's last line.
constexpr char kWidthNegotiatedLabel[] = "Link width negotiated   : ";

constexpr std::string_view kBoardReportLabels[] = {
    kApiVersionLabel,       kDriverVersionLabel,     kVendorIdLabel,        kDeviceIdLabel,
    kBridgeVersionLabel,    kChannelCountLabel,      kPayloadSupportedLabel, kPayloadNegotiatedLabel,
    kSpeedSupportedLabel,   kWidthSupportedLabel,    kSpeedNegotiatedLabel, kWidthNegotiatedLabel,
};

// The transfer report.
constexpr char kStreamStart[] = "S/G DMA Stream to file ...";
constexpr char kTransferTimeFormat[] = "\nElapsed time for data transfer: %.3f seconds\n";
constexpr std::string_view kTransferTime = "Elapsed time for data transfer: ";
static_assert(InOrder(kTransferTimeFormat, {"\n", kTransferTime, "%.3f seconds\n"}));
constexpr char kRateFormat[] = "Transfer rate: %.3f MB/sec  (%.4e Bytes/sec)\n\n";
constexpr std::string_view kRate = "Transfer rate: ";
static_assert(std::string_view(kRateFormat).starts_with(kRate));
// The drain of the ring after the transfer, its spinner redrawn in place.
constexpr char kDrainStart[] = "Still writing data to disk ...";
constexpr char kDrainFormat[] = "\rStill writing data to disk %c (%3.2f%%)      ";
constexpr std::string_view kDrain = "Still writing data to disk";
static_assert(std::string_view(kDrainStart).starts_with(kDrain) && InOrder(kDrainFormat, {"\r", kDrain, " %c"}));
constexpr char kWrittenFormat[] = "%.3f MB written to %s.\n";
constexpr std::string_view kWritten = " MB written to ";
static_assert(InOrder(kWrittenFormat, {"%.3f", kWritten, "%s.\n"}));
constexpr char kTotalTimeFormat[] = "Total time for transfer and storage: %.3f seconds\n";
constexpr std::string_view kTotalTime = "Total time for transfer and storage:";
static_assert(std::string_view(kTotalTimeFormat).starts_with(kTotalTime));

}  // namespace engine::words
