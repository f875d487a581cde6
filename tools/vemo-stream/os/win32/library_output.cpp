#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "library/text_passing.h"
#include "os/standard_streams.h"
#include "os/win32/names.h"

namespace vemo {

using win32::WindowsError;

namespace {

bool SamePlace(COORD a, COORD b) { return a.X == b.X && a.Y == b.Y; }

// The library prints through the C runtime's standard output, which a host
// cannot hook, but which this program shares with it (msvcrt.dll): its
// descriptor 1 and the process's standard output handle are pointed at a
// pipe for the call, and one thread hands each chunk to the reader of the
// library's text and passes on what it returns. A console loses the
// library's colour so (the attribute is set on the pipe, which has none);
// the relay sets it again around the data-error lines.
//
// The progress line is drawn into the console of standard error with
// WriteConsoleOutputCharacterA, which leaves the cursor where it is, under
// the lock the relay holds while it writes: the cursor then moves only by
// someone else's output, and the line is never drawn in the middle of it.
// Once the cursor has moved, the line ends, and only the cells that still
// show its own characters are blanked, so nothing written over them is lost.
class Win32LibraryOutput final : public LibraryOutput {
public:
    explicit Win32LibraryOutput(LibraryText& text) : text_(text) {}
    ~Win32LibraryOutput() override { Close(); }
    bool Tap(bool toStandardError, std::string& error);
    void Arm() override;
    bool Draw(std::string const& text) override;
    bool OnTerminal() const override { return console_ != nullptr; }
    bool Say(std::function<std::string(LibraryReport const&)> const& line) override;
    void Close() override;

private:
    void Forward();
    void PassLocked(std::vector<PassedText> const& pieces);
    void ArmLocked();
    void EndLocked(COORD cursor);
    void Blank(SHORT fromColumn);

    LibraryText& text_;
    HANDLE read_ = nullptr;
    int realOut_ = -1;
    HANDLE destination_ = nullptr;
    bool destinationConsole_ = false;
    bool destinationFailed_ = false;
    std::thread forwarder_;
    std::mutex mutex_;
    bool closed_ = false;

    HANDLE console_ = nullptr;  // standard error's console, for the progress line
    COORD origin_{};
    SHORT width_ = 0;
    std::string drawn_;
    bool armed_ = false;
    bool ended_ = false;
    bool lineStart_ = true;  // the library's text passed on so far ends a line
};

bool Win32LibraryOutput::Tap(bool toStandardError, std::string& error) {
    HANDLE const errorHandle = ::GetStdHandle(STD_ERROR_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (errorHandle != nullptr && errorHandle != INVALID_HANDLE_VALUE &&
        ::GetConsoleScreenBufferInfo(errorHandle, &info))
        console_ = errorHandle;
    std::fflush(stdout);
    realOut_ = ::_dup(1);
    if (realOut_ < 0) {
        error = "standard output is not open";
        return false;
    }
    destination_ = toStandardError ? errorHandle : reinterpret_cast<HANDLE>(::_get_osfhandle(realOut_));
    DWORD mode = 0;
    destinationConsole_ = ::GetConsoleMode(destination_, &mode) != 0;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read_, &write, nullptr, 0)) {
        error = "no pipe: " + WindowsError(::GetLastError());
        return false;
    }
    // Text mode, as standard output has: the line ends the library writes
    // reach the user as they always did.
    int const fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write), _O_TEXT);
    if (fd < 0 || ::_dup2(fd, 1) != 0) {
        error = "cannot take standard output";
        if (fd >= 0) ::_close(fd); else ::CloseHandle(write);
        return false;
    }
    ::_close(fd);
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
    // Each print leaves at once, so that the prompt is seen before the
    // answer is read and nothing waits in a buffer when the process ends.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    forwarder_ = std::thread([this] { Forward(); });
    return true;
}

void Win32LibraryOutput::PassLocked(std::vector<PassedText> const& pieces) {
    for (PassedText const& piece : pieces) {
        if (piece.bytes.empty()) continue;
        if (piece.afterMark && !armed_) ArmLocked();
        if (armed_ && !ended_) {
            CONSOLE_SCREEN_BUFFER_INFO info{};
            COORD cursor = origin_;
            if (::GetConsoleScreenBufferInfo(console_, &info)) cursor = info.dwCursorPosition;
            EndLocked(cursor);
        }
        ended_ = ended_ || armed_;
        if (destinationFailed_) continue;
        if (piece.red && destinationConsole_) ::SetConsoleTextAttribute(destination_, 4);
        DWORD at = 0;
        while (at < piece.bytes.size()) {
            DWORD put = 0;
            if (!::WriteFile(destination_, piece.bytes.data() + at, static_cast<DWORD>(piece.bytes.size() - at), &put,
                             nullptr) ||
                put == 0) {
                destinationFailed_ = true;
                break;
            }
            at += put;
        }
        if (piece.red && destinationConsole_) ::SetConsoleTextAttribute(destination_, 7);
        lineStart_ = piece.bytes.back() == '\n';
    }
    // The mark arms the line also when nothing follows it yet.
    if (text_.Marked() && !armed_) ArmLocked();
}

