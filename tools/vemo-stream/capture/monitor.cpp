/*
 * A second thread polls the library every 50 ms while a capture runs, and takes as time zero the
 * first poll that sees data moving. From there the same loop asks for the stop at the time limit,
 * samples the output's size, and redraws the terminal line or writes the spaced lines. The mutex
 * guards only the finishing flag: the span and the pace are written without it, so they may be
 * read only once Finish has joined the thread. The two text functions keep no state and only turn
 * the loop's numbers into words.
 */
#include "capture/monitor.h"

#include <cstdio>
#include <deque>

#include "capture/units.h"

namespace vemo {

// With 300 of 1200 MiB written at 100 MiB/s this gives "300.0 of 1200.0 MiB (25%)  100.0 MiB/s
// 0:09 left". A rate of zero means unknown and drops the last two parts.
std::string ProgressText(std::uint64_t bytes, std::uint64_t target, double bytesPerSecond) {
    char text[160];
    int n = std::snprintf(text, sizeof text, "%.1f of %.1f MiB (%.0f%%)", bytes / kBytesPerMiB, target / kBytesPerMiB,
                          target != 0 ? bytes * 100.0 / target : 0.0);
    if (bytesPerSecond > 0) {
        // The counts are unsigned, so an output at or past its target must not reach the
        // subtraction, which would wrap to a huge time.
        double const left = bytes < target ? (target - bytes) / bytesPerSecond : 0.0;
        auto const seconds = static_cast<unsigned long>(left + 0.5);
        n += std::snprintf(text + n, sizeof text - n, "  %.1f MiB/s  %lu:%02lu left", bytesPerSecond / kBytesPerMiB,
                           seconds / 60, seconds % 60);
    }
    return text;
}

std::string ProgressLineText(std::chrono::seconds since, std::optional<std::uint64_t> bytes, std::uint64_t target,
                             double bytesPerSecond, LibraryReport const& sofar, ProgressLines const& lines) {
    auto const seconds = static_cast<unsigned long>(since.count());
    char time[32];
    std::snprintf(time, sizeof time, "%lu:%02lu", seconds / 60, seconds % 60);
    std::string text = std::string("vemo-stream: progress: ") + time + " into the transfer: ";
    text += bytes ? ProgressText(*bytes, target, bytesPerSecond) : "no byte count from a device or a pipe";
    // The first match wins: a count from the report says more than a halt, and only without either
    // do the request's settings decide what silence about errors means.
    if (sofar.errorCount)
        text += "; " + std::to_string(*sofar.errorCount) + " data errors, as the library's report counts them";
    else if (sofar.halted)
        text += "; a data error halted the capture";
    else if (lines.haltOnError && lines.verbose)
        text += "; no data error so far";
    else if (lines.verbose)
        text += "; data errors are counted only in the library's report at the end";
    else
        text += "; data errors are not told (the library's report is off)";
    // The library's first failed write ends its capture: the line says so
    // rather than let the bytes that stopped growing look like a slow disk.
    if (sofar.writeFailure && sofar.writeFailure->endByte)
        text += "; the output failed at byte " + std::to_string(*sofar.writeFailure->endByte) + ": " +
                sofar.writeFailure->reason + "; the capture is ending";
    else if (sofar.writeFailure)
        text += "; the output failed: " + sofar.writeFailure->reason + "; the capture is ending";
    else
        text += "; a failed write is told only in the library's report at the end";
    return text;
}

// The thread starts inside the initialiser list, so thread_ has to stay the last member declared:
// Run uses the others at once.
CaptureMonitor::CaptureMonitor(Exports const& exports, LibraryOutput* output, std::function<std::uint64_t()> bytes,
                               std::uint64_t target, std::optional<double> stopAfter,
                               std::optional<ProgressLines> lines, std::function<void()> transferSeen)
    : exports_(exports),
      output_(output),
      bytes_(std::move(bytes)),
      target_(target),
      stopAfter_(stopAfter),
      lines_(lines),
      transferSeen_(std::move(transferSeen)),
      thread_([this] { Run(); }) {}

CaptureMonitor::~CaptureMonitor() { Finish(); }

// A second call finds nothing to join, so the destructor may follow an explicit call. It must not
// be called from transferSeen, which runs on the very thread joined here.
void CaptureMonitor::Finish() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the loop's test
        // of it and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CaptureMonitor::Run() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPoll = std::chrono::milliseconds(50);
    constexpr auto kRedraw = std::chrono::milliseconds(250);
    constexpr auto kRateWindow = std::chrono::seconds(3);

