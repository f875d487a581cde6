#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "exit_status.h"
#include "os/signals.h"

namespace vemo {

void IgnoreWriteSignals() {}

namespace {

// Runs on a thread of its own while the program goes on; a file still open
// (created with FILE_SHARE_DELETE) goes once the process has closed it.
BOOL WINAPI RemoveOnConsoleEvent(DWORD) {
    for (char const* path : RemovedIfInterrupted::armed)
        if (path != nullptr) ::DeleteFileA(path);
    return FALSE;  // the next handler, the system's own, ends the process
}

}  // namespace

RemovedIfInterrupted::RemovedIfInterrupted() { ::SetConsoleCtrlHandler(RemoveOnConsoleEvent, TRUE); }

RemovedIfInterrupted::~RemovedIfInterrupted() {
    ::SetConsoleCtrlHandler(RemoveOnConsoleEvent, FALSE);
    for (char const* volatile& path : armed) path = nullptr;
}

namespace {

std::atomic<bool> watchNoted{false};

// Called before the library's handler, which was registered earlier. A close,
// log-off or shutdown goes on to it and to the system, which end the process.
BOOL WINAPI NoteInterrupt(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    watchNoted = true;
    return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    watchNoted = false;
    ::SetConsoleCtrlHandler(NoteInterrupt, TRUE);
}

InterruptWatch::~InterruptWatch() { End(); }

bool InterruptWatch::End() {
    if (!ended_) {
        ended_ = true;
        ::SetConsoleCtrlHandler(NoteInterrupt, FALSE);
    }
    return watchNoted;
}

// The console's close, a logoff or a shutdown during a capture. The system
// runs the console control handlers last registered first, and ends the
// process as soon as a close handler returns, so the library's handler,
// registered when RunStream opens the library, would end the process before
// the host could judge the capture. The host's handler is therefore kept in
// front of it (registered again every 50 ms while RunStream runs, by a
// thread of the watch), asks the library to stop, waits a bounded time for
// the main thread's verdict and ends the process itself. Ctrl+C and Break it
// passes on: they stay the library's.
namespace {

constexpr auto kRepeat = std::chrono::milliseconds(50);
// The system ends a process about 5 s after a close event whatever its
// handlers do; the verdict is waited for a little less.
constexpr DWORD kVerdictDeadlineMs = 4000;

// The handlers run on threads of the system's, possibly after the watch
// itself is gone, so what they touch lives for the whole process. One
// watch at a time.
enum State : int { kIdle, kHandling, kDone };
std::atomic<int> state{kIdle};
std::atomic<DWORD> received{0};
std::atomic<bool> finished{false};
std::function<void()> stopCall;
// Ctrl+C and Break events counted from just before RunStream; they still
// go on to the library's handler, which asks the stop.
std::atomic<bool> counting{false};
std::atomic<int> interrupts{0};  // Ctrl+C alone
std::atomic<int> firstInterrupt{-1};  // the event of those that came first
std::atomic<bool> sessionOver{false};

BOOL Handle(DWORD type) {
    if ((type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) && counting.load() && !finished.load()) {
        if (type == CTRL_C_EVENT) interrupts.fetch_add(1);
        int none = -1;
        firstInterrupt.compare_exchange_strong(none, static_cast<int>(type));
        // No session left for the library's handler to stop.
        if (sessionOver.load()) return TRUE;
    }
    if (type != CTRL_CLOSE_EVENT && type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT) return FALSE;
    int idle = kIdle;
    // Once the verdict is out there is nothing to wait for: the system's
    // own handling ends the process.
    if (!state.compare_exchange_strong(idle, kHandling) && idle == kDone) return FALSE;
    DWORD none = 0;
    received.compare_exchange_strong(none, type);
    if (!finished.load()) stopCall();
    // The main thread ends the process with its verdict's status (Done);
    // should it not come in time, the capture counts as ended early.
    ::Sleep(kVerdictDeadlineMs);
    std::fflush(nullptr);
    ::ExitProcess(kExitEndedEarly);
    return TRUE;
}

// Two names for one handler, so that one of them can be added in front of
// the library's before the other is taken out: the host always has one in
// the list, and one ahead of any the library added meanwhile.
BOOL WINAPI HandlerA(DWORD type) { return Handle(type); }
BOOL WINAPI HandlerB(DWORD type) { return Handle(type); }

class Win32TerminationWatch final : public TerminationWatch {
public:
    ~Win32TerminationWatch() override { Finish(); }

    bool Begin(std::string& error) {
        if (!::SetConsoleCtrlHandler(front_, TRUE)) {
            error = "cannot register a console control handler: Windows error " + std::to_string(::GetLastError());
            return false;
        }
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (std::system_error const& e) {
            error = std::string("no thread to keep the console control handler first: ") + e.what();
            return false;
        }
        return true;
    }

    void Finish() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finishing_) return;
            finishing_ = true;
        }
        wake_.notify_all();
        finished.store(true);
        if (!thread_.joinable()) return;
        thread_.join();
        // The library registers its handler at most once a process, inside
        // RunStream; after one more turn the host's stays in front for good.
        MoveToFront();
    }

    std::string Received() const override {
        std::string const by = Event();
        if (!by.empty()) return by;
        switch (firstInterrupt.load()) {
            case CTRL_C_EVENT: return "Ctrl+C";
            case CTRL_BREAK_EVENT: return "Ctrl+Break";
            default: return {};
        }
    }

    // Counted from here, not from the transfer's first sight: the host's
    // handler runs before the library's but for one turn of Run (50 ms)
    // after RunStream has registered the library's.
    void SessionStarting() override { CountInterrupts(); }

    void CountInterrupts() override {
        if (!finished.load()) counting.store(true);
    }

    void SessionOver() override { sessionOver.store(true); }

    std::string Hurried() const override {
        std::string const by = Event();
        if (!by.empty()) return by;
        return interrupts.load() >= 2 ? "a second Ctrl+C" : "";
    }

    void Done(int status) override {
        int idle = kIdle;
        if (state.compare_exchange_strong(idle, kDone)) return;
        // A handler is waiting for this verdict.
        std::fflush(nullptr);
        ::ExitProcess(static_cast<UINT>(status));
    }

private:
    static std::string Event() {
        switch (received.load()) {
            case CTRL_CLOSE_EVENT: return "the console's close";
            case CTRL_LOGOFF_EVENT: return "a logoff";
            case CTRL_SHUTDOWN_EVENT: return "a shutdown";
            default: return {};
        }
    }

    void MoveToFront() {
        PHANDLER_ROUTINE const next = front_ == HandlerA ? HandlerB : HandlerA;
        if (!::SetConsoleCtrlHandler(next, TRUE)) return;
        ::SetConsoleCtrlHandler(front_, FALSE);
        front_ = next;
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finishing_) {
            lock.unlock();
            MoveToFront();
            // A stop asked before the library's session began is undone
            // by its start: it is asked again until RunStream returns.
            if (received.load() != 0) stopCall();
            lock.lock();
            wake_.wait_for(lock, kRepeat, [this] { return finishing_; });
        }
    }

    PHANDLER_ROUTINE front_ = HandlerA;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<TerminationWatch> TerminationWatch::Start(std::function<void()> stop, std::string& error) {
    stopCall = std::move(stop);
    counting.store(false);
    interrupts.store(0);
    firstInterrupt.store(-1);
    sessionOver.store(false);
    auto watch = std::make_unique<Win32TerminationWatch>();
    if (!watch->Begin(error)) return nullptr;
    return watch;
}

}  // namespace vemo
