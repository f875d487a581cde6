// POSIX side of child_process.h and os.h: posix_spawn with two pipes, a FIFO
// for the capture's output, an anonymous pipe for the writer, TMPDIR, and
// the files of named objects in /dev/shm.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <climits>
#include <cstdio>
#include <csignal>
#include <cstdlib>

#include "platform/posix/object_files.h"
#include "support/child_process.h"
#include "support/os.h"

extern char** environ;

namespace support {

// Once the child is reaped the system may give its pid to another process, so ended guards each
// later waitpid and kill made through this object.
struct ChildProcess::Impl {
    pid_t pid = -1;
    int input = -1;   // the child's standard input, our writing end
    int output = -1;  // the child's standard output, our reading end
    std::string pending;
    bool ended = false;
    int exitCode = -1;

    // With options 0 this blocks until the child ends; with WNOHANG it only looks, and leaves
    // ended false while the child runs.
    void Reap(int options) {
        int status = 0;
        if (!ended && ::waitpid(pid, &status, options) == pid) {
            ended = true;
            // A child ended by a signal gets the shell's form of exit code: SIGKILL is 9, so 128 +
            // 9 gives 137.
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
};

namespace {

std::string HelperPath() {
    char self[PATH_MAX] = {};
    ssize_t const n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<std::size_t>(n));
    // Keeps the folder with its slash and swaps the file name: /build/tests/run becomes
    // /build/tests/lock_child. The helper must therefore lie beside the test program.
    return path.substr(0, path.rfind('/') + 1) + "lock_child";
}

// Reads until bytes came, the writer closed or a read failed; the count read.
std::size_t ReadFully(int fd, void* buffer, std::size_t bytes) {
    // A pipe read may return fewer bytes than asked for, so the loop continues at buffer + done:
    // for 10 bytes that arrive as 4 and 6, the second read asks for 6.
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t const n = ::read(fd, static_cast<char*>(buffer) + done, bytes - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
std::uint64_t NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ChildProcess> ChildProcess::Start(std::vector<std::string> const& args) {
    // A child that dies while we write to it must fail the write, not end
    // the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::string const path = HelperPath();
    std::vector<char*> argv;
    // argv only borrows these pointers; path and args outlive the spawn call, which is all they
    // are needed for.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int in[2], out[2];
    // O_CLOEXEC keeps the pipe descriptors themselves out of the child; the copies dup2 makes as 0
    // and 1 lack the flag and survive. If the child held in[1], it would never see the end of its
    // own input.
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int const rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed by now on either outcome. An open out[1] on our side would keep
    // Receive from noticing that the child has closed its output.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->input = in[1];
    impl->output = out[0];
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
    // Kill also reaps, so a child still running when the object goes leaves no zombie.
    Kill();
    ::close(impl_->input);
    ::close(impl_->output);
}

bool ChildProcess::Send(std::string const& line) {
    std::string const text = line + "\n";
    // A partial write counts as failure, since the child would be left with half a command.
    return ::write(impl_->input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool ChildProcess::Receive(std::string& line, std::uint32_t timeoutMs) {
    std::uint64_t const deadline = NowMs() + timeoutMs;
    for (;;) {
        // One read can bring more than a line: from "ok\nne" the caller gets "ok", and "ne" stays
        // in pending for the next call. Buffered lines are served before the deadline is checked,
        // so they come even with a timeout of 0.
        std::size_t const end = impl_->pending.find('\n');
        if (end != std::string::npos) {
            line = impl_->pending.substr(0, end);
            impl_->pending.erase(0, end + 1);
            return true;
        }
        std::uint64_t const now = NowMs();
        if (now >= deadline) return false;
        pollfd p{impl_->output, POLLIN, 0};
        // A timeout and an interrupted poll both go round again; the deadline check above decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0) continue;
        char buffer[512];
        ssize_t const n = ::read(impl_->output, buffer, sizeof buffer);
        if (n <= 0) return false;
        impl_->pending.append(buffer, static_cast<std::size_t>(n));
    }
}

void ChildProcess::Kill() {
    if (impl_->ended) return;
    EndProcessAbruptly(static_cast<std::uint32_t>(impl_->pid));
    // The signal is only sent above; the blocking wait here makes sure the child is gone and its
    // exit code recorded when Kill returns.
    impl_->Reap(0);
}

int ChildProcess::Wait(std::uint32_t timeoutMs) {
    std::uint64_t const deadline = NowMs() + timeoutMs;
    for (;;) {
        // Looks before checking the deadline, so a timeout of 0 still reports a child that has
        // already ended. After that it looks again every 2 ms.
        impl_->Reap(WNOHANG);
        if (impl_->ended) return impl_->exitCode;
        if (NowMs() >= deadline) return -1;
        timespec pause{0, 2000000};
        ::nanosleep(&pause, nullptr);
    }
}

std::uint32_t ChildProcess::processId() const { return static_cast<std::uint32_t>(impl_->pid); }

bool EndProcessAbruptly(std::uint32_t processId) {
    // Id 0 is refused because kill would take it as the caller's whole process group. True means
    // the signal was sent, not that the process is gone already.
    return processId != 0 && ::kill(static_cast<pid_t>(processId), SIGKILL) == 0;
}

void RemoveNamedObject(std::string const& name) {
    char file[platform::posix::kMaxShmName + 1];
    if (platform::posix::FormatShmObjectName(name.c_str(), file)) ::shm_unlink(file);
}

void UseTempFolder(std::string const& folder) { ::setenv("TMPDIR", folder.c_str(), 1); }

OutputPipe::OutputPipe() {
    // A reader that leaves first must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    static int counter = 0;
    // Process id and counter keep the paths of parallel test processes and of several pipes in one
    // process apart; the unlink clears a leftover from an earlier process with the same id.
    path_ = "/tmp/vemo-capture-pipe-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ::unlink(path_.c_str());
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    // Opened for reading first, without waiting, so the capture's open for
    // writing finds a reader and does not block.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    ok_ = true;
}

OutputPipe::~OutputPipe() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
}

// The writer must have opened path() before this call: a FIFO without a writer reads as end of
// data and gives 0.
std::size_t OutputPipe::Read(void* buffer, std::size_t bytes) { return ReadFully(fd_, buffer, bytes); }

PipedStandardInput::PipedStandardInput() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Drops what stdin had buffered from the old input; otherwise the next read would return that
    // instead of waiting for the pipe.
    __fpurge(stdin);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    std::clearerr(stdin);
    // Doubles as the success mark: while it is -1, ok() is false and the destructor leaves
    // standard input alone.
    writeEnd_ = fds[1];
}

PipedStandardInput::~PipedStandardInput() {
    if (writeEnd_ < 0) return;
    // Unread pipe text must not show up as input once the saved descriptor is back.
    __fpurge(stdin);
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(writeEnd_);
    std::clearerr(stdin);
}

void PipedStandardInput::Write(std::string const& text) {
    [[maybe_unused]] ssize_t const n = ::write(writeEnd_, text.data(), text.size());
}

bool MakeFifo(std::string const& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::string FullDevicePath() { return "/dev/full"; }

std::string NullDevicePath() { return "/dev/null"; }

bool OpenTestPipe(TestPipe& pipe) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pipe.readEnd = fds[0];
    // From here the stream owns fds[1], so it is closed through CloseWriteEnd and not by
    // descriptor.
    pipe.writeEnd = ::fdopen(fds[1], "wb");
    return pipe.writeEnd != nullptr;
}

std::size_t ReadTestPipe(TestPipe& pipe, void* buffer, std::size_t bytes) {
    return ReadFully(pipe.readEnd, buffer, bytes);
}

void CloseReadEnd(TestPipe& pipe) {
    if (pipe.readEnd >= 0) ::close(pipe.readEnd);
    pipe.readEnd = -1;
}

}  // namespace support
