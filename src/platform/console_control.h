// Console control events (SetConsoleCtrlHandler). On Windows the system
// delivers them on a thread it creates for each event. On Linux the library
// gives a host the same behaviour for the three signals a terminal sends:
//
//   SIGINT  (Ctrl+C)                -> kCtrlCEvent     (0)
//   SIGQUIT (Ctrl+\, the break key) -> kCtrlBreakEvent (1)
//   SIGHUP  (terminal closed)       -> kCtrlCloseEvent (2)
//
// The signal handler only writes the signal's number into a pipe; a thread
// of the library's own, started by the first registration (never at load),
// reads it and runs the handlers there, never in signal context. When no
// handler takes the event, or after a close event (Windows ends the process
// once the close handlers have run), the signal gets the disposition it had
// before registration (by default: the process ends by that signal). A signal
// that was ignored at registration (nohup) stays ignored and is not hooked.
// Every registration hooks again a signal whose disposition the host has
// changed since (keeping the new one to pass events on to), so a host may
// take its signals back between two uses of the library. The first
// registration also pins the library in its process: the hooks and the
// thread outlive a dlclose.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;

// Returns non-zero (TRUE) when it handled the event; zero passes it on.
using ConsoleCtrlHandler = int (*)(std::uint32_t eventType);

// Adds (add true) or removes a handler. Adding a handler that is already
// registered changes nothing and succeeds, so registering at every start-up
// keeps one entry. Handlers run most recently added first; the first one
// that returns non-zero ends the event. Returns false on failure (too many
// handlers, or the system refused; last error set). Never blocks on an event.
bool SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add);

// Runs the registered handlers for one event as the system's delivery does;
// returns whether one handled it. Used by the delivery code and by tests.
bool DispatchConsoleEvent(std::uint32_t eventType);

}  // namespace platform
