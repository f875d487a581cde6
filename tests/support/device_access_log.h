// Records every device-memory access the library makes through the device
// seam (width, direction, address, value), passing each on to the linked
// implementation, so a test can check exactly which accesses were made.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "support/device_override.h"

namespace support {

struct DeviceAccess {
    bool write;
    unsigned width;
    std::uintptr_t address;
    std::uint64_t value;
    bool operator==(DeviceAccess const&) const = default;
};

// Installs the recording accessors for its lifetime.
class DeviceAccessLog {
public:
    DeviceAccessLog();
    ~DeviceAccessLog();
    DeviceAccessLog(DeviceAccessLog const&) = delete;
    DeviceAccessLog& operator=(DeviceAccessLog const&) = delete;

    // The accesses so far, addresses made relative to base, and cleared.
    std::vector<DeviceAccess> Take(void const* base = nullptr);
    // Only the writes, relative to base.
    std::vector<DeviceAccess> TakeWrites(void const* base = nullptr);

private:
    DeviceCallsOverride override_;
};

}  // namespace support
