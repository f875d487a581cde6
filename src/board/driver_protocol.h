// The contract with the board's kernel driver: the ten I/O control codes and
// every record exchanged with them, byte for byte, plus the scatter-gather
// descriptor format that the DMA engine reads in host memory. The stand-in
// driver (src/sim/) includes this same header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::proto {

// ---- I/O control codes ---------------------------------------------------------
// Windows layout: device type (bits 31-16), access (15-14), function (13-2),
// method (1-0). Every code has device type 0x8000.

inline constexpr std::uint32_t kDeviceType = 0x8000;
inline constexpr std::uint32_t kMethodBuffered = 0;
inline constexpr std::uint32_t kMethodInDirect = 1;
inline constexpr std::uint32_t kAccessAny = 0;
inline constexpr std::uint32_t kAccessReadWrite = 3;

constexpr std::uint32_t ControlCode(std::uint32_t function, std::uint32_t method, std::uint32_t access) {
    return (kDeviceType << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr std::uint32_t kVemoReadConfig = ControlCode(0x800, kMethodBuffered, kAccessReadWrite);
inline constexpr std::uint32_t kVemoGetResourceInfo = ControlCode(0x805, kMethodBuffered, kAccessReadWrite);
inline constexpr std::uint32_t kVemoAllocDmaMemory = ControlCode(0x807, kMethodBuffered, kAccessReadWrite);
inline constexpr std::uint32_t kVemoFreeDmaMemory = ControlCode(0x809, kMethodBuffered, kAccessReadWrite);
inline constexpr std::uint32_t kVemoLockPageList = ControlCode(0x811, kMethodInDirect, kAccessReadWrite);
inline constexpr std::uint32_t kVemoClearPageList = ControlCode(0x813, kMethodBuffered, kAccessAny);
inline constexpr std::uint32_t kVemoGetDriverVersion = ControlCode(0x822, kMethodBuffered, kAccessAny);
inline constexpr std::uint32_t kVemoUserModeAdd = ControlCode(0x824, kMethodBuffered, kAccessReadWrite);
inline constexpr std::uint32_t kVemoUserModeRemove = ControlCode(0x825, kMethodBuffered, kAccessReadWrite);
inline constexpr std::uint32_t kVemoCancelWait = ControlCode(0x828, kMethodBuffered, kAccessAny);

static_assert(kVemoReadConfig == 0x8000E000u);
static_assert(kVemoGetResourceInfo == 0x8000E014u);
static_assert(kVemoAllocDmaMemory == 0x8000E01Cu);
static_assert(kVemoFreeDmaMemory == 0x8000E024u);
static_assert(kVemoLockPageList == 0x8000E045u);
static_assert(kVemoClearPageList == 0x8000204Cu);
static_assert(kVemoGetDriverVersion == 0x80002088u);
static_assert(kVemoUserModeAdd == 0x8000E090u);
static_assert(kVemoUserModeRemove == 0x8000E094u);
static_assert(kVemoCancelWait == 0x800020A0u);

// The command number a failure print shows: function and access bits.
constexpr std::uint32_t CommandNumber(std::uint32_t code) { return (code >> 2) & 0x3FFF; }
static_assert(CommandNumber(kVemoReadConfig) == 0x3800);
static_assert(CommandNumber(kVemoLockPageList) == 0x3811);
static_assert(CommandNumber(kVemoClearPageList) == 0x813);

// ---- VemoReadConfig ----------------------------------------------------------

struct ConfigRequest {
    std::uint32_t zero;         // 0
    std::uint32_t offset;       // configuration-space byte offset, multiple of 4
    std::uint64_t destination;  // address of the caller's 4-byte destination
    std::uint32_t byteCount;    // 4
    std::uint32_t unused;       // not set by the library; ignored by the driver
};
static_assert(sizeof(ConfigRequest) == 24);
static_assert(offsetof(ConfigRequest, offset) == 4);
static_assert(offsetof(ConfigRequest, destination) == 8);
static_assert(offsetof(ConfigRequest, byteCount) == 16);
static_assert(offsetof(ConfigRequest, unused) == 20);

// ---- VemoGetDriverVersion -------------------------------------------------------

struct DriverVersionReply {
    std::uint32_t revision;
    std::uint32_t minor;
    std::uint32_t major;
};
static_assert(sizeof(DriverVersionReply) == 12);
static_assert(offsetof(DriverVersionReply, minor) == 4);
static_assert(offsetof(DriverVersionReply, major) == 8);

// ---- VemoGetResourceInfo, VemoUserModeAdd, VemoUserModeRemove ---------------------

inline constexpr int kBarCount = 6;
inline constexpr std::uint8_t kResourceInfoRequest = 2;     // the single input byte
inline constexpr std::uint32_t kResourceKindMapAll = 2;     // library maps every present BAR
inline constexpr std::uint32_t kResourceKindMatchOnly = 3;  // library maps nothing

struct ResourceInfo {
    std::uint32_t resourceKind;
    std::uint32_t word4;  // not interpreted
    std::uint32_t word8;  // not interpreted
    std::uint32_t barIndex;
    std::uint64_t barBusAddress[kBarCount];  // 0 = BAR absent
    std::uint32_t barInfo32[kBarCount];
    std::uint64_t barInfo64[kBarCount];
    std::uint64_t barUserAddress[kBarCount];
    std::uint8_t tail[24];  // not interpreted
};
static_assert(sizeof(ResourceInfo) == 208);
static_assert(offsetof(ResourceInfo, barIndex) == 12);
static_assert(offsetof(ResourceInfo, barBusAddress) == 16);
static_assert(offsetof(ResourceInfo, barInfo32) == 64);
static_assert(offsetof(ResourceInfo, barInfo64) == 88);
static_assert(offsetof(ResourceInfo, barUserAddress) == 136);
static_assert(offsetof(ResourceInfo, tail) == 184);

// ---- VemoLockPageList, VemoClearPageList --------------------------------------------

inline constexpr std::uint32_t kPageSize = 4096;
inline constexpr std::uint32_t kPageShift = 12;

constexpr std::uint32_t PageCount(std::uint32_t size) { return ((size - 1) >> kPageShift) + 1; }

struct PageLockRequest {
    std::uint64_t userAddress;
    std::uint32_t size;
    std::uint32_t pageCount;  // ((size - 1) >> 12) + 1
    std::uint8_t byte16;      // 0
    std::uint8_t byte17;      // 1
    std::uint8_t reserved[6];
};
static_assert(sizeof(PageLockRequest) == 24);
static_assert(offsetof(PageLockRequest, size) == 8);
static_assert(offsetof(PageLockRequest, pageCount) == 12);
static_assert(offsetof(PageLockRequest, byte16) == 16);
static_assert(offsetof(PageLockRequest, byte17) == 17);

struct PageListEntry {
    std::uint32_t length;  // bytes of memory the entry describes
    std::uint32_t count;   // first entry only: number of valid entries
    std::uint64_t busAddress;
    std::uint8_t unused[24];
};
static_assert(sizeof(PageListEntry) == 40);
static_assert(offsetof(PageListEntry, count) == 4);
static_assert(offsetof(PageListEntry, busAddress) == 8);

// ---- VemoAllocDmaMemory, VemoFreeDmaMemory --------------------------------------------

struct DmaMemoryRecord {
    std::uint64_t hostAddress;  // reply: the block in the calling process
    std::uint64_t busAddress;   // reply: the block's bus address
    std::uint64_t savedHost;    // held reply: the host address as returned
    std::uint8_t unused[24];
    std::uint32_t byteCount;  // request: bytes wanted
    std::uint32_t tail;
};
static_assert(sizeof(DmaMemoryRecord) == 56);
static_assert(offsetof(DmaMemoryRecord, busAddress) == 8);
static_assert(offsetof(DmaMemoryRecord, savedHost) == 16);
static_assert(offsetof(DmaMemoryRecord, byteCount) == 48);

// ---- Scatter-gather descriptor (host memory, read and written by the engine) ----------

struct SgDescriptor {
    std::uint32_t status;   // bit 4: completed (set by the engine)
    std::uint32_t length;   // bits 8-31 byte count; bit 0 direction
    std::uint32_t nextLow;  // bits 5-31 next address; bit 4 more; bit 0 end of chain
    std::uint32_t nextHigh;
    std::uint32_t addressLow;
    std::uint32_t addressHigh;
    std::uint32_t address2Low;   // the same as addressLow
    std::uint32_t address2High;  // the same as addressHigh
};
static_assert(sizeof(SgDescriptor) == 32);
static_assert(offsetof(SgDescriptor, length) == 4);
static_assert(offsetof(SgDescriptor, nextLow) == 8);
static_assert(offsetof(SgDescriptor, nextHigh) == 12);
static_assert(offsetof(SgDescriptor, addressLow) == 16);
static_assert(offsetof(SgDescriptor, address2Low) == 24);

inline constexpr std::uint32_t kSgStatusComplete = 1u << 4;
inline constexpr std::uint32_t kSgStatusRearmMask = 0xFFFFFF0Fu;  // clears bits 4-7
inline constexpr std::uint32_t kSgLengthShift = 8;
inline constexpr std::uint32_t kSgLengthDirection = 1u << 0;
inline constexpr std::uint32_t kSgNextMore = 1u << 4;
inline constexpr std::uint32_t kSgNextEndOfChain = 1u << 0;
inline constexpr std::uint32_t kSgNextAddressMask = 0xFFFFFFE0u;  // bits 5-31
inline constexpr std::uint32_t kSgAlignment = 32;

}  // namespace board::proto
