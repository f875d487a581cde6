// The handler list behind SetConsoleCtrlHandler, shared by the Windows and
// the POSIX delivery (platform/console_control.cpp).
#pragma once

#include "platform/console_control.h"

namespace platform {

// True when the handler is in the list afterwards (also when it already
// was); false when the list is full.
bool AddConsoleHandler(ConsoleCtrlHandler handler);
// True when the handler was in the list.
bool RemoveConsoleHandler(ConsoleCtrlHandler handler);

// The system's delivery of events to DispatchConsoleEvent, set up by the
// first call and kept from then on (each system's console_control.cpp).
// False when it cannot be set up (last error set); a later call tries again.
bool EnsureConsoleDelivery();

}  // namespace platform
