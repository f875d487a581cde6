#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "os/standard_streams.h"

namespace vemo {

namespace {

// The standard streams that were closed when the program began and hold
// the null device since (TakeClosedStandardStreams), by descriptor.
bool gTaken[3] = {false, false, false};

// The standard stream `path` names by one of the system's names for a
// process's own descriptors (/dev/stdout, /dev/fd/1, /proc/self/fd/1, a
// link to one of them), whatever that descriptor holds now; -1 for any
// other path. A closed stream's names still name it, not the null device
// it was given.
int NamedStandardStream(std::string const& given) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(given, ec).lexically_normal();
    if (ec) return -1;
    std::string const self = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (int hop = 0; hop < 40; ++hop) {
        std::string const text = path.string();
        for (int fd = 0; fd < 3; ++fd) {
            static char const* const kNames[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
            std::string const number = std::to_string(fd);
            if (text == kNames[fd] || text == "/dev/fd/" + number || text == "/proc/self/fd/" + number ||
                text == "/proc/thread-self/fd/" + number || text == self + number)
                return fd;
        }
        char target[PATH_MAX];
        ssize_t const n = ::readlink(text.c_str(), target, sizeof target);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return -1;
        std::filesystem::path const next(std::string(target, static_cast<std::size_t>(n)));
        path = (next.is_absolute() ? next : path.parent_path() / next).lexically_normal();
    }
    return -1;
}

}  // namespace

void TakeClosedStandardStreams() {
    for (int const fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor, so `fd` itself, since the ones below
        // it are open by now.
        int const taken = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (taken == fd) {
            gTaken[fd] = true;
        } else if (taken >= 0) {
            ::close(taken);
        }
    }
}

std::string ClosedStandardStream(std::string const& path) {
    int const fd = NamedStandardStream(path);
    if (fd < 0 || !gTaken[fd]) return {};
    static char const* const kStreams[] = {"standard input", "standard output", "standard error"};
    return kStreams[fd];
}

bool IsStandardOutput(std::string const& path) {
    // The null device a closed standard output was given is no capture's
    // standard output: /dev/null stays a device, and f.bin opened on a
    // free descriptor 1 stays a file.
    if (gTaken[STDOUT_FILENO]) return NamedStandardStream(path) == STDOUT_FILENO;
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
    if (gTaken[fd]) return "closed";
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return "closed";
    if ((flags & O_ACCMODE) == O_RDONLY) return "open for reading only";
    return {};
}

}  // namespace

std::string OwnTextProblem(std::string const& path) {
    if (std::string const closed = ClosedStandardStream(path); !closed.empty())
        return path + " is " + closed + ", which is closed, so the capture would go nowhere; give it a file of its "
                      "own, or open " + closed + " for it";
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
    if (gTaken[STDIN_FILENO] || ::fstat(STDIN_FILENO, &st) != 0) return nullptr;
    kind = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)    ? OutputKind::Device
           : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? OutputKind::Pipe
                                                          : OutputKind::File;
    return stdin;
}

}  // namespace vemo
