// POSIX stand-ins for Windows kernel object handles: a handle is a pointer to
// a KernelObject, which CloseHandle deletes and WaitForSingleObject waits on.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform::posix {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // WaitForSingleObject semantics; objects that cannot be waited on fail
    // with ERROR_INVALID_HANDLE.
    virtual std::uint32_t Wait(std::uint32_t milliseconds);
};

inline KernelObject* FromHandle(Handle h) {
    if (h == nullptr || h == kInvalidHandle) return nullptr;
    return static_cast<KernelObject*>(h);
}

// The calling thread's pseudo-handle value (as on Windows, -2).
inline Handle const kCurrentThreadPseudoHandle = reinterpret_cast<Handle>(~std::uintptr_t{1});

}  // namespace platform::posix
