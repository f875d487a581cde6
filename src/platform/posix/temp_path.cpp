// The temporary folder on POSIX. /tmp is shared by every user, so without
// $TMPDIR the library uses a folder of the user's own below it, and files in
// it are never opened through a symbolic link.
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
        case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
        case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
        default: SetLastError(kErrorInvalidParameter); return nullptr;
    }
    int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(posix::ErrorFromErrno(errno));
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) ::close(fd);
    return f;
}

}  // namespace platform
