// POSIX opening of a capture's output and cutting it back after a failed
// write.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

std::FILE* OpenOutputFile(char const* path) {
    // O_NONBLOCK only for the open: a named pipe without a reader then
    // answers ENXIO at once instead of holding the capture's set-up, with
    // the board's stream on, until someone reads. Cleared again at once, so
    // that a slow reader holds each write back (the ring absorbs it) rather
    // than failing it with EAGAIN.
    int const fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int const error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE* const file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        int const error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

bool TruncateFile(std::FILE* file, std::uint64_t length) {
    int const fd = ::fileno(file);
    struct stat facts {};
    if (fd < 0 || ::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) return false;
    int result;
    do
        result = ::ftruncate(fd, static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace platform
