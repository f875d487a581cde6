// What vemo-stream needs of the operating system, one implementation per
// system (host_os_posix.cpp, host_os_win32.cpp), chosen by the build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vemo {

struct Exports {
    float (*pciStatus)() = nullptr;
    int (*runStream)(char const*) = nullptr;
    void (*stopStream)() = nullptr;
    int (*transferringData)() = nullptr;
};

// Loads the library file at `path` as a host application does (dlopen,
// LoadLibraryA) and looks up its four exports. False, with `error` saying
// why, when the file does not load or lacks one of them. The library stays
// loaded for the life of the process.
bool LoadExports(std::string const& path, Exports& exports, std::string& error);

// What stands in the way of the library's lock table when the library
// cannot be opened: on POSIX a file of this user's named lock objects in
// /dev/shm that the library refuses (another user's, not a plain file, or
// open to others), said in one phrase that names it; empty when there is
// none (always on Windows, whose objects are the system's).
std::string LockObjectsInTheWay();

// The product library of the build this program came from, when that file
// is still there; otherwise its bare file name, for the system's own search.
std::string DefaultLibrary();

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

// Where the library writes its error-time log: its temporary folder (as the
// library finds it) followed by "iqerrors"; empty when there is no such folder.
std::string ErrorLogPath();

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

// SHA-512 of a stream of bytes, from the system's own implementation
// (OpenSSL's libcrypto, Windows' BCrypt).
class Sha512 {
public:
    // nullptr, with `error` set, when the system has no SHA-512.
    static std::unique_ptr<Sha512> Create(std::string& error);
    virtual ~Sha512() = default;
    virtual void Update(void const* data, std::size_t length) = 0;
    // The digest in lower-case hexadecimal; call once, after the last Update.
    virtual std::string HexDigest() = 0;
};

// The terminal around a capture, for a progress line on standard error that
// the library's own output never garbles.
class ProgressTerminal {
public:
    // Nothing (and nothing changed) when standard error is not a terminal.
    static std::unique_ptr<ProgressTerminal> Open();
    virtual ~ProgressTerminal() = default;
    // The transfer has begun: any output of the library from here on ends
    // the progress line for good.
    virtual void Arm() = 0;
    // Draws (or redraws) the line; false once the line has ended.
    virtual bool Draw(std::string const& text) = 0;
    // Erases the line, puts standard output back as it was and passes on
    // whatever the library wrote. Call once RunStream has returned.
    virtual void Close() = 0;
};

// Removes the files added to it should Ctrl+C, a request to terminate
// (SIGTERM) or the closing of the terminal (a hang-up, the console's close)
// end the process while this lives; the process then ends as it would have.
// For files that must not outlive an interrupted run, such as a
// conversion's partial output. One at a time, on the main thread.
class RemovedIfInterrupted {
public:
    RemovedIfInterrupted();
    ~RemovedIfInterrupted();
    RemovedIfInterrupted(RemovedIfInterrupted const&) = delete;
    RemovedIfInterrupted& operator=(RemovedIfInterrupted const&) = delete;
    // A file this process has made; up to four, further ones are not removed.
    void Add(std::string const& path) {
        if (count_ == paths_.size()) return;
        paths_[count_] = path;
        armed[count_] = paths_[count_].c_str();
        ++count_;
    }
    // What the handler removes: each entry set once its text is complete,
    // in fixed places (paths_) that never move.
    static inline char const* volatile armed[4] = {};

private:
    std::array<std::string, 4> paths_;
    std::size_t count_ = 0;
};

}  // namespace vemo
