#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "file/hex_text.h"
#include "os/host_os.h"
#include "locks/lock_table_layout.h"
#include "platform/posix/object_files.h"
#include "library/report_reader.h"
#include "file/stream_unpack.h"

namespace vemo {

bool LoadExports(std::string const& path, Exports& exports, std::string& error) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char const* why = ::dlerror();
        error = why != nullptr ? why : "dlopen failed";
        return false;
    }
    exports.pciStatus = reinterpret_cast<float (*)()>(::dlsym(handle, "PCI_Status"));
    exports.runStream = reinterpret_cast<int (*)(char const*)>(::dlsym(handle, "RunStream"));
    exports.stopStream = reinterpret_cast<void (*)()>(::dlsym(handle, "StopStream"));
    exports.transferringData = reinterpret_cast<int (*)()>(::dlsym(handle, "TransferringData"));
    if (!exports.pciStatus || !exports.runStream || !exports.stopStream || !exports.transferringData) {
        error = "it lacks one of PCI_Status, RunStream, StopStream and TransferringData";
        return false;
    }
    // There is no driver for Linux: the library always has the stand-in inside.
    exports.standIn = true;
    return true;
}

// A bare name, which dlopen looks for in LD_LIBRARY_PATH, then in the
// program's run path, then in the system's folders: an installed program
// loads the library installed with it, never a build's that it once came from.
std::string LockObjectsInTheWay() {
    for (char const* name : {locks::kMutexName, locks::kSectionName}) {
        char file[platform::posix::kMaxShmName + 1];
        if (!platform::posix::FormatShmObjectName(name, file)) continue;
        std::string const path = std::string("/dev/shm") + file;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        char why[96];
        if (!S_ISREG(st.st_mode))
            std::snprintf(why, sizeof why, "is not a plain file");
        else if (st.st_uid != ::geteuid())
            std::snprintf(why, sizeof why, "belongs to user %u, not to you (user %u)", static_cast<unsigned>(st.st_uid),
                          static_cast<unsigned>(::geteuid()));
        else if ((st.st_mode & 077) != 0)
            std::snprintf(why, sizeof why, "is open to others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
        else
            continue;
        return "the lock table's file " + path + " " + why + "; its owner or root must remove it";
    }
    return {};
}

std::string DefaultLibrary() { return VEMO_LIBRARY_NAME; }

FileFacts StatFile(std::string const& path) {
    FileFacts facts;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return facts;
    facts.exists = true;
    facts.regular = S_ISREG(st.st_mode);
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    facts.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    facts.identity = static_cast<std::uint64_t>(st.st_ino);
    return facts;
}

namespace {

class PosixNewFile final : public NewFile {
public:
    PosixNewFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~PosixNewFile() override { ::close(fd_); }
    bool Write(void const* data, std::size_t length, std::string& error) override {
        auto const* p = static_cast<char const*>(data);
        while (length > 0) {
            ssize_t const n = ::write(fd_, p, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = "writing " + path_ + " failed: " + (n < 0 ? std::strerror(errno) : "nothing was written");
                return false;
            }
            p += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Sync(std::string& error) override {
        if (::fdatasync(fd_) == 0) return true;
        error = "flushing " + path_ + " to the disk failed: " + std::strerror(errno);
        return false;
    }

private:
    int fd_;
    std::string path_;
};

class OpensslSha512 final : public Sha512 {
public:
    explicit OpensslSha512(EVP_MD_CTX* context) : context_(context) {}
    ~OpensslSha512() override { EVP_MD_CTX_free(context_); }
    void Update(void const* data, std::size_t length) override { EVP_DigestUpdate(context_, data, length); }
    std::string HexDigest() override {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        return HexText(digest, length);
    }

private:
    EVP_MD_CTX* context_;
};

}  // namespace

std::unique_ptr<NewFile> NewFile::Create(std::string const& path, std::string& error, Kind kind) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Its blocks stay until the descriptor closes, so writes and the flush
    // reach the disk as for any file.
    if (kind == Kind::Scratch && ::unlink(path.c_str()) != 0) {
        error = "cannot unlink the scratch file " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    return std::make_unique<PosixNewFile>(fd, path);
}

std::unique_ptr<Sha512> Sha512::Create(std::string& error) {
    EVP_MD_CTX* const context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha512(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        error = "libcrypto has no SHA-512";
        return nullptr;
    }
    return std::make_unique<OpensslSha512>(context);
}

namespace {

// Writes all of `data`; false, with errno set, when `fd` takes no more. A
// non-blocking `fd` (a parent's pipe) that is full is waited on, for at
// most 10 s without progress.
bool WriteAll(int fd, char const* data, std::size_t length) {
    int waited = 0;
    while (length > 0) {
        ssize_t const n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited < 100) {
            struct pollfd ready {
                fd, POLLOUT, 0
            };
            if (::poll(&ready, 1, 100) == 0) ++waited;
            continue;
        }
        if (n < 0) return false;
        waited = 0;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

constexpr char kErase[] = "\r\033[K";
}  // namespace

std::vector<std::string> TempFolderVariables() { return {"TMPDIR"}; }

std::optional<std::string> GetVariable(std::string const& name) {
    char const* const value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void SetVariable(std::string const& name, std::optional<std::string> const& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

void IgnoreWriteSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

OutputKind KindOfOutput(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return OutputKind::File;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return OutputKind::Device;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return OutputKind::Pipe;
    return OutputKind::File;
}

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

namespace {

class PosixStreamRelay final : public StreamRelay {
public:
    PosixStreamRelay(std::string path, int readFd, int holdFd, int out, bool socket, RelayHooks hooks,
                     FileLayout const* unpack)
        : path_(std::move(path)),
          readFd_(readFd),
          holdFd_(holdFd),
          out_(out),
          socket_(socket),
          hooks_(std::move(hooks)),
          unpack_(unpack ? std::make_unique<StreamUnpacker>(*unpack) : nullptr),
          thread_([this] { Run(); }) {}
    ~PosixStreamRelay() override {
        Finish();
        ::close(out_);
    }
    std::string const& Path() const override { return path_; }
    std::uint64_t Bytes() const override { return bytes_.load(); }
    void Finish() override {
        // The host's own writing end kept the pipe from reading as ended
        // before the library opened it; now only the library's counts.
        if (holdFd_ >= 0) ::close(holdFd_);
        holdFd_ = -1;
        if (thread_.joinable()) thread_.join();
    }
    std::string Failure() const override { return failure_; }
    bool Abandoned() const override { return abandoned_; }

private:
    void Run() {
        std::vector<char> buffer(1u << 20);
        std::vector<std::uint8_t> unpacked;
        bool begun = false;
        for (;;) {
            ssize_t const n = ::read(readFd_, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failure_ = std::string("reading the library's pipe failed: ") + std::strerror(errno);
            if (n <= 0) break;
            if (!begun && hooks_.begun) hooks_.begun();
            begun = true;
            if (unpack_) {
                unpacked.clear();
                unpack_->Take(reinterpret_cast<std::uint8_t const*>(buffer.data()), static_cast<std::size_t>(n),
                              unpacked);
                if (!Hand(reinterpret_cast<char const*>(unpacked.data()), unpacked.size())) break;
            } else if (!Hand(buffer.data(), static_cast<std::size_t>(n))) {
                break;
            }
        }
        if (unpack_ && failure_.empty() && unpack_->Pending() > 0) failure_ = PartialGroupText(unpack_->Pending());
        // With no reader left, the library's next write fails (EPIPE).
        ::close(readFd_);
    }

    // Passes all of `data` on, counting each byte as standard output takes
    // it; false, with failure_ set, once it takes no more or the grace of a
    // hurried end has run out. Never blocked for good: `out_` does not
    // wait (see Open), and a full standard output is polled, in steps that
    // let a hurried end be seen.
    bool Hand(char const* data, std::size_t length) {
        while (length > 0) {
            if (!deadline_ && hooks_.hurried) {
                hurriedBy_ = hooks_.hurried();
                if (!hurriedBy_.empty())
                    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kRelayGraceSeconds);
            }
            if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
                abandoned_ = true;
                failure_ = "the consumer had not taken the rest " + std::to_string(kRelayGraceSeconds) +
                           " s after " + hurriedBy_ + ", so the relay let go of it";
                return false;
            }
            ssize_t const n = socket_ ? ::send(out_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                                      : ::write(out_, data, length);
            if (n > 0) {
                data += n;
                length -= static_cast<std::size_t>(n);
                written_ += static_cast<std::uint64_t>(n);
                bytes_.store(unpack_ ? unpack_->CaptureBytesOf(written_) : written_);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                struct pollfd ready {
                    out_, POLLOUT, 0
                };
                ::poll(&ready, 1, 100);
                continue;
            }
            failure_ = std::strerror(n == 0 ? EIO : errno);
            return false;
        }
        return true;
    }

    std::string path_;
    int readFd_;
    int holdFd_;
    int out_;  // standard output as it was: fd 1 carries the library's text meanwhile
    bool socket_;
    RelayHooks hooks_;
    std::unique_ptr<StreamUnpacker> unpack_;  // --unpack: ci16 passed on in place of the capture's groups
    std::uint64_t written_ = 0;               // bytes standard output took, ci16 ones too
    std::atomic<std::uint64_t> bytes_{0};     // of the capture's, whose every byte standard output took
    std::string failure_;
    bool abandoned_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string hurriedBy_;
    std::thread thread_;
};

// `fd` moved above standard error when it landed on a closed 0, 1 or 2, so
// that nothing meant for a standard stream reaches it; -1 stays -1.
int AboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int const moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// Standard output for the relay's writes, such that none of them waits:
// a pipe is opened anew, through /proc, as a description of the relay's
// own with O_NONBLOCK (setting it on the one the process was given would
// change it for everyone who shares it); a socket is written with
// MSG_DONTWAIT. Anything else (a file, a terminal) is written as it is.
int RelayOutput(bool& socket, std::string& error) {
    socket = false;
    int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    struct stat st {};
    if (out < 0 || ::fstat(out, &st) != 0) {
        error = std::string("cannot take standard output: ") + std::strerror(errno);
        if (out >= 0) ::close(out);
        return -1;
    }
    if (S_ISSOCK(st.st_mode)) socket = true;
    if (S_ISFIFO(st.st_mode)) {
        // Fails when the reader has left already: the first write says so.
        std::string const own = "/proc/self/fd/" + std::to_string(out);
        int const reopened = AboveStandardStreams(::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (reopened >= 0) {
            ::close(out);
            out = reopened;
        }
    }
    return out;
}

}  // namespace

std::unique_ptr<StreamRelay> StreamRelay::Open(PrivateFolder const& folder, RelayHooks hooks, std::string& error,
                                               FileLayout const* unpack) {
    std::string const path = folder.Path() + "stream";
    if (::mkfifo(path.c_str(), 0600) != 0) {
        error = "cannot make the pipe " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The reading end first, so that the library's open finds a reader.
    int const readFd = AboveStandardStreams(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int const holdFd =
        readFd < 0 ? -1 : AboveStandardStreams(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (readFd < 0 || holdFd < 0 || ::fcntl(readFd, F_SETFL, 0) != 0) {
        error = "cannot open the pipe " + path + ": " + std::strerror(errno);
        for (int fd : {readFd, holdFd})
            if (fd >= 0) ::close(fd);
        return nullptr;
    }
    bool socket = false;
    int const out = RelayOutput(socket, error);
    if (out < 0) {
        ::close(readFd);
        ::close(holdFd);
        return nullptr;
    }
    return std::make_unique<PosixStreamRelay>(path, readFd, holdFd, out, socket, std::move(hooks), unpack);
}

namespace {

// The library writes to standard output through the C library, which a host
// cannot hook. Standard output is therefore replaced for the call, by a
// pseudo-terminal when the text's place is a terminal (so that the library
// still sees one and keeps its colours), else by a pipe, and one thread
// hands each chunk written there to the reader of the library's text and
// passes on what it gives back, erasing the progress line first and ending
// it. Output made before the transfer began is told apart by a NUL byte
// (which the library never prints) that Arm writes behind it: both keep
// order, so whatever comes after the NUL was written once the transfer was
// seen.
class PosixLibraryOutput final : public LibraryOutput {
public:
    explicit PosixLibraryOutput(LibraryText& text) : text_(text) {}
    bool Tap(bool toStandardError, std::string& error);
    void Arm() override;
    bool Draw(std::string const& text) override;
    bool OnTerminal() const override { return drawing_; }
    bool Say(std::function<std::string(LibraryReport const&)> const& line) override;
    void Close() override;
    ~PosixLibraryOutput() override { Close(); }

private:
    void Forward();
    void PassLocked(std::vector<PassedText> const& pieces);
    void EraseLocked();

    LibraryText& text_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    int realOut_ = -1;
    int destination_ = -1;
    bool drawing_ = false;
    bool destinationFailed_ = false;
    std::thread forwarder_;
    std::atomic<bool> closing_{false};
    std::mutex mutex_;
    bool armed_ = false;
    bool ended_ = false;
    bool visible_ = false;
    bool closed_ = false;
    bool lineStart_ = true;  // the library's text passed on so far ends a line
};

bool PosixLibraryOutput::Tap(bool toStandardError, std::string& error) {
    int const place = toStandardError ? STDERR_FILENO : STDOUT_FILENO;
    drawing_ = ::isatty(STDERR_FILENO) == 1;
    if (::isatty(place) == 1) {
        readEnd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (readEnd_ < 0 || ::grantpt(readEnd_) != 0 || ::unlockpt(readEnd_) != 0 ||
            ::ptsname_r(readEnd_, name, sizeof name) != 0 ||
            (writeEnd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
            error = std::string("no pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        // Raw, so that the bytes reach the real terminal as the library
        // wrote them and that terminal alone turns line ends into what it
        // shows.
        struct termios modes {};
        if (::tcgetattr(writeEnd_, &modes) == 0) {
            ::cfmakeraw(&modes);
            ::tcsetattr(writeEnd_, TCSANOW, &modes);
        }
        struct winsize size {};
        if (::ioctl(place, TIOCGWINSZ, &size) == 0) ::ioctl(writeEnd_, TIOCSWINSZ, &size);
    } else {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            error = std::string("no pipe: ") + std::strerror(errno);
            return false;
        }
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
    }
    std::fflush(stdout);
    realOut_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (realOut_ < 0 || ::dup2(writeEnd_, STDOUT_FILENO) < 0) {
        error = std::string("cannot take standard output: ") + std::strerror(errno);
        return false;
    }
    destination_ = toStandardError ? STDERR_FILENO : realOut_;
    // Each print leaves at once, so that the prompt is seen before the
    // answer is read and nothing waits in a buffer when the process ends.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    forwarder_ = std::thread([this] { Forward(); });
    return true;
}

void PosixLibraryOutput::EraseLocked() {
    if (visible_) WriteAll(STDERR_FILENO, kErase, sizeof kErase - 1);
    visible_ = false;
}

void PosixLibraryOutput::PassLocked(std::vector<PassedText> const& pieces) {
    for (PassedText const& piece : pieces) {
        if (piece.bytes.empty()) continue;
        armed_ = armed_ || piece.afterMark;
        if (armed_) {
            EraseLocked();
            ended_ = true;
        }
        // A place that takes no more (a reader gone) still has the text read.
        if (!destinationFailed_ && !WriteAll(destination_, piece.bytes.data(), piece.bytes.size()))
            destinationFailed_ = true;
        lineStart_ = piece.bytes.back() == '\n';
    }
    // The mark arms the line also when nothing follows it yet.
    armed_ = armed_ || text_.Marked();
}

void PosixLibraryOutput::Forward() {
    char buffer[4096];
    for (;;) {
        struct pollfd pfd {
            readEnd_, POLLIN, 0
        };
        int const ready = ::poll(&pfd, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        // Once every writer has let go, a read gives the end (a pipe) or
        // fails with EIO (a pseudo-terminal) after the last byte; the poll
        // time-out only guards against a writer that never lets go.
        if (ready == 0) {
            if (closing_.load()) return;
            continue;
        }
        ssize_t const n = ::read(readEnd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        PassLocked(text_.Take(std::string_view(buffer, static_cast<std::size_t>(n))));
    }
}

void PosixLibraryOutput::Arm() {
    if (writeEnd_ >= 0) WriteAll(writeEnd_, "", 1);
}

bool PosixLibraryOutput::Draw(std::string const& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!drawing_ || ended_ || closed_) return false;
    if (!armed_) return true;
    std::string const frame = "\r" + text + "\033[K";
    WriteAll(STDERR_FILENO, frame.data(), frame.size());
    visible_ = true;
    return true;
}

bool PosixLibraryOutput::Say(std::function<std::string(LibraryReport const&)> const& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !lineStart_) return false;
    std::string const text = line(text_.Report()) + "\n";
    WriteAll(STDERR_FILENO, text.data(), text.size());
    return true;
}

void PosixLibraryOutput::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        ended_ = true;
        EraseLocked();
    }
    std::fflush(stdout);
    if (realOut_ >= 0) {
        ::dup2(realOut_, STDOUT_FILENO);
        std::setvbuf(stdout, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    }
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
    closing_.store(true);
    if (forwarder_.joinable()) forwarder_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        PassLocked(text_.Finish());
    }
    if (readEnd_ >= 0) ::close(readEnd_);
    if (realOut_ >= 0) ::close(realOut_);
    readEnd_ = realOut_ = -1;
}

}  // namespace

std::unique_ptr<LibraryOutput> LibraryOutput::Open(LibraryText& text, bool toStandardError, std::string& error) {
    auto output = std::make_unique<PosixLibraryOutput>(text);
    if (!output->Tap(toStandardError, error)) {
        output->Close();
        return nullptr;
    }
    return output;
}

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = sizeof kInterruptSignals / sizeof kInterruptSignals[0];
struct sigaction previousActions[kSignalCount];
bool hooked[kSignalCount] = {};

extern "C" void RemoveAndEnd(int signal) {
    // Only async-signal-safe calls: unlink, sigaction, raise.
    for (char const* path : RemovedIfInterrupted::armed)
        if (path != nullptr) ::unlink(path);
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kInterruptSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
    // Delivered again once this returns, to what was there before.
    ::raise(signal);
}

}  // namespace

RemovedIfInterrupted::RemovedIfInterrupted() {
    struct sigaction action {};
    action.sa_handler = RemoveAndEnd;
    sigemptyset(&action.sa_mask);
    for (int signal : kInterruptSignals) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction previous {};
        ::sigaction(kInterruptSignals[i], nullptr, &previous);
        // A signal the user had ignored (nohup) stays ignored.
        if (previous.sa_handler == SIG_IGN) continue;
        previousActions[i] = previous;
        hooked[i] = ::sigaction(kInterruptSignals[i], &action, nullptr) == 0;
    }
}

RemovedIfInterrupted::~RemovedIfInterrupted() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (hooked[i]) ::sigaction(kInterruptSignals[i], &previousActions[i], nullptr);
        hooked[i] = false;
    }
    for (char const* volatile& path : armed) path = nullptr;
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
