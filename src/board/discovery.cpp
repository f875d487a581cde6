#include "board/discovery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/dma_buffers.h"
#include "platform/device.h"

namespace board {
namespace {

using platform::deviceCalls;

constexpr std::uint32_t kInterfaceFlags = platform::kDigcfPresent | platform::kDigcfDeviceInterface;
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Length of a text that may lack its terminator within `limit` bytes.
std::size_t BoundedLength(char const* text, std::size_t limit) {
    std::size_t length = 0;
    while (length < limit && text[length] != '\0') ++length;
    return length;
}

// ---- location text ---------------------------------------------------------------

// Where the number that ends before the comma at `comma` begins: one after
// the last space before it, looking no further back than position 1.
std::size_t NumberStart(char const* text, std::size_t comma) {
    for (std::size_t p = comma; p > 1; --p)
        if (text[p - 1] == ' ') return p;
    return 1;
}

// Each character of [begin, end) is one decimal position; anything but a
// digit counts as 0 there (so "1a" reads as 10).
std::uint32_t PositionalDecimal(char const* text, std::size_t begin, std::size_t end) {
    std::uint32_t value = 0;
    for (std::size_t p = begin; p < end; ++p) {
        char const c = text[p];
        value = value * 10 + ((c >= '0' && c <= '9') ? static_cast<std::uint32_t>(c - '0') : 0);
    }
    return value;
}

// Leading white space, an optional sign, then decimal digits up to the first
// other character; wraps like an unsigned conversion, the same on both systems.
std::uint32_t LeadingDecimal(char const* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    std::uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<std::uint32_t>(*text - '0');
    return negative ? 0u - value : value;
}

// ---- hardware id -------------------------------------------------------------------

std::size_t FindUnderscore(char const* text, std::size_t length, std::size_t from) {
    if (from > length) return kNotFound;
    char const* found = std::strchr(text + from, '_');
    return found == nullptr ? kNotFound : static_cast<std::size_t>(found - text);
}

// The (up to) four characters at `from`, read as a hexadecimal number.
std::uint32_t HexGroup(char const* text, std::size_t length, std::size_t from) {
    char group[5] = {};
    for (std::size_t i = 0; i < 4 && from + i < length; ++i) group[i] = text[from + i];
    return static_cast<std::uint32_t>(std::strtoul(group, nullptr, 16));
}

// ---- SetupAPI ---------------------------------------------------------------------------

enum class PathResult { ok, unavailable, tooLong };

// DevicePath of one interface into path (kDevicePathCapacity bytes). A path
// that does not fit is refused rather than cut: a cut path could name
// another device.
PathResult ReadInterfacePath(platform::DevInfoSet set, platform::DeviceInterfaceData* interfaceData, char* path,
                             std::size_t* length) {
    alignas(8) std::uint8_t detail[kInterfaceDetailBufferSize] = {};
    std::uint32_t const cbSize = platform::kInterfaceDetailFixedSize;
    std::memcpy(detail, &cbSize, sizeof cbSize);
    platform::DevInfoData devInfo{};
    devInfo.cbSize = sizeof devInfo;
    std::uint32_t required = 0;
    if (deviceCalls.SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, sizeof detail, &required, &devInfo) ==
        0) {
        // A path too long even for the detail buffer: the size it needs
        // holds the fixed part, the path and its terminator.
        if (platform::GetLastError() != platform::kErrorInsufficientBuffer ||
            required <= platform::kInterfaceDetailPathOffset + 1)
            return PathResult::unavailable;
        *length = required - platform::kInterfaceDetailPathOffset - 1;
        return PathResult::tooLong;
    }
    char const* devicePath = reinterpret_cast<char const*>(detail + platform::kInterfaceDetailPathOffset);
    *length = BoundedLength(devicePath, sizeof detail - platform::kInterfaceDetailPathOffset);
    if (*length >= kDevicePathCapacity) return PathResult::tooLong;
    std::memcpy(path, devicePath, *length);
    path[*length] = '\0';
    return PathResult::ok;
}

void PrintPathTooLong(std::uint32_t index, std::size_t length) {
    std::printf("Device path of device#%u is too long (%zu characters).\n", index, length);
}

// One registry property into a zeroed buffer with room for a terminator, so
// the texts can be parsed whatever the property held (or when it could not
// be read at all).
void ReadProperty(platform::DevInfoSet set, platform::DevInfoData* devInfo, std::uint32_t property,
                  std::uint8_t (&buffer)[kPropertyBufferSize + 1]) {
    std::memset(buffer, 0, sizeof buffer);
    deviceCalls.SetupDiGetDeviceRegistryPropertyA(set, devInfo, property, nullptr, buffer, kPropertyBufferSize,
                                                  nullptr);
    buffer[kPropertyBufferSize] = 0;
}

CatalogueEntry* FirstFreeEntry(DeviceCatalogue* catalogue) {
    for (CatalogueEntry& e : catalogue->entries)
        if (e.vendorId == 0 && e.deviceId == 0) return &e;
    return nullptr;
}

}  // namespace