void Win32LibraryOutput::Forward() {
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(read_, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        PassLocked(text_.Take(std::string_view(buffer, got)));
    }
}

// The line is drawn where the cursor stands once the transfer is seen.
void Win32LibraryOutput::ArmLocked() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console_ == nullptr || ended_ || !::GetConsoleScreenBufferInfo(console_, &info)) return;
    origin_ = info.dwCursorPosition;
    width_ = static_cast<SHORT>(info.dwSize.X - origin_.X - 1);
    armed_ = width_ > 0;
}

void Win32LibraryOutput::Arm() {
    DWORD put = 0;
    ::WriteFile(reinterpret_cast<HANDLE>(::_get_osfhandle(1)), "", 1, &put, nullptr);
}

void Win32LibraryOutput::Blank(SHORT fromColumn) {
    if (fromColumn >= static_cast<SHORT>(drawn_.size())) return;
    std::string shown(drawn_.size() - static_cast<std::size_t>(fromColumn), '\0');
    DWORD count = 0;
    COORD const at{static_cast<SHORT>(origin_.X + fromColumn), origin_.Y};
    if (!::ReadConsoleOutputCharacterA(console_, shown.data(), static_cast<DWORD>(shown.size()), at, &count)) return;
    if (shown.compare(0, count, drawn_, static_cast<std::size_t>(fromColumn), count) != 0) return;
    std::string const spaces(count, ' ');
    ::WriteConsoleOutputCharacterA(console_, spaces.data(), count, at, &count);
}

void Win32LibraryOutput::EndLocked(COORD cursor) {
    ended_ = true;
    if (drawn_.empty()) return;
    if (cursor.Y == origin_.Y && cursor.X >= origin_.X) {
        // The output went on along the line: what lies past the cursor is ours.
        Blank(static_cast<SHORT>(cursor.X - origin_.X));
        return;
    }
    // The output left the line: blank the longest tail still showing ours.
    std::string shown(drawn_.size(), '\0');
    DWORD count = 0;
    if (!::ReadConsoleOutputCharacterA(console_, shown.data(), static_cast<DWORD>(shown.size()), origin_, &count))
        return;
    SHORT from = static_cast<SHORT>(count);
    while (from > 0 && shown[static_cast<std::size_t>(from) - 1] == drawn_[static_cast<std::size_t>(from) - 1]) --from;
    Blank(from);
}

bool Win32LibraryOutput::Draw(std::string const& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (console_ == nullptr || ended_ || closed_) return false;
    if (!armed_) return true;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(console_, &info) || !SamePlace(info.dwCursorPosition, origin_)) {
        EndLocked(info.dwCursorPosition);
        return false;
    }
    std::string line = text.substr(0, static_cast<std::size_t>(width_));
    std::size_t const visible = line.size();
    if (line.size() < drawn_.size()) line.append(drawn_.size() - line.size(), ' ');
    DWORD written = 0;
    ::WriteConsoleOutputCharacterA(console_, line.data(), static_cast<DWORD>(line.size()), origin_, &written);
    drawn_ = line.substr(0, visible);
    return true;
}

bool Win32LibraryOutput::Say(std::function<std::string(LibraryReport const&)> const& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !lineStart_) return false;
    // Through the C runtime, in text mode, as the program's other messages.
    std::string const text = line(text_.Report()) + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    return true;
}

void Win32LibraryOutput::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (armed_ && !ended_) {
            CONSOLE_SCREEN_BUFFER_INFO info{};
            COORD cursor = origin_;
            if (::GetConsoleScreenBufferInfo(console_, &info)) cursor = info.dwCursorPosition;
            EndLocked(cursor);
        }
    }
    std::fflush(stdout);
    if (realOut_ >= 0) {
        // Descriptor 1 lets go of the pipe, whose reader then sees its end.
        ::_dup2(realOut_, 1);
        ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
        DWORD mode = 0;
        bool const console = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
        std::setvbuf(stdout, nullptr, console ? _IONBF : _IOFBF, BUFSIZ);
    }
    if (forwarder_.joinable()) forwarder_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PassLocked(text_.Finish());
    }
    if (read_ != nullptr) ::CloseHandle(read_);
    read_ = nullptr;
    if (realOut_ >= 0) ::_close(realOut_);
    realOut_ = -1;
}

}  // namespace

std::unique_ptr<LibraryOutput> LibraryOutput::Open(LibraryText& text, bool toStandardError, std::string& error) {
    auto output = std::make_unique<Win32LibraryOutput>(text);
    if (!output->Tap(toStandardError, error)) {
        output->Close();
        return nullptr;
    }
    return output;
}

}  // namespace vemo
