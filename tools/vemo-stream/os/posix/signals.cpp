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
// How often the watch looks for the library's handler while RunStream puts
// it in place: a Ctrl+C before the note is in front is not told.
constexpr auto kEarlyLook = std::chrono::milliseconds(1);
constexpr int kWakeValue = 0x76656d6f;

sigset_t TermOnly() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    return set;
}

// Ctrl+C, Ctrl+\ and a hang-up during the session are the library's: its
// handler asks the stop. The host only notes which came, by a handler put in
// front of the library's that passes every signal on to it. That handler
// goes in only once RunStream has put the library's in place, since the
// library hooks the signals as a session begins and would take a handler of
// the host's found then for one to pass unhandled events on to; it comes out
// again at Finish. The watch looks for the library's handler from just
// before RunStream (SessionStarting), on its own thread and often, so that a
// signal however early in the transfer finds the note in front; the
// session's first sight of the transfer (CountInterrupts) puts it in too,
// should the watch not have. One watch at a time.
constexpr int kNotedSignals[] = {SIGINT, SIGQUIT, SIGHUP};
constexpr std::size_t kNotedCount = sizeof kNotedSignals / sizeof kNotedSignals[0];
std::atomic<int> interrupts{0};  // Ctrl+C (SIGINT) alone
std::atomic<int> firstNoted{0};  // the signal of those that came first; 0 while none did
std::atomic<bool> passOn{true};
struct sigaction libraryActions[kNotedCount] = {};
// Set once the entry above is written, before the note goes in: the handler,
// on whatever thread the signal lands, reads the entry after it.
std::atomic<bool> libraryActionSet[kNotedCount] = {};
struct sigaction foundAtStart[kNotedCount] = {};  // each signal's handler when SessionStarting was called
std::mutex countMutex;
bool noting[kNotedCount] = {};
// The signals whose note the watch puts in front as RunStream hooks them:
// each one that had no handler of the library's when SessionStarting was
// called, and is not ignored (the library leaves an ignored one alone).
bool lookedFor[kNotedCount] = {};
bool lookingEarly = false;  // from SessionStarting until each note looked for is in
bool countEnded = false;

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

int NotedIndex(int signal) {
    for (std::size_t i = 0; i < kNotedCount; ++i)
        if (kNotedSignals[i] == signal) return static_cast<int>(i);
    return -1;
}

extern "C" void CountAndPass(int signal, siginfo_t* info, void* context) {
    if (signal == SIGINT) interrupts.fetch_add(1, std::memory_order_relaxed);
    // Noted before the library's close handler runs, which passes the
    // hang-up on only once the session is over.
    if (signal == SIGHUP) hungUp.store(true);
    int none = 0;
    firstNoted.compare_exchange_strong(none, signal);
    int const i = NotedIndex(signal);
    if (i < 0 || !passOn.load(std::memory_order_relaxed) || !libraryActionSet[i].load(std::memory_order_acquire))
        return;
    struct sigaction const& library = libraryActions[i];
    if (library.sa_flags & SA_SIGINFO)
        library.sa_sigaction(signal, info, context);
    else if (library.sa_handler != SIG_DFL && library.sa_handler != SIG_IGN)
        library.sa_handler(signal);
}

bool IsCounting(struct sigaction const& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == CountAndPass;
}

