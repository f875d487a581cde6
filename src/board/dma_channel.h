// DMA channel control: claiming a channel of a board under its named lock,
// pointing it at a scatter-gather buffer's descriptor chain, starting it,
// and stopping and releasing it again. None of these calls prints anything;
// every failure is told by the result code alone, and nothing waits.
//
// Channel k's registers lie in BAR 0 at 0x400 + 0x40 * k (board/registers.h);
// they are reached only within the first 767 dwords of BAR 0.
#pragma once

#include <cstdint>

#include "board/results.h"

namespace board {

// The channel lock's name in the lock registry, "dma_lock.<board>.<channel>",
// formatted into a buffer of this size.
inline constexpr std::uint32_t kDmaLockNameCapacity = 256;
void FormatDmaLockName(char (&name)[kDmaLockNameCapacity], std::uint32_t board, std::uint32_t channel);

// A peerKind that writes no peer address.
inline constexpr std::int32_t kDmaPeerNone = 8;

// Claims the channel for the calling thread and points it at the chain of
// the buffer that AllocSgBuffer registered under bufferAddress for this
// board: the chain goes into address A with direction 0, into address B
// otherwise, and peerAddress into the other pair unless peerKind is 8.
// configPair, when given, places the low 12 bits of its two values in bits
// 16-27 of DmaConfig0 and DmaConfig1.
// Results: 0 done; 1 the claim failed (held by another thread or process,
// no free lock slot, or no lock registry) or no buffer of this board is
// registered there; 2 bad board, absent bufferAddress, channel beyond the
// board's channels or peerKind above 8; 6 board not open, BAR 0 not mapped
// or the channel outside the register window; 9 channel marked busy;
// (code << 8) | 1 when the lock registry raised code: the registry is then
// destroyed (freeing this thread's locks) and libraryState.lockRegistry
// emptied, so every later claim fails with 1 until the library restarts.
// A failure after the claim keeps the lock with the calling thread.
std::uint32_t ConfigureDma(std::uint32_t board, std::uint32_t channel, std::uint32_t direction,
                           void const* bufferAddress, std::int32_t peerKind, std::uint64_t peerAddress,
                           std::uint16_t const* configPair);

// Writes the transfer size and sets the start bit with the three control
// fields (below 16, 8 and 4) in bits 4-7, 8-10 and 12-13 of DmaControl,
// keeping the bits already set. Does not look at the channel lock.
// Results: 0 started; 1 BAR 0 not mapped, board closed meanwhile or channel
// outside the register window; 2 bad board, channel or control field (then
// nothing is written); 6 board not open; 9 channel marked busy.
std::uint32_t StartDma(std::uint32_t board, std::uint32_t channel, std::uint32_t size, std::uint8_t control4,
                       std::uint8_t control8, std::uint8_t control12);

// Clears the start bit and, once the channel's status shows it idle, gives
// the channel lock back. Does not check who holds the lock; only the thread
// that claimed it can free it.
// Results: 0 stopped and released (also when the lock registry is gone: its
// destruction already freed the lock); 1 BAR 0 not mapped or channel
// outside the register window; 2 bad board or channel; 6 board not open; 10
// still active: the lock stays, call again; (code << 8) | 1 when the lock
// registry raised code during the release: the channel is stopped, the lock
// stays claimed and the registry stays, so a later call can try again.
std::uint32_t ReleaseDmaChannel(std::uint32_t board, std::uint32_t channel);

// What ReleaseDmaChannel does once its arguments have passed, for a caller
// that has checked board and channel itself (the console handler): the start
// bit dropped through the channel's register block and, once the status
// shows it idle, its lock given back. The same results from 1 on.
std::uint32_t StopDmaChannel(std::uint32_t board, std::uint32_t channel);

}  // namespace board
