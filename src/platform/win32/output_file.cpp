// Windows opening of the error-time log and a capture's output, and cutting
// the output back after a failed write.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace platform {

namespace {

// The C runtime's stream over a handle this file opened; the handle is
// closed when that cannot be had.
std::FILE* StreamOver(HANDLE handle, int flags, char const* mode) {
    int const fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags);
    if (fd == -1) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* const file = ::_fdopen(fd, mode);
    if (file == nullptr) ::_close(fd);
    return file;
}

bool IsPipePath(char const* path) {
    static char const kPrefix[] = "\\\\.\\pipe\\";
    return ::_strnicmp(path, kPrefix, sizeof kPrefix - 1) == 0;
}

int ErrnoFromError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_ACCESS_DENIED: return EACCES;
        case ERROR_PIPE_BUSY: return EBUSY;
        default: return EIO;
    }
}

}  // namespace

std::FILE* OpenTempFile(char const* path, char const* mode) {
    bool const plus = std::strchr(mode, '+') != nullptr;
    DWORD access = 0;
    DWORD disposition = 0;
    int flags = std::strchr(mode, 'b') != nullptr ? 0 : _O_TEXT;
    switch (mode[0]) {
        case 'r':
            access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
            disposition = OPEN_EXISTING;
            if (!plus) flags |= _O_RDONLY;
            break;
        case 'w': access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
        case 'a':
            access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            flags |= _O_APPEND;
            break;
        default: ::SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
    // The reparse point itself, never what it points at; a pipe's client
    // end opens at once or fails, it does not wait for an instance.
    HANDLE const handle = ::CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION facts{};
    bool const regular = ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &facts) &&
                         (facts.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    // Truncated only now that it is known to be a regular file.
    if (!regular || (mode[0] == 'w' && !::SetEndOfFile(handle))) {
        ::CloseHandle(handle);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return StreamOver(handle, flags, mode);
}

std::FILE* OpenOutputFile(char const* path) {
    if (!IsPipePath(path)) return std::fopen(path, "wb");
    // A pipe's client end exists only as an open of an existing pipe: fopen
    // would ask to create or replace it.
    HANDLE const handle = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = ErrnoFromError(::GetLastError());
        return nullptr;
    }
    return StreamOver(handle, 0, "wb");
}

bool TruncateFile(std::FILE* file, std::uint64_t length) {
    auto const handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) return false;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    return ::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle);
}

}  // namespace platform
