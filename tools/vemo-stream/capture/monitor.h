// The thread that watches a capture while RunStream blocks the main thread:
// it asks the library to stop after a time limit and draws the progress line
// on a terminal, or off one writes a progress line now and then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "library/exports.h"
#include "os/standard_streams.h"
#include "library/report_reader.h"
#include "capture/output_pace.h"

namespace vemo {

// The progress line's text: bytes in the file against the bytes asked for,
// the rate over the last seconds and the time left at that rate.
std::string ProgressText(std::uint64_t bytes, std::uint64_t target, double bytesPerSecond);

// The progress lines off a terminal (--progress): what the library tells of
// losses while it captures, from the request it was given. It prints a halt
// when it happens, but only with its verbose report; a data error that does
// not halt, and a failed write, only in its report at the end.
struct ProgressLines {
    std::chrono::seconds every{10};
    bool haltOnError = false;
    bool verbose = true;
};

// One such line: the time since the transfer began, the bytes in the output
// (nothing for a device or a pipe, which tell none) against the bytes asked
// for, the rate since the last line, and what is known of data errors and
// failed writes from what the library has printed so far (a failed write
// ends the capture, and the line says so).
std::string ProgressLineText(std::chrono::seconds since, std::optional<std::uint64_t> bytes, std::uint64_t target,
                             double bytesPerSecond, LibraryReport const& sofar, ProgressLines const& lines);

class CaptureMonitor {
public:
    // `output` may be null, and `bytes` (what the output holds so far)
    // empty, for no progress line; `stopAfter` empty means no time limit;
    // `lines` empty, no progress lines off a terminal. All count from the
    // moment the transfer is seen, when `transferSeen` (if any) is called
    // once, on the monitor's thread.
    CaptureMonitor(Exports const& exports, LibraryOutput* output, std::function<std::uint64_t()> bytes,
                   std::uint64_t target, std::optional<double> stopAfter,
                   std::optional<ProgressLines> lines = std::nullopt, std::function<void()> transferSeen = {});
    ~CaptureMonitor();
    CaptureMonitor(CaptureMonitor const&) = delete;
    CaptureMonitor& operator=(CaptureMonitor const&) = delete;

    // Ends the watch; returns once the thread has ended.
    void Finish();

    // When the transfer was first and last seen (TransferringData 1), by
    // the system clock and to within the watch's 50 ms polls; empty when it
    // never was. Read them after Finish.
    struct Span {
        std::chrono::system_clock::time_point started, ended;
    };
    std::optional<Span> TransferSpan() const { return span_; }
    // What the output held at each poll of the transfer, in seconds from
    // the moment it was first seen, and that moment by the steady clock;
    // empty for an output that tells no byte count. Read after Finish.
    OutputPace const& Pace() const { return pace_; }
    std::optional<std::chrono::steady_clock::time_point> PaceStart() const { return paceStart_; }

private:
    void Run();

    Exports exports_;
    LibraryOutput* output_;
    std::function<std::uint64_t()> bytes_;
    std::uint64_t target_;
    std::optional<double> stopAfter_;
    std::optional<ProgressLines> lines_;
    std::function<void()> transferSeen_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
    std::optional<Span> span_;
    OutputPace pace_;
    std::optional<std::chrono::steady_clock::time_point> paceStart_;
    std::thread thread_;
};

}  // namespace vemo
