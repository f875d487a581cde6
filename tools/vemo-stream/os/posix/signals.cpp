#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "os/signals.h"

namespace vemo {

void IgnoreWriteSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = sizeof kInterruptSignals / sizeof kInterruptSignals[0];
struct sigaction previousActions[kSignalCount];
bool hooked[kSignalCount] = {};

extern "C" void RemoveAndEnd(int signal) {
    // Only async-signal-safe calls: unlink, sigaction, raise.
    for (char const* path : RemovedIfInterrupted::armed)
        if (path != nullptr) ::unlink(path);
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kInterruptSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
    // Delivered again once this returns, to what was there before.
    ::raise(signal);
}

}  // namespace

RemovedIfInterrupted::RemovedIfInterrupted() {
    struct sigaction action {};
    action.sa_handler = RemoveAndEnd;
    sigemptyset(&action.sa_mask);
    for (int signal : kInterruptSignals) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction previous {};
        ::sigaction(kInterruptSignals[i], nullptr, &previous);
        // A signal the user had ignored (nohup) stays ignored.
        if (previous.sa_handler == SIG_IGN) continue;
        previousActions[i] = previous;
        hooked[i] = ::sigaction(kInterruptSignals[i], &action, nullptr) == 0;
    }
}

RemovedIfInterrupted::~RemovedIfInterrupted() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (hooked[i]) ::sigaction(kInterruptSignals[i], &previousActions[i], nullptr);
        hooked[i] = false;
    }
    for (char const* volatile& path : armed) path = nullptr;
}

namespace {

// The signals the library's console handler takes.
constexpr int kWatchedSignals[] = {SIGINT, SIGQUIT, SIGHUP};
constexpr std::size_t kWatchedCount = sizeof kWatchedSignals / sizeof kWatchedSignals[0];
struct sigaction watchPrevious[kWatchedCount];
bool watchHooked[kWatchedCount];
volatile sig_atomic_t watchNoted = 0;

void NoteInterrupt(int) { watchNoted = 1; }

}  // namespace

InterruptWatch::InterruptWatch() {
    watchNoted = 0;
    struct sigaction note {};
    note.sa_handler = NoteInterrupt;
    note.sa_flags = SA_RESTART;
    ::sigemptyset(&note.sa_mask);
    for (std::size_t i = 0; i < kWatchedCount; ++i) {
        // An ignored signal (nohup's SIGHUP) stays ignored, as the library
        // leaves it too.
        watchHooked[i] = ::sigaction(kWatchedSignals[i], nullptr, &watchPrevious[i]) == 0 &&
                         ((watchPrevious[i].sa_flags & SA_SIGINFO) || watchPrevious[i].sa_handler != SIG_IGN) &&
                         ::sigaction(kWatchedSignals[i], &note, nullptr) == 0;
    }
}

InterruptWatch::~InterruptWatch() { End(); }

bool InterruptWatch::End() {
    if (!ended_) {
        ended_ = true;
        for (std::size_t i = 0; i < kWatchedCount; ++i)
            if (watchHooked[i]) ::sigaction(kWatchedSignals[i], &watchPrevious[i], nullptr);
    }
    return watchNoted != 0;
}

// SIGTERM during a capture, taken by sigwait on a thread of the host's own:
// no work in signal context, and the library's threads, started from the
// main thread after the block, never see the signal.
namespace {

constexpr auto kStopRepeat = std::chrono::milliseconds(50);

sigset_t TermOnly() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    return set;
}

// Ctrl+C during the session is the library's: its handler asks the stop.
// The host only counts, by a handler put in front of the library's that
// passes every signal on to it. That handler goes in only once the session
// is under way, since the library hooks the signal as a session begins and
// would take a handler of the host's found then for one to pass unhandled
// events on to; it comes out again at Finish. One watch at a time.
std::atomic<int> interrupts{0};
std::atomic<bool> passOn{true};
struct sigaction libraryAction {};
std::mutex countMutex;
bool counting = false;
bool countEnded = false;

extern "C" void CountAndPass(int signal, siginfo_t* info, void* context) {
    interrupts.fetch_add(1, std::memory_order_relaxed);
    if (!passOn.load(std::memory_order_relaxed)) return;
    if (libraryAction.sa_flags & SA_SIGINFO)
        libraryAction.sa_sigaction(signal, info, context);
    else if (libraryAction.sa_handler != SIG_DFL && libraryAction.sa_handler != SIG_IGN)
        libraryAction.sa_handler(signal);
}

bool IsCounting(struct sigaction const& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == CountAndPass;
}

void BeginCounting() {
    interrupts.store(0);
    passOn.store(true);
    std::lock_guard<std::mutex> lock(countMutex);
    counting = false;
    countEnded = false;
}

void StartCounting() {
    std::lock_guard<std::mutex> lock(countMutex);
    if (counting || countEnded) return;
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0 || IsCounting(current)) return;
    // No handler of the library's (the default, or ignored): nothing to count in front of.
    if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) return;
    libraryAction = current;
    struct sigaction mine = current;
    mine.sa_flags |= SA_SIGINFO;
    mine.sa_sigaction = CountAndPass;
    counting = ::sigaction(SIGINT, &mine, nullptr) == 0;
}

