#include "board/dma_channel.h"

#include <cstdio>

#include "board/dma_buffers.h"
#include "board/library_state.h"
#include "board/registers.h"
#include "locks/shared_lock_table.h"
#include "platform/device.h"

namespace board {

namespace {

// One register block of a board's channel, or null when BAR 0 is not mapped,
// the board is not open (any more) or the block reaches past the register
// window. The caller has checked channel against channelCount.
class ChannelRegisters {
public:
    ChannelRegisters(std::uint32_t board, std::uint32_t channel) {
        if (!IsBoardOpen(board) || libraryState.barAddresses == nullptr) return;
        auto* const bar0 = static_cast<std::uint8_t*>(libraryState.barAddresses[board][0]);
        if (bar0 == nullptr) return;
        std::uint64_t const lastDword =
            (std::uint64_t{reg::kDmaChannelBase} + std::uint64_t{reg::kDmaChannelStride} * channel + reg::kDmaStatus) /
            4;
        if (lastDword >= reg::kDmaRegisterWindowDwords) return;
        block_ = bar0 + reg::DmaChannelOffset(channel, 0);
    }

    bool mapped() const { return block_ != nullptr; }
    std::uint32_t Read(std::uint32_t reg) const { return platform::deviceCalls.Read32(block_ + reg); }
    void Write(std::uint32_t reg, std::uint32_t value) const { platform::deviceCalls.Write32(block_ + reg, value); }
    void Write64(std::uint32_t lowReg, std::uint64_t value) const {
        Write(lowReg, static_cast<std::uint32_t>(value));
        Write(lowReg + 4, static_cast<std::uint32_t>(value >> 32));
    }

private:
    std::uint8_t* block_ = nullptr;
};

BoardState const& StateOf(std::uint32_t board) { return libraryState.boardStates[board]; }

bool ChannelBusy(std::uint32_t board, std::uint32_t channel) {
    // A channel beyond the mask's 32 bits is never marked busy; shifting by
    // its index would be undefined.
    return channel < 32 && ((StateOf(board).busyChannels >> channel) & 1u) != 0;
}

DmaBufferEntry const* FindBuffer(void const* userAddress) {
    for (DmaBufferEntry const& entry : dmaBufferRegistry)
        if (entry.userAddress != nullptr && entry.userAddress == userAddress) return &entry;
    return nullptr;
}

std::uint32_t WithConfigValue(std::uint32_t word, std::uint16_t value) {
    return (word & ~reg::kDmaConfigPairMask) |
           ((static_cast<std::uint32_t>(value) << reg::kDmaConfigPairShift) & reg::kDmaConfigPairMask);
}

}  // namespace

void FormatDmaLockName(char (&name)[kDmaLockNameCapacity], std::uint32_t board, std::uint32_t channel) {
    std::snprintf(name, sizeof name, "dma_lock.%u.%u", board, channel);
}

std::uint32_t ConfigureDma(std::uint32_t board, std::uint32_t channel, std::uint32_t direction,
                           void const* bufferAddress, std::int32_t peerKind, std::uint64_t peerAddress,
                           std::uint16_t const* configPair) {
    LibraryState& s = libraryState;
    if (board >= s.boardCount) return kBadArgument;
    if (!IsBoardOpen(board)) return kNotOpen;
    if (bufferAddress == nullptr) return kBadArgument;

    // Without the registry no claim can keep another thread or process off
    // the channel, so none is made.
    if (s.lockRegistry == nullptr) return kFailed;
    char name[kDmaLockNameCapacity];
    FormatDmaLockName(name, board, channel);
    try {
        if (!s.lockRegistry->TryAcquire(name)) return kFailed;
    } catch (locks::LockRegistryError const& e) {
        // A registry whose mutex cannot be had protects nothing any more;
        // dropping it also gives back every lock this thread held.
        locks::SharedLockTable::Destroy(s.lockRegistry);
        s.lockRegistry = nullptr;
        return RegistryFailure(e.code());
    }

    if (channel >= StateOf(board).channelCount) return kBadArgument;
    if (ChannelBusy(board, channel)) return kChannelBusy;
    if (peerKind > kDmaPeerNone) return kBadArgument;
    ChannelRegisters const regs(board, channel);
    if (!regs.mapped()) return kNotOpen;

    std::uint32_t const config1 = regs.Read(reg::kDmaConfig1);
    if (configPair != nullptr) {
        regs.Write(reg::kDmaConfig0, WithConfigValue(regs.Read(reg::kDmaConfig0), configPair[0]));
        regs.Write(reg::kDmaConfig1, WithConfigValue(config1, configPair[1]));
    }

    DmaBufferEntry const* const entry = FindBuffer(bufferAddress);
    if (entry == nullptr || entry->board != board) return kFailed;
    DmaBufferDesc const& desc = *entry->bufferDesc;
    std::uint64_t const chain = (std::uint64_t{desc.chainBusHigh} << 32) | desc.chainBusLow;

    std::uint32_t const control = (regs.Read(reg::kDmaControl) & reg::kDmaControlConfigureKeepMask) |
                                  reg::kDmaControlScatterGather |
                                  (direction != 0 ? reg::kDmaControlChainInB : reg::kDmaControlChainInA);
    regs.Write(reg::kDmaControl, control);

    std::uint32_t const chainReg = direction != 0 ? reg::kDmaAddressBLow : reg::kDmaAddressALow;
    std::uint32_t const peerReg = direction != 0 ? reg::kDmaAddressALow : reg::kDmaAddressBLow;
    regs.Write64(chainReg, chain);
    if (peerKind != kDmaPeerNone) regs.Write64(peerReg, peerAddress);
    return kDone;
}

std::uint32_t StartDma(std::uint32_t board, std::uint32_t channel, std::uint32_t size, std::uint8_t control4,
                       std::uint8_t control8, std::uint8_t control12) {
    if (board >= libraryState.boardCount) return kBadArgument;
    if (!IsBoardOpen(board)) return kNotOpen;
    if (channel >= StateOf(board).channelCount) return kBadArgument;
    if (ChannelBusy(board, channel)) return kChannelBusy;
    if (control4 >= 16 || control8 >= 8 || control12 >= 4) return kBadArgument;
    ChannelRegisters const regs(board, channel);
    if (!regs.mapped()) return kFailed;

    std::uint32_t const word = (std::uint32_t{control12} << reg::kDmaControlField12Shift) |
                               (std::uint32_t{control8} << reg::kDmaControlField8Shift) |
                               (std::uint32_t{control4} << reg::kDmaControlField4Shift) | reg::kDmaControlStart |
                               regs.Read(reg::kDmaControl);
    regs.Write(reg::kDmaSize, size);
    // The console handler may have closed the board since the size went out.
    if (!ChannelRegisters(board, channel).mapped()) return kFailed;
    regs.Write(reg::kDmaControl, word);
    return kDone;
}

std::uint32_t StopDmaChannel(std::uint32_t board, std::uint32_t channel) {
    LibraryState& s = libraryState;
    ChannelRegisters const regs(board, channel);
    if (!regs.mapped()) return kFailed;

    std::uint32_t const control = regs.Read(reg::kDmaControl);
    if (control & reg::kDmaControlStart) regs.Write(reg::kDmaControl, control & ~reg::kDmaControlStart);
    if (regs.Read(reg::kDmaStatus) & reg::kDmaStatusActiveMask) return kChannelActive;

    // A destroyed registry gave back this thread's locks, or, when even its
    // destruction missed the mutex, left them to go with the section; either
    // way nothing is left to release them through, and the channel is stopped.
    if (s.lockRegistry == nullptr) return kDone;
    char name[kDmaLockNameCapacity];
    FormatDmaLockName(name, board, channel);
    try {
        s.lockRegistry->Release(name);
    } catch (locks::LockRegistryError const& e) {
        // Told as ConfigureDma tells it, but the registry stays: the mutex
        // was only late, the lock is still this thread's, and the caller's
        // next release (or CloseLibrary's destruction) gives it back. A
        // result of 0 would tell the caller the channel is free when another
        // thread or process still cannot claim it.
        return RegistryFailure(e.code());
    }
    return kDone;
}

std::uint32_t ReleaseDmaChannel(std::uint32_t board, std::uint32_t channel) {
    if (board >= libraryState.boardCount) return kBadArgument;
    if (!IsBoardOpen(board)) return kNotOpen;
    if (channel >= StateOf(board).channelCount) return kBadArgument;
    return StopDmaChannel(board, channel);
}

}  // namespace board
