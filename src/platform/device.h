// The device seam: the SetupAPI enumeration calls, the driver handle
// (CreateFileA on a device path, DeviceIoControl, CloseHandle) and the
// accessors of device memory (mapped BARs). All of it goes through one table
// of function pointers, `deviceCalls`, which the linked implementation fills
// with constant initialisation:
//   - platform/win32_device/: the real Windows calls and volatile
//     loads and stores (the product DLL);
//   - sim/: the stand-in driver and board (Linux, the Windows test build and
//     vemostream-sim.dll).
// Failures of chosen calls with chosen Windows errors come from the stand-in's
// fault list (sim/world_config.h), so the library's code is the same whichever
// implementation stands behind the table.
//
// Results follow the Windows conventions: BOOL-like results are non-zero on
// success and zero on failure with the reason in platform::GetLastError().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

inline bool operator==(Guid const& a, Guid const& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// Device interface class of the board's kernel driver.
inline constexpr Guid kVemoInterfaceGuid = {
    0x29D2A384, 0x2E47, 0x49B5, {0xAE, 0xBF, 0x69, 0x62, 0xC2, 0x2B, 0xD7, 0xC2}};

// HDEVINFO; kInvalidHandle on failure.
using DevInfoSet = void*;

// SP_DEVINFO_DATA (64-bit layout).
struct DevInfoData {
    std::uint32_t cbSize;  // 32
    Guid classGuid;
    std::uint32_t devInst;
    std::uintptr_t reserved;
};
static_assert(sizeof(DevInfoData) == 32);

// SP_DEVICE_INTERFACE_DATA (64-bit layout).
struct DeviceInterfaceData {
    std::uint32_t cbSize;  // 32
    Guid interfaceClassGuid;
    std::uint32_t flags;
    std::uintptr_t reserved;
};
static_assert(sizeof(DeviceInterfaceData) == 32);

// SP_DEVICE_INTERFACE_DETAIL_DATA_A: cbSize (8 on 64-bit Windows, the fixed
// part) followed by the NUL-terminated DevicePath.
inline constexpr std::uint32_t kInterfaceDetailFixedSize = 8;
inline constexpr std::size_t kInterfaceDetailPathOffset = 4;

inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;

inline constexpr std::uint32_t kSpdrpHardwareId = 1;
inline constexpr std::uint32_t kSpdrpConfigFlags = 10;
inline constexpr std::uint32_t kSpdrpLocationInformation = 13;

inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 1;
inline constexpr std::uint32_t kFileShareWrite = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000u;

struct DeviceCalls {
    // SetupDiGetClassDevsA(guid, enumerator, hwndParent, flags): the set of
    // devices exposing the interface class; kInvalidHandle on failure.
    DevInfoSet (*SetupDiGetClassDevsA)(Guid const* classGuid, char const* enumerator, void* hwndParent,
                                       std::uint32_t flags);
    // Member `index` of the set into *data (cbSize set by the caller);
    // zero with ERROR_NO_MORE_ITEMS past the last member.
    int (*SetupDiEnumDeviceInfo)(DevInfoSet set, std::uint32_t index, DevInfoData* data);
    // A registry property of a member into buffer (size bytes); zero on
    // failure (ERROR_INSUFFICIENT_BUFFER when it does not fit).
    int (*SetupDiGetDeviceRegistryPropertyA)(DevInfoSet set, DevInfoData* data, std::uint32_t property,
                                             std::uint32_t* propertyRegDataType, std::uint8_t* buffer,
                                             std::uint32_t size, std::uint32_t* requiredSize);
    // Interface `index` of the class (data null: across the whole set).
    int (*SetupDiEnumDeviceInterfaces)(DevInfoSet set, DevInfoData* data, Guid const* interfaceClassGuid,
                                       std::uint32_t index, DeviceInterfaceData* interfaceData);
    // The interface's detail (cbSize and DevicePath) into detail, size bytes.
    int (*SetupDiGetDeviceInterfaceDetailA)(DevInfoSet set, DeviceInterfaceData* interfaceData, void* detail,
                                            std::uint32_t size, std::uint32_t* requiredSize,
                                            DevInfoData* deviceInfoData);
    int (*SetupDiDestroyDeviceInfoList)(DevInfoSet set);

    // CreateFileA on a device interface path; kInvalidHandle on failure.
    Handle (*CreateFileA)(char const* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                          void* securityAttributes, std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes,
                          Handle templateFile);
    // DeviceIoControl; completes before it returns when overlapped is null.
    int (*DeviceIoControl)(Handle device, std::uint32_t ioControlCode, void* inBuffer, std::uint32_t inSize,
                           void* outBuffer, std::uint32_t outSize, std::uint32_t* bytesReturned, void* overlapped);
    // CloseHandle on a device handle.
    int (*CloseHandle)(Handle device);

    // Device memory: one access of exactly the given width at a mapped BAR
    // address, never merged, split or reordered with its neighbours.
    std::uint8_t (*Read8)(void const volatile* address);
    std::uint16_t (*Read16)(void const volatile* address);
    std::uint32_t (*Read32)(void const volatile* address);
    std::uint64_t (*Read64)(void const volatile* address);
    void (*Write8)(void volatile* address, std::uint8_t value);
    void (*Write16)(void volatile* address, std::uint16_t value);
    void (*Write32)(void volatile* address, std::uint32_t value);
    void (*Write64)(void volatile* address, std::uint64_t value);
};

// One volatile access of exactly sizeof(T) bytes at any address, for the
// implementations of the accessors above. A BAR offset need not be a
// multiple of the width, and through a plain T pointer such an access would
// be undefined; through a packed record it is defined, and x86 still makes
// it one access.
template <typename T>
struct [[gnu::packed]] DeviceWord {
    T value;
};
template <typename T>
T LoadDeviceWord(void const volatile* address) {
    return static_cast<DeviceWord<T> const volatile*>(address)->value;
}
template <typename T>
void StoreDeviceWord(void volatile* address, T value) {
    static_cast<DeviceWord<T> volatile*>(address)->value = value;
}

// The table in use. Defined by the linked implementation.
extern DeviceCalls deviceCalls;
// The table as the implementation defined it, for tests to restore entries.
extern DeviceCalls const defaultDeviceCalls;

}  // namespace platform
