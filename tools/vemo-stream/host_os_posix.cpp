#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "hex_text.h"
#include "host_os.h"
#include "locks/lock_table_layout.h"
#include "platform/posix/object_files.h"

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

// The library's temporary folder: $TMPDIR when set, else a folder of the
// user's own below /tmp, named by the effective user id.
std::string ErrorLogPath() {
    char const* env = std::getenv("TMPDIR");
    std::string folder = env != nullptr && env[0] != '\0'
                             ? std::string(env)
                             : "/tmp/vemostream-" + std::to_string(static_cast<unsigned long>(::geteuid()));
    if (folder.back() != '/') folder += '/';
    return folder + "iqerrors";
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

void WriteAll(int fd, char const* data, std::size_t length) {
    while (length > 0) {
        ssize_t const n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the terminal is gone; nothing better to do with the bytes
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

constexpr char kErase[] = "\r\033[K";

// The library writes to standard output through the C library, which a host
// cannot hook, and the progress line goes to standard error. When standard
// output is a terminal, it is replaced by a pseudo-terminal (so the library
// still sees a terminal and keeps its colours), and one thread passes each
// chunk written there on to the real terminal, erasing the progress line
// first and ending it. Output made before the transfer began is told apart
// by a NUL byte (which the library never prints) that Arm writes behind it:
// the pseudo-terminal keeps order, so whatever comes after the NUL was
// written once the transfer was seen.
class PtyProgressTerminal final : public ProgressTerminal {
public:
    bool Tap();
    void Arm() override;
    bool Draw(std::string const& text) override;
    void Close() override;
    ~PtyProgressTerminal() override { Close(); }

private:
    void Forward();
    void EraseLocked();

    int master_ = -1;
    int slave_ = -1;
    int realOut_ = -1;
    std::thread forwarder_;
    std::atomic<bool> closing_{false};
    std::mutex mutex_;
    bool armed_ = false;
    bool ended_ = false;
    bool visible_ = false;
    bool closed_ = false;
};

bool PtyProgressTerminal::Tap() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return false;
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0)
        return false;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return false;
    // Raw, so that the bytes reach the real terminal as the library wrote
    // them and that terminal alone turns line ends into what it shows.
    struct termios modes {};
    if (::tcgetattr(slave_, &modes) == 0) {
        ::cfmakeraw(&modes);
        ::tcsetattr(slave_, TCSANOW, &modes);
    }
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) ::ioctl(slave_, TIOCSWINSZ, &size);
    std::fflush(stdout);
    realOut_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (realOut_ < 0 || ::dup2(slave_, STDOUT_FILENO) < 0) return false;
    forwarder_ = std::thread([this] { Forward(); });
    return true;
}

void PtyProgressTerminal::EraseLocked() {
    if (visible_) WriteAll(STDERR_FILENO, kErase, sizeof kErase - 1);
    visible_ = false;
}

void PtyProgressTerminal::Forward() {
    char buffer[4096];
    for (;;) {
        struct pollfd pfd {
            master_, POLLIN, 0
        };
        int const ready = ::poll(&pfd, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        // Once every writer has let go of the pseudo-terminal a read fails
        // with EIO after the last byte; the poll time-out only guards
        // against a writer that never lets go.
        if (ready == 0) {
            if (closing_.load()) return;
            continue;
        }
        ssize_t const n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        char const* data = buffer;
        std::size_t length = static_cast<std::size_t>(n);
        if (!armed_) {
            auto const* mark = static_cast<char const*>(std::memchr(data, '\0', length));
            if (mark == nullptr) {
                WriteAll(realOut_, data, length);
                continue;
            }
            WriteAll(realOut_, data, static_cast<std::size_t>(mark - data));
            length -= static_cast<std::size_t>(mark - data) + 1;
            data = mark + 1;
            armed_ = true;
        }
        if (length == 0) continue;
        EraseLocked();
        ended_ = true;
        WriteAll(realOut_, data, length);
    }
}

void PtyProgressTerminal::Arm() {
    if (slave_ >= 0) {
        WriteAll(slave_, "", 1);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
}

bool PtyProgressTerminal::Draw(std::string const& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || closed_) return false;
    if (!armed_) return true;
    std::string const frame = "\r" + text + "\033[K";
    WriteAll(STDERR_FILENO, frame.data(), frame.size());
    visible_ = true;
    return true;
}

void PtyProgressTerminal::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        ended_ = true;
        EraseLocked();
    }
    if (realOut_ >= 0) {
        std::fflush(stdout);
        ::dup2(realOut_, STDOUT_FILENO);
    }
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
    closing_.store(true);
    if (forwarder_.joinable()) forwarder_.join();
    if (master_ >= 0) ::close(master_);
    if (realOut_ >= 0) ::close(realOut_);
    master_ = realOut_ = -1;
}

}  // namespace

std::unique_ptr<ProgressTerminal> ProgressTerminal::Open() {
    if (!::isatty(STDERR_FILENO)) return nullptr;
    auto terminal = std::make_unique<PtyProgressTerminal>();
    // Standard output elsewhere (a file, a pipe) cannot garble the line.
    if (::isatty(STDOUT_FILENO) && !terminal->Tap()) {
        // Without the tap the line could cut into the library's output:
        // better no line at all. Undo whatever of the tap was made.
        terminal->Close();
        return nullptr;
    }
    return terminal;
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

}  // namespace vemo