bool SameHandler(struct sigaction const& a, struct sigaction const& b) {
    if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
    return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

// A handler of the library's: neither the default, nor ignored, nor one of
// the host's own.
bool IsLibraryHandler(struct sigaction const& action) {
    if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != CountAndPass;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != NoteHangUp;
}

void BeginCounting() {
    interrupts.store(0);
    firstNoted.store(0);
    passOn.store(true);
    std::lock_guard<std::mutex> lock(countMutex);
    for (bool& each : noting) each = false;
    for (bool& each : lookedFor) each = false;
    for (std::atomic<bool>& each : libraryActionSet) each.store(false);
    lookingEarly = false;
    countEnded = false;
}

// Puts the note in front of each library handler in place. `underWay`: the
// session is seen under way, so whatever handler is there is the library's
// for the rest of RunStream; otherwise only one that RunStream has put in
// place since SessionStarting (one found there then, left by an earlier
// session such as --board's check, is hooked again by RunStream's start).
// Call with countMutex.
void PutNotesInFront(bool underWay) {
    if (countEnded) return;
    bool all = true;
    for (std::size_t i = 0; i < kNotedCount; ++i) {
        if (noting[i] || (!underWay && !lookedFor[i])) continue;
        struct sigaction current {};
        if (::sigaction(kNotedSignals[i], nullptr, &current) != 0 || !IsLibraryHandler(current) ||
            (!underWay && SameHandler(current, foundAtStart[i]))) {
            all = false;
            continue;
        }
        libraryActions[i] = current;
        libraryActionSet[i].store(true, std::memory_order_release);
        struct sigaction mine = current;
        mine.sa_flags |= SA_SIGINFO;
        mine.sa_sigaction = CountAndPass;
        noting[i] = ::sigaction(kNotedSignals[i], &mine, nullptr) == 0;
        all = all && noting[i];
    }
    if (all) lookingEarly = false;
}

void SessionStarting() {
    std::lock_guard<std::mutex> lock(countMutex);
    if (countEnded) return;
    for (std::size_t i = 0; i < kNotedCount; ++i) {
        struct sigaction& found = foundAtStart[i];
        bool const ignored = ::sigaction(kNotedSignals[i], nullptr, &found) != 0 ||
                             (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN);
        lookedFor[i] = !noting[i] && !ignored && !IsLibraryHandler(found);
        lookingEarly = lookingEarly || lookedFor[i];
    }
}

void StartCounting() {
    std::lock_guard<std::mutex> lock(countMutex);
    PutNotesInFront(true);
}

// The watch's look, between its waits: true while it should look again soon.
bool LookEarly() {
    std::lock_guard<std::mutex> lock(countMutex);
    if (!lookingEarly) return false;
    PutNotesInFront(false);
    return lookingEarly;
}

// RunStream has returned: no handler of its will come.
void EndEarlyLook() {
    std::lock_guard<std::mutex> lock(countMutex);
    lookingEarly = false;
}

void StopCounting() {
    std::lock_guard<std::mutex> lock(countMutex);
    countEnded = true;
    lookingEarly = false;
    for (std::size_t i = 0; i < kNotedCount; ++i) {
        if (!noting[i]) continue;
        noting[i] = false;
        struct sigaction current {};
        if (::sigaction(kNotedSignals[i], nullptr, &current) == 0 && IsCounting(current))
            ::sigaction(kNotedSignals[i], &libraryActions[i], nullptr);
    }
}

std::string SecondInterrupt() { return interrupts.load() >= 2 ? "a second Ctrl+C" : ""; }

// What the notes say stopped the capture: the first that came.
std::string Noted() {
    switch (firstNoted.load()) {
        case SIGINT: return "Ctrl+C";
        case SIGQUIT: return "SIGQUIT";
        case SIGHUP: return "SIGHUP";
        default: return hungUp.load() ? "SIGHUP" : "";
    }
}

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
        return Noted();
    }

    void SessionStarting() override {
        vemo::SessionStarting();
        // The watch may be in a long wait: it is woken to look at once.
        if (thread_.joinable()) {
            union sigval wake {};
            wake.sival_int = kWakeValue;
            ::pthread_sigqueue(thread_.native_handle(), SIGTERM, wake);
        }
    }

    void CountInterrupts() override { StartCounting(); }

    void SessionOver() override {
        passOn.store(false);
        EndEarlyLook();
    }

    std::string Hurried() const override {
        if (received_.load()) return by_.load();
        return hungUp.load() ? "SIGHUP" : SecondInterrupt();
    }

    void Done(int) override {}

private:
    void Run() {
        sigset_t const set = TermOnly();
        // A hang-up is only noted in signal context, so it is looked for
        // between the waits; so is the library's handler, often while
        // RunStream is putting it in place.
        timespec const poll{0, std::chrono::nanoseconds(kStopRepeat).count()};
        timespec const soon{0, std::chrono::nanoseconds(kEarlyLook).count()};
        bool early = false;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            lock.unlock();
            siginfo_t info {};
            int const signal = ::sigtimedwait(&set, &info, early ? &soon : &poll);
            // SessionStarting's own wake-up, not a request to end.
            bool const woken = signal == SIGTERM && info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
                               info.si_value.sival_int == kWakeValue;
            early = LookEarly();
            lock.lock();
            if (finishing_) return;
            if ((signal == SIGTERM && !woken) || hungUp.load()) {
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
    std::string Received() const override { return Noted(); }
    void SessionStarting() override {}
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
