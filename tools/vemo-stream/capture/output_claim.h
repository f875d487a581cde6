// One capture per output file, and the output looked at before the library
// is loaded: the library opens its output with fopen(path, "wb"), which
// empties a file another capture is writing and answers any failure with a
// bare "Could not open file." after the board report. The host opens the
// path first, without truncating it, and takes a lock on it that a second
// capture (a second vemo-stream, or one on another host of a shared file
// system) sees. One implementation per system (output_claim_posix.cpp,
// output_claim_win32.cpp), chosen by the build.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "exit_status.h"

namespace vemo {

// The lock's byte lies far past anything a capture writes (2^31 halves of
// 2 MiB end below 2^52), so that on Windows, where a lock stands in the
// way of every other handle's writes, the library's own writes never meet
// it. The holder also locks the byte kHolderMarks + its process id, so
// that a refused capture can say whose the file is.
inline constexpr std::uint64_t kClaimByte = 1ull << 62;
inline constexpr std::uint64_t kHolderMarks = kClaimByte + 1;
inline constexpr std::uint64_t kHolderMarkRange = 1ull << 32;

// Why the output is refused before anything is loaded: status kExitUsage
// for a place that is not a file's (a missing folder, a folder given as
// the file), kExitCannotWrite for a file that cannot be written
// (permission, a read-only file system), kExitNotSetUp for a file that
// another capture holds. kExitOk: not refused; `text` may then hold a
// warning for the user.
struct OutputRefusal {
    ExitStatus status = kExitOk;
    std::string text;
};

class OutputClaim {
public:
    // Opens `path` for writing without truncating it and without waiting,
    // creating it when it is not there, and takes its lock without waiting.
    // nullptr with refusal.status kExitOk when the path is not a regular
    // file (a device, a pipe): nothing is claimed and the library opens it
    // as it is. nullptr with refusal set when the output is refused; a
    // file this call created is removed again. A file system that takes
    // no lock gives a claim without one and a warning in refusal.text.
    static std::unique_ptr<OutputClaim> Take(std::string const& path, OutputRefusal& refusal);
    OutputClaim(std::string path, bool created) : path_(std::move(path)), created_(created) {}
    virtual ~OutputClaim() = default;
    OutputClaim(OutputClaim const&) = delete;
    OutputClaim& operator=(OutputClaim const&) = delete;
    // The capture has begun: the file stays when the claim is released.
    // Without it, a file the claim created is removed then, so a capture
    // refused or not set up leaves no file behind.
    void Keep() { keep_ = true; }
    // Returns once the file's data is on the disk (fdatasync,
    // FlushFileBuffers), whichever descriptor wrote it; false, with `error`
    // saying why, when the flush failed. Blocks for the flush.
    virtual bool Sync(std::string& error) = 0;

protected:
    // Whether releasing the claim removes the file: made by it, not kept.
    bool Removes() const { return created_ && !keep_; }
    std::string const path_;

private:
    bool const created_;
    bool keep_ = false;
};

// A named pipe's reader, made sure of before the library is loaded: the
// library fails at once on a pipe nobody reads ("Could not open file."),
// while a consumer such as a flowgraph is often started after the capture.
// On POSIX the host's own writing end, opened once a reader came, stays open
// until the library has opened its own, so that the reader never sees the
// pipe end in between; on Windows, where the reader makes the pipe (under
// \.\pipe\) and each writer takes an instance of it, nothing is held.
inline constexpr double kReaderWaitSeconds = 60;  // --wait-for-reader without a time
class PipeReader {
public:
    // Waits up to `seconds` (0: looks once, without waiting) for a reader of
    // the named pipe `path`. nullptr with `refusal` set when none came
    // (kExitNotSetUp; nothing was loaded, nothing is left behind) or the
    // pipe cannot be opened (kExitCannotWrite); `waited` says whether a
    // wait was asked (--wait-for-reader), for the refusal's words.
    static std::unique_ptr<PipeReader> Wait(std::string const& path, double seconds, bool waited,
                                            OutputRefusal& refusal);
    virtual ~PipeReader() = default;
    // The library has opened the pipe itself: the host's end is let go of.
    virtual void Release() = 0;
};

// Standard output held for a capture that streams to it (--output -, or
// standard output by another name) while that is a pipe or a file: a second
// capture onto the same pipe or file (`(capture -o - & capture -o -) |
// consumer`) would interleave its halves with the first's, each told whole,
// so it is refused as a second capture into one file is. The lock is taken
// on a description of the host's own, released when the hold is destroyed.
class StandardOutputHold {
public:
    // nullptr with refusal.status kExitOk when nothing is held (a terminal,
    // the null device, a pipe no one reads, Windows); nullptr with refusal
    // set when another capture holds it.
    static std::unique_ptr<StandardOutputHold> Take(OutputRefusal& refusal);
    virtual ~StandardOutputHold() = default;
};

// The refusal of a named pipe no reader has opened, after a wait of
// `seconds` when one was asked (`waited`); `note` adds the system's own
// word on where the reader stands.
OutputRefusal NoReaderRefusal(std::string const& path, double seconds, bool waited, std::string const& note);

// Why `path` is not a place for a file, said for the user, or empty: the
// path is a folder, or its folder is missing or not a folder. Looked at
// before the open, whose own reason would not say which part is wrong.
std::string OutputPlaceProblem(std::string const& path);

// The holder of a claim for the refusal: "process N" (with its program's
// name where the system tells it), or "another process" when no mark says.
std::string OutputHolderText(std::optional<std::uint64_t> pid, std::string const& program);

// The refusal of a file another capture holds.
OutputRefusal HeldRefusal(std::string const& path, std::string const& holder);

// The refusal of an output the system would not open, with the system's
// `reason`: status kExitUsage when the path is wrong (`pathWrong`, or
// OutputPlaceProblem finds a fault, which is added), else kExitCannotWrite.
OutputRefusal OpenRefusal(std::string const& path, std::string const& reason, bool pathWrong);

}  // namespace vemo
