// The handler list both systems' deliveries share, and registration.
#include "platform/console_control.h"

#include "platform/console_control_list.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr int kMaxHandlers = 16;

// Held at registration and once per event, for a few instructions each time.
constinit ProcessLock listLock;

constinit ConsoleCtrlHandler handlers[kMaxHandlers] = {};  // in registration order
constinit int handlerCount = 0;

}  // namespace

bool SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add) {
    if (handler == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (!add) return RemoveConsoleHandler(handler);
    return EnsureConsoleDelivery() && AddConsoleHandler(handler);
}

bool AddConsoleHandler(ConsoleCtrlHandler handler) {
    ProcessLockGuard guard(listLock);
    for (int i = 0; i < handlerCount; ++i)
        if (handlers[i] == handler) return true;
    if (handlerCount == kMaxHandlers) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    handlers[handlerCount++] = handler;
    return true;
}

bool RemoveConsoleHandler(ConsoleCtrlHandler handler) {
    ProcessLockGuard guard(listLock);
    for (int i = 0; i < handlerCount; ++i)
        if (handlers[i] == handler) {
            for (int j = i + 1; j < handlerCount; ++j) handlers[j - 1] = handlers[j];
            handlers[--handlerCount] = nullptr;
            return true;
        }
    SetLastError(kErrorInvalidParameter);
    return false;
}

bool DispatchConsoleEvent(std::uint32_t eventType) {
    // A handler may take long (it closes the library) and may register or
    // remove handlers itself, so it runs on a copy, outside the lock.
    ConsoleCtrlHandler snapshot[kMaxHandlers];
    int count = 0;
    {
        ProcessLockGuard guard(listLock);
        count = handlerCount;
        for (int i = 0; i < count; ++i) snapshot[i] = handlers[i];
    }
    for (int i = count - 1; i >= 0; --i)
        if (snapshot[i](eventType) != 0) return true;
    return false;
}

}  // namespace platform
