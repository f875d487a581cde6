// Standard input for the library's board prompt and the console events
// between two sessions, on Windows (see host_os.h).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

#include "os/host_os.h"

namespace vemo {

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

namespace {

std::atomic<bool> watchNoted{false};

// Called before the library's handler, which was registered earlier. A close,
// log-off or shutdown goes on to it and to the system, which end the process.
BOOL WINAPI NoteInterrupt(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    watchNoted = true;
    return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    watchNoted = false;
    ::SetConsoleCtrlHandler(NoteInterrupt, TRUE);
}

InterruptWatch::~InterruptWatch() { End(); }

bool InterruptWatch::End() {
    if (!ended_) {
        ended_ = true;
        ::SetConsoleCtrlHandler(NoteInterrupt, FALSE);
    }
    return watchNoted;
}

// _isatty would also take the null device, a character device too.
bool StandardOutputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void TakeClosedStandardInput() {}

}  // namespace vemo
