// A helper program run as a separate process, for what only another process
// can do to the library: hold a channel lock or the lock registry's mutex.
// The child's standard input and output are pipes: it reports on its output
// line by line and ends once its input is closed, which the parent's end
// does at the latest, so a child never outlives its test.
// One implementation per operating system.
#pragma once

#include <string>
#include <vector>

namespace board::test {

// How long Finish waits for a child whose input has ended before it ends it.
inline constexpr unsigned kChildEndDeadlineMs = 60000;

class ChildProcess {
public:
    // Starts `program` from the folder of the running test executable.
    ChildProcess(std::string const& program, std::vector<std::string> const& args);
    // Closes the child's input and waits for it to end.
    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    bool started() const { return started_; }
    // The child's next output line without its line end; empty once the
    // child's output has ended. Blocks until a line or the end comes.
    std::string ReadLine();
    // Closes the child's input, waits for it and returns its exit code; -1
    // when it could not be waited for or had to be ended after the deadline.
    int Finish();

private:
    void* process_ = nullptr;  // the system's process handle or id
    void* input_ = nullptr;    // write end of the child's input
    void* output_ = nullptr;   // read end of the child's output
    bool started_ = false;
    int exitCode_ = -1;
};

}  // namespace board::test
