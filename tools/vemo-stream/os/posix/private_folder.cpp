#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "os/private_folder.h"

namespace vemo {

namespace {

constexpr char kFolderPrefix[] = "vemo-stream-";
// Held with an open-file-description lock for the folder's life: a lock,
// unlike a process id, means the same in every PID namespace, and the kernel
// lets go of it however its holder ends.
constexpr char kLockName[] = "vemo-stream.lock";
// A maker that keeps losing its new folder to other captures' clean-up gives
// up rather than loop; each loss needs another capture's scan in between.
constexpr int kMakeAttempts = 8;

class PosixFolderHold final : public FolderHold {
public:
    explicit PosixFolderHold(int fd) : fd_(fd) {}
    ~PosixFolderHold() override { ::close(fd_); }

private:
    int fd_;
};

std::string FolderOf(std::string base) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

// The whole lock file for this open file description, without waiting.
bool TakeLock(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

int OpenLockFile(std::string const& folder, int flags) {
    return ::open((folder + "/" + kLockName).c_str(), flags | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The lock file `fd` is still the one in `folder`: no other capture took
// the folder for a left one and removed it between its making and the lock.
bool StillThere(std::string const& folder, int fd) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat((folder + "/" + kLockName).c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Removes the private folders below `base` that no capture holds: a lock
// file whose lock this process can take, whatever process made the folder.
// A folder without a lock file is an older version's, which knew only the
// process id, or one whose maker has not yet taken its lock: the process-id
// rule keeps both while their maker lives here (an age rule would remove an
// older version's capture of hours), and a maker whose folder went in the
// moment before its lock sees that and makes another. Only this user's real
// folders of our naming, never through a link.
void RemoveLeftFolders(std::string const& base) {
    DIR* const dir = ::opendir(base.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> candidates;
    while (dirent const* entry = ::readdir(dir)) {
        std::string const name = entry->d_name;
        if (name.compare(0, sizeof kFolderPrefix - 1, kFolderPrefix) != 0) continue;
        char* end = nullptr;
        long const pid = std::strtol(name.c_str() + sizeof kFolderPrefix - 1, &end, 10);
        if (pid <= 0 || *end != '-') continue;
        std::string const path = base + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            candidates.push_back(path);
    }
    ::closedir(dir);
    std::error_code ec;
    for (std::string const& path : candidates) {
        // Never waits on what a folder's owner could have put there instead.
        int const fd = OpenLockFile(path, O_NONBLOCK);
        if (fd >= 0) {
            // Removed while the lock is ours, so that no one takes it meanwhile.
            if (TakeLock(fd)) std::filesystem::remove_all(path, ec);
            ::close(fd);
            continue;
        }
        if (errno != ENOENT) continue;
        long const pid = std::strtol(path.c_str() + base.size() + sizeof kFolderPrefix, nullptr, 10);
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove_all(path, ec);
    }
}

// Makes a folder from the mkdtemp template `path` and takes its lock;
// `path` becomes the folder made. Empty, with `hold` set, on success;
// otherwise why not, with nothing left behind.
std::string MakeHeldFolder(std::string& path, std::unique_ptr<FolderHold>& hold) {
    std::error_code ec;
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        std::string made = path;
        if (::mkdtemp(made.data()) == nullptr) return std::strerror(errno);
        int const fd = OpenLockFile(made, O_CREAT | O_EXCL);
        if (fd >= 0 && TakeLock(fd) && StillThere(made, fd)) {
            path = made;
            hold = std::make_unique<PosixFolderHold>(fd);
            return {};
        }
        int const failure = errno;
        if (fd >= 0) ::close(fd);
        std::filesystem::remove_all(made, ec);
        // A lock this file system does not give is no race: say so.
        if (fd >= 0 && (failure == EINVAL || failure == ENOLCK || failure == EOPNOTSUPP))
            return std::string("its lock cannot be taken: ") + std::strerror(failure);
        if (fd < 0 && failure != ENOENT) return std::string("its lock file cannot be made: ") + std::strerror(failure);
    }
    return "other captures removed each new folder before its lock was taken";
}

}  // namespace

std::unique_ptr<PrivateFolder> PrivateFolder::Make(std::function<std::string(std::string const&)> const& usable,
                                                   std::string& note, std::string& error) {
    std::vector<std::string> bases;
    char const* const env = std::getenv("TMPDIR");
    if (env != nullptr && env[0] != '\0') bases.push_back(FolderOf(env));
    if (bases.empty() || bases.front() != "/tmp") bases.push_back("/tmp");
    std::string passedOver;
    for (std::string const& base : bases) {
        RemoveLeftFolders(base);
        std::string path = base + "/" + kFolderPrefix + std::to_string(static_cast<long>(::getpid())) + "-XXXXXX";
        std::string why = usable(path + "/");
        std::unique_ptr<FolderHold> hold;
        if (why.empty()) why = MakeHeldFolder(path, hold);
        if (why.empty()) {
            auto folder = std::make_unique<PrivateFolder>(path + "/", std::move(hold));
            why = LogRoomProblem(folder->Path());
            if (why.empty()) {
                if (!passedOver.empty())
                    note = "the temporary folder " + passedOver + "; the capture's own folder is made below " + base;
                return folder;
            }
        }
        std::string const told = base + " cannot hold the capture's own folder (" + why + ")";
        passedOver += passedOver.empty() ? told : "; " + told;
    }
    error = passedOver;
    return nullptr;
}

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

}  // namespace vemo
