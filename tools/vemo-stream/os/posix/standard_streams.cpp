#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/standard_streams.h"

namespace vemo {

bool IsStandardOutput(std::string const& path) {
    struct stat file {}, out {};
    if (::stat(path.c_str(), &file) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) return false;
    return file.st_dev == out.st_dev && file.st_ino == out.st_ino;
}

namespace {

// Whether text written to standard error could land in `file`: the same
// file, and one that keeps what it is given (not a terminal, not the null
// device).
bool HoldsStandardError(struct stat const& file) {
    struct stat err {};
    if (::fstat(STDERR_FILENO, &err) != 0) return false;
    return file.st_dev == err.st_dev && file.st_ino == err.st_ino && !S_ISCHR(err.st_mode);
}

// Empty when `fd` is open for writing; otherwise what it is.
std::string UnwritableState(int fd) {
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return "closed";
    if ((flags & O_ACCMODE) == O_RDONLY) return "open for reading only";
    return {};
}

}  // namespace

std::string OwnTextProblem(std::string const& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0 || !HoldsStandardError(file)) return {};
    return path + " is standard error, where vemo-stream's own text goes, which would land in the capture's data; "
                  "send standard error elsewhere, or the capture to another file";
}

std::string StandardOutputProblem() {
    // Closed, its descriptor would be the next one opened: the capture's
    // own pipe, which the library would then write its text into.
    for (int const fd : {STDOUT_FILENO, STDERR_FILENO}) {
        std::string const state = UnwritableState(fd);
        if (!state.empty())
            return std::string("standard ") + (fd == STDOUT_FILENO ? "output" : "error") + " is " + state +
                   ": the capture's stream needs standard output and its text standard error, both open for writing";
    }
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && HoldsStandardError(out))
        return "standard output and standard error are one file, so vemo-stream's own text would land in the "
               "capture's data; send standard error elsewhere (2>FILE)";
    return {};
}

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void TakeClosedStandardInput() {
    if (::fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF) return;
    // The lowest free descriptor, so 0 itself.
    int const fd = ::open("/dev/null", O_RDONLY);
    if (fd > STDIN_FILENO) ::close(fd);
}

namespace {

class PosixStandardInputAnswer final : public StandardInputAnswer {
public:
    explicit PosixStandardInputAnswer(int saved) : saved_(saved) {}
    ~PosixStandardInputAnswer() override {
        // The prompt reads no further than it needs: what it left in the
        // buffer, and the end it met, are the answer's, not the real input's.
        ::__fpurge(stdin);
        std::clearerr(stdin);
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        } else {
            ::close(STDIN_FILENO);
        }
    }

private:
    int saved_;  // the real standard input; -1 when it was not open
};

}  // namespace

std::unique_ptr<StandardInputAnswer> StandardInputAnswer::Open(std::string const& answer, std::string& error) {
    // Above 2, so that the pipe never lands on a descriptor 0 that was closed.
    int const saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("no pipe for standard input: ") + std::strerror(errno);
        if (saved >= 0) ::close(saved);
        return nullptr;
    }
    // Far below the pipe's capacity: the write never waits.
    bool const written = ::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::close(fds[1]);
    // With descriptor 0 closed, the pipe's reading end is 0 already.
    if (!written || (fds[0] != STDIN_FILENO && ::dup2(fds[0], STDIN_FILENO) < 0)) {
        error = std::string("cannot give standard input the board's index: ") + std::strerror(errno);
        ::close(fds[0]);
        if (saved >= 0) ::close(saved);
        return nullptr;
    }
    if (fds[0] != STDIN_FILENO) ::close(fds[0]);
    ::__fpurge(stdin);
    std::clearerr(stdin);
    return std::make_unique<PosixStandardInputAnswer>(saved);
}

std::FILE* BinaryStandardInput(OutputKind& kind) {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0) return nullptr;
    kind = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)    ? OutputKind::Device
           : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? OutputKind::Pipe
                                                          : OutputKind::File;
    return stdin;
}

}  // namespace vemo