LocationNumbers ParseLocationText(char const* text) {
    LocationNumbers numbers{};
    char const* firstComma = std::strchr(text, ',');
    if (firstComma == nullptr) return numbers;
    std::size_t const c1 = static_cast<std::size_t>(firstComma - text);
    numbers.bus = PositionalDecimal(text, NumberStart(text, c1), c1);

    char const* secondComma = std::strchr(firstComma + 1, ',');
    if (secondComma == nullptr) return numbers;
    std::size_t const c2 = static_cast<std::size_t>(secondComma - text);
    numbers.device = PositionalDecimal(text, NumberStart(text, c2), c2);

    char const* function = secondComma + 1;
    char const* lastSpace = std::strrchr(function, ' ');
    numbers.function = LeadingDecimal(lastSpace != nullptr ? lastSpace + 1 : function);
    return numbers;
}

HardwareIds ParseHardwareId(char const* text) {
    HardwareIds ids{};
    std::size_t const length = std::strlen(text);
    std::size_t const u1 = FindUnderscore(text, length, 0);
    if (u1 == kNotFound) return ids;
    ids.vendorId = HexGroup(text, length, u1 + 1);
    std::size_t const u2 = FindUnderscore(text, length, u1 + 5);
    if (u2 == kNotFound) return ids;
    ids.deviceId = HexGroup(text, length, u2 + 1);
    std::size_t const u3 = FindUnderscore(text, length, u2 + 5);
    if (u3 == kNotFound) return ids;
    ids.subsystemId = HexGroup(text, length, u3 + 1);
    ids.subsystemVendorId = HexGroup(text, length, u3 + 5);
    return ids;
}

std::uint32_t ScanDevices(DeviceCatalogue* catalogue, std::uint32_t maxCount) {
    if (maxCount > kCatalogueCapacity) {
        std::printf("Cannot scan more than %d devices.\n", static_cast<int>(kCatalogueCapacity));
        return 0;
    }
    platform::DevInfoSet set =
        deviceCalls.SetupDiGetClassDevsA(&platform::kVemoInterfaceGuid, nullptr, nullptr, kInterfaceFlags);
    if (set == platform::kInvalidHandle) return 0;

    catalogue->count = 0;
    std::uint32_t member = 0;
    platform::DevInfoData devInfo{};
    devInfo.cbSize = sizeof devInfo;
    // The error that ended the enumeration decides whether the scan is
    // complete; errors of single property reads before it do not.
    std::uint32_t endError = platform::kErrorSuccess;
    bool more = deviceCalls.SetupDiEnumDeviceInfo(set, member, &devInfo) != 0;
    if (!more) endError = platform::GetLastError();

    std::uint8_t configFlags[kPropertyBufferSize + 1];
    std::uint8_t location[kPropertyBufferSize + 1];
    std::uint8_t hardwareId[kPropertyBufferSize + 1];
    while (more) {
        ReadProperty(set, &devInfo, platform::kSpdrpConfigFlags, configFlags);
        ReadProperty(set, &devInfo, platform::kSpdrpLocationInformation, location);
        ReadProperty(set, &devInfo, platform::kSpdrpHardwareId, hardwareId);
        LocationNumbers const where = ParseLocationText(reinterpret_cast<char const*>(location));
        HardwareIds const ids = ParseHardwareId(reinterpret_cast<char const*>(hardwareId));

        bool const passes = (catalogue->vendorFilter == 0 || catalogue->vendorFilter == ids.vendorId) &&
                            (catalogue->deviceFilter == 0 || catalogue->deviceFilter == ids.deviceId);
        // A device without readable ids is not catalogued: its entry would
        // read as free and be overwritten by the next device.
        bool const identified = ids.vendorId != 0 || ids.deviceId != 0;
        CatalogueEntry* entry = passes && identified ? FirstFreeEntry(catalogue) : nullptr;
        if (entry != nullptr) {
            entry->bus = where.bus;
            entry->device = where.device;
            entry->function = where.function;
            entry->vendorId = ids.vendorId;
            entry->deviceId = ids.deviceId;
            entry->subsystemVendorId = ids.subsystemVendorId;
            entry->subsystemId = ids.subsystemId;
            entry->configFlags =
                static_cast<std::uint32_t>(configFlags[0]) | static_cast<std::uint32_t>(configFlags[1]) << 8 |
                static_cast<std::uint32_t>(configFlags[2]) << 16 | static_cast<std::uint32_t>(configFlags[3]) << 24;
            entry->devicePath[0] = '\0';

            platform::DeviceInterfaceData interfaceData{};
            interfaceData.cbSize = sizeof interfaceData;
            if (deviceCalls.SetupDiEnumDeviceInterfaces(set, nullptr, &platform::kVemoInterfaceGuid, member,
                                                        &interfaceData) == 0) {
                deviceCalls.SetupDiDestroyDeviceInfoList(set);
                return 0;
            }
            std::size_t length = 0;
            if (ReadInterfacePath(set, &interfaceData, entry->devicePath, &length) == PathResult::tooLong)
                PrintPathTooLong(member, length);
            ++catalogue->count;
        }

        if (catalogue->count >= maxCount) {
            std::printf("Found more than %u VEMO PCI devices. Scan stopped.\n", maxCount);
            endError = platform::kErrorSuccess;
            break;
        }
        // A catalogue that was not cleared before the scan may have no room.
        if (passes && identified && entry == nullptr) {
            endError = platform::kErrorSuccess;
            break;
        }
        ++member;
        more = deviceCalls.SetupDiEnumDeviceInfo(set, member, &devInfo) != 0;
        if (!more) endError = platform::GetLastError();
    }
    deviceCalls.SetupDiDestroyDeviceInfoList(set);
    if (endError != platform::kErrorSuccess && endError != platform::kErrorNoMoreItems) return 0;
    return catalogue->count;
}

