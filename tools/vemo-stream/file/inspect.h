// `vemo-stream inspect`: what a capture file holds, for a quick look.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "exit_status.h"

namespace vemo {

// Prints the file's size and halves; for mode 0 where the stand-in's
// counting pattern breaks and by how much; for modes 1 to 3 the range,
// mean and RMS of I and Q. A device or a pipe is read only as far as
// `limit`, which it needs. Returns kExitOk, or the status of a file that
// cannot be read or does not fit the mode (with one line on stderr).
ExitStatus InspectFile(std::string const& path, int mode, std::optional<std::uint64_t> limit, std::FILE* out);

}  // namespace vemo
