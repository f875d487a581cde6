// Files as vemo-stream looks at and writes them: what a path is, and a file
// of its own made anew. One implementation per system (posix/files.cpp,
// win32/files.cpp), chosen by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vemo {

struct FileFacts {
    bool exists = false;
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's finest unit
    std::int64_t changed = 0;   // inode change (POSIX) or creation (Windows) time
    std::uint64_t identity = 0;
    bool operator==(FileFacts const&) const = default;
};

// What the file system says of `path`; `exists` false when it cannot say.
FileFacts StatFile(std::string const& path);

// A file vemo-stream writes itself (the disk check's test file, a
// conversion's output), created anew so that no existing file is ever
// written over. Closed when destroyed.
class NewFile {
public:
    // Creates `path`, failing when anything exists there; nullptr, with
    // `error` saying why, on failure. A scratch file is gone from its folder
    // once closed, also when the process ends without closing it (Ctrl+C, a
    // crash): on POSIX it is unlinked at once, on Windows deleted on close.
    enum class Kind { Kept, Scratch };
    static std::unique_ptr<NewFile> Create(std::string const& path, std::string& error, Kind kind = Kind::Kept);
    virtual ~NewFile() = default;
    // Writes all of `data` (retrying short writes); false, with `error`
    // set, on the first failure.
    virtual bool Write(void const* data, std::size_t length, std::string& error) = 0;
    // Returns once the file's data is on the disk (fdatasync,
    // FlushFileBuffers): a write may have reached only the cache before.
    virtual bool Sync(std::string& error) = 0;
};

// What an output path is: a file (also one not there yet), a device (the
// null device, a terminal, /dev/full), or a pipe. Looked at without opening
// a pipe, which would connect to it.
enum class OutputKind { File, Device, Pipe, Stdout };
OutputKind KindOfOutput(std::string const& path);

}  // namespace vemo