    std::optional<Clock::time_point> started;
    bool stopAsked = false;
    bool drawing = output_ != nullptr && bytes_;
    // The clock's epoch is long past, so the first poll that sees the transfer draws at once.
    Clock::time_point nextDraw{};
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
    // Off a terminal, the lines; each one's rate is over the time since the last.
    bool lining = lines_ && output_ != nullptr && !output_->OnTerminal();
    Clock::time_point nextLine{}, lastLine{};
    std::uint64_t lastBytes = 0;

    std::unique_lock<std::mutex> lock(mutex_);
    while (!finishing_) {
        // The library, the callbacks and the output are called without the mutex, so a slow one
        // does not block Finish from setting its flag.
        lock.unlock();
        Clock::time_point const now = Clock::now();
        if (exports_.transferringData() == 1) {
            // The span is told in wall-clock time, while every duration here uses the steady
            // clock, which a change of the system time cannot move.
            auto const wallNow = std::chrono::system_clock::now();
            if (!span_) span_ = Span{wallNow, wallNow};
            span_->ended = wallNow;
            if (!started) {
                started = now;
                paceStart_ = now;
                if (transferSeen_) transferSeen_();
                if (drawing) output_->Arm();
                if (lining) {
                    // The first line is due one whole interval after the start, and its rate
                    // counts from the bytes held now.
                    nextLine = now + lines_->every;
                    lastLine = now;
                    lastBytes = bytes_ ? bytes_() : 0;
                }
            }
            if (bytes_) pace_.Add(std::chrono::duration<double>(now - *started).count(), bytes_());
            // The stop is asked for once; polling goes on, so the bytes written while the library
            // winds down are still sampled.
            if (stopAfter_ && !stopAsked && now - *started >= std::chrono::duration<double>(*stopAfter_)) {
                exports_.stopStream();
                stopAsked = true;
            }
            if (drawing && now >= nextDraw) {
                std::uint64_t const bytes = bytes_();
                // The rate is taken against the oldest sample of about the last three seconds; the
                // trimming leaves at least two samples, so slow polls still have one to compare
                // with.
                samples.emplace_back(now, bytes);
                while (samples.size() > 2 && now - samples.front().first > kRateWindow) samples.pop_front();
                double rate = 0;
                double const span = std::chrono::duration<double>(now - samples.front().first).count();
                // Under half a second the output's steps would make the rate jump, so it stays
                // unknown. 600 MiB gained over 3 s gives 200 MiB/s.
                if (span > 0.5 && bytes > samples.front().second) rate = (bytes - samples.front().second) / span;
                // Once Draw returns false, no later poll draws again.
                drawing = output_->Draw(ProgressText(bytes, target_, rate));
                nextDraw = now + kRedraw;
            }
            if (lining && now >= nextLine) {
                std::optional<std::uint64_t> const bytes =
                    bytes_ ? std::optional<std::uint64_t>(bytes_()) : std::nullopt;
                double const span = std::chrono::duration<double>(now - lastLine).count();
                double const rate = bytes && *bytes > lastBytes && span > 0 ? (*bytes - lastBytes) / span : 0.0;
                auto const since = std::chrono::duration_cast<std::chrono::seconds>(now - *started);
                // Inside a line of the library's, the next poll tries again.
                if (output_->Say([&](LibraryReport const& sofar) {
                        return ProgressLineText(since, bytes, target_, rate, sofar, *lines_);
                    })) {
                    // These move only when the line was written, so after a refused try the next
                    // rate covers the longer stretch. Missed intervals are skipped: with 10 s
                    // lines, one written at 34 s is followed by one due at 40 s.
                    lastLine = now;
                    lastBytes = bytes.value_or(0);
                    while (nextLine <= now) nextLine += lines_->every;
                }
            }
        } else if (started) {
            // The session is over; what it prints now is its own.
            drawing = false;
            lining = false;
        }
        lock.lock();
        // Finish ends the wait early; otherwise it lasts one poll. It returns with the mutex held,
        // as the loop's test of the flag needs.
        wake_.wait_for(lock, kPoll, [this] { return finishing_; });
    }
}

}  // namespace vemo
