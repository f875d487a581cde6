// Windows implementation of WriteBehind: nothing. The Windows cache manager
// starts writing a sequential file's dirty pages behind its writer by
// itself; whether it throttles a capture's writer in bursts as Linux's
// page cache does has not been measured, and the file keeps the C runtime's
// ordinary buffered opening until it is.
#include <cstdio>

#include "platform/platform.h"

namespace platform {

bool WriteBehind(std::FILE*, std::uint64_t, std::uint64_t) { return false; }

}  // namespace platform
