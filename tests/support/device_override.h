// Entries of the device seam's call table replaced for the life of a scope:
// the table is put back as it was found when the scope ends, however the
// test leaves it (a failed assertion returns early), so no replaced call
// reaches the next test.
#pragma once

#include "platform/device.h"

namespace support {

class DeviceCallsOverride {
public:
    DeviceCallsOverride() : saved_(platform::deviceCalls) {}
    ~DeviceCallsOverride() { platform::deviceCalls = saved_; }
    DeviceCallsOverride(DeviceCallsOverride const&) = delete;
    DeviceCallsOverride& operator=(DeviceCallsOverride const&) = delete;

    // The table in use, whose entries the test replaces.
    platform::DeviceCalls& calls() { return platform::deviceCalls; }
    // The table as it was before, for a replacement that passes calls on.
    platform::DeviceCalls const& saved() const { return saved_; }

private:
    platform::DeviceCalls const saved_;
};

}  // namespace support