void StopCounting() {
    std::lock_guard<std::mutex> lock(countMutex);
    countEnded = true;
    if (!counting) return;
    counting = false;
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) == 0 && IsCounting(current)) ::sigaction(SIGINT, &libraryAction, nullptr);
}

std::string SecondInterrupt() { return interrupts.load() >= 2 ? "a second Ctrl+C" : ""; }
std::string Interrupted() { return interrupts.load() >= 1 ? "Ctrl+C" : ""; }

// A hang-up (the terminal closed) is the library's close event: its handler
// stops the capture and then passes the signal on to the disposition it
// found, whose default would end the process before the verdict is told.
// What it finds is this note, put in place before the library is loaded, so
// that a hang-up ends the capture as SIGTERM does, with the verdict and its
// status; before the library's session it is acted on as SIGTERM is. Only
// an atomic store in signal context. A hang-up that whoever started the
// program ignores (nohup) stays ignored.
std::atomic<bool> hungUp{false};

extern "C" void NoteHangUp(int) { hungUp.store(true); }

void NoteHangUps() {
    hungUp.store(false);
    struct sigaction current {};
    if (::sigaction(SIGHUP, nullptr, &current) != 0) return;
    if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_IGN || current.sa_handler == NoteHangUp))
        return;
    struct sigaction note {};
    note.sa_handler = NoteHangUp;
    note.sa_flags = SA_RESTART;
    ::sigemptyset(&note.sa_mask);
    ::sigaction(SIGHUP, &note, nullptr);
}

class PosixTerminationWatch final : public TerminationWatch {
public:
    PosixTerminationWatch(std::function<void()> stop, sigset_t saved) : stop_(std::move(stop)), saved_(saved) {}
    ~PosixTerminationWatch() override { Finish(); }

    bool Begin(std::string& error) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (std::system_error const& e) {
            error = std::string("no thread to watch for SIGTERM: ") + e.what();
            return false;
        }
        return true;
    }

    void Finish() override {
        if (finished_) return;
        finished_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            // A watch still waiting in sigwait takes this one, finds it is
            // to end, and does not count it.
            if (!received_.load()) ::pthread_kill(thread_.native_handle(), SIGTERM);
            thread_.join();
        }
        StopCounting();
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

    std::string Received() const override {
        if (received_.load()) return by_.load();
        return hungUp.load() ? "SIGHUP" : Interrupted();
    }

    void CountInterrupts() override { StartCounting(); }

    void SessionOver() override { passOn.store(false); }

    std::string Hurried() const override {
        if (received_.load()) return by_.load();
        return hungUp.load() ? "SIGHUP" : SecondInterrupt();
    }

    void Done(int) override {}

private:
    void Run() {
        sigset_t const set = TermOnly();
        // A hang-up is only noted in signal context, so it is looked for
        // between the waits.
        timespec const poll{0, std::chrono::nanoseconds(kStopRepeat).count()};
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            lock.unlock();
            int const signal = ::sigtimedwait(&set, nullptr, &poll);
            lock.lock();
            if (finishing_) return;
            if (signal == SIGTERM || hungUp.load()) {
                by_.store(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
                break;
            }
        }
        received_.store(true);
        while (!finishing_) {
            lock.unlock();
            stop_();
            lock.lock();
            wake_.wait_for(lock, kStopRepeat, [this] { return finishing_; });
        }
    }

    std::function<void()> stop_;
    sigset_t saved_;
    bool finished_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
    std::atomic<bool> received_{false};
    std::atomic<char const*> by_{""};  // what came: SIGTERM or SIGHUP
    std::thread thread_;
};

// SIGTERM ignored by whoever started the program: it stays ignored, and
// nothing is watched.
class IgnoredTermination final : public TerminationWatch {
public:
    ~IgnoredTermination() override { Finish(); }
    void Finish() override { StopCounting(); }
    std::string Received() const override { return hungUp.load() ? "SIGHUP" : Interrupted(); }
    void CountInterrupts() override { StartCounting(); }
    void SessionOver() override { passOn.store(false); }
    std::string Hurried() const override { return hungUp.load() ? "SIGHUP" : SecondInterrupt(); }
    void Done(int) override {}
};

}  // namespace

std::unique_ptr<TerminationWatch> TerminationWatch::Start(std::function<void()> stop, std::string& error) {
    BeginCounting();
    NoteHangUps();
    struct sigaction current {};
    if (::sigaction(SIGTERM, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_IGN)
        return std::make_unique<IgnoredTermination>();
    sigset_t const term = TermOnly();
    sigset_t saved;
    if (int const failed = ::pthread_sigmask(SIG_BLOCK, &term, &saved); failed != 0) {
        error = std::string("cannot block SIGTERM: ") + std::strerror(failed);
        return nullptr;
    }
    auto watch = std::make_unique<PosixTerminationWatch>(std::move(stop), saved);
    // On failure the watch's Finish, run as it goes, unblocks the signal again.
    if (!watch->Begin(error)) return nullptr;
    return watch;
}

}  // namespace vemo
