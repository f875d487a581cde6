// The temporary folder on POSIX. /tmp is shared by every user, so without
// $TMPDIR the library uses a folder of the user's own below it, and the
// files in it are opened only when they are regular files, never through a
// symbolic link and never waiting on a named pipe.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/errors.h"

namespace platform {

namespace {

// The user's own folder below /tmp: made with mode 0700 when missing, and
// accepted only when it is a real folder (not a link) of this user that no
// one else may enter.
bool OwnTempFolder(std::string& out) {
    std::string path = "/tmp/vemostream-" + std::to_string(static_cast<unsigned long>(::geteuid()));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
    out = path + "/";
    return true;
}

}  // namespace

std::uint32_t GetTempPathA(std::uint32_t bufferLength, char* buffer) {
    std::string path;
    char const* env = std::getenv("TMPDIR");
    if (env != nullptr && env[0] != '\0') {
        path = env;
        if (path.back() != '/') path += '/';
    } else if (!OwnTempFolder(path)) {
        SetLastError(kErrorAccessDenied);
        return 0;
    }
    std::uint32_t const length = static_cast<std::uint32_t>(path.size());
    if (buffer == nullptr || bufferLength < length + 1) return length + 1;
    std::memcpy(buffer, path.c_str(), length + 1);
    return length;
}

std::FILE* OpenTempFile(char const* path, char const* mode) {
    int flags = 0;
    bool const plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
        case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT; break;
        case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
        default: SetLastError(kErrorInvalidParameter); return nullptr;
    }
    // Without O_NONBLOCK a named pipe planted here would hold the open until
    // a reader came; O_TRUNC waits for the test below, so nothing that is
    // not a regular file of ours is cut to nothing.
    int const fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(posix::ErrorFromErrno(errno));
        return nullptr;
    }
    struct stat facts {};
    bool const regular = ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode);
    bool const ready = regular && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 &&
                       (mode[0] != 'w' || ::ftruncate(fd, 0) == 0);
    if (!ready) {
        ::close(fd);
        SetLastError(regular ? posix::ErrorFromErrno(errno) : kErrorAccessDenied);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) ::close(fd);
    return f;
}

}  // namespace platform
