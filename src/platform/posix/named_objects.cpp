// POSIX emulation of Windows named mutexes and paging-file sections on
// shared-memory objects (shm_open), with the Windows lifetime: an object
// lives while some process holds it, and whoever creates it with no one
// else holding it gets a new one, whatever an earlier generation left in
// the file.
//
// Every process that holds an object keeps a shared open-file-description
// lock on its presence byte. Opening runs under the exclusive gate byte, so
// openings of one object by different processes (or threads) take turns:
//   - the opener tries the presence byte exclusively; when that succeeds no
//     one else holds the object, so it makes the object new (file emptied to
//     zeros at its size, mutex initialised and, when asked, locked by the
//     calling thread), then downgrades the presence lock to shared;
//   - otherwise it takes the presence byte shared and uses the object as it
//     is.
// Every holder of a shared presence lock has thus seen an initialised
// object, and an opener that crashed half-way through initialising held the
// presence byte alone, so the next opener finds it free and starts over. The
// kernel drops the locks of a process that ends, however it ends, which is
// what makes a crashed holder's objects disappear with their last holder.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/named_objects.h"
#include "platform/posix/errors.h"
#include "platform/posix/handle.h"
#include "platform/posix/mutex.h"

namespace platform {

namespace {

constexpr off_t kPresenceByte = 0;
constexpr off_t kGateByte = 1;
// The gate is held for a few system calls; a holder that takes longer than
// this is stopped or stuck, and the opening fails instead of hanging.
constexpr std::uint32_t kGateTimeoutMs = 3000;

bool SetByteLock(int fd, short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

std::uint64_t MonotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

bool TakeGate(int fd) {
    std::uint64_t const deadline = MonotonicMs() + kGateTimeoutMs;
    while (!SetByteLock(fd, F_WRLCK, kGateByte)) {
        if ((errno != EAGAIN && errno != EACCES) || MonotonicMs() >= deadline) return false;
        timespec pause{0, 200000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

// An object being opened: the file, whether this opening made it new, and
// its size. Between OpenObject and FinishOpening this process holds the
// gate, and for a new object the presence byte exclusively.
struct Opening {
    int fd = -1;
    bool created = false;
    std::size_t size = 0;
};

// Opens or creates the object's file and decides whether it is new; a new
// one is emptied to newSize zero bytes. On failure nothing stays open.
bool OpenObject(char const* name, std::size_t newSize, Opening& out) {
    if (name == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    int const fd = ::shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(posix::ErrorFromErrno(errno));
        return false;
    }
    // /dev/shm is open to every user: an object planted by someone else, or
    // one others may open, would let them read and forge the contents.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        SetLastError(kErrorAccessDenied);
        return false;
    }
    if (!TakeGate(fd)) {
        ::close(fd);
        SetLastError(kErrorTimeout);
        return false;
    }
    bool ok;
    if (SetByteLock(fd, F_WRLCK, kPresenceByte)) {
        out.created = true;
        out.size = newSize;
        ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(newSize)) == 0;
    } else {
        out.created = false;
        ok = SetByteLock(fd, F_RDLCK, kPresenceByte) && ::fstat(fd, &st) == 0;
        out.size = static_cast<std::size_t>(st.st_size);
    }
    if (!ok) {
        SetLastError(posix::ErrorFromErrno(errno));
        ::close(fd);  // drops every lock of this open file description
        return false;
    }
    out.fd = fd;
    return true;
}

// Makes the object visible to other openers: presence shared, gate open.
void FinishOpening(Opening const& opening) {
    if (opening.created) SetByteLock(opening.fd, F_RDLCK, kPresenceByte);
    SetByteLock(opening.fd, F_UNLCK, kGateByte);
}

void AbandonOpening(Opening const& opening, std::uint32_t error) {
    ::close(opening.fd);
    SetLastError(error);
}

class NamedMutex final : public posix::KernelObject {
public:
    NamedMutex(int fd, pthread_mutex_t* mutex) : fd_(fd), mutex_(mutex) {}
    ~NamedMutex() override {
        ::munmap(mutex_, sizeof(pthread_mutex_t));
        ::close(fd_);
    }

    std::uint32_t Wait(std::uint32_t milliseconds) override {
        int rc;
        if (milliseconds == kInfinite) {
            rc = ::pthread_mutex_lock(mutex_);
        } else {
            rc = posix::LockUntil(mutex_, posix::MonotonicDeadline(milliseconds), posix::kTsanRecursive);
        }
        switch (rc) {
            case 0: return kWaitObject0;
            case EOWNERDEAD:
                // As on Windows the caller now owns an abandoned mutex that
                // works as before; without this call its first unlock would
                // make it unusable for good.
                ::pthread_mutex_consistent(mutex_);
                return kWaitAbandoned;
            case ETIMEDOUT: return kWaitTimeout;
            default: SetLastError(posix::ErrorFromErrno(rc)); return kWaitFailed;
        }
    }

    bool Release() {
        // Only the owner may unlock: a release by another thread is refused
        // before pthread sees it, as Windows refuses it. glibc keeps the
        // owner's thread id in the mutex; no other thread ever writes this
        // thread's id there, so the one relaxed read tells ownership.
        if (__atomic_load_n(&mutex_->__data.__owner, __ATOMIC_RELAXED) != ::gettid()) {
            SetLastError(kErrorNotOwner);
            return false;
        }
        int const rc = ::pthread_mutex_unlock(mutex_);
        if (rc == 0) return true;
        SetLastError(rc == EPERM ? kErrorNotOwner : posix::ErrorFromErrno(rc));
        return false;
    }

private:
    int fd_;
    pthread_mutex_t* mutex_;
};

bool InitialiseMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    if (::pthread_mutexattr_init(&attr) != 0) return false;
    bool const ok = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                    ::pthread_mutex_init(mutex, &attr) == 0;
    ::pthread_mutexattr_destroy(&attr);
    return ok;
}

class NamedSection final : public posix::KernelObject {
public:
    NamedSection(int fd, std::size_t size) : fd_(fd), size_(size) {}
    ~NamedSection() override { ::close(fd_); }

    int fd() const { return fd_; }
    std::size_t size() const { return size_; }

private:
    int fd_;
    std::size_t size_;
};

// munmap needs the length again, and a view keeps its section alive: each
// live view keeps its length and a duplicate of the section's descriptor,
// which shares the section's presence lock until the view is unmapped.
struct View {
    void* address;
    std::size_t size;
    int fd;
};
constexpr int kMaxViews = 256;
constinit View views[kMaxViews]{};
constinit ProcessLock viewsLock;

// Views start at multiples of the Windows allocation granularity.
constexpr std::uint64_t kAllocationGranularity = 0x10000;

}  // namespace

Handle CreateMutexA(void* securityAttributes, bool initialOwner, char const* name) {
    if (securityAttributes != nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    Opening opening;
    if (!OpenObject(name, sizeof(pthread_mutex_t), opening)) return nullptr;
    if (opening.size < sizeof(pthread_mutex_t)) {
        AbandonOpening(opening, kErrorInvalidHandle);
        return nullptr;
    }
    void* const memory = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, opening.fd, 0);
    if (memory == MAP_FAILED) {
        AbandonOpening(opening, kErrorNotEnoughMemory);
        return nullptr;
    }
    auto* const mutex = static_cast<pthread_mutex_t*>(memory);
    // Initial ownership is taken before anyone else can open the new mutex.
    if (opening.created && (!InitialiseMutex(mutex) || (initialOwner && ::pthread_mutex_lock(mutex) != 0))) {
        ::munmap(memory, sizeof(pthread_mutex_t));
        AbandonOpening(opening, kErrorGenFailure);
        return nullptr;
    }
    auto* const object = new (std::nothrow) NamedMutex(opening.fd, mutex);
    if (object == nullptr) {
        if (opening.created && initialOwner) ::pthread_mutex_unlock(mutex);
        ::munmap(memory, sizeof(pthread_mutex_t));
        AbandonOpening(opening, kErrorNotEnoughMemory);
        return nullptr;
    }
    FinishOpening(opening);
    SetLastError(opening.created ? kErrorSuccess : kErrorAlreadyExists);
    return object;
}

bool ReleaseMutex(Handle handle) {
    auto* const mutex = dynamic_cast<NamedMutex*>(posix::FromHandle(handle));
    if (mutex == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    return mutex->Release();
}

Handle CreateFileMappingA(Handle file, void* securityAttributes, std::uint32_t protect, std::uint32_t maximumSizeHigh,
                          std::uint32_t maximumSizeLow, char const* name) {
    std::uint64_t const size = std::uint64_t{maximumSizeHigh} << 32 | maximumSizeLow;
    if (file != kInvalidHandle || securityAttributes != nullptr || protect != kPageReadWrite || size == 0) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    Opening opening;
    if (!OpenObject(name, static_cast<std::size_t>(size), opening)) return nullptr;
    auto* const object = new (std::nothrow) NamedSection(opening.fd, opening.size);
    if (object == nullptr) {
        AbandonOpening(opening, kErrorNotEnoughMemory);
        return nullptr;
    }
    FinishOpening(opening);
    SetLastError(opening.created ? kErrorSuccess : kErrorAlreadyExists);
    return object;
}

void* MapViewOfFile(Handle handle, std::uint32_t desiredAccess, std::uint32_t offsetHigh, std::uint32_t offsetLow,
                    std::size_t bytes) {
    auto* const section = dynamic_cast<NamedSection*>(posix::FromHandle(handle));
    if (section == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    std::uint64_t const offset = std::uint64_t{offsetHigh} << 32 | offsetLow;
    if (desiredAccess != kFileMapAllAccess || offset % kAllocationGranularity != 0 || offset >= section->size() ||
        bytes > section->size() - offset) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    if (bytes == 0) bytes = static_cast<std::size_t>(section->size() - offset);

    ProcessLockGuard guard(viewsLock);
    View* slot = nullptr;
    for (auto& v : views)
        if (v.address == nullptr) {
            slot = &v;
            break;
        }
    if (slot == nullptr) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    int const fd = ::fcntl(section->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(posix::ErrorFromErrno(errno));
        return nullptr;
    }
    void* const address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (address == MAP_FAILED) {
        SetLastError(posix::ErrorFromErrno(errno));
        ::close(fd);
        return nullptr;
    }
    *slot = {address, bytes, fd};
    return address;
}

bool UnmapViewOfFile(void const* address) {
    ProcessLockGuard guard(viewsLock);
    for (auto& v : views)
        if (address != nullptr && v.address == address) {
            ::munmap(v.address, v.size);
            ::close(v.fd);
            v = {};
            return true;
        }
    SetLastError(kErrorInvalidAddress);
    return false;
}

}  // namespace platform
