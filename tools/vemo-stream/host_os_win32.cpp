#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "hex_text.h"
#include "host_os.h"

namespace vemo {

bool LoadExports(std::string const& path, Exports& exports, std::string& error) {
    HMODULE module = ::LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error = "LoadLibraryA failed with error " + std::to_string(::GetLastError());
        return false;
    }
    auto const find = [module](char const* name) { return reinterpret_cast<void*>(::GetProcAddress(module, name)); };
    exports.pciStatus = reinterpret_cast<float (*)()>(find("PCI_Status"));
    exports.runStream = reinterpret_cast<int (*)(char const*)>(find("RunStream"));
    exports.stopStream = reinterpret_cast<void (*)()>(find("StopStream"));
    exports.transferringData = reinterpret_cast<int (*)()>(find("TransferringData"));
    if (!exports.pciStatus || !exports.runStream || !exports.stopStream || !exports.transferringData) {
        error = "it lacks one of PCI_Status, RunStream, StopStream and TransferringData";
        return false;
    }
    return true;
}

std::string LockObjectsInTheWay() { return {}; }

std::string DefaultLibrary() {
    if (::GetFileAttributesA(VEMO_DEFAULT_LIBRARY) != INVALID_FILE_ATTRIBUTES) return VEMO_DEFAULT_LIBRARY;
    return VEMO_LIBRARY_NAME;
}

namespace {

std::int64_t Ticks(FILETIME const& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// A name such as NUL or CON can answer the attribute query like a file of
// no size, so what it is comes from the opened handle's own type.
bool IsDiskFile(std::string const& path) {
    HANDLE const handle = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return true;
    bool const disk = ::GetFileType(handle) == FILE_TYPE_DISK;
    ::CloseHandle(handle);
    return disk;
}

}  // namespace

FileFacts StatFile(std::string const& path) {
    FileFacts facts;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        if (!IsDiskFile(path)) facts.exists = true;
        return facts;
    }
    facts.exists = true;
    facts.regular =
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 && IsDiskFile(path);
    facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    facts.modified = Ticks(data.ftLastWriteTime);
    facts.changed = Ticks(data.ftCreationTime);
    return facts;
}

namespace {

std::string WindowsError(DWORD code) { return "Windows error " + std::to_string(code); }

class Win32NewFile final : public NewFile {
public:
    Win32NewFile(HANDLE file, std::string path) : file_(file), path_(std::move(path)) {}
    ~Win32NewFile() override { ::CloseHandle(file_); }
    bool Write(void const* data, std::size_t length, std::string& error) override {
        auto const* p = static_cast<char const*>(data);
        while (length > 0) {
            DWORD const ask = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
            DWORD done = 0;
            if (!::WriteFile(file_, p, ask, &done, nullptr) || done == 0) {
                error = "writing " + path_ + " failed: " + WindowsError(::GetLastError());
                return false;
            }
            p += done;
            length -= done;
        }
        return true;
    }
    bool Sync(std::string& error) override {
        if (::FlushFileBuffers(file_)) return true;
        error = "flushing " + path_ + " to the disk failed: " + WindowsError(::GetLastError());
        return false;
    }

private:
    HANDLE file_;
    std::string path_;
};

class BcryptSha512 final : public Sha512 {
public:
    BcryptSha512(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE hash) : algorithm_(algorithm), hash_(hash) {}
    ~BcryptSha512() override {
        ::BCryptDestroyHash(hash_);
        ::BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    void Update(void const* data, std::size_t length) override {
        auto* p = static_cast<UCHAR*>(const_cast<void*>(data));
        while (length > 0) {
            ULONG const piece = length > (1u << 30) ? (1u << 30) : static_cast<ULONG>(length);
            ::BCryptHashData(hash_, p, piece, 0);
            p += piece;
            length -= piece;
        }
    }
    std::string HexDigest() override {
        UCHAR digest[64];
        ::BCryptFinishHash(hash_, digest, sizeof digest, 0);
        return HexText(digest, sizeof digest);
    }

private:
    BCRYPT_ALG_HANDLE algorithm_;
    BCRYPT_HASH_HANDLE hash_;
};

}  // namespace

std::unique_ptr<NewFile> NewFile::Create(std::string const& path, std::string& error, Kind kind) {
    DWORD const flags =
        kind == Kind::Scratch ? FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL;
    // Deleting on close needs the right to delete.
    DWORD const access = kind == Kind::Scratch ? GENERIC_WRITE | DELETE : GENERIC_WRITE;
    // Others may delete it while it is open (it goes once closed), which
    // is how an interrupted conversion removes its partial output.
    HANDLE const file = ::CreateFileA(path.c_str(), access, FILE_SHARE_DELETE, nullptr, CREATE_NEW, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot create " + path + ": " + WindowsError(::GetLastError());
        return nullptr;
    }
    return std::make_unique<Win32NewFile>(file, path);
}

std::unique_ptr<Sha512> Sha512::Create(std::string& error) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA512_ALGORITHM, nullptr, 0) < 0) {
        error = "BCrypt has no SHA-512";
        return nullptr;
    }
    if (::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) < 0) {
        ::BCryptCloseAlgorithmProvider(algorithm, 0);
        error = "BCrypt cannot start a SHA-512 hash";
        return nullptr;
    }
    return std::make_unique<BcryptSha512>(algorithm, hash);
}

