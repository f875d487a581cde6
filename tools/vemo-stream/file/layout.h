// The layouts of a capture file by re-packing mode: the groups each mode
// works in, and the signed I/Q components its samples are, for reading a
// capture back (inspect, convert).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "exit_status.h"

namespace vemo {

struct FileLayout {
    int mode;
    std::size_t groupBytes;      // a file of this mode holds whole groups
    std::size_t valuesPerGroup;  // words (mode 0) or I/Q components
    int sampleBits;              // 0 for mode 0, which holds no samples
    char const* name;
};

// The layout of modes 0 to 3; nullptr for any other mode.
FileLayout const* LayoutOf(int mode);

// Empty when `bytes` is whole groups of the layout; otherwise why not, for the user.
std::string GroupProblem(FileLayout const& layout, std::uint64_t bytes);

// The I/Q components of whole groups of a mode 1, 2 or 3 file, I0 Q0 I1 Q1 ...
// as signed 16-bit values (10-bit samples sign-extended; byte 15 of each
// 16-byte group is the board's own and holds no sample). `out` has room for
// bytes / groupBytes x valuesPerGroup values.
void UnpackComponents(FileLayout const& layout, std::uint8_t const* data, std::size_t bytes, std::int16_t* out);

using ChunkTaker = std::function<bool(std::uint8_t const* data, std::size_t bytes)>;

// How much of an input is read: a regular file to the end it had when
// opened, or to `limit` when that comes first; a pipe (standard input too)
// to its end, or to `limit`; a device, which nothing says the end of
// (/dev/zero has none), only as far as `limit`, and without one not at all.
struct InputRead {
    std::optional<std::uint64_t> limit;  // bytes; from the command's --size
    std::uint64_t bytes = 0;             // what was read
};

// What the user calls an input in messages: "-" is standard input.
std::string InputName(std::string const& path);

// Reads `path` ("-": standard input) in chunks of `chunkBytes` (only the last one shorter) and
// hands each to `take`, which returns false to end the reading early. On
// failure prints one line, "vemo-stream: COMMAND: ...", and returns
// kExitUnreadable, or kExitUsage for a device or pipe without a limit;
// kExitOk otherwise.
ExitStatus ReadInput(std::string const& command, std::string const& path, std::size_t chunkBytes, InputRead& read,
                     ChunkTaker const& take);

// ReadInput in chunks of whole groups of the layout: the length to be read
// is checked before anything is, and what was read after, so anything but
// whole groups gives kExitLayout.
ExitStatus ReadGroups(std::string const& command, std::string const& path, FileLayout const& layout,
                      InputRead& read, ChunkTaker const& take);

}  // namespace vemo
