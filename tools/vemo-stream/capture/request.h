// What `vemo-stream capture` asks of RunStream, and what its answer means.
// Everything here is checked before the library is loaded, because the
// library itself would take a bad path silently cut short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/stream_arguments.h"
#include "capture/units.h"
#include "exit_status.h"

namespace vemo {

inline constexpr std::size_t kMaxPathLength = api::kMaxPathLength;
// RunStream counts halves, 2 x size + 2 of them, in a signed 32-bit integer.
inline constexpr std::int32_t kMaxBuffers = (INT32_MAX - 2) / 2;

// A size as the user types it: a number of 4 MiB buffers ("256"), or a byte
// count with a unit ("1GiB", "512 MiB", "4194304B"). Returns the buffer
// count, or nothing with `error` set.
std::optional<std::int32_t> ParseSize(std::string const& text, std::string& error);

// A length of time as --duration and --stop-after take it: a number of
// seconds ("10"), or one with the unit ms, s, min or h ("500ms", "10s",
// "1.5min"). The seconds, above 0 (or 0 itself when `zeroAllowed`), or
// nothing with `error` set, naming `option`.
std::optional<double> ParseTime(std::string const& text, std::string const& option, bool zeroAllowed,
                                std::string& error);
// ParseTime for --duration: above 0.
std::optional<double> ParseDuration(std::string const& text, std::string& error);

// The whole buffers a board at `boardMBps` (10^6 bytes a second) fills in
// `seconds`, rounded up, so that the capture lasts at least that long; nothing,
// with `error` set, past what the library can count. `text` is the duration
// as given, for the message.
std::optional<std::int32_t> BuffersForDuration(double seconds, double boardMBps, std::string const& text,
                                               std::string& error);

// A bare --size number above a million buffers, which a byte count typed
// without a unit would be: what it means in bytes. Empty otherwise.
std::string LargeBareSizeNote(std::string const& text, std::int32_t buffers);

// Why a capture of `captureBytes` cannot fit in `freeBytes`, both figures
// given; empty when it fits.
std::string RoomProblem(std::uint64_t captureBytes, std::uint64_t freeBytes);

// Empty when RunStream would take `path` whole; otherwise why not.
std::string PathProblem(std::string const& path);

struct CaptureRequest {
    std::int32_t mode = 0;
    std::int32_t size = 0;
    std::int32_t bandwidth = 200;
    bool haltOnError = false;
    bool verbose = true;
    std::string path;

    bool operator==(CaptureRequest const&) const = default;
};

// "mode size bandwidth halt verbose path", as RunStream reads it.
std::string ArgumentString(CaptureRequest const& request);

// A request as RunStream's own scan reads it from a string: `fields` is the
// scan's count (6 for a whole request, -1 for a string of white space only),
// and the fields it did not reach keep CaptureRequest's defaults. A path
// longer than the library takes still counts as read, and is kept whole, so
// that it can be named; `pathTooLong` says RunStream will refuse it.
struct ScannedRequest : CaptureRequest {
    int fields = -1;
    bool pathTooLong = false;
};
ScannedRequest ScanRequest(std::string const& args);

// A request built here, which RunStream reads whole.
ScannedRequest WholeRequest(CaptureRequest const& request);

}  // namespace vemo