std::string ErrorLogPath() {
    char folder[MAX_PATH + 1];
    DWORD const length = ::GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > MAX_PATH) return {};
    return std::string(folder, length) + "iqerrors";
}

namespace {

bool SamePlace(COORD a, COORD b) { return a.X == b.X && a.Y == b.Y; }

// The library prints through the C runtime's standard output, which a host
// cannot hook. The line is therefore drawn into the console with
// WriteConsoleOutputCharacterA, which leaves the cursor where it is, and
// under the C runtime's lock of stdout, which the library's printf holds
// while it writes: the cursor can then move only by someone else's output,
// and a line is never drawn in the middle of it. Once the cursor has moved,
// the line ends, and only the cells that still show its own characters are
// blanked, so nothing the library wrote over them is lost.
class ConsoleProgressTerminal final : public ProgressTerminal {
public:
    explicit ConsoleProgressTerminal(HANDLE console) : console_(console) {}
    void Arm() override;
    bool Draw(std::string const& text) override;
    void Close() override;

private:
    void EndLocked(COORD cursor);
    void Blank(SHORT fromColumn);

    HANDLE console_;
    COORD origin_{};
    SHORT width_ = 0;
    std::string drawn_;
    bool armed_ = false;
    bool ended_ = false;
};

class StdoutLock {
public:
    StdoutLock() { ::_lock_file(stdout); }
    ~StdoutLock() { ::_unlock_file(stdout); }
    StdoutLock(StdoutLock const&) = delete;
    StdoutLock& operator=(StdoutLock const&) = delete;
};

void ConsoleProgressTerminal::Arm() {
    StdoutLock lock;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(console_, &info)) {
        ended_ = true;
        return;
    }
    origin_ = info.dwCursorPosition;
    width_ = static_cast<SHORT>(info.dwSize.X - origin_.X - 1);
    armed_ = width_ > 0;
}

void ConsoleProgressTerminal::Blank(SHORT fromColumn) {
    if (fromColumn >= static_cast<SHORT>(drawn_.size())) return;
    std::string shown(drawn_.size() - static_cast<std::size_t>(fromColumn), '\0');
    DWORD count = 0;
    COORD const at{static_cast<SHORT>(origin_.X + fromColumn), origin_.Y};
    if (!::ReadConsoleOutputCharacterA(console_, shown.data(), static_cast<DWORD>(shown.size()), at, &count)) return;
    if (shown.compare(0, count, drawn_, static_cast<std::size_t>(fromColumn), count) != 0) return;
    std::string const spaces(count, ' ');
    ::WriteConsoleOutputCharacterA(console_, spaces.data(), count, at, &count);
}

void ConsoleProgressTerminal::EndLocked(COORD cursor) {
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

bool ConsoleProgressTerminal::Draw(std::string const& text) {
    StdoutLock lock;
    if (ended_) return false;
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

void ConsoleProgressTerminal::Close() {
    StdoutLock lock;
    if (ended_) return;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    COORD cursor = origin_;
    if (::GetConsoleScreenBufferInfo(console_, &info)) cursor = info.dwCursorPosition;
    EndLocked(cursor);
}

}  // namespace

std::unique_ptr<ProgressTerminal> ProgressTerminal::Open() {
    HANDLE const console = ::GetStdHandle(STD_ERROR_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == nullptr || console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info))
        return nullptr;
    return std::make_unique<ConsoleProgressTerminal>(console);
}

namespace {

// Runs on a thread of its own while the program goes on; a file still open
// (created with FILE_SHARE_DELETE) goes once the process has closed it.
BOOL WINAPI RemoveOnConsoleEvent(DWORD) {
    for (char const* path : RemovedIfInterrupted::armed)
        if (path != nullptr) ::DeleteFileA(path);
    return FALSE;  // the next handler, the system's own, ends the process
}

}  // namespace

RemovedIfInterrupted::RemovedIfInterrupted() { ::SetConsoleCtrlHandler(RemoveOnConsoleEvent, TRUE); }

RemovedIfInterrupted::~RemovedIfInterrupted() {
    ::SetConsoleCtrlHandler(RemoveOnConsoleEvent, FALSE);
    for (char const* volatile& path : armed) path = nullptr;
}

}  // namespace vemo
