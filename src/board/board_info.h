// Board information and the link report: identity, PCI Express registers
// with the link's speed and width decoded, bridge version and channel count,
// BAR resources and version texts, and the console report made of them.
#pragma once

#include <cstdint>

namespace board {

// Speed values as the PCI Express Supported Link Speeds Vector has them:
// 2 = 2.5 GT/s, 4 = 5.0 GT/s, 8 = 8.0 GT/s.
struct BoardInfo {
    std::uint32_t vendorId;
    std::uint32_t deviceId;
    std::uint32_t vendorIdCopy;
    std::uint32_t deviceIdCopy;
    std::uint32_t classCode;
    std::uint32_t bus;
    std::uint32_t device;
    std::uint32_t function;
    std::uint32_t bridgeInfoMiddle;
    std::uint32_t dmaChannelCount;
    std::uint32_t bridgeInfo2Low;
    std::uint32_t pcieCapabilities;
    std::uint32_t deviceCapabilities;
    std::uint8_t reservedByte;
    std::uint8_t maxPayloadSupported;  // Max_Payload_Size code: 0 = 128 bytes .. 5 = 4096
    std::uint32_t deviceControl;
    std::uint8_t maxPayloadNegotiated;
    std::uint32_t deviceStatus;
    std::uint32_t linkCapabilities;
    std::uint8_t linkSpeedSupported;
    std::uint8_t linkWidthSupported;
    std::uint32_t linkControl;
    std::uint32_t linkStatus;
    std::uint8_t linkSpeedNegotiated;
    std::uint8_t linkWidthNegotiated;
    std::uint64_t barBusAddress[6];
    std::uint64_t barInfo64[6];
    std::uint64_t barUserAddress[6];
    std::uint32_t barInfo32[6];
    std::uint32_t barValid[6];
    std::uint32_t barIsMemory[6];
};

struct VersionInfo {
    std::uint32_t bridgeIpVersion;
    char const* driverVersion;   // library-owned, valid until the next GetBoardInfo
    char const* libraryVersion;  // "1.0.0"
};

// Fills either record (both may be absent). 0 done; 2 board index not below
// the board count; 1 the board is not open or BAR 0 not mapped (records
// untouched), or the driver version could not be read (records filled).
// A configuration-space failure leaves the PCI Express values at 0.
int GetBoardInfo(std::uint32_t board, BoardInfo* boardInfo, VersionInfo* versionInfo);

// Prints the board report of two records filled by GetBoardInfo.
void PrintBoardInfo(BoardInfo const* boardInfo, VersionInfo const* versionInfo);

// The speed value of a speed code (bits 0-3 of Link Capabilities or Link
// Status), given Link Capabilities 2.
std::uint8_t DecodeLinkSpeed(std::uint32_t speedCode, std::uint32_t linkCapabilities2);

}  // namespace board
