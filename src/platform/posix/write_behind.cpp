// POSIX implementation of WriteBehind: sync_file_range and posix_fadvise.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

bool WriteBehind(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
    int const fd = ::fileno(file);
    struct stat facts {};
    if (fd < 0 || ::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || length == 0) return false;
    auto const at = static_cast<off_t>(offset);
    auto const bytes = static_cast<off_t>(length);
    if (::sync_file_range(fd, at, bytes, SYNC_FILE_RANGE_WRITE) != 0) return false;
    if (offset < kWriteBehindLag) return true;
    // Waiting before and after the write of the older range makes sure
    // that every page of it is clean, so that the advice can drop it.
    auto const older = static_cast<off_t>(offset - kWriteBehindLag);
    ::sync_file_range(fd, older, bytes,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(fd, older, bytes, POSIX_FADV_DONTNEED);
    return true;
}

}  // namespace platform
