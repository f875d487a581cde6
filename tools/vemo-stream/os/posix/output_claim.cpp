#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "capture/output_claim.h"

namespace vemo {

namespace {

// Open-file-description locks: the library's own fopen and fclose of the
// same file in this process leave them alone, where a classic fcntl lock
// would be dropped by its fclose.
bool LockByte(int fd, std::uint64_t at) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(at);
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The holder's mark: F_OFD_GETLK gives no process id for these locks
// (l_pid -1), but the place of the conflicting mark is the holder's id.
std::string Holder(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(kHolderMarks);
    probe.l_len = static_cast<off_t>(kHolderMarkRange);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return OutputHolderText({}, {});
    std::uint64_t const pid = static_cast<std::uint64_t>(probe.l_start) - kHolderMarks;
    // Its program's name, where /proc tells it (a holder on another host
    // of a shared file system has an id of its own machine).
    std::string program;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, program);
    return OutputHolderText(pid, program);
}

// The claim's lock and the holder's mark on `fd`; the refusal when another
// capture holds it. A file system or pipe that takes no lock is not refused.
std::optional<OutputRefusal> LockAsOutput(int fd, std::string const& path) {
    if (!LockByte(fd, kClaimByte)) {
        if (errno == EAGAIN || errno == EACCES) return HeldRefusal(path, Holder(fd));
        return std::nullopt;
    }
    LockByte(fd, kHolderMarks + static_cast<std::uint64_t>(::getpid()));
    return std::nullopt;
}

class PosixOutputClaim final : public OutputClaim {
public:
    PosixOutputClaim(int fd, std::string path, bool created) : OutputClaim(std::move(path), created), fd_(fd) {}
    ~PosixOutputClaim() override {
        // Only the file this claim made, and only while the path is still it.
        struct stat mine {}, there {};
        if (Removes() && ::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &there) == 0 &&
            mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
            ::unlink(path_.c_str());
        ::close(fd_);
    }
    bool Sync(std::string& error) override {
        int result;
        do
            result = ::fdatasync(fd_);
        while (result != 0 && errno == EINTR);
        if (result == 0) return true;
        error = std::strerror(errno);
        return false;
    }

private:
    int fd_;
};

class PosixPipeReader final : public PipeReader {
public:
    explicit PosixPipeReader(int fd) : fd_(fd) {}
    ~PosixPipeReader() override { Release(); }
    void Release() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class PosixStandardOutputHold final : public StandardOutputHold {
public:
    explicit PosixStandardOutputHold(int fd) : fd_(fd) {}
    ~PosixStandardOutputHold() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<StandardOutputHold> StandardOutputHold::Take(OutputRefusal& refusal) {
    refusal = {};
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)))
        return nullptr;
    // A description of its own: two captures started from one shell share
    // standard output's, and a lock never stands in the way of its own
    // description. A pipe whose reader has gone gives none (ENXIO), and a
    // socket cannot be opened so; then nothing is held.
    int const fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (std::optional<OutputRefusal> held = LockAsOutput(fd, "standard output")) {
        ::close(fd);
        refusal = *held;
        return nullptr;
    }
    return std::make_unique<PosixStandardOutputHold>(fd);
}

std::unique_ptr<PipeReader> PipeReader::Wait(std::string const& path, double seconds, bool waited,
                                             OutputRefusal& refusal) {
    refusal = {};
    // A socket is no named pipe: its open fails with ENXIO as well, and for
    // good, so it is left to the library's open, as before.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) return std::make_unique<PosixPipeReader>(-1);
    // A writer's open that does not wait fails with ENXIO until a reader
    // has the pipe open; nothing tells of a reader's arrival, so it is
    // asked again, briefly apart, until the bound.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int const fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            // Two captures into one pipe would interleave their halves
            // there, each told whole: the second is refused, as for a file.
            if (std::optional<OutputRefusal> held = LockAsOutput(fd, path)) {
                ::close(fd);
                refusal = *held;
                return nullptr;
            }
            return std::make_unique<PosixPipeReader>(fd);
        }
        int const code = errno;
        if (code == EINTR) continue;
        if (code != ENXIO) {
            refusal = OpenRefusal(path, std::strerror(code), false);
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    refusal = NoReaderRefusal(path, seconds, waited, {});
    return nullptr;
}

std::unique_ptr<OutputClaim> OutputClaim::Take(std::string const& path, OutputRefusal& refusal) {
    refusal = {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            refusal = OpenRefusal(path, std::strerror(EISDIR), true);
            return nullptr;
        }
        // A device, a pipe or a socket is the library's to open as it is.
        if (!S_ISREG(st.st_mode)) return nullptr;
    }
    // O_NONBLOCK: a named pipe planted since the look above is opened
    // without waiting for a reader (and then left alone).
    int const flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool created = true;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        int const code = errno;
        if (code == ENXIO) return nullptr;  // a named pipe with no reader: the library's to answer
        bool const pathWrong = code == ENOENT || code == ENOTDIR || code == EISDIR || code == ENAMETOOLONG ||
                               code == ELOOP;
        refusal = OpenRefusal(path, std::strerror(code), pathWrong);
        return nullptr;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto claim = std::make_unique<PosixOutputClaim>(fd, path, created);
    if (!LockByte(fd, kClaimByte)) {
        int const code = errno;
        if (code == EAGAIN || code == EACCES) {
            refusal = HeldRefusal(path, Holder(fd));
            // A file made here but locked first by another capture is that one's.
            claim->Keep();
            return nullptr;
        }
        refusal.text = "warning: the file system of " + path + " takes no lock (" + std::strerror(code) +
                       "), so a second capture into the same file would not be refused";
        return claim;
    }
    LockByte(fd, kHolderMarks + static_cast<std::uint64_t>(::getpid()));
    return claim;
}

}  // namespace vemo
