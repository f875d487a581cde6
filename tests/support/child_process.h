// A child process of the lock_child helper with pipes to its standard input
// and output: the other process of the cross-process tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace support {

class ChildProcess {
public:
    // Starts the lock_child helper with the given arguments; it is built
    // once, beside every test executable. Null when it cannot be started.
    static std::unique_ptr<ChildProcess> Start(std::vector<std::string> const& args);
    // Kills the child if it still runs.
    ~ChildProcess();

    // Writes one line to the child's standard input.
    bool Send(std::string const& line);
    // The child's next line of output without its line end; false at the end
    // of its output or when no line came within timeoutMs.
    bool Receive(std::string& line, std::uint32_t timeoutMs);
    // Ends the child at once, as a crash would, and returns once it is gone
    // together with everything it held.
    void Kill();
    // Exit code once the child has ended, -1 when it still runs after
    // timeoutMs.
    int Wait(std::uint32_t timeoutMs);
    std::uint32_t processId() const;

    struct Impl;

private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace support
