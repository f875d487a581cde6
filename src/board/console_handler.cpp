// The console control handler: a console event stops every board and closes
// the library, after a running session has ended.
#include "board/console_handler.h"

#include "board/dma_channel.h"
#include "board/library_lifecycle.h"
#include "board/library_state.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "platform/console_control.h"

namespace board {
namespace {

// How long a console event waits for a session it stopped to end (a
// capture's drain of its ring and its clean-up included) before the event
// goes on. A drain of a full ring to a slow disk can take longer; the
// session then closes the library itself, as it always does.
constexpr std::uint32_t kConsoleSessionEndDeadlineMs = 10000;

// How long a console event waits for a start-up, shutdown or board
// information call under way on another thread.
constexpr std::uint32_t kConsoleStateDeadlineMs = 10000;

// Clears CaptureControl and every channel's start bit on every board, and
// gives back the locks of the channels that are idle.
void StopEveryBoard() {
    LibraryState& s = libraryState;
    for (std::uint32_t i = 0; s.boardStates != nullptr && i < s.boardCount; ++i) {
        std::uint32_t const channels = s.boardStates[i].channelCount;
        if (channels == 0) continue;
        if (IsBar0Mapped(i)) WriteRegister(i, reg::kCaptureControl, 0);
        // A failure leaves that channel's lock claimed and the shutdown goes
        // on: an event has no caller to tell it to.
        for (std::uint32_t k = 0; k < channels && IsBar0Mapped(i); ++k) StopDmaChannel(i, k);
    }
}

}  // namespace

int ConsoleControlHandler(std::uint32_t type) {
    if (type > platform::kCtrlCloseEvent) return 0;
    std::uint64_t openedAs = 0;
    {
        // An event waits for a start-up or shutdown under way on the host's
        // thread, and then finds the library open or closed, not half of
        // either. A call that holds the state longer is stuck in the driver;
        // the event is then passed on untouched to the next handler (the
        // system's default ends the process) rather than waiting for good.
        LibraryStateGuard guard(kConsoleStateDeadlineMs);
        if (!guard.held()) return 0;
        // Asked first: a session whose start-up is still to come finds the
        // request when its OpenLibrary returns, and ends there.
        bool const inSession = RequestSessionStop();
        if (libraryState.boardCount == 0) return 1;
        StopEveryBoard();
        if (!inSession) {
            CloseLibraryHeld();
            return 1;
        }
        openedAs = LibraryOpenGeneration();
    }
    // The session ends at its next step (a capture's loop at its next pass,
    // then its drain and clean-up; the board prompt at once) and closes the
    // library itself. Only then may the library go.
    if (!WaitForSessionEnd(kConsoleSessionEndDeadlineMs)) return 1;
    // The boards are stopped and the session is over: should the state not
    // come, its holder closes the library.
    LibraryStateGuard guard(kConsoleStateDeadlineMs);
    if (!guard.held()) return 1;
    // A new session may have begun meanwhile; its library is not this
    // event's to close.
    if (LibraryOpenGeneration() == openedAs) CloseLibraryHeld();
    return 1;
}

}  // namespace board
