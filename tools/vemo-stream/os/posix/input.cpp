// Standard input for the library's board prompt and the console events
// between two sessions, on POSIX (see host_os.h).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/host_os.h"

namespace vemo {

namespace {

class PosixStandardInputAnswer final : public StandardInputAnswer {
public:
    explicit PosixStandardInputAnswer(int saved) : saved_(saved) {}
    ~PosixStandardInputAnswer() override {
        // The prompt reads no further than it needs: what it left in the
        // buffer, and the end it met, are the answer's, not the real input's.
        ::__fpurge(stdin);
        std::clearerr(stdin);
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        } else {
            ::close(STDIN_FILENO);
        }
    }

private:
    int saved_;  // the real standard input; -1 when it was not open
};

}  // namespace

std::unique_ptr<StandardInputAnswer> StandardInputAnswer::Open(std::string const& answer, std::string& error) {
    // Above 2, so that the pipe never lands on a descriptor 0 that was closed.
    int const saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("no pipe for standard input: ") + std::strerror(errno);
        if (saved >= 0) ::close(saved);
        return nullptr;
    }
    // Far below the pipe's capacity: the write never waits.
    bool const written = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::close(fds[1]);
    // With descriptor 0 closed, the pipe's reading end is 0 already.
    if (!written || (fds[0] != STDIN_FILENO && ::dup2(fds[0], STDIN_FILENO) < 0)) {
        error = std::string("cannot give standard input the board's index: ") + std::strerror(errno);
        ::close(fds[0]);
        if (saved >= 0) ::close(saved);
        return nullptr;
    }
    if (fds[0] != STDIN_FILENO) ::close(fds[0]);
    ::__fpurge(stdin);
    std::clearerr(stdin);
    return std::make_unique<PosixStandardInputAnswer>(saved);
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

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void TakeClosedStandardInput() {
    if (::fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF) return;
    // The lowest free descriptor, so 0 itself.
    int const fd = ::open("/dev/null", O_RDONLY);
    if (fd > STDIN_FILENO) ::close(fd);
}

}  // namespace vemo
