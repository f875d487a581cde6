// The console control handler the library registers at start-up.
#pragma once

#include <cstdint>

namespace board {

// The console control handler. Events 0 (Ctrl+C), 1 (Ctrl+Break) and 2
// (close) are handled: CaptureControl is cleared, every channel's start bit
// dropped and the idle channels' locks released on every board, and the
// library closed; returns 1 (TRUE). When a stream session is registered
// (BeginSession), it is asked to stop first, and the event waits for it to
// end, which closes the library (within 10 s; after that the session still
// closes the library itself when it ends). Other events return 0 (FALSE) and change
// nothing, as does an event that finds the library state held by another
// call for more than 10 s (a call stuck in the driver): it is passed on to
// the next handler instead of waiting for good.
int ConsoleControlHandler(std::uint32_t type);

}  // namespace board
