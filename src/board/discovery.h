// Device discovery: the boards that the kernel driver serves, found through
// SetupAPI on the driver's device interface class and recorded in the
// DeviceCatalogue; and opening a device by its interface path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/library_state.h"
#include "platform/platform.h"

namespace board {

// Size of each registry property buffer, as SetupAPI is asked for it.
inline constexpr std::uint32_t kPropertyBufferSize = 255;
// Interface detail buffer: cbSize (4 bytes) and a DevicePath of up to 259
// characters with its terminator.
inline constexpr std::uint32_t kInterfaceDetailBufferSize = 264;

// Clears the catalogue, sets its filters and scans for at most 100 devices.
// When at least one device was catalogued it also resets every
// catalogue-indexed table, marks every page-list slot free and rebuilds
// matchIndex, and returns 0; with none it returns 1 and touches nothing else.
int RescanCatalogue(std::uint32_t vendor, std::uint32_t device);

// Fills catalogue with the present devices of the interface class that pass
// its filters, in enumeration order. Returns the number catalogued, or 0 when
// maxCount is above 100, the set cannot be opened, an accepted device's
// interface cannot be enumerated, or the enumeration ended on an error other
// than "no more items".
std::uint32_t ScanDevices(DeviceCatalogue* catalogue, std::uint32_t maxCount);

enum class PathSource {
    catalogue,    // entries[index].devicePath of the last scan (OpenBoard)
    enumeration,  // interface index of a fresh enumeration (GetDriverVersionText)
};

// Opens the device for read and write, shared, overlapped. Returns the
// handle, or kInvalidHandle when index is above 99, the interface cannot be
// enumerated ("Fail to enumerate device#%u\n"), its path does not fit, or
// CreateFileA fails.
platform::Handle OpenDevicePath(std::uint32_t index, PathSource source);

// The parsing rules of the two SetupAPI texts, public for their tests. Both
// read the zero-terminated text only up to its terminator, whatever it holds;
// a field the text does not supply is 0.
struct LocationNumbers {
    std::uint32_t bus;
    std::uint32_t device;
    std::uint32_t function;
};
LocationNumbers ParseLocationText(char const* text);

struct HardwareIds {
    std::uint32_t vendorId;
    std::uint32_t deviceId;
    std::uint32_t subsystemId;
    std::uint32_t subsystemVendorId;
};
HardwareIds ParseHardwareId(char const* text);

}  // namespace board
