#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "os/standard_streams.h"

namespace vemo {

namespace {

// Whether `path` is the file `standard` is: both disk files of one volume
// and one index. Pipes and the console have no such identity.
bool IsFileOf(std::string const& path, DWORD standard) {
    HANDLE const stream = ::GetStdHandle(standard);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE || ::GetFileType(stream) != FILE_TYPE_DISK) return false;
    HANDLE const file = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    bool const same = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &a) &&
                      ::GetFileInformationByHandle(stream, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    ::CloseHandle(file);
    return same;
}

// Whether `path` names the console: CON or CONOUT$, in any folder, of any
// case, with an extension, a colon or trailing spaces, also behind \\.\.
bool NamesConsole(std::string const& path) {
    std::size_t const slash = path.find_last_of("\\/");
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (slash == std::string::npos && name.size() > 2 && name[1] == ':') name = name.substr(2);
    std::size_t const dot = name.find_first_of(".:");
    if (dot != std::string::npos) name.resize(dot);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return _stricmp(name.c_str(), "CON") == 0 || _stricmp(name.c_str(), "CONOUT$") == 0;
}

// Empty when the standard stream `which` is open; otherwise what it is.
std::string UnusableState(DWORD which) {
    HANDLE const stream = ::GetStdHandle(which);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return "closed";
    ::SetLastError(NO_ERROR);
    DWORD const type = ::GetFileType(stream);
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return "not open";
    // Under wine a descriptor the Linux parent closed is a handle of a disk
    // file whose every write fails as an invalid handle; a write of nothing
    // finds it, and on a disk file does nothing.
    DWORD written = 0;
    if (type == FILE_TYPE_DISK && !::WriteFile(stream, "", 0, &written, nullptr)) {
        DWORD const code = ::GetLastError();
        if (code == ERROR_INVALID_HANDLE) return "closed";
        if (code == ERROR_ACCESS_DENIED) return "open for reading only";
    }
    return {};
}

}  // namespace

bool IsStandardOutput(std::string const& path) { return IsFileOf(path, STD_OUTPUT_HANDLE); }

std::string OwnTextProblem(std::string const& path) {
    if (NamesConsole(path))
        return path + " is the console, where vemo-stream's own text goes, which would land in the capture's data; "
                      "use -o - to stream the capture to standard output";
    if (IsFileOf(path, STD_ERROR_HANDLE))
        return path + " is standard error, where vemo-stream's own text goes, which would land in the capture's "
                      "data; send standard error elsewhere, or the capture to another file";
    return {};
}

std::string StandardOutputProblem() {
    for (DWORD const which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        std::string const state = UnusableState(which);
        if (!state.empty())
            return std::string("standard ") + (which == STD_OUTPUT_HANDLE ? "output" : "error") + " is " + state +
                   ": the capture's stream needs standard output and its text standard error, both open for writing";
    }
    return {};
}

// _isatty would also take the null device, a character device too.
bool StandardOutputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void TakeClosedStandardStreams() {}

std::string ClosedStandardStream(std::string const&) { return {}; }

namespace {

class Win32StandardInputAnswer final : public StandardInputAnswer {
public:
    Win32StandardInputAnswer(int saved, HANDLE savedHandle) : saved_(saved), savedHandle_(savedHandle) {}
    ~Win32StandardInputAnswer() override {
        // The C runtime drops an input stream's buffer on fflush: what the
        // prompt left there, and the end it met, are the answer's.
        std::fflush(stdin);
        std::clearerr(stdin);
        if (saved_ >= 0) {
            ::_dup2(saved_, 0);
            ::_close(saved_);
        } else {
            ::_close(0);
        }
        ::SetStdHandle(STD_INPUT_HANDLE, savedHandle_);
    }

private:
    int saved_;  // the real standard input; -1 when it was not open
    HANDLE savedHandle_;
};

}  // namespace

std::unique_ptr<StandardInputAnswer> StandardInputAnswer::Open(std::string const& answer, std::string& error) {
    error = "cannot give standard input the board's index";
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) {
        error = "no pipe for standard input (Windows error " + std::to_string(::GetLastError()) + ")";
        return nullptr;
    }
    // Far below the pipe's buffer: the write never waits.
    DWORD written = 0;
    bool const whole = ::WriteFile(write, answer.data(), static_cast<DWORD>(answer.size()), &written, nullptr) &&
                       written == answer.size();
    ::CloseHandle(write);
    if (!whole) {
        ::CloseHandle(read);
        return nullptr;
    }
    HANDLE const savedHandle = ::GetStdHandle(STD_INPUT_HANDLE);
    // Taken first, so that with descriptor 0 closed the pipe becomes 0.
    int const saved = ::_dup(0);
    int const fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY | _O_TEXT);
    if (fd < 0) ::CloseHandle(read);
    if (fd < 0 || (fd != 0 && ::_dup2(fd, 0) != 0)) {
        if (fd > 0) ::_close(fd);
        if (saved >= 0) ::_close(saved);
        return nullptr;
    }
    if (fd != 0) ::_close(fd);
    ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(0)));
    std::fflush(stdin);
    std::clearerr(stdin);
    error.clear();
    return std::make_unique<Win32StandardInputAnswer>(saved, savedHandle);
}

std::FILE* BinaryStandardInput(OutputKind& kind) {
    HANDLE const in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE || ::_fileno(stdin) < 0) return nullptr;
    DWORD const type = ::GetFileType(in);
    kind = type == FILE_TYPE_CHAR ? OutputKind::Device : type == FILE_TYPE_PIPE ? OutputKind::Pipe : OutputKind::File;
    // Text mode would end a capture at its first 0x1A byte and drop every CR
    // before an LF.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    return stdin;
}

}  // namespace vemo
