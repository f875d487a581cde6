// The reader of a named pipe as a Windows consumer is one: it makes
// \\.\pipe\NAME itself, waits for one writer, and writes everything read
// to standard output until the writer closes its end.
//     pipe_reader NAME SECONDS
// Bounded: without a writer within SECONDS it ends with status 3.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pipe_reader NAME SECONDS\n");
        return 2;
    }
    std::string const path = std::string("\\\\.\\pipe\\") + argv[1];
    DWORD const wait = static_cast<DWORD>(std::atof(argv[2]) * 1000);
    HANDLE const pipe = ::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                                             FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 1u << 20, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "pipe_reader: cannot make %s: error %lu\n", path.c_str(), ::GetLastError());
        return 1;
    }
    HANDLE const event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED connect{};
    connect.hEvent = event;
    if (!::ConnectNamedPipe(pipe, &connect)) {
        DWORD const code = ::GetLastError();
        if (code == ERROR_IO_PENDING) {
            if (::WaitForSingleObject(event, wait) != WAIT_OBJECT_0) {
                ::CancelIo(pipe);
                std::fprintf(stderr, "pipe_reader: no writer within %s s\n", argv[2]);
                return 3;
            }
        } else if (code != ERROR_PIPE_CONNECTED) {
            std::fprintf(stderr, "pipe_reader: no writer: error %lu\n", code);
            return 1;
        }
    }
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<char> buffer(1u << 20);
    for (;;) {
        OVERLAPPED read{};
        read.hEvent = event;
        ::ResetEvent(event);
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &read) &&
            ::GetLastError() != ERROR_IO_PENDING)
            break;
        if (!::GetOverlappedResult(pipe, &read, &got, TRUE) || got == 0) break;
        if (std::fwrite(buffer.data(), 1, got, stdout) != got) return 1;
    }
    std::fflush(stdout);
    return 0;
}
