// What the tests need of the operating system beyond the library's own
// layer, one implementation per system (os_posix.cpp, os_win32.cpp): a
// temporary folder of the test's own (where the error-time log goes), pipes
// whose reading end the test controls, devices that refuse or swallow
// writes, the removal of what a named object leaves behind, and the abrupt
// end of another process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace support {

// Points the library's temporary folder (TMPDIR, or TMP and TEMP on
// Windows) at folder, which ends in a path separator.
void UseTempFolder(std::string const& folder);

// A pipe the capture opens by path as its output file; nothing is read
// until the test reads.
class OutputPipe {
public:
    OutputPipe();
    ~OutputPipe();
    OutputPipe(OutputPipe const&) = delete;
    OutputPipe& operator=(OutputPipe const&) = delete;

    bool ok() const { return ok_; }
    std::string const& path() const { return path_; }
    // Reads up to bytes (blocking until that many came or the writer
    // closed); returns the count read.
    std::size_t Read(void* buffer, std::size_t bytes);

private:
    bool ok_ = false;
    std::string path_;
    void* handle_ = nullptr;  // the read end
    int fd_ = -1;
};

// Standard input (descriptor 0, and stdin with nothing read ahead) replaced
// by a pipe's read end, for as long as the object lives: a read waits until
// the test writes.
class PipedStandardInput {
public:
    PipedStandardInput();
    ~PipedStandardInput();
    PipedStandardInput(PipedStandardInput const&) = delete;
    PipedStandardInput& operator=(PipedStandardInput const&) = delete;
    bool ok() const { return writeEnd_ >= 0; }
    void Write(std::string const& text);

private:
    int saved_ = -1;
    int writeEnd_ = -1;
};

// Makes a named pipe (a FIFO) at path, with no reader. False where the
// system has no such thing in a folder (Windows) or it cannot be made.
bool MakeFifo(std::string const& path);

// A file path whose writes fail with "no space" (empty where the system
// has none).
std::string FullDevicePath();

// A path for output that is thrown away.
std::string NullDevicePath();

// An anonymous pipe for the writer tests: the writer's output file is the
// pipe's write end, so a test decides when each of its writes can finish
// (writes block while nobody reads) and can make a write fail part-way by
// closing the read end.
struct TestPipe {
    std::FILE* writeEnd = nullptr;  // a binary "wb" stream
    int readEnd = -1;
};

// Opens the pipe. A write into a pipe without a reader fails with EPIPE
// instead of ending the test process.
bool OpenTestPipe(TestPipe& pipe);

// Reads exactly bytes from the read end (blocking). Returns the count read,
// smaller only at end of data or on error.
std::size_t ReadTestPipe(TestPipe& pipe, void* buffer, std::size_t bytes);

// Closes the read end: a blocked or later write then fails.
void CloseReadEnd(TestPipe& pipe);

inline void CloseWriteEnd(TestPipe& pipe) {
    if (pipe.writeEnd != nullptr) std::fclose(pipe.writeEnd);
    pipe.writeEnd = nullptr;
}

// Removes what a named object of this name leaves behind when no process
// holds it any longer: its file on POSIX, nothing on Windows.
void RemoveNamedObject(std::string const& name);

// The exit status of a process ended by EndProcessAbruptly on Windows: the
// one a POSIX shell shows for a process killed by SIGKILL.
inline constexpr std::uint32_t kKilledExitCode = 137;

// Ends the process with this id at once, whoever started it, as a crash
// would: nothing of it runs any more, not even its exit handlers. SIGKILL on
// POSIX, where the process's parent then reaps it; TerminateProcess with
// kKilledExitCode on Windows, where the call returns once the process is
// gone (within 30 s), its handles closed. False when there is no such
// process or it may not be ended.
bool EndProcessAbruptly(std::uint32_t processId);

}  // namespace support
