#include "board/board_info.h"

#include <cstdio>
#include <cstring>

#include "board/driver_commands.h"
#include "board/library_lifecycle.h"
#include "board/library_state.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "engine/report_words.h"

namespace board {

namespace words = engine::words;
namespace {

// The texts VersionInfo points at; rewritten by every GetBoardInfo.
constinit char driverVersionText[kDriverVersionTextCapacity] = {};
// The size includes the terminator (6 bytes), so the memcpy in GetBoardInfo copies a complete
// string.
constinit char libraryVersionText[sizeof "1.0.0"] = {};

constexpr std::uint32_t kSupportedSpeedsVectorMask = 0xEu;  // bits 1-3 of Link Capabilities 2
// Link Capabilities and Link Status hold speed and width at the same bit positions, so one shift
// and two masks serve both registers.
constexpr std::uint32_t kLinkWidthShift = 4;                // bits 4-9
constexpr std::uint32_t kLinkWidthMask = 0x3Fu;
constexpr std::uint32_t kSpeedCodeMask = 0xFu;

// Code n stands for 128 << n bytes, so 2 gives 512. The callers' 3-bit field can also hold 6 and
// 7, which the bound keeps from reading past the table.
char const* PayloadText(std::uint8_t code) {
    static char const* const texts[] = {"128 bytes", "256 bytes", "512 bytes", "1KB", "2KB", "4KB"};
    return code < 6 ? texts[code] : "---";
}

// Expects a decoded speed, not the register's speed code. Other values print in hex; after a
// failed configuration read the speed is 0 and shows as [0x00000000].
void PrintSpeed(std::uint8_t speed) {
    switch (speed) {
        case 2: std::fputs("2.5 GT/s", stdout); break;
        case 4: std::fputs("5.0 GT/s", stdout); break;
        case 8: std::fputs("8.0 GT/s", stdout); break;
        default: std::printf("[0x%08X]", static_cast<unsigned>(speed)); break;
    }
}

char const* WidthText(std::uint8_t width) {
    switch (width) {
        case 1: return "x1";
        case 2: return "x2";
        case 4: return "x4";
        case 8: return "x8";
        case 12: return "x12";
        case 16: return "x16";
        case 32: return "x32";
        default: return "---";
    }
}

}  // namespace

// Speed code n names bit n of the supported speeds vector, so code 3 with vector bits 0xE gives 1
// << 3 = 8. A speed the vector lacks gives 0. The code must stay below 32 for the shift to be
// defined; the callers here mask it to 4 bits.
std::uint8_t DecodeLinkSpeed(std::uint32_t speedCode, std::uint32_t linkCapabilities2) {
    if ((linkCapabilities2 & kSupportedSpeedsVectorMask) != 0)
        return static_cast<std::uint8_t>((1u << speedCode) & linkCapabilities2);
    // With no vector reported, doubling gives codes 1 and 2 the same values as the branch above: 2
    // and 4.
    return static_cast<std::uint8_t>(speedCode * 2);
}

int GetBoardInfo(std::uint32_t board, BoardInfo* boardInfo, VersionInfo* versionInfo) {
    // A console event cannot close the library while the arrays are read.
    LibraryStateGuard guard;
    LibraryState const& s = libraryState;
    // Checked under the guard, because closing the library on another thread could change the
    // count and the arrays it bounds.
    if (board >= s.boardCount) return 2;

    // By position: 0 PCI Express capabilities (high half), 1 Device Capabilities, 2 Device Control
    // and Status, 3 Link Capabilities, 4 Link Capabilities 2, 5 Link Control and Status, 7 class
    // code. Value 6 is parsed only to reach 7.
    std::uint32_t values[8] = {};
    if (boardInfo != nullptr) {
        char text[kCapabilityTextCapacity] = {};
        GetPcieCapabilityText(board, text, sizeof text);
        // Values the text does not supply (a failed read, or the too-small
        // message) stay 0.
        std::sscanf(text, "%X, %X, %X, %X, %X, %X, %X, %X", &values[0], &values[1], &values[2], &values[3], &values[4],
                    &values[5], &values[6], &values[7]);
    }
    // Either record needs BAR 0: the bridge version comes from the same
    // register as the channel count.
    if (!IsBoardOpen(board) || s.barAddresses == nullptr || s.barAddresses[board][0] == nullptr) return 1;
    std::uint32_t bridgeInfo2 = 0;
    std::uint32_t bridgeInfo = 0;
    ReadBar(board, 0, reg::kBridgeInfo2, sizeof bridgeInfo2, &bridgeInfo2, sizeof bridgeInfo2);
    ReadBar(board, 0, reg::kBridgeInfo, sizeof bridgeInfo, &bridgeInfo, sizeof bridgeInfo);

    if (boardInfo != nullptr) {
        BoardIds const& ids = s.boardIdTable[board];
        DeviceResources const& r = s.resources[board];
        BoardInfo& b = *boardInfo;
        std::uint32_t const linkCapabilities2 = values[4];
        b.vendorId = ids.vendorId;
        b.deviceId = ids.deviceId;
        b.vendorIdCopy = ids.vendorId;
        b.deviceIdCopy = ids.deviceId;
        b.classCode = values[7];
        b.bus = ids.bus;
        b.device = ids.device;
        b.function = ids.function;
        b.bridgeInfoMiddle = (bridgeInfo >> reg::kBridgeInfoMiddleShift) & reg::kBridgeInfoMiddleMask;
        b.dmaChannelCount = (bridgeInfo >> reg::kBridgeChannelCountShift) & reg::kBridgeChannelCountMask;
        b.bridgeInfo2Low = bridgeInfo2 & reg::kBridgeInfo2LowMask;
        // The low half of this dword holds the capability id and the next pointer, so it is
        // dropped.
        b.pcieCapabilities = values[0] >> 16;
        b.deviceCapabilities = values[1];
        b.reservedByte = 0;
        b.maxPayloadSupported = static_cast<std::uint8_t>(values[1] & 0x7u);
        b.deviceControl = values[2] & 0xFFFFu;
        // Bits 5-7 of Device Control hold the payload code in force: 0x2830 gives 1, which is 256
        // bytes.
        b.maxPayloadNegotiated = static_cast<std::uint8_t>((b.deviceControl >> 5) & 0x7u);
        b.deviceStatus = values[2] >> 16;
        b.linkCapabilities = values[3];
        b.linkSpeedSupported = DecodeLinkSpeed(values[3] & kSpeedCodeMask, linkCapabilities2);
        // For example 0x843 has speed code 3 and width 4, reported as x4.
        b.linkWidthSupported = static_cast<std::uint8_t>((values[3] >> kLinkWidthShift) & kLinkWidthMask);
        b.linkControl = values[5] & 0xFFFFu;
        b.linkStatus = values[5] >> 16;
        b.linkSpeedNegotiated = DecodeLinkSpeed(b.linkStatus & kSpeedCodeMask, linkCapabilities2);
        b.linkWidthNegotiated = static_cast<std::uint8_t>((b.linkStatus >> kLinkWidthShift) & kLinkWidthMask);
        for (int i = 0; i < kBarCount; ++i) {
            b.barBusAddress[i] = r.barBusAddress[i];
            b.barInfo64[i] = r.barInfo64[i];
            b.barUserAddress[i] = r.barUserAddress[i];
            b.barInfo32[i] = r.barInfo32[i];
            b.barValid[i] = r.barValid[i];
            b.barIsMemory[i] = r.barIsMemory[i];
        }
    }

    int result = 0;
    if (versionInfo != nullptr) {
        versionInfo->bridgeIpVersion = bridgeInfo & reg::kBridgeIpVersionMask;
        std::memcpy(libraryVersionText, "1.0.0", sizeof libraryVersionText);
        versionInfo->libraryVersion = libraryVersionText;
        // Both pointers are set before the driver is asked, so the record still points at library
        // buffers when the version read fails and the result becomes 1.
        versionInfo->driverVersion = driverVersionText;
        if (GetDriverVersionText(board, driverVersionText) == 0) result = 1;
    }
    return result;
}

void PrintBoardInfo(BoardInfo const* boardInfo, VersionInfo const* versionInfo) {
    if (boardInfo == nullptr) {
        std::printf("Invalid device info.\n");
        return;
    }
    if (versionInfo == nullptr) {
        std::printf("Invalid version info.\n");
        return;
    }
    BoardInfo const& b = *boardInfo;
    std::printf("%s%s\n%s%s\n", words::kApiVersionLabel, versionInfo->libraryVersion, words::kDriverVersionLabel,
                versionInfo->driverVersion);
    std::printf("%s0x%X\n", words::kVendorIdLabel, b.vendorId);
    std::printf("%s0x%X\n", words::kDeviceIdLabel, b.deviceId);
    std::printf("%s%X\n", words::kBridgeVersionLabel, versionInfo->bridgeIpVersion);
    std::printf("%s%X\n", words::kChannelCountLabel, b.dmaChannelCount);
    std::printf("%s%s", words::kPayloadSupportedLabel, PayloadText(b.maxPayloadSupported));
    std::printf("\n%s%s", words::kPayloadNegotiatedLabel, PayloadText(b.maxPayloadNegotiated));
    std::printf("\n%s", words::kSpeedSupportedLabel);
    PrintSpeed(b.linkSpeedSupported);
    std::printf("\n%s%s", words::kWidthSupportedLabel, WidthText(b.linkWidthSupported));
    std::printf("\n%s", words::kSpeedNegotiatedLabel);
    PrintSpeed(b.linkSpeedNegotiated);
    std::printf("\n%s%s", words::kWidthNegotiatedLabel, WidthText(b.linkWidthNegotiated));
    std::printf("\n\n");
}

}  // namespace board
