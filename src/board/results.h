// The results of the board library's public calls (OpenLibrary, InitLibrary,
// CloseLibrary, ReadBar, WriteBar, AllocSgBuffer, FreeDmaBuffer,
// ConfigureDma, StartDma, ReleaseDmaChannel). The numbers are the calls'
// contract with their callers and tests, so each keeps its value; each
// call's own comment says which of them it gives and when.
//
// Internal helpers of the library that can fail return int 1 when done and
// 0 when they failed; questions (IsBoardOpen, IsBar0Mapped, ...) answer
// bool; driver command routines return 0 or the Windows error code.
#pragma once

#include <cstdint>

namespace board {

inline constexpr std::uint32_t kDone = 0;
// A claim, lookup, mapping or driver step failed.
inline constexpr std::uint32_t kFailed = 1;
inline constexpr std::uint32_t kBadArgument = 2;
// The board is not open (or, for ConfigureDma, its channel block not mapped).
inline constexpr std::uint32_t kNotOpen = 6;
// A buffer could not be allocated or no registry entry was free.
inline constexpr std::uint32_t kNoMemory = 8;
// The channel is marked busy in the board's state.
inline constexpr std::uint32_t kChannelBusy = 9;
// The channel still shows active after its start bit was dropped.
inline constexpr std::uint32_t kChannelActive = 10;

// The lock registry raised `code` (1 to 4): (code << 8) | 1.
constexpr std::uint32_t RegistryFailure(int code) { return (static_cast<std::uint32_t>(code) << 8) | kFailed; }

}  // namespace board
