// What the capture tests need of the operating system: a temporary folder
// of the test's own (where the error-time log goes), a named pipe whose
// reader the test controls, and the path of a device that refuses writes.
#pragma once

#include <cstddef>
#include <string>

namespace capturetest {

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

// A file path whose writes fail with "no space" (empty where the system
// has none).
std::string FullDevicePath();

// A path for output that is thrown away.
std::string NullDevicePath();

}  // namespace capturetest
