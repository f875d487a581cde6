/*
 * Looks paths up with stat, which follows symbolic links, and creates output files that are
 * written through one descriptor. NewFile::Create opens that descriptor and hands it to a
 * PosixNewFile, which owns it until its destructor closes it. Creating, writing and flushing
 * report failure through their result and a sentence in `error`; the stat lookups only fall back
 * to a default answer.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os/files.h"

namespace vemo {

FileFacts StatFile(std::string const& path) {
    FileFacts facts;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return facts;
    facts.exists = true;
    facts.regular = S_ISREG(st.st_mode);
    facts.size = static_cast<std::uint64_t>(st.st_size);
    // Whole nanoseconds, widened before multiplying: 2 s and 5 ns give 2000000005.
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
            // One call may take only part: if 4 of 10 bytes go, `p` moves on by 4 and the loop
            // offers the other 6.
            ssize_t const n = ::write(fd_, p, length);
            if (n < 0 && errno == EINTR) continue;
            // Zero counts as failure too, since retrying without progress could loop forever.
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

}  // namespace

std::unique_ptr<NewFile> NewFile::Create(std::string const& path, std::string& error, Kind kind) {
    // O_EXCL refuses a name that already exists, even a dangling link, so nothing is overwritten.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Its blocks stay until the descriptor closes, so writes and the flush
    // reach the disk as for any file.
    if (kind == Kind::Scratch && ::unlink(path.c_str()) != 0) {
        // Built before the close, which could change errno.
        error = "cannot unlink the scratch file " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    return std::make_unique<PosixNewFile>(fd, path);
}

OutputKind KindOfOutput(std::string const& path) {
    struct stat st {};
    // A path not there yet counts as a file.
    if (::stat(path.c_str(), &st) != 0) return OutputKind::File;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return OutputKind::Device;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return OutputKind::Pipe;
    return OutputKind::File;
}

}  // namespace vemo
