/*
 * Watches a running transfer from a thread of its own. Every 50 ms or so the thread polls the
 * library's transferringData, and from the answers it records the transfer's wall-clock span, asks
 * the library to stop once a given time has passed, and redraws a progress line. It starts in the
 * constructor and runs until Finish, which the destructor calls too, sets finishing_ and joins it.
 * mutex_ is held only around that flag and the wait, so library calls and drawing run unlocked.
 */
#include "capture_monitor.h"

#include <cstdio>
#include <deque>

namespace vemo {

// The rate and time left appear only for a rate above 0. 256 MiB of 1024 MiB at 100 MiB/s leaves
// 7.68 s, rounded to 8: "256.0 of 1024.0 MiB (25%)  100.0 MiB/s  0:08 left".
std::string ProgressText(std::uint64_t bytes, std::uint64_t target, double bytesPerSecond) {
    double const mib = 1024.0 * 1024.0;
    char text[160];
    int n = std::snprintf(text, sizeof text, "%.1f of %.1f MiB (%.0f%%)", bytes / mib, target / mib,
                          target != 0 ? bytes * 100.0 / target : 0.0);
    if (bytesPerSecond > 0) {
        double const left = bytes < target ? (target - bytes) / bytesPerSecond : 0.0;
        auto const seconds = static_cast<unsigned long>(left + 0.5);
        n += std::snprintf(text + n, sizeof text - n, "  %.1f MiB/s  %lu:%02lu left", bytesPerSecond / mib,
                           seconds / 60, seconds % 60);
    }
    return text;
}

// Run starts while thread_ is being built, so what it reads must be declared before thread_:
// members are built in declaration order, not in this list's.
CaptureMonitor::CaptureMonitor(Exports const& exports, LibraryOutput* output, std::function<std::uint64_t()> bytes,
                               std::uint64_t target, std::optional<double> stopAfter)
    : exports_(exports),
      output_(output),
      bytes_(std::move(bytes)),
      target_(target),
      stopAfter_(stopAfter),
      thread_([this] { Run(); }) {}

CaptureMonitor::~CaptureMonitor() { Finish(); }

void CaptureMonitor::Finish() {
    {
        // Set under the mutex, or the wake could fall between Run's test of the flag and its wait.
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
    Clock::time_point nextDraw{};
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;

    std::unique_lock<std::mutex> lock(mutex_);
    while (!finishing_) {
        lock.unlock();
        Clock::time_point const now = Clock::now();
        if (exports_.transferringData() == 1) {
            auto const wallNow = std::chrono::system_clock::now();
            if (!span_) span_ = Span{wallNow, wallNow};
            span_->ended = wallNow;
            if (!started) {
                started = now;
                if (drawing) output_->Arm();
            }
            // Counted from the first poll that saw the transfer, and asked once.
            if (stopAfter_ && !stopAsked && now - *started >= std::chrono::duration<double>(*stopAfter_)) {
                exports_.stopStream();
                stopAsked = true;
            }
            if (drawing && now >= nextDraw) {
                std::uint64_t const bytes = bytes_();
                samples.emplace_back(now, bytes);
                while (samples.size() > 2 && now - samples.front().first > kRateWindow) samples.pop_front();
                double rate = 0;
                double const span = std::chrono::duration<double>(now - samples.front().first).count();
                // The oldest sample is the baseline; until it is over 0.5 s old the rate stays 0
                // and is not shown.
                if (span > 0.5 && bytes > samples.front().second) rate = (bytes - samples.front().second) / span;
                // A Draw that returns false ends the drawing for good, while the span and the stop
                // go on.
                drawing = output_->Draw(ProgressText(bytes, target_, rate));
                nextDraw = now + kRedraw;
            }
        } else if (started && drawing) {
            // The session is over; what it prints now is its own.
            drawing = false;
        }
        lock.lock();
        wake_.wait_for(lock, kPoll, [this] { return finishing_; });
    }
}

}  // namespace vemo
