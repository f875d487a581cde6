/*
 * Implements the test pipe with the Microsoft C runtime's descriptor calls, looping over short
 * reads.
 */
#include <fcntl.h>
#include <io.h>

#include <climits>

#include "test_pipe.h"

namespace test {

bool OpenTestPipe(TestPipe& pipe) {
    // The C runtime reports a write to a pipe without a reader as EPIPE.
    int fds[2];
    // Binary mode prevents newline translation, which would change the byte counts.
    if (::_pipe(fds, 65536, _O_BINARY) != 0) return false;
    pipe.readEnd = fds[0];
    pipe.writeEnd = ::_fdopen(fds[1], "wb");
    return pipe.writeEnd != nullptr;
}

std::size_t ReadTestPipe(TestPipe& pipe, void* buffer, std::size_t bytes) {
    std::size_t done = 0;
    while (done < bytes) {
        // _read returns its count as an int, so a larger request is split into chunks of at most
        // INT_MAX.
        std::size_t const chunk = bytes - done < INT_MAX ? bytes - done : INT_MAX;
        int const n = ::_read(pipe.readEnd, static_cast<char*>(buffer) + done, static_cast<unsigned>(chunk));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void CloseReadEnd(TestPipe& pipe) {
    if (pipe.readEnd >= 0) ::_close(pipe.readEnd);
    pipe.readEnd = -1;
}

}  // namespace test
