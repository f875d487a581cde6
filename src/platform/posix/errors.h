// The one translation of errno values into the Windows error codes the
// POSIX layer leaves as its last error, so that a failure reads the same
// whichever call of the layer met it.
#pragma once

#include <errno.h>

#include <cstdint>

#include "platform/windows_errors.h"

namespace platform::posix {

inline std::uint32_t ErrorFromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EISDIR:
        // A symbolic link where the layer refuses to follow one.
        case ELOOP: return kErrorAccessDenied;
        case ENOENT:
        case ENOTDIR: return kErrorFileNotFound;
        case ENOMEM:
        case ENOSPC:
        case EMFILE:
        case ENFILE: return kErrorNotEnoughMemory;
        case EINVAL:
        case ENAMETOOLONG: return kErrorInvalidParameter;
        default: return kErrorGenFailure;
    }
}

}  // namespace platform::posix
