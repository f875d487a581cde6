// What vemo-stream needs of the operating system, one implementation per
// system (host_os_posix.cpp, host_os_win32.cpp), chosen by the build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

struct Exports {
    float (*pciStatus)() = nullptr;
    int (*runStream)(char const*) = nullptr;
    void (*stopStream)() = nullptr;
    int (*transferringData)() = nullptr;
    bool standIn = false;  // the library is the stand-in, whose board is a thread of this process
};

// Loads the library file at `path` as a host application does (dlopen,
// LoadLibraryA) and looks up its four exports. False, with `error` saying
// why, when the file does not load or lacks one of them. The library stays
// loaded for the life of the process. On Linux every build of the library
// is the stand-in; on Windows the one whose version resource names
// vemostream-sim.dll as its original file, whatever it is called now.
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

// Makes writes to a pipe whose reader has left, or past a file size limit,
// fail with an error (EPIPE, EFBIG) instead of ending the process, so that
// the library reports them and the capture's end is told. Nothing on Windows.
void IgnoreWriteSignals();

// What an output path is: a file (also one not there yet), a device (the
// null device, a terminal, /dev/full), or a pipe. Looked at without opening
// a pipe, which would connect to it.
enum class OutputKind { File, Device, Pipe, Stdout };
OutputKind KindOfOutput(std::string const& path);

// True when `path` names the very file standard output is (/dev/stdout, or
// the file it was redirected to): a capture there goes through the relay of
// --output -, so that the library's text never lands in it. Always false on
// Windows.
bool IsStandardOutput(std::string const& path);

// Why a capture to `path` would mix the host's own text into its data: the
// path is standard error by any name (/dev/stderr, /proc/self/fd/2, the
// file standard error was redirected or appended to), or on Windows the
// console (CON, CONOUT$, \\.\CON, CON.bin and the like). A character
// device standard error is on (a terminal, the null device) keeps nothing
// that text could spoil and is passed. Empty when there is no such mix.
std::string OwnTextProblem(std::string const& path);

// Why standard output cannot carry a capture (--output -, or a path that is
// standard output): it is closed or not open for writing, or it is the
// same file as standard error, where the host's text goes meanwhile. Empty
// when it can. Call before anything of the capture is made: nothing is
// left behind by a refusal.
std::string StandardOutputProblem();

// Standard output is a terminal (a console on Windows), where a capture's
// bytes would be drawn as text.
bool StandardOutputIsTerminal();

// A closed standard input gets the null device, before anything else is
// opened: the next descriptor opened would be 0 otherwise, and the board's
// answer put there (--board) would replace the output file's. Nothing on
// Windows, whose handles are not numbered so.
void TakeClosedStandardInput();

// What marks a capture's own folder as live: a lock on a file in it, held
// for the folder's life (POSIX: an open-file-description lock; Windows:
// LockFileEx), which the system lets go of however the capture ends.
class FolderHold {
public:
    virtual ~FolderHold() = default;
};

// Empty when `folder` (ending in the separator) has room for the library's
// error-time log, tried by writing a file of the log's largest size there
// and removing it; otherwise why not.
std::string LogRoomProblem(std::string const& folder);

// A folder of one capture's own below the temporary folder, which only this
// user may enter (POSIX: made by mkdtemp, mode 0700; Windows: a new folder
// of a name no one had, below %TEMP%). The library writes its error-time log
// there, so no other capture, and nothing planted in the shared temporary
// folder, can mix with it. Removed, with all it holds, when destroyed.
class PrivateFolder {
public:
    // `usable` says why a folder's path would not serve (empty when it
    // would). The system's temporary folder is tried first ($TMPDIR, else
    // /tmp; on Windows GetTempPathA's), then /tmp (the Windows folder's
    // Temp); `note` tells the user when the first was passed over. A folder
    // without room for the error-time log does not serve (LogRoomProblem).
    // nullptr, with `error` set, when none serves. Folders of this kind that
    // no capture holds (a capture killed, in whatever PID namespace) are
    // removed on the way.
    static std::unique_ptr<PrivateFolder> Make(std::function<std::string(std::string const&)> const& usable,
                                               std::string& note, std::string& error);
    // Takes over `path` (ending in the separator), made for it, and the
    // hold on it, let go of before the folder is removed.
    PrivateFolder(std::string path, std::unique_ptr<FolderHold> hold)
        : path_(std::move(path)), hold_(std::move(hold)) {}
    ~PrivateFolder();
    PrivateFolder(PrivateFolder const&) = delete;
    PrivateFolder& operator=(PrivateFolder const&) = delete;
    std::string const& Path() const { return path_; }
    // Points the process's temporary folder (TMPDIR; TMP and TEMP, which
    // GetTempPathA reads) at this folder; Leave puts back what was there.
    // Call both on the main thread, with no other thread reading the
    // environment.
    void Enter();
    void Leave();

private:
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::string path_;
    std::unique_ptr<FolderHold> hold_;
    bool entered_ = false;
    std::vector<Saved> saved_;
};

// The variables the system's temporary folder is named by, and one
// variable read and set (nothing: not set).
std::vector<std::string> TempFolderVariables();
std::optional<std::string> GetVariable(std::string const& name);
void SetVariable(std::string const& name, std::optional<std::string> const& value);

