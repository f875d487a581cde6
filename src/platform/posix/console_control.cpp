// POSIX delivery of console control events: SIGINT, SIGQUIT and SIGHUP
// become events 0, 1 and 2, run on a thread of the library's own (see
// platform/console_control.h for the whole contract).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/console_control.h"
#include "platform/console_control_list.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr int kSignalCount = 3;
constexpr int kSignals[kSignalCount] = {SIGINT, SIGQUIT, SIGHUP};
constexpr std::uint32_t kEvents[kSignalCount] = {kCtrlCEvent, kCtrlBreakEvent, kCtrlCloseEvent};

constinit ProcessLock startLock;
constinit bool started = false;
// Read by the signal handler: lock-free atomics are safe there.
constinit std::atomic<int> pipeWrite{-1};
constinit std::atomic<pid_t> ownerProcess{0};
constinit int pipeRead = -1;
// Dispositions found at registration, restored to pass an event on.
constinit struct sigaction previous[kSignalCount] = {};

int IndexOf(int signal) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signal) return i;
    return -1;
}

// Signal context: only async-signal-safe calls.
void OnSignal(int signal) {
    int const savedErrno = errno;
    int const i = IndexOf(signal);
    if (::getpid() != ownerProcess.load(std::memory_order_relaxed)) {
        // A forked child has no delivery thread, and the pipe would carry
        // its events to the parent: the child gets the old disposition.
        if (i >= 0) ::sigaction(signal, &previous[i], nullptr);
        ::raise(signal);
    } else {
        unsigned char const number = static_cast<unsigned char>(signal);
        // A full pipe already holds events to run; one more adds nothing.
        [[maybe_unused]] ssize_t written = ::write(pipeWrite.load(std::memory_order_acquire), &number, 1);
    }
    errno = savedErrno;
}

// Gives the signal the disposition it had before registration, on this
// thread: the default action ends the process here; a host's own handler
// runs here and our hook comes back afterwards.
void PassOn(int i) {
    ProcessLockGuard guard(startLock);
    struct sigaction ours;
    ::sigaction(kSignals[i], &previous[i], &ours);
    ::raise(kSignals[i]);
    ::sigaction(kSignals[i], &ours, nullptr);
}

// Hooks each signal that is not hooked already, keeping what it finds to
// pass events on to. Run at every registration: a host that took a signal
// back between two sessions (the Python package does, so that Ctrl+C raises
// KeyboardInterrupt there) gives it to the library again for the next one.
// Call with startLock.
void Hook() {
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction found;
        ::sigaction(kSignals[i], nullptr, &found);
        bool const ours = !(found.sa_flags & SA_SIGINFO) && found.sa_handler == OnSignal;
        if (ours || (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN)) continue;
        previous[i] = found;
        struct sigaction hook = {};
        hook.sa_handler = OnSignal;
        hook.sa_flags = SA_RESTART;
        ::sigemptyset(&hook.sa_mask);
        for (int signal : kSignals) ::sigaddset(&hook.sa_mask, signal);
        ::sigaction(kSignals[i], &hook, nullptr);
    }
}

void* DeliveryThread(void*) {
    sigset_t mask;
    ::sigfillset(&mask);
    for (int signal : kSignals) ::sigdelset(&mask, signal);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (;;) {
        unsigned char number = 0;
        ssize_t const n = ::read(pipeRead, &number, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        int const i = IndexOf(number);
        if (i < 0) continue;
        bool const handled = DispatchConsoleEvent(kEvents[i]);
        if (!handled || kEvents[i] == kCtrlCloseEvent) PassOn(i);
    }
}

// The signal hooks and the delivery thread run this file's code for as long
// as the process lives: a host that unloads the library afterwards
// (dlclose) must not leave them pointing into unmapped memory, so the
// library is pinned before either exists. Linked into a program instead,
// the code is the program's and nothing needs pinning.
void PinThisLibrary() {
    Dl_info where{};
    if (::dladdr(reinterpret_cast<void*>(&OnSignal), &where) == 0 || where.dli_fname == nullptr) return;
    // A reference taken with RTLD_NOLOAD is never given back: RTLD_NODELETE
    // keeps the loaded copy whatever the host's dlclose calls do.
    ::dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

bool StartDelivery() {
    PinThisLibrary();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    pipeRead = fds[0];
    // Released, so that a handler running on any thread (a host's own,
    // which may take the signal first and pass it on) sees the pipe made
    // before it writes to it.
    pipeWrite.store(fds[1], std::memory_order_release);
    ownerProcess.store(::getpid(), std::memory_order_relaxed);

    // The thread starts with every signal blocked, so none of the host's
    // signals lands on it before it has set its own mask.
    sigset_t all, saved;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int const created = ::pthread_create(&thread, &attributes, DeliveryThread, nullptr);
    ::pthread_attr_destroy(&attributes);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (created != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        pipeRead = -1;
        pipeWrite.store(-1, std::memory_order_relaxed);
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    return true;
}

}  // namespace

bool EnsureConsoleDelivery() {
    ProcessLockGuard guard(startLock);
    if (!started) started = StartDelivery();
    if (started) Hook();
    return started;
}

}  // namespace platform
