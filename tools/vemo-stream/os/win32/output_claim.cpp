#include <windows.h>

#include <chrono>

#include "capture/output_claim.h"

namespace vemo {

namespace {

std::string ErrorText(DWORD code) {
    char const* words = nullptr;
    switch (code) {
        case ERROR_FILE_NOT_FOUND: words = "the file was not found"; break;
        case ERROR_PATH_NOT_FOUND: words = "the path was not found"; break;
        case ERROR_ACCESS_DENIED: words = "access is denied"; break;
        case ERROR_WRITE_PROTECT: words = "the medium is write-protected"; break;
        case ERROR_SHARING_VIOLATION: words = "another process has the file open without sharing it"; break;
        case ERROR_INVALID_NAME: words = "the name is not valid"; break;
        case ERROR_DIRECTORY: words = "the name is not a folder's"; break;
        default: break;
    }
    std::string text = "Windows error " + std::to_string(code);
    if (words != nullptr) text += " (" + std::string(words) + ")";
    return text;
}

OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(offset);
    place.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return place;
}

bool LockRange(HANDLE file, std::uint64_t at, std::uint64_t length) {
    OVERLAPPED place = At(at);
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length),
                        static_cast<DWORD>(length >> 32), &place) != 0;
}

void UnlockRange(HANDLE file, std::uint64_t at, std::uint64_t length) {
    OVERLAPPED place = At(at);
    ::UnlockFileEx(file, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &place);
}

// Windows tells no lock's holder, so the holder's mark is found by halving
// the range of marks: a range this handle cannot lock holds it. A range
// that could be locked is unlocked again at once. At most 33 tries.
std::string Holder(HANDLE file) {
    std::uint64_t low = kHolderMarks, length = kHolderMarkRange;
    if (LockRange(file, low, length)) {
        UnlockRange(file, low, length);
        return OutputHolderText({}, {});
    }
    while (length > 1) {
        std::uint64_t const half = length / 2;
        if (LockRange(file, low, half)) {
            UnlockRange(file, low, half);
            low += half;
            length -= half;
        } else {
            length = half;
        }
    }
    return OutputHolderText(low - kHolderMarks, {});
}

bool SameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return ::GetFileInformationByHandle(a, &first) && ::GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

class Win32OutputClaim final : public OutputClaim {
public:
    Win32OutputClaim(HANDLE file, std::string path, bool created)
        : OutputClaim(std::move(path), created), file_(file) {}
    ~Win32OutputClaim() override {
        if (Removes()) {
            // Deleted through a handle of its own, and only while the path
            // is still the file this claim made.
            HANDLE const doomed =
                ::CreateFileA(path_.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (doomed != INVALID_HANDLE_VALUE) {
                FILE_DISPOSITION_INFO disposition{};
                disposition.DeleteFile = TRUE;
                if (SameFile(doomed, file_))
                    ::SetFileInformationByHandle(doomed, FileDispositionInfo, &disposition, sizeof disposition);
                ::CloseHandle(doomed);
            }
        }
        ::CloseHandle(file_);
    }
    bool Sync(std::string& error) override {
        if (::FlushFileBuffers(file_)) return true;
        error = ErrorText(::GetLastError());
        return false;
    }

private:
    HANDLE file_;
};

}  // namespace

namespace {

// Nothing to hold: the library's own open takes the instance a wait found.
class Win32PipeReader final : public PipeReader {
public:
    void Release() override {}
};

}  // namespace

// A Windows pipe takes no byte-range lock, and a console or a file given as
// standard output is the process's own handle, shared with whoever started
// it: nothing is held.
std::unique_ptr<StandardOutputHold> StandardOutputHold::Take(OutputRefusal& refusal) {
    refusal = {};
    return nullptr;
}

std::unique_ptr<PipeReader> PipeReader::Wait(std::string const& path, double seconds, bool waited,
                                             OutputRefusal& refusal) {
    refusal = {};
    // A pipe not made yet fails the wait at once (ERROR_FILE_NOT_FOUND), so
    // it is asked again, briefly apart, until the bound; one whose instances
    // are all taken is waited on in steps of the same bound.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    DWORD code = ERROR_FILE_NOT_FOUND;
    for (;;) {
        if (::WaitNamedPipeA(path.c_str(), 20)) return std::make_unique<Win32PipeReader>();
        code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_SEM_TIMEOUT && code != ERROR_PIPE_BUSY) {
            refusal = OpenRefusal(path, ErrorText(code), code == ERROR_INVALID_NAME || code == ERROR_BAD_PATHNAME);
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (code == ERROR_FILE_NOT_FOUND) ::Sleep(20);
    }
    // A pipe whose every instance has a writer has its reader: another
    // writer (a second capture onto it) is there first.
    if (code != ERROR_FILE_NOT_FOUND) {
        refusal = {kExitNotSetUp, "the named pipe " + path +
                                      " is taken: each of its instances has a writer already (another capture onto "
                                      "it, say), so a second writer would have to wait for it; nothing was written"};
        return nullptr;
    }
    refusal = NoReaderRefusal(path, seconds, waited,
                              "no process has made it (on Windows the reader makes the pipe, then the capture opens "
                              "it)");
    return nullptr;
}

std::unique_ptr<OutputClaim> OutputClaim::Take(std::string const& path, OutputRefusal& refusal) {
    refusal = {};
    // The device namespace (\\.\pipe\..., \\.\NUL) holds no files, and
    // opening a pipe there would connect to it.
    if (path.size() >= 4 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
        path[2] == '.' && (path[3] == '\\' || path[3] == '/'))
        return nullptr;
    DWORD const attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        refusal = OpenRefusal(path, "it is a folder", true);
        return nullptr;
    }
    // Shared for reading, writing and deleting, and without DELETE access of
    // its own, so that the library's fopen of the same file still opens.
    HANDLE const file =
        ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD const code = ::GetLastError();
        bool const pathWrong = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                               code == ERROR_INVALID_NAME || code == ERROR_DIRECTORY;
        refusal = OpenRefusal(path, ErrorText(code), pathWrong);
        return nullptr;
    }
    bool const created = ::GetLastError() != ERROR_ALREADY_EXISTS;
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        return nullptr;
    }
    auto claim = std::make_unique<Win32OutputClaim>(file, path, created);
    if (!LockRange(file, kClaimByte, 1)) {
        DWORD const code = ::GetLastError();
        if (code == ERROR_LOCK_VIOLATION) {
            refusal = HeldRefusal(path, Holder(file));
            claim->Keep();
            return nullptr;
        }
        refusal.text = "warning: the file system of " + path + " takes no lock (" + ErrorText(code) +
                       "), so a second capture into the same file would not be refused";
        return claim;
    }
    LockRange(file, kHolderMarks + ::GetCurrentProcessId(), 1);
    return claim;
}

}  // namespace vemo
