/*
 * Runs a helper executable with its standard input and output on two pipes. The constructor leaves
 * started_ false when a pipe or the spawn fails; ReadLine then takes the output byte by byte, and
 * Finish closes the input, the child's sign to end, before it waits. The destructor goes through
 * Finish as well.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "child_process.h"

extern char** environ;

namespace board::test {

namespace {

// Descriptors are stored plus one, so that descriptor 0 becomes 1 and a null member can mean "no
// pipe".
int Fd(void* p) { return static_cast<int>(reinterpret_cast<std::intptr_t>(p)) - 1; }
void* FromFd(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd + 1)); }

std::string OwnFolder() {
    char path[PATH_MAX];
    ssize_t const n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string own(path, static_cast<std::size_t>(n));
    return own.substr(0, own.rfind('/'));
}

}  // namespace

ChildProcess::ChildProcess(std::string const& program, std::vector<std::string> const& args) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
    // input open and never see it end. The copies made on 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::string const path = OwnFolder() + "/" + program;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    int const rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = FromFd(in[1]);
    output_ = FromFd(out[0]);
    // The pipe ends are stored before this check, so Finish and the destructor close them after a
    // failed spawn too.
    if (rc != 0) return;
    process_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(pid));
    started_ = true;
}

ChildProcess::~ChildProcess() {
    Finish();
    if (output_ != nullptr) ::close(Fd(output_));
}

std::string ChildProcess::ReadLine() {
    std::string line;
    char c = 0;
    while (output_ != nullptr && ::read(Fd(output_), &c, 1) == 1) {
        if (c == '\n') break;
        if (c != '\r') line += c;
    }
    return line;
}

int ChildProcess::Finish() {
    if (input_ != nullptr) {
        ::close(Fd(input_));
        input_ = nullptr;
    }
    if (started_) {
        // Cleared first, so a second call, such as the destructor's, returns the stored code
        // instead of waiting again.
        started_ = false;
        pid_t const pid = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(process_));
        int status = 0;
        pid_t ended = 0;
        for (unsigned waited = 0; (ended = ::waitpid(pid, &status, WNOHANG)) == 0 && waited < kChildEndDeadlineMs;
             waited += 10)
            ::usleep(10000);
        // Still 0 here means the deadline passed; ended keeps that 0 after the kill, so the exit
        // code becomes -1.
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        exitCode_ = ended == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exitCode_;
}

}  // namespace board::test
