// Windows delivery of console control events: the system calls Deliver on a
// thread of its own for each event; Deliver runs the library's handler list.
#include <windows.h>

#include "platform/console_control.h"
#include "platform/console_control_list.h"
#include "platform/platform.h"

namespace platform {
namespace {

BOOL WINAPI Deliver(DWORD eventType) { return DispatchConsoleEvent(eventType) ? TRUE : FALSE; }

constinit ProcessLock registrationLock;
constinit bool deliveryRegistered = false;

}  // namespace

bool EnsureConsoleDelivery() {
    // One system registration for the whole list, so that registering at
    // every start-up never adds a second call per event.
    ProcessLockGuard guard(registrationLock);
    if (!deliveryRegistered && ::SetConsoleCtrlHandler(Deliver, TRUE) != 0) deliveryRegistered = true;
    return deliveryRegistered;
}

}  // namespace platform
