// An anonymous pipe for the writer tests: the writer's output file is the
// pipe's write end, so a test decides when each of its writes can finish
// (writes block while nobody reads) and can make a write fail part-way by
// closing the read end. One implementation per operating system.
#pragma once

#include <cstddef>
#include <cstdio>

namespace test {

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

}  // namespace test
