// A board as the driver presents it, worked out once from its description:
// identity, SetupAPI texts, configuration space and the memory BARs.
#pragma once

#include <cstdint>
#include <string>

#include "sim/world_config.h"

namespace sim::detail {

inline constexpr std::uint64_t kMaxBarBytes = 256ull << 20;
// BAR 0 holds the register file up to CaptureStatus.
inline constexpr std::uint64_t kMinBar0Bytes = 0x4000;

struct BarLayout {
    bool present = false;  // a memory BAR with an address assigned
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool is64 = false;
    bool prefetchable = false;
};

struct BoardLayout {
    std::uint32_t bus = 0, device = 0, function = 0;
    std::uint32_t vendorId = 0, deviceId = 0, subsystemVendorId = 0, subsystemId = 0, revision = 0, classCode = 0;
    std::uint32_t headerType = 0;  // bits 0-6 of the header type byte
    ConfigSpace space;
    BarLayout bars[kBarSlots];
    std::string location;
    std::string hardwareIds;  // REG_MULTI_SZ: strings each ending in NUL, then one more NUL
    std::string devicePath;
};

bool LayOutBoard(BoardConfig const& config, BoardLayout* out, std::string* error);

// Bytes a memory write packet carries besides its payload: the 4-dword
// header of a 64-bit address, sequence number, LCRC and framing.
inline constexpr std::uint32_t kTlpOverheadBytes = 24;

// What the negotiated link (Link Status and Device Control of the PCI Express
// capability) lets the board's engine write into host memory.
struct LinkTiming {
    std::uint32_t speedCode = 0, width = 0, maxPayload = 0;
    // Payload bytes per second: transfers x lanes x encoding / 8, times
    // maxPayload / (maxPayload + kTlpOverheadBytes). 0: not timed (no PCI
    // Express capability, a speed code other than 1 to 5, no lanes, or a
    // reserved Max_Payload_Size), and the engine is not limited by the link.
    double payloadBytesPerSecond = 0;
};
LinkTiming TimeLink(ConfigSpace const& space);

// Whether a whole world description holds together (every board lays out,
// device paths differ, values lie in range).
bool CheckWorld(WorldConfig const& world, std::string* error);

}  // namespace sim::detail
