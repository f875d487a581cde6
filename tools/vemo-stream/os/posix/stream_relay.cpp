#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "file/stream_unpack.h"
#include "os/private_folder.h"
#include "os/standard_streams.h"

namespace vemo {

namespace {

class PosixStreamRelay final : public StreamRelay {
public:
    PosixStreamRelay(std::string path, int readFd, int holdFd, int out, bool socket, RelayHooks hooks,
                     FileLayout const* unpack)
        : path_(std::move(path)),
          readFd_(readFd),
          holdFd_(holdFd),
          out_(out),
          socket_(socket),
          hooks_(std::move(hooks)),
          unpack_(unpack ? std::make_unique<StreamUnpacker>(*unpack) : nullptr),
          thread_([this] { Run(); }) {}
    ~PosixStreamRelay() override {
        Finish();
        ::close(out_);
    }
    std::string const& Path() const override { return path_; }
    std::uint64_t Bytes() const override { return bytes_.load(); }
    void Finish() override {
        // The host's own writing end kept the pipe from reading as ended
        // before the library opened it; now only the library's counts.
        if (holdFd_ >= 0) ::close(holdFd_);
        holdFd_ = -1;
        if (thread_.joinable()) thread_.join();
    }
    std::string Failure() const override { return failure_; }
    bool Abandoned() const override { return abandoned_; }

private:
    void Run() {
        std::vector<char> buffer(1u << 20);
        std::vector<std::uint8_t> unpacked;
        bool begun = false;
        for (;;) {
            ssize_t const n = ::read(readFd_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failure_ = std::string("reading the library's pipe failed: ") + std::strerror(errno);
            if (n <= 0) break;
            if (!begun && hooks_.begun) hooks_.begun();
            begun = true;
            if (unpack_) {
                unpacked.clear();
                unpack_->Take(reinterpret_cast<std::uint8_t const*>(buffer.data()), static_cast<std::size_t>(n),
                              unpacked);
                if (!Hand(reinterpret_cast<char const*>(unpacked.data()), unpacked.size())) break;
            } else if (!Hand(buffer.data(), static_cast<std::size_t>(n))) {
                break;
            }
        }
        if (unpack_ && failure_.empty() && unpack_->Pending() > 0) failure_ = PartialGroupText(unpack_->Pending());
        // With no reader left, the library's next write fails (EPIPE).
        ::close(readFd_);
    }

    // Passes all of `data` on, counting each byte as standard output takes
    // it; false, with failure_ set, once it takes no more or the grace of a
    // hurried end has run out. Never blocked for good: `out_` does not
    // wait (see Open), and a full standard output is polled, in steps that
    // let a hurried end be seen.
    bool Hand(char const* data, std::size_t length) {
        while (length > 0) {
            if (!deadline_ && hooks_.hurried) {
                hurriedBy_ = hooks_.hurried();
                if (!hurriedBy_.empty())
                    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kRelayGraceSeconds);
            }
            if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
                abandoned_ = true;
                failure_ = "the consumer had not taken the rest " + std::to_string(kRelayGraceSeconds) +
                           " s after " + hurriedBy_ + ", so the relay let go of it";
                return false;
            }
            ssize_t const n = socket_ ? ::send(out_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                                      : ::write(out_, data, length);
            if (n > 0) {
                data += n;
                length -= static_cast<std::size_t>(n);
                written_ += static_cast<std::uint64_t>(n);
                bytes_.store(unpack_ ? unpack_->CaptureBytesOf(written_) : written_);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                struct pollfd ready {
                    out_, POLLOUT, 0
                };
                ::poll(&ready, 1, 100);
                continue;
            }
            failure_ = std::strerror(n == 0 ? EIO : errno);
            return false;
        }
        return true;
    }

    std::string path_;
    int readFd_;
    int holdFd_;
    int out_;  // standard output as it was: fd 1 carries the library's text meanwhile
    bool socket_;
    RelayHooks hooks_;
    std::unique_ptr<StreamUnpacker> unpack_;  // --unpack: ci16 passed on in place of the capture's groups
    std::uint64_t written_ = 0;               // bytes standard output took, ci16 ones too
    std::atomic<std::uint64_t> bytes_{0};     // of the capture's, whose every byte standard output took
    std::string failure_;
    bool abandoned_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string hurriedBy_;
    std::thread thread_;
};

// `fd` moved above standard error when it landed on a closed 0, 1 or 2, so
// that nothing meant for a standard stream reaches it; -1 stays -1.
int AboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int const moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// Standard output for the relay's writes, such that none of them waits:
// a pipe is opened anew, through /proc, as a description of the relay's
// own with O_NONBLOCK (setting it on the one the process was given would
// change it for everyone who shares it); a socket is written with
// MSG_DONTWAIT. Anything else (a file, a terminal) is written as it is.
int RelayOutput(bool& socket, std::string& error) {
    socket = false;
    int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    struct stat st {};
    if (out < 0 || ::fstat(out, &st) != 0) {
        error = std::string("cannot take standard output: ") + std::strerror(errno);
        if (out >= 0) ::close(out);
        return -1;
    }
    if (S_ISSOCK(st.st_mode)) socket = true;
    if (S_ISFIFO(st.st_mode)) {
        // Fails when the reader has left already: the first write says so.
        std::string const own = "/proc/self/fd/" + std::to_string(out);
        int const reopened = AboveStandardStreams(::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (reopened >= 0) {
            ::close(out);
            out = reopened;
        }
    }
    return out;
}

}  // namespace

std::unique_ptr<StreamRelay> StreamRelay::Open(PrivateFolder const& folder, RelayHooks hooks, std::string& error,
                                               FileLayout const* unpack) {
    std::string const path = folder.Path() + "stream";
    if (::mkfifo(path.c_str(), 0600) != 0) {
        error = "cannot make the pipe " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The reading end first, so that the library's open finds a reader.
    int const readFd = AboveStandardStreams(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int const holdFd =
        readFd < 0 ? -1 : AboveStandardStreams(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (readFd < 0 || holdFd < 0 || ::fcntl(readFd, F_SETFL, 0) != 0) {
        error = "cannot open the pipe " + path + ": " + std::strerror(errno);
        for (int fd : {readFd, holdFd})
            if (fd >= 0) ::close(fd);
        return nullptr;
    }
    bool socket = false;
    int const out = RelayOutput(socket, error);
    if (out < 0) {
        ::close(readFd);
        ::close(holdFd);
        return nullptr;
    }
    return std::make_unique<PosixStreamRelay>(path, readFd, holdFd, out, socket, std::move(hooks), unpack);
}

}  // namespace vemo
