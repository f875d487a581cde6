#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "capture_os.h"

namespace capturetest {

void UseTempFolder(std::string const& folder) { ::setenv("TMPDIR", folder.c_str(), 1); }

OutputPipe::OutputPipe() {
    // A reader that leaves first must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    static int counter = 0;
    path_ = "/tmp/vemo-capture-pipe-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ::unlink(path_.c_str());
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    // Opened for reading first, without waiting, so the capture's open for
    // writing finds a reader and does not block.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    ok_ = true;
}

OutputPipe::~OutputPipe() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
}

std::size_t OutputPipe::Read(void* buffer, std::size_t bytes) {
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t const n = ::read(fd_, static_cast<char*>(buffer) + done, bytes - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string FullDevicePath() { return "/dev/full"; }

std::string NullDevicePath() { return "/dev/null"; }

}  // namespace capturetest
