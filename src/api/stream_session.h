// The stream session behind RunStream: opens the board access library, lets
// the user pick a board, prints its report, runs the capture and closes the
// library again.
#pragma once

#include <cstdint>

namespace api {

// Runs one session for a complete argument string. Returns the number of DMA
// buffer halves the capture counted, 0 (board report only, a capture whose
// set-up failed, or a stop asked for before the capture's loop began), or
// -3 (library not opened), -4 (no board), -5 (board index refused, or not
// read because a stop ended the wait for it). The caller holds the library
// span (api/library_span.h) for the whole call. With more than one board the
// user picks one at a prompt on standard input. keepStreaming is set at the
// start and watched by every step: StopStream or a console event ends the
// session at the step it is at; a console event waits for it to end.
std::int32_t RunStreamSession(char const* path, std::int32_t size, std::int32_t mode, std::int32_t bandwidth,
                              bool haltOnError, bool verbose);

}  // namespace api
