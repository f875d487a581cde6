// RunStream's argument string: five decimal integers and an output path,
//   "%d %d %d %d %d %[-a-zA-Z0-9:.\\/;&#!@$%()_ ]"
// scanned with the semantics of the standard formatted-input functions, with
// the backslash in the path's set so that Windows paths scan whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api {

// 259 characters and the terminator, as a Windows MAX_PATH buffer.
inline constexpr std::size_t kPathCapacity = 260;
inline constexpr std::size_t kMaxPathLength = kPathCapacity - 1;

// Number of fields of a complete request.
inline constexpr int kStreamArgumentCount = 6;

// RunStream's result for a path longer than kMaxPathLength. No other cause
// gives it: the scan's own results are 1 and 0 to -5, the session's -3 to -5.
inline constexpr int kRunStreamPathTooLong = -6;

struct StreamArguments {
    std::int32_t mode;         // RepackMode for the disk writer
    std::int32_t size;         // capture length in 4 MiB DMA buffers
    std::int32_t bandwidth;    // clamped by the capture
    std::int32_t haltOnError;  // flag: on when non-zero
    std::int32_t verbose;      // flag: on when non-zero
    char path[kPathCapacity];  // output file path, NUL-terminated
};

struct ArgumentScan {
    // Fields converted, as the standard scan counts them: 6 for a complete
    // string, 0 to 5 when it stopped early, -1 when the string is empty or
    // white space only (or null).
    int count;
    // The path run is longer than kMaxPathLength characters. The path field
    // is then left empty and count is 5.
    bool pathTooLong;
    // Where the path run lies in text, taken or too long, so that a caller
    // can name the path it was given; a length of 0 when there is none.
    std::size_t pathBegin = 0;
    std::size_t pathLength = 0;
};

// A byte the path's set holds: letters and digits of ASCII, the space and
// - : . \ / ; & # ! @ $ % ( ) _.
bool IsPathCharacter(unsigned char c);

// Scans text into arguments. Fields that were not converted keep their
// value. Never writes past arguments.path, never reads past the terminator.
//
// Where the standard functions leave the result undefined, this scan
// decides: an integer that does not fit in 32 bits is not converted, so the
// scan stops before that field.
ArgumentScan ScanStreamArguments(char const* text, StreamArguments& arguments);

}  // namespace api
