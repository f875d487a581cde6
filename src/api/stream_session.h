// The stream session behind RunStream: opens the board access library, lets
// the user pick a board, prints its report, runs the capture and closes the
// library again.
#pragma once

#include <cstdint>

namespace api {

// Runs one session for a complete argument string. Returns the number of DMA
// buffer halves the capture counted, 0 (board report only, or a capture
// whose set-up failed), or -3 (library not opened), -4 (no board),
// -5 (board index refused). The caller holds the library span
// (api/library_span.h) for the whole call. With more than one board the
// user picks one at a prompt on standard input.
std::int32_t RunStreamSession(char const* path, std::int32_t size, std::int32_t mode, std::int32_t bandwidth,
                              bool haltOnError, bool verbose);

}  // namespace api
