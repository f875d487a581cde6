// The standard streams as a capture uses them: what standard output and
// error are, the capture's own pipes that stand in for them while the
// library runs, and standard input for the board prompt and for reading a
// capture. One implementation per system (posix/standard_streams.cpp,
// posix/stream_relay.cpp, posix/library_output.cpp and their win32/ twins),
// chosen by the build.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "os/files.h"

namespace vemo {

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

// A closed standard input, output or error gets the null device, before
// anything else is opened: the next file opened would take its descriptor
// otherwise, and the board's answer (--board), the library's report or the
// host's own text would land in the output file. Each one taken is still
// told as closed (StandardOutputProblem, BinaryStandardInput,
// ClosedStandardStream), and the null device it holds is no standard
// output (IsStandardOutput). Nothing on Windows, whose handles are not
// numbered so.
void TakeClosedStandardStreams();

// "standard input", "standard output" or "standard error" when `path`
// names that stream by one of its names (/dev/stdin, /dev/fd/2,
// /proc/self/fd/1, a link to one) and it was closed when the program
// began; empty otherwise, and always on Windows.
std::string ClosedStandardStream(std::string const& path);

class PrivateFolder;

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

// Standard input for reading a capture from (`-` for verify, inspect and
// convert), in binary mode on Windows, and what it is: a file, a device (a
// terminal) or a pipe. nullptr when it is closed.
std::FILE* BinaryStandardInput(OutputKind& kind);

}  // namespace vemo
