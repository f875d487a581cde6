// The file behind a named object on POSIX: the shared-memory object (in
// /dev/shm on Linux) of the object's name followed by a dot and the user id,
// so that each user has objects of their own, as each Windows session has
// its own local namespace.
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace platform::posix {

// Longest shared-memory name, its leading slash included (NAME_MAX).
inline constexpr std::size_t kMaxShmName = 255;

// Writes the shared-memory name of the named object `name` of user `uid`
// into `out`; false when the result would be longer than kMaxShmName.
inline bool FormatShmObjectName(char const* name, uid_t uid, char (&out)[kMaxShmName + 1]) {
    int const length = ::snprintf(out, sizeof out, "%s.%u", name, static_cast<unsigned>(uid));
    return length > 0 && static_cast<std::size_t>(length) <= kMaxShmName;
}

// The same for the calling user (the effective user id, who owns what the
// process creates).
inline bool FormatShmObjectName(char const* name, char (&out)[kMaxShmName + 1]) {
    return FormatShmObjectName(name, ::geteuid(), out);
}

}  // namespace platform::posix
