// The board's BAR 0 register map: every offset, bit and field the library
// touches, in one place. The stand-in board (src/sim/) includes this same
// header, so the two cannot drift apart. All registers are 32 bits wide and
// are reached only through ReadBar/WriteBar or the device seam accessors.
#pragma once

#include <cstdint>

namespace board::reg {

// Bridge identity (read only).
inline constexpr std::uint32_t kBridgeInfo = 0x000;
inline constexpr std::uint32_t kBridgeInfoChannelCountByte = 0x003;  // single-byte read
inline constexpr std::uint32_t kBridgeIpVersionMask = 0x00000FFFu;   // bits 0-11
inline constexpr std::uint32_t kBridgeInfoMiddleShift = 12;          // bits 12-23
inline constexpr std::uint32_t kBridgeInfoMiddleMask = 0xFFFu;
inline constexpr std::uint32_t kBridgeChannelCountShift = 24;  // bits 24-27
inline constexpr std::uint32_t kBridgeChannelCountMask = 0xFu;

inline constexpr std::uint32_t kBridgeInfo2 = 0x008;
inline constexpr std::uint32_t kBridgeInfo2LowMask = 0x00FFFFFFu;  // bits 0-23

// Cleared by the bits of a board's closeClearMask at shutdown.
inline constexpr std::uint32_t kCloseClearRegister = 0x188;

// DMA channel k: a block of nine registers at 0x400 + 0x40 * k.
inline constexpr std::uint32_t kDmaChannelBase = 0x400;
inline constexpr std::uint32_t kDmaChannelStride = 0x40;
inline constexpr std::uint32_t kDmaConfig0 = 0x00;
inline constexpr std::uint32_t kDmaConfig1 = 0x04;
inline constexpr std::uint32_t kDmaAddressALow = 0x08;
inline constexpr std::uint32_t kDmaAddressAHigh = 0x0C;
inline constexpr std::uint32_t kDmaAddressBLow = 0x10;
inline constexpr std::uint32_t kDmaAddressBHigh = 0x14;
inline constexpr std::uint32_t kDmaSize = 0x18;
inline constexpr std::uint32_t kDmaControl = 0x1C;
inline constexpr std::uint32_t kDmaStatus = 0x20;
inline constexpr std::uint32_t kDmaChannelRegisterCount = 9;

constexpr std::uint32_t DmaChannelOffset(std::uint32_t channel, std::uint32_t reg) {
    return kDmaChannelBase + kDmaChannelStride * channel + reg;
}

// Channel registers lie within the first 767 dwords of BAR 0 (index 0..766).
inline constexpr std::uint32_t kDmaRegisterWindowDwords = 767;

// DmaConfig0/1: bits 16-27 hold one value of ConfigureDma's optional pair.
inline constexpr std::uint32_t kDmaConfigPairShift = 16;
inline constexpr std::uint32_t kDmaConfigPairMask = 0x0FFF0000u;

// DmaControl bits.
inline constexpr std::uint32_t kDmaControlStart = 1u << 0;
inline constexpr std::uint32_t kDmaControlScatterGather = 1u << 3;
inline constexpr std::uint32_t kDmaControlField4Shift = 4;    // bits 4-7
inline constexpr std::uint32_t kDmaControlField8Shift = 8;    // bits 8-10
inline constexpr std::uint32_t kDmaControlField12Shift = 12;  // bits 12-13
inline constexpr std::uint32_t kDmaControlChainInA = 1u << 24;
inline constexpr std::uint32_t kDmaControlChainInB = 1u << 25;
// ConfigureDma keeps these bits and clears bits 0-13 and 24-28.
inline constexpr std::uint32_t kDmaControlConfigureKeepMask = 0xE0FFC000u;

// DmaStatus: any of these bits set means the channel is still active.
inline constexpr std::uint32_t kDmaStatusActiveMask = 0x000F0F98u;

// Capture logic.
inline constexpr std::uint32_t kCaptureControl = 0x2000;
inline constexpr std::uint32_t kCaptureStreamEnable = 1u << 17;
inline constexpr std::uint32_t kCaptureRearm = 1u << 18;
inline constexpr std::uint32_t kCaptureBandwidthShift = 24;  // bits 24-27
inline constexpr std::uint32_t kCaptureBandwidthMask = 0xFu;

inline constexpr std::uint32_t kCaptureStatus = 0x2020;
inline constexpr std::uint32_t kCaptureStatusDataError = 1u << 0;

}  // namespace board::reg
