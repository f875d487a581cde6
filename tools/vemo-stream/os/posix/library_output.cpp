#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "library/text_passing.h"
#include "os/standard_streams.h"

namespace vemo {

namespace {

// Writes all of `data`; false, with errno set, when `fd` takes no more. A
// non-blocking `fd` (a parent's pipe) that is full is waited on, for at
// most 10 s without progress.
bool WriteAll(int fd, char const* data, std::size_t length) {
    int waited = 0;
    while (length > 0) {
        ssize_t const n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited < 100) {
            struct pollfd ready {
                fd, POLLOUT, 0
            };
            if (::poll(&ready, 1, 100) == 0) ++waited;
            continue;
        }
        if (n < 0) return false;
        waited = 0;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

constexpr char kErase[] = "\r\033[K";
}  // namespace

namespace {

// The library writes to standard output through the C library, which a host
// cannot hook. Standard output is therefore replaced for the call, by a
// pseudo-terminal when the text's place is a terminal (so that the library
// still sees one and keeps its colours), else by a pipe, and one thread
// hands each chunk written there to the reader of the library's text and
// passes on what it gives back, erasing the progress line first and ending
// it. Output made before the transfer began is told apart by a NUL byte
// (which the library never prints) that Arm writes behind it: both keep
// order, so whatever comes after the NUL was written once the transfer was
// seen.
class PosixLibraryOutput final : public LibraryOutput {
public:
    explicit PosixLibraryOutput(LibraryText& text) : text_(text) {}
    bool Tap(bool toStandardError, std::string& error);
    void Arm() override;
    bool Draw(std::string const& text) override;
    bool OnTerminal() const override { return drawing_; }
    bool Say(std::function<std::string(LibraryReport const&)> const& line) override;
    void Close() override;
    ~PosixLibraryOutput() override { Close(); }

private:
    void Forward();
    void PassLocked(std::vector<PassedText> const& pieces);
    void EraseLocked();

    LibraryText& text_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    int realOut_ = -1;
    int destination_ = -1;
    bool drawing_ = false;
    bool destinationFailed_ = false;
    std::thread forwarder_;
    std::atomic<bool> closing_{false};
    std::mutex mutex_;
    bool armed_ = false;
    bool ended_ = false;
    bool visible_ = false;
    bool closed_ = false;
    bool lineStart_ = true;  // the library's text passed on so far ends a line
};

bool PosixLibraryOutput::Tap(bool toStandardError, std::string& error) {
    int const place = toStandardError ? STDERR_FILENO : STDOUT_FILENO;
    drawing_ = ::isatty(STDERR_FILENO) == 1;
    if (::isatty(place) == 1) {
        readEnd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (readEnd_ < 0 || ::grantpt(readEnd_) != 0 || ::unlockpt(readEnd_) != 0 ||
            ::ptsname_r(readEnd_, name, sizeof name) != 0 ||
            (writeEnd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
            error = std::string("no pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        // Raw, so that the bytes reach the real terminal as the library
        // wrote them and that terminal alone turns line ends into what it
        // shows.
        struct termios modes {};
        if (::tcgetattr(writeEnd_, &modes) == 0) {
            ::cfmakeraw(&modes);
            ::tcsetattr(writeEnd_, TCSANOW, &modes);
        }
        struct winsize size {};
        if (::ioctl(place, TIOCGWINSZ, &size) == 0) ::ioctl(writeEnd_, TIOCSWINSZ, &size);
    } else {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            error = std::string("no pipe: ") + std::strerror(errno);
            return false;
        }
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
    }
    std::fflush(stdout);
    realOut_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (realOut_ < 0 || ::dup2(writeEnd_, STDOUT_FILENO) < 0) {
        error = std::string("cannot take standard output: ") + std::strerror(errno);
        return false;
    }
    destination_ = toStandardError ? STDERR_FILENO : realOut_;
    // Each print leaves at once, so that the prompt is seen before the
    // answer is read and nothing waits in a buffer when the process ends.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    forwarder_ = std::thread([this] { Forward(); });
    return true;
}

void PosixLibraryOutput::EraseLocked() {
    if (visible_) WriteAll(STDERR_FILENO, kErase, sizeof kErase - 1);
    visible_ = false;
}

void PosixLibraryOutput::PassLocked(std::vector<PassedText> const& pieces) {
    for (PassedText const& piece : pieces) {
        if (piece.bytes.empty()) continue;
        armed_ = armed_ || piece.afterMark;
        if (armed_) {
            EraseLocked();
            ended_ = true;
        }
        // A place that takes no more (a reader gone) still has the text read.
        if (!destinationFailed_ && !WriteAll(destination_, piece.bytes.data(), piece.bytes.size()))
            destinationFailed_ = true;
        lineStart_ = piece.bytes.back() == '\n';
    }
    // The mark arms the line also when nothing follows it yet.
    armed_ = armed_ || text_.Marked();
}

void PosixLibraryOutput::Forward() {
    char buffer[4096];
    for (;;) {
        struct pollfd pfd {
            readEnd_, POLLIN, 0
        };
        int const ready = ::poll(&pfd, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        // Once every writer has let go, a read gives the end (a pipe) or
        // fails with EIO (a pseudo-terminal) after the last byte; the poll
        // time-out only guards against a writer that never lets go.
        if (ready == 0) {
            if (closing_.load()) return;
            continue;
        }
        ssize_t const n = ::read(readEnd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        PassLocked(text_.Take(std::string_view(buffer, static_cast<std::size_t>(n))));
    }
}

void PosixLibraryOutput::Arm() {
    if (writeEnd_ >= 0) WriteAll(writeEnd_, "", 1);
}

bool PosixLibraryOutput::Draw(std::string const& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drawing_ || ended_ || closed_) return false;
    if (!armed_) return true;
    std::string const frame = "\r" + text + "\033[K";
    WriteAll(STDERR_FILENO, frame.data(), frame.size());
    visible_ = true;
    return true;
}

bool PosixLibraryOutput::Say(std::function<std::string(LibraryReport const&)> const& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !lineStart_) return false;
    std::string const text = line(text_.Report()) + "\n";
    WriteAll(STDERR_FILENO, text.data(), text.size());
    return true;
}

void PosixLibraryOutput::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        ended_ = true;
        EraseLocked();
    }
    std::fflush(stdout);
    if (realOut_ >= 0) {
        ::dup2(realOut_, STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    }
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
    closing_.store(true);
    if (forwarder_.joinable()) forwarder_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PassLocked(text_.Finish());
    }
    if (readEnd_ >= 0) ::close(readEnd_);
    if (realOut_ >= 0) ::close(realOut_);
    readEnd_ = realOut_ = -1;
}

}  // namespace

std::unique_ptr<LibraryOutput> LibraryOutput::Open(LibraryText& text, bool toStandardError, std::string& error) {
    auto output = std::make_unique<PosixLibraryOutput>(text);
    if (!output->Tap(toStandardError, error)) {
        output->Close();
        return nullptr;
    }
    return output;
}

}  // namespace vemo