// The capture's bytes on their way to standard output (--output -): a pipe
// of the host's own, which the library opens as its output file (a FIFO in
// the private folder; on Windows a named pipe under \\.\pipe\), and a thread
// that passes every byte on to standard output. When standard output takes
// no more (its reader left, a size limit), the pipe is closed, so that the
// library's next write fails and it reports the failure. A standard output
// that is non-blocking (a parent's choice) is waited on, never failed. Once
// an end that may not wait is asked (SIGTERM, a second Ctrl+C, a close
// event), the consumer gets kRelayGraceSeconds to take the rest; then the
// relay lets go of it the same way, and Abandoned says so.
constexpr int kRelayGraceSeconds = 5;
struct RelayHooks {
    // Called on the relay's thread before the first byte is passed on: the
    // library's session is under way by then.
    std::function<void()> begun;
    // What asked an end that may not wait, in words; empty until one did.
    // Asked often, on the relay's thread.
    std::function<std::string()> hurried;
};
struct FileLayout;
class StreamRelay {
public:
    // `unpack`: the capture's layout, whose groups are passed on as ci16 at
    // full scale (capture --unpack); nullptr passes every byte as it is.
    static std::unique_ptr<StreamRelay> Open(PrivateFolder const& folder, RelayHooks hooks, std::string& error,
                                             FileLayout const* unpack = nullptr);
    virtual ~StreamRelay() = default;
    // The path to give the library.
    virtual std::string const& Path() const = 0;
    // The capture's bytes standard output has taken so far (with unpack,
    // those whose every ci16 byte it took); any thread.
    virtual std::uint64_t Bytes() const = 0;
    // Returns once everything the library wrote has been passed on, or
    // standard output has failed. Call once RunStream has returned.
    virtual void Finish() = 0;
    // Why standard output took no more; empty when it took everything.
    virtual std::string Failure() const = 0;
    // The grace ran out: the bytes standard output had not taken by then
    // were let go of. After Finish.
    virtual bool Abandoned() const = 0;
};

class LibraryText;
struct LibraryReport;

// Takes everything the library prints on standard output during a call:
// standard output is replaced by a pseudo-terminal when the text's place is
// a terminal (so the library still sees one and keeps its colours), else by
// a pipe (Windows: a pipe, through the C runtime both share), and a thread
// hands each piece to `text` and passes on what it returns. On a terminal
// on standard error, a progress line is drawn there that the library's
// output never garbles.
class LibraryOutput {
public:
    // `toStandardError`: the text goes to standard error (standard output
    // carries the capture). nullptr, with `error` set, when standard output
    // cannot be taken.
    static std::unique_ptr<LibraryOutput> Open(LibraryText& text, bool toStandardError, std::string& error);
    virtual ~LibraryOutput() = default;
    // The transfer has begun: any output of the library from here on ends
    // the progress line for good.
    virtual void Arm() = 0;
    // Draws (or redraws) the line; false once the line has ended or there
    // is no terminal to draw on.
    virtual bool Draw(std::string const& text) = 0;
    // Whether standard error is a terminal (a console on Windows), where
    // Draw draws the line.
    virtual bool OnTerminal() const = 0;
    // Writes one whole line to standard error, made by `line` from what the
    // library has printed so far, under the lock that orders the library's
    // text, and only while that text stands at a line's start, so that it
    // never lands inside a line of the library's (whichever stream that
    // goes to: both may be one file). False, writing nothing, otherwise and
    // once closed.
    virtual bool Say(std::function<std::string(LibraryReport const&)> const& line) = 0;
    // Erases the line, puts standard output back as it was and returns once
    // everything the library wrote has been taken. Call once RunStream has
    // returned, then read `text`.
    virtual void Close() = 0;
};

// Standard input holding `answer` and then its end, for the library's board
// prompt, which reads the C runtime's stdin (the library shares it): a pipe
// of the host's own takes descriptor 0 (and on Windows the process's
// standard input handle). Destroying it puts the real standard input back,
// with no byte of the answer left in stdin's buffer and its end-of-file and
// error flags cleared. On the main thread, while nothing else reads
// standard input. nullptr, with `error` set, when no pipe can be made.
class StandardInputAnswer {
public:
    static std::unique_ptr<StandardInputAnswer> Open(std::string const& answer, std::string& error);
    virtual ~StandardInputAnswer() = default;
};

// Between two of the library's sessions its console handler, still
// installed, takes Ctrl+C (SIGINT, SIGQUIT, SIGHUP; Ctrl+Break) and finds no
// session to stop, so the event would be lost. While this lives the host
// takes those events back and only notes them; destroying it (or End)
// gives them back to what had them. One at a time, on the main thread, with
// no session running.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(InterruptWatch const&) = delete;
    InterruptWatch& operator=(InterruptWatch const&) = delete;
    // Gives the events back now; true when one came since this was made.
    bool End();

private:
    bool ended_ = false;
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

// Standard input for reading a capture from (`-` for verify, inspect and
// convert), in binary mode on Windows, and what it is: a file, a device (a
// terminal) or a pipe. nullptr when it is closed.
std::FILE* BinaryStandardInput(OutputKind& kind);

}  // namespace vemo
