// Placeholder stand-in: no driver, no device. Replaced by the simulated
// driver and board.
#include "platform/device.h"

namespace platform {
namespace {
DevInfoSet GetClassDevs(Guid const*, char const*, void*, std::uint32_t) { SetLastError(kErrorInvalidParameter); return kInvalidHandle; }
int EnumDeviceInfo(DevInfoSet, std::uint32_t, DevInfoData*) { SetLastError(kErrorNoMoreItems); return 0; }
int GetRegistryProperty(DevInfoSet, DevInfoData*, std::uint32_t, std::uint32_t*, std::uint8_t*, std::uint32_t, std::uint32_t*) { SetLastError(kErrorInvalidParameter); return 0; }
int EnumInterfaces(DevInfoSet, DevInfoData*, Guid const*, std::uint32_t, DeviceInterfaceData*) { SetLastError(kErrorNoMoreItems); return 0; }
int GetInterfaceDetail(DevInfoSet, DeviceInterfaceData*, void*, std::uint32_t, std::uint32_t*, DevInfoData*) { SetLastError(kErrorInvalidParameter); return 0; }
int DestroyList(DevInfoSet) { return 1; }
Handle OpenDevice(char const*, std::uint32_t, std::uint32_t, void*, std::uint32_t, std::uint32_t, Handle) { SetLastError(kErrorFileNotFound); return kInvalidHandle; }
int IoControl(Handle, std::uint32_t, void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*, void*) { SetLastError(kErrorInvalidHandle); return 0; }
int CloseDevice(Handle) { SetLastError(kErrorInvalidHandle); return 0; }
std::uint8_t Read8(void const volatile* a) { return *static_cast<std::uint8_t const volatile*>(a); }
std::uint16_t Read16(void const volatile* a) { return *static_cast<std::uint16_t const volatile*>(a); }
std::uint32_t Read32(void const volatile* a) { return *static_cast<std::uint32_t const volatile*>(a); }
std::uint64_t Read64(void const volatile* a) { return *static_cast<std::uint64_t const volatile*>(a); }
void Write8(void volatile* a, std::uint8_t v) { *static_cast<std::uint8_t volatile*>(a) = v; }
void Write16(void volatile* a, std::uint16_t v) { *static_cast<std::uint16_t volatile*>(a) = v; }
void Write32(void volatile* a, std::uint32_t v) { *static_cast<std::uint32_t volatile*>(a) = v; }
void Write64(void volatile* a, std::uint64_t v) { *static_cast<std::uint64_t volatile*>(a) = v; }
}  // namespace
constexpr DeviceCalls defaultDeviceCalls = {GetClassDevs, EnumDeviceInfo, GetRegistryProperty, EnumInterfaces, GetInterfaceDetail, DestroyList, OpenDevice, IoControl, CloseDevice, Read8, Read16, Read32, Read64, Write8, Write16, Write32, Write64};
constinit DeviceCalls deviceCalls = defaultDeviceCalls;
}  // namespace platform
