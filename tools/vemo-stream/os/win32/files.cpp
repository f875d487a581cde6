/*
 * Answers what a path is and creates new files, on Win32 handles. StatFile and KindOfOutput ask an
 * opened handle for its type, since a path alone does not tell a disk file from a device or pipe.
 * NewFile::Create hands its handle to a Win32NewFile, which writes, flushes and finally closes it.
 * Failures reach the caller as text in error, with the path and the Windows code.
 */
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "os/files.h"
#include "os/win32/names.h"

namespace vemo {

using win32::kPipePrefix;
using win32::WindowsError;

namespace {

std::int64_t Ticks(FILETIME const& time) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 5
    // give 4294967301.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// A name such as NUL or CON can answer the attribute query like a file of
// no size, so what it is comes from the opened handle's own type.
bool IsDiskFile(std::string const& path) {
    // Access 0 asks for no reading or writing, and backup semantics let a directory open too.
    HANDLE const handle = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A path that cannot be opened counts as disk, so StatFile leaves a missing file as not
    // existing.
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
    // The creation time goes in here; later writes to the same file move only the modified time.
    facts.changed = Ticks(data.ftCreationTime);
    return facts;
}

namespace {

// Owns the handle from construction on; closing it is also what deletes a Scratch file.
class Win32NewFile final : public NewFile {
public:
    Win32NewFile(HANDLE file, std::string path) : file_(file), path_(std::move(path)) {}
    ~Win32NewFile() override { ::CloseHandle(file_); }
    bool Write(void const* data, std::size_t length, std::string& error) override {
        auto const* p = static_cast<char const*>(data);
        while (length > 0) {
            // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5
            // GiB takes writes of 1, 1 and 0.5 if each is taken whole.
            DWORD const ask = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
            DWORD done = 0;
            // A write that succeeds with no bytes must count as failure, or the loop would never
            // end.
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

bool StartsWithNoCase(std::string const& text, char const* prefix) {
    std::size_t const length = std::strlen(prefix);
    return text.size() >= length && ::_strnicmp(text.c_str(), prefix, length) == 0;
}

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

OutputKind KindOfOutput(std::string const& path) {
    // Tested by name first, because opening a pipe's path would connect to it as a client.
    if (StartsWithNoCase(path, kPipePrefix)) return OutputKind::Pipe;
    HANDLE const handle = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // What cannot be opened, such as an output not yet made, is taken for a plain file.
    if (handle == INVALID_HANDLE_VALUE) return OutputKind::File;
    DWORD const type = ::GetFileType(handle);
    ::CloseHandle(handle);
    if (type == FILE_TYPE_CHAR) return OutputKind::Device;
    if (type == FILE_TYPE_PIPE) return OutputKind::Pipe;
    return OutputKind::File;
}

}  // namespace vemo
