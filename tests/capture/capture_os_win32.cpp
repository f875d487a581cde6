#include <windows.h>

#include "capture_os.h"

namespace capturetest {

void UseTempFolder(std::string const& folder) {
    ::SetEnvironmentVariableA("TMP", folder.c_str());
    ::SetEnvironmentVariableA("TEMP", folder.c_str());
}

OutputPipe::OutputPipe() {
    static int counter = 0;
    path_ = "\\\\.\\pipe\\vemo-capture-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    // Inbound, byte mode, one instance, small buffers: the capture's writes
    // block until the test reads.
    HANDLE pipe = ::CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return;
    handle_ = pipe;
    ok_ = true;
}

OutputPipe::~OutputPipe() {
    if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

std::size_t OutputPipe::Read(void* buffer, std::size_t bytes) {
    // The capture has opened the pipe by now; connecting only completes that.
    if (fd_ < 0) {
        ::ConnectNamedPipe(static_cast<HANDLE>(handle_), nullptr);
        fd_ = 0;
    }
    std::size_t done = 0;
    while (done < bytes) {
        DWORD n = 0;
        DWORD const want = static_cast<DWORD>(bytes - done > (1u << 20) ? (1u << 20) : bytes - done);
        if (!::ReadFile(static_cast<HANDLE>(handle_), static_cast<char*>(buffer) + done, want, &n, nullptr) || n == 0)
            break;
        done += n;
    }
    return done;
}

std::string FullDevicePath() { return ""; }

std::string NullDevicePath() { return "NUL"; }

}  // namespace capturetest
