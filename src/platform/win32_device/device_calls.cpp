// The real device seam of the product DLL: SetupAPI, the driver handle and
// volatile accesses of exactly the given width to the mapped BARs.
#include <windows.h>
#include <setupapi.h>

#include "platform/device.h"

namespace platform {
namespace {

// The wrappers below reinterpret the seam's structs as the SetupAPI ones in place, without
// copying, so a size that differed would let the system read or write past the caller's object.
// These checks stop the build instead, though they compare sizes only, not the order of fields.
static_assert(sizeof(SP_DEVINFO_DATA) == sizeof(DevInfoData));
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == sizeof(DeviceInterfaceData));
static_assert(sizeof(GUID) == sizeof(Guid));
// Path offset and fixed size are separate numbers: in a 64-bit build the path starts at byte 4,
// right after cbSize, while padding brings the whole struct to 8.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == kInterfaceDetailPathOffset);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == kInterfaceDetailFixedSize);

// Failure comes back as INVALID_HANDLE_VALUE, not null. A set obtained here is released with
// DestroyList, not CloseDevice.
DevInfoSet GetClassDevs(Guid const* guid, char const* enumerator, void* hwnd, std::uint32_t flags) {
    return ::SetupDiGetClassDevsA(reinterpret_cast<GUID const*>(guid), enumerator, static_cast<HWND>(hwnd), flags);
}

// SetupAPI needs cbSize filled in by the caller before the call; past the last index it returns 0
// with ERROR_NO_MORE_ITEMS.
int EnumDeviceInfo(DevInfoSet set, std::uint32_t index, DevInfoData* data) {
    return ::SetupDiEnumDeviceInfo(set, index, reinterpret_cast<SP_DEVINFO_DATA*>(data));
}

int GetRegistryProperty(DevInfoSet set, DevInfoData* data, std::uint32_t property, std::uint32_t* type,
                        std::uint8_t* buffer, std::uint32_t size, std::uint32_t* required) {
    DWORD t = 0, r = 0;
    BOOL ok = ::SetupDiGetDeviceRegistryPropertyA(set, reinterpret_cast<SP_DEVINFO_DATA*>(data), property, &t, buffer,
                                                  size, &r);
    // Copied out even when the call failed, because a caller probing with too small a buffer gets
    // 0 back and still needs the required size.
    if (type) *type = t;
    if (required) *required = r;
    return ok;
}

int EnumInterfaces(DevInfoSet set, DevInfoData* data, Guid const* guid, std::uint32_t index,
                   DeviceInterfaceData* interfaceData) {
    return ::SetupDiEnumDeviceInterfaces(set, reinterpret_cast<SP_DEVINFO_DATA*>(data),
                                         reinterpret_cast<GUID const*>(guid), index,
                                         reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(interfaceData));
}

// Usually called twice: with no buffer it fails with ERROR_INSUFFICIENT_BUFFER but reports the
// size to allocate for the second call.
int GetInterfaceDetail(DevInfoSet set, DeviceInterfaceData* interfaceData, void* detail, std::uint32_t size,
                       std::uint32_t* required, DevInfoData* data) {
    DWORD r = 0;
    BOOL ok = ::SetupDiGetDeviceInterfaceDetailA(set, reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(interfaceData),
                                                 static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detail), size, &r,
                                                 reinterpret_cast<SP_DEVINFO_DATA*>(data));
    if (required) *required = r;
    return ok;
}

int DestroyList(DevInfoSet set) { return ::SetupDiDestroyDeviceInfoList(set); }

Handle OpenDevice(char const* path, std::uint32_t access, std::uint32_t share, void* sa, std::uint32_t creation,
                  std::uint32_t flags, Handle tmpl) {
    return ::CreateFileA(path, access, share, static_cast<LPSECURITY_ATTRIBUTES>(sa), creation, flags, tmpl);
}

int IoControl(Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
              std::uint32_t* returned, void* overlapped) {
    // DeviceIoControl demands a byte-count pointer when there is no OVERLAPPED, so a local stands
    // in and the caller's may be null.
    DWORD r = 0;
    BOOL ok = ::DeviceIoControl(device, code, in, inSize, out, outSize, &r, static_cast<LPOVERLAPPED>(overlapped));
    if (returned) *returned = r;
    return ok;
}

int CloseDevice(Handle device) { return ::CloseHandle(device); }

// The template argument fixes the access width; these plain functions give the table below an
// address for each width.
std::uint8_t Read8(void const volatile* a) { return LoadDeviceWord<std::uint8_t>(a); }
std::uint16_t Read16(void const volatile* a) { return LoadDeviceWord<std::uint16_t>(a); }
std::uint32_t Read32(void const volatile* a) { return LoadDeviceWord<std::uint32_t>(a); }
std::uint64_t Read64(void const volatile* a) { return LoadDeviceWord<std::uint64_t>(a); }
void Write8(void volatile* a, std::uint8_t v) { StoreDeviceWord<std::uint8_t>(a, v); }
void Write16(void volatile* a, std::uint16_t v) { StoreDeviceWord<std::uint16_t>(a, v); }
void Write32(void volatile* a, std::uint32_t v) { StoreDeviceWord<std::uint32_t>(a, v); }
void Write64(void volatile* a, std::uint64_t v) { StoreDeviceWord<std::uint64_t>(a, v); }

}  // namespace

// Entries are matched to fields by position, so their order must follow the declaration of
// DeviceCalls.
constexpr DeviceCalls defaultDeviceCalls = {
    GetClassDevs,
    EnumDeviceInfo,
    GetRegistryProperty,
    EnumInterfaces,
    GetInterfaceDetail,
    DestroyList,
    OpenDevice,
    IoControl,
    CloseDevice,
    Read8,
    Read16,
    Read32,
    Read64,
    Write8,
    Write16,
    Write32,
    Write64,
};
// The writable copy in use; constinit fills it before any dynamic initialiser runs, and the
// constant above keeps the real calls if entries here are replaced.
constinit DeviceCalls deviceCalls = defaultDeviceCalls;

}  // namespace platform
