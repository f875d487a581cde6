#include "board/driver_commands.h"

#include <cstdio>

#include "board/driver_protocol.h"
#include "board/library_state.h"
#include "engine/report_words.h"
#include "platform/device.h"

namespace board {
namespace {

void PrintCommandFailure(std::uint32_t code, void const* outBuffer, std::uint32_t outSize, std::uint32_t bytesReturned,
                         std::uint32_t error) {
    std::printf(engine::words::kCommandFailureFormat, static_cast<unsigned long>(proto::CommandNumber(code)),
                outBuffer, outSize, static_cast<unsigned long>(bytesReturned), error);
}

}  // namespace

std::uint32_t SendDriverCommand(platform::Handle handle, std::uint32_t code, void* inBuffer, std::uint32_t inSize,
                                void* outBuffer, std::uint32_t outSize) {
    std::uint32_t bytesReturned = 0;
    if (platform::deviceCalls.DeviceIoControl(handle, code, inBuffer, inSize, outBuffer, outSize, &bytesReturned,
                                              nullptr) != 0)
        return 0;
    // Read before anything is printed, because output calls may replace the thread's last error.
    std::uint32_t error = platform::GetLastError();
    // A driver that fails without saying why must still not read as success.
    if (error == platform::kErrorSuccess) error = platform::kErrorGenFailure;
    PrintCommandFailure(code, outBuffer, outSize, bytesReturned, error);
    return error;
}

std::uint32_t VemoReadConfig(platform::Handle handle, void* inBuffer, std::uint32_t inSize, void* outBuffer,
                             std::uint32_t outSize) {
    return SendDriverCommand(handle, proto::kVemoReadConfig, inBuffer, inSize, outBuffer, outSize);
}

std::uint32_t VemoGetResourceInfo(platform::Handle handle, void* inBuffer, std::uint32_t inSize, void* outBuffer,
                                  std::uint32_t outSize) {
    return SendDriverCommand(handle, proto::kVemoGetResourceInfo, inBuffer, inSize, outBuffer, outSize);
}

std::uint32_t VemoUserModeAdd(platform::Handle handle, void* inBuffer, std::uint32_t inSize, void* outBuffer,
                              std::uint32_t outSize) {
    // The sense is inverted here, so the error code reaches the caller only through the printed
    // line.
    return SendDriverCommand(handle, proto::kVemoUserModeAdd, inBuffer, inSize, outBuffer, outSize) == 0 ? 1 : 0;
}

std::uint32_t VemoUserModeRemove(platform::Handle handle, void* inBuffer, std::uint32_t inSize, void* outBuffer,
                                 std::uint32_t outSize) {
    return SendDriverCommand(handle, proto::kVemoUserModeRemove, inBuffer, inSize, outBuffer, outSize);
}

std::uint32_t VemoCancelWait(std::uint32_t boardIndex) {
    LibraryState const& s = libraryState;
    platform::Handle handle = platform::kInvalidHandle;
    // CloseLibraryHeld sets boardCount to 0 before releasing the arrays, so after a shutdown every
    // index fails this test.
    if (s.boardHandles != nullptr && boardIndex < s.boardCount) handle = s.boardHandles[boardIndex];
    return SendDriverCommand(handle, proto::kVemoCancelWait, nullptr, 0, nullptr, 0);
}

int QueryDriverVersion(platform::Handle handle, char* text) {
    proto::DriverVersionReply reply{};
    std::uint32_t bytesReturned = 0;
    if (platform::deviceCalls.DeviceIoControl(handle, proto::kVemoGetDriverVersion, &reply, sizeof reply, &reply,
                                              sizeof reply, &bytesReturned, nullptr) == 0) {
        std::uint32_t error = platform::GetLastError();
        if (error == platform::kErrorSuccess) error = platform::kErrorGenFailure;
        // The driver may have written part of the reply before failing; the
        // check that follows must judge zeros, not a half-written version.
        reply = {};
        PrintCommandFailure(proto::kVemoGetDriverVersion, &reply, sizeof reply, bytesReturned, error);
    }
    // The return value ignores the command's outcome: after a failure GetDriverVersionText still
    // reports success, and the zeros go on to the compatibility check.
    if (text == nullptr) return 1;
    // The reply holds the revision first, so words 5, 2, 1 become "1.2.5".
    std::snprintf(text, kDriverVersionTextCapacity, "%u.%u.%u", reply.major, reply.minor, reply.revision);
    return 0;
}

}  // namespace board
