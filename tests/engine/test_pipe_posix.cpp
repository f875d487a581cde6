/*
 * Implements the test pipe with POSIX calls, looping over short reads and marking a closed read
 * end with -1 so that closing again does nothing.
 */
#include <csignal>
#include <unistd.h>

#include "test_pipe.h"

namespace test {

bool OpenTestPipe(TestPipe& pipe) {
    // This setting is process-wide and stays in force after the pipe is closed.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pipe.readEnd = fds[0];
    pipe.writeEnd = ::fdopen(fds[1], "wb");
    return pipe.writeEnd != nullptr;
}

std::size_t ReadTestPipe(TestPipe& pipe, void* buffer, std::size_t bytes) {
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t const n = ::read(pipe.readEnd, static_cast<char*>(buffer) + done, bytes - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void CloseReadEnd(TestPipe& pipe) {
    if (pipe.readEnd >= 0) ::close(pipe.readEnd);
    pipe.readEnd = -1;
}

}  // namespace test