int RescanCatalogue(std::uint32_t vendor, std::uint32_t device) {
    LibraryState& s = libraryState;
    std::memset(&s.catalogue, 0, sizeof s.catalogue);
    s.catalogue.vendorFilter = vendor;
    s.catalogue.deviceFilter = device;
    std::uint32_t const n = ScanDevices(&s.catalogue, kCatalogueCapacity);
    if (n == 0) return 1;

    for (std::uint32_t i = 0; i < kCatalogueCapacity; ++i) {
        std::memset(&s.resources[i], 0, sizeof s.resources[i]);
        s.handleSlots[i] = -1;
        s.matchIndex[i] = -1;
        s.deviceHandles[i] = platform::kInvalidHandle;
    }
    MarkAllSgSlotsFree();

    // Board k is the k-th counted device; its slot names its catalogue entry.
    std::int32_t k = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        CatalogueEntry const& e = s.catalogue.entries[i];
        if (IsCountedBoard(e.vendorId, e.configFlags)) s.matchIndex[k++] = static_cast<std::int32_t>(i);
    }
    return 0;
}

platform::Handle OpenDevicePath(std::uint32_t index, PathSource source) {
    if (index >= kCatalogueCapacity) return platform::kInvalidHandle;
    char path[kDevicePathCapacity] = {};
    if (source == PathSource::catalogue) {
        char const* stored = libraryState.catalogue.entries[index].devicePath;
        std::size_t const length = BoundedLength(stored, kDevicePathCapacity);
        if (length >= kDevicePathCapacity) {
            PrintPathTooLong(index, length);
            return platform::kInvalidHandle;
        }
        std::memcpy(path, stored, length);
    } else {
        platform::DevInfoSet set =
            deviceCalls.SetupDiGetClassDevsA(&platform::kVemoInterfaceGuid, nullptr, nullptr, kInterfaceFlags);
        if (set == platform::kInvalidHandle) {
            std::printf("Fail to enumerate device#%u\n", index);
            return platform::kInvalidHandle;
        }
        platform::DeviceInterfaceData interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (deviceCalls.SetupDiEnumDeviceInterfaces(set, nullptr, &platform::kVemoInterfaceGuid, index,
                                                    &interfaceData) == 0) {
            deviceCalls.SetupDiDestroyDeviceInfoList(set);
            std::printf("Fail to enumerate device#%u\n", index);
            return platform::kInvalidHandle;
        }
        std::size_t length = 0;
        PathResult const result = ReadInterfacePath(set, &interfaceData, path, &length);
        deviceCalls.SetupDiDestroyDeviceInfoList(set);
        if (result == PathResult::tooLong) {
            PrintPathTooLong(index, length);
            return platform::kInvalidHandle;
        }
    }
    return deviceCalls.CreateFileA(path, platform::kGenericRead | platform::kGenericWrite,
                                   platform::kFileShareRead | platform::kFileShareWrite, nullptr,
                                   platform::kOpenExisting, platform::kFileFlagOverlapped, nullptr);
}

}  // namespace board
