// The driver command channel: every request to the board's kernel driver is
// one DeviceIoControl on a device handle, sent through SendDriverCommand so
// that a failure is reported in one fixed form.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace board {

// Room for the longest version text "%u.%u.%u" (three 10-digit numbers, two
// points) and its terminator.
inline constexpr std::uint32_t kDriverVersionTextCapacity = 33;

// Sends one command; either buffer may be absent with size 0. Returns 0 when
// the driver completed it, otherwise the Windows error code (never 0). A
// failure prints "(Cmd=%lX, OBA=%p, OBS=%u, BR=%lu)=%u " with no line end, so
// the caller's own message continues the line.
std::uint32_t SendDriverCommand(platform::Handle handle, std::uint32_t code, void* inBuffer, std::uint32_t inSize,
                                void* outBuffer, std::uint32_t outSize);

// The per-command routines. All return SendDriverCommand's result except
// VemoUserModeAdd, which returns 1 on success and 0 on failure.
std::uint32_t VemoReadConfig(platform::Handle handle, void* inBuffer, std::uint32_t inSize, void* outBuffer,
                             std::uint32_t outSize);
std::uint32_t VemoGetResourceInfo(platform::Handle handle, void* inBuffer, std::uint32_t inSize, void* outBuffer,
                                  std::uint32_t outSize);
std::uint32_t VemoUserModeAdd(platform::Handle handle, void* inBuffer, std::uint32_t inSize, void* outBuffer,
                              std::uint32_t outSize);
std::uint32_t VemoUserModeRemove(platform::Handle handle, void* inBuffer, std::uint32_t inSize, void* outBuffer,
                                 std::uint32_t outSize);
// Sends VemoCancelWait, with no data, on the handle of a board of the
// per-board table (an index outside it sends on no handle and fails).
std::uint32_t VemoCancelWait(std::uint32_t boardIndex);

// Asks the driver for its version and writes "%u.%u.%u" (major, minor,
// revision) into text, which must hold kDriverVersionTextCapacity bytes.
// A failed command prints the failure line and leaves the numbers at zero,
// so the text reads 0.0.0. Returns 0 when text was written, 1 when it is
// absent (the command is sent all the same).
int QueryDriverVersion(platform::Handle handle, char* text);

}  // namespace board
