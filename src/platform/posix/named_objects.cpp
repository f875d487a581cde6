// POSIX emulation of Windows named mutexes and paging-file sections on
// shared-memory objects (shm_open), with the Windows lifetime: an object
// lives while some process holds it, whoever creates it with no one else
// holding it gets a new one, whatever an earlier generation left in the
// file, and the last process to let go of it removes its file. Each user
// has objects of their own (platform/posix/object_files.h), as each Windows
// session has its own local namespace, so one user's objects never stand in
// another's way.
//
// A process holds an object through one open file description, shared by
// all its handles and views of that object, and keeps a shared
// open-file-description lock on its presence byte through it. Opening and
// the last close run under the exclusive gate byte, so they take turns
// between processes:
//   - the opener tries the presence byte exclusively; when that succeeds no
//     one else holds the object, so it makes the object new (file emptied to
//     zeros at its size, mutex initialised and, when asked, locked by the
//     calling thread), then downgrades the presence lock to shared;
//   - otherwise it takes the presence byte shared and uses the object as it
//     is;
//   - an opener that finds its file removed while it waited for the gate
//     opens the name again;
//   - the process that lets go of an object last (the presence byte can be
//     had exclusively) removes the file before it closes it.
// Every holder of a shared presence lock has thus seen an initialised
// object, and an opener that crashed half-way through initialising held the
// presence byte alone, so the next opener finds it free and starts over. The
// kernel drops the locks of a process that ends, however it ends, so a
// crashed last holder leaves a file that the next opener makes new.
//
// The same description carries the holder marks of a section's entries, one
// exclusive lock per entry far beyond the section's bytes, which the kernel
// likewise drops with their process: that is how a process in another PID
// namespace, whose ids mean nothing here, is known to be alive.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/named_objects.h"
#include "platform/posix/errors.h"
#include "platform/posix/handle.h"
#include "platform/posix/mutex.h"
#include "platform/posix/object_files.h"

namespace platform {

namespace {

constexpr off_t kPresenceByte = 0;
constexpr off_t kGateByte = 1;
// Entry i of a section is marked by a lock on byte kMarkBase + i: past any
// section a 32-bit size can make, so a mark never covers the contents.
constexpr off_t kMarkBase = off_t{1} << 40;
constexpr std::uint32_t kMaxMarkedEntries = 1u << 16;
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

bool TakeGate(int fd, std::uint64_t deadline) {
    while (!SetByteLock(fd, F_WRLCK, kGateByte)) {
        if ((errno != EAGAIN && errno != EACCES) || MonotonicMs() >= deadline) return false;
        timespec pause{0, 200000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

// One object as this process holds it: every handle and view of it counts
// one reference and shares the description. marks has a bit per entry this
// process marked (sections only, allocated at the first mark).
struct HeldObject {
    char name[posix::kMaxShmName + 1];
    pid_t process;  // the opener: a forked child opens its own description
    int fd;
    int references;
    std::size_t size;
    std::uint64_t* marks;
};
constexpr int kMaxHeldObjects = 64;
constinit HeldObject held[kMaxHeldObjects]{};
// Held while an object is looked up, opened (at most the gate's time-out),
// marked or let go.
constinit ProcessLock heldLock;

HeldObject* FindHeld(char const* name) {
    // A description inherited through fork is shared with the parent, and
    // marks made through it would be the parent's as much as the child's.
    pid_t const self = ::getpid();
    for (auto& h : held)
        if (h.references > 0 && h.process == self && std::strcmp(h.name, name) == 0) return &h;
    return nullptr;
}

HeldObject* FreeHeld() {
    for (auto& h : held)
        if (h.references == 0) return &h;
    return nullptr;
}

// Is the file still the one the name opens (not removed by a last holder)?
bool StillNamed(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// An object being opened: its record, whether this opening made it new.
// Between OpenObject and FinishOpening this process holds heldLock and, when
// it opened the file, the gate; for a new object the presence byte
// exclusively as well.
struct Opening {
    HeldObject* object = nullptr;
    bool created = false;
};

// Opens the file of a name no handle of this process holds and decides
// whether the object is new; a new one is emptied to newSize zero bytes. On
// failure nothing stays open. Call with heldLock.
bool OpenFile(char const* shmName, std::size_t newSize, HeldObject& out, bool& created) {
    std::uint64_t const deadline = MonotonicMs() + kGateTimeoutMs;
    for (;;) {
        int const fd = ::shm_open(shmName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            SetLastError(posix::ErrorFromErrno(errno));
            return false;
        }
        // /dev/shm is open to every user: an object planted by someone else,
        // or one others may open, would let them read and forge the contents.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            ::close(fd);
            SetLastError(kErrorAccessDenied);
            return false;
        }
        if (!TakeGate(fd, deadline)) {
            ::close(fd);
            SetLastError(kErrorTimeout);
            return false;
        }
        if (!StillNamed(fd)) {
            // Its last holder removed it while this opener waited.
            ::close(fd);
            continue;
        }
        bool ok;
        std::size_t size = newSize;
        if (SetByteLock(fd, F_WRLCK, kPresenceByte)) {
            created = true;
            ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(newSize)) == 0;
        } else {
            created = false;
            ok = SetByteLock(fd, F_RDLCK, kPresenceByte) && ::fstat(fd, &st) == 0;
            size = static_cast<std::size_t>(st.st_size);
        }
        if (!ok) {
            SetLastError(posix::ErrorFromErrno(errno));
            ::close(fd);  // drops every lock of this open file description
            return false;
        }
        std::strcpy(out.name, shmName);
        out.process = ::getpid();
        out.fd = fd;
        out.size = size;
        out.marks = nullptr;
        out.references = 1;
        return true;
    }
}

// Takes one more reference to the named object, opening it when this
// process holds it not yet. Call with heldLock.
bool OpenObject(char const* name, std::size_t newSize, Opening& out) {
    char shmName[posix::kMaxShmName + 1];
    if (name == nullptr || !posix::FormatShmObjectName(name, shmName)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (HeldObject* const h = FindHeld(shmName)) {
        ++h->references;
        out = {h, false};
        return true;
    }
    HeldObject* const slot = FreeHeld();
    if (slot == nullptr) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    bool created = false;
    if (!OpenFile(shmName, newSize, *slot, created)) return false;
    out = {slot, created};
    return true;
}

// Gives back one reference; the last one of this process closes the file,
// and removes it first when no other process holds the object. Call with
// heldLock.
void LetGo(HeldObject& object) {
    if (--object.references > 0) return;
    int const fd = object.fd;
    // Should the gate not come in time, the file stays; the next opener that
    // finds no holder makes it new.
    if (TakeGate(fd, MonotonicMs() + kGateTimeoutMs) && SetByteLock(fd, F_WRLCK, kPresenceByte)) {
        struct stat mine {}, named {};
        char path[sizeof "/dev/shm" + posix::kMaxShmName];
        std::snprintf(path, sizeof path, "/dev/shm%s", object.name);
        // Only this file, never one that took its name meanwhile.
        if (::fstat(fd, &mine) == 0 && ::stat(path, &named) == 0 && mine.st_ino == named.st_ino &&
            mine.st_dev == named.st_dev)
            ::shm_unlink(object.name);
    }
    ::close(fd);  // drops the gate, the presence lock and every mark
    delete[] object.marks;
    object = {};
}

void LetGoLocked(HeldObject& object) {
    ProcessLockGuard guard(heldLock);
    LetGo(object);
}

// Makes the object visible to other openers: presence shared, gate open.
void FinishOpening(Opening const& opening) {
    if (opening.created) SetByteLock(opening.object->fd, F_RDLCK, kPresenceByte);
    SetByteLock(opening.object->fd, F_UNLCK, kGateByte);
}

void AbandonOpening(Opening const& opening, std::uint32_t error) {
    LetGo(*opening.object);
    SetLastError(error);
}

class NamedMutex final : public posix::KernelObject {
public:
    NamedMutex(HeldObject& object, pthread_mutex_t* mutex) : object_(object), mutex_(mutex) {}
    ~NamedMutex() override {
        ::munmap(mutex_, sizeof(pthread_mutex_t));
        LetGoLocked(object_);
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
    HeldObject& object_;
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
    explicit NamedSection(HeldObject& object) : object_(object) {}
    ~NamedSection() override { LetGoLocked(object_); }

    HeldObject& object() const { return object_; }

private:
    HeldObject& object_;
};

// munmap needs the length again, and a view keeps its section alive: each
// live view keeps its length and a reference to the section.
struct View {
    void* address;
    std::size_t size;
    HeldObject* object;
};
constexpr int kMaxViews = 256;
constinit View views[kMaxViews]{};

// Views start at multiples of the Windows allocation granularity.
constexpr std::uint64_t kAllocationGranularity = 0x10000;

NamedSection* SectionOf(Handle handle) { return dynamic_cast<NamedSection*>(posix::FromHandle(handle)); }

bool IsMarked(HeldObject const& object, std::uint32_t index) {
    return object.marks != nullptr && (object.marks[index / 64] >> (index % 64) & 1) != 0;
}

}  // namespace

Handle CreateMutexA(void* securityAttributes, bool initialOwner, char const* name) {
    if (securityAttributes != nullptr) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    ProcessLockGuard guard(heldLock);
    Opening opening;
    if (!OpenObject(name, sizeof(pthread_mutex_t), opening)) return nullptr;
    HeldObject& object = *opening.object;
    if (object.size < sizeof(pthread_mutex_t)) {
        AbandonOpening(opening, kErrorInvalidHandle);
        return nullptr;
    }
    void* const memory = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, object.fd, 0);
    if (memory == MAP_FAILED) {
        AbandonOpening(opening, kErrorNotEnoughMemory);
        return nullptr;
    }
    auto* const mutex = static_cast<pthread_mutex_t*>(memory);
    // Initial ownership is taken before anyone else can open the new mutex,
    // so it is free: a try never fails, and never waits with heldLock held.
    if (opening.created && (!InitialiseMutex(mutex) || (initialOwner && ::pthread_mutex_trylock(mutex) != 0))) {
        ::munmap(memory, sizeof(pthread_mutex_t));
        AbandonOpening(opening, kErrorGenFailure);
        return nullptr;
    }
    auto* const handle = new (std::nothrow) NamedMutex(object, mutex);
    if (handle == nullptr) {
        if (opening.created && initialOwner) ::pthread_mutex_unlock(mutex);
        ::munmap(memory, sizeof(pthread_mutex_t));
        AbandonOpening(opening, kErrorNotEnoughMemory);
        return nullptr;
    }
    FinishOpening(opening);
    SetLastError(opening.created ? kErrorSuccess : kErrorAlreadyExists);
    return handle;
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
    ProcessLockGuard guard(heldLock);
    Opening opening;
    if (!OpenObject(name, static_cast<std::size_t>(size), opening)) return nullptr;
    auto* const handle = new (std::nothrow) NamedSection(*opening.object);
    if (handle == nullptr) {
        AbandonOpening(opening, kErrorNotEnoughMemory);
        return nullptr;
    }
    FinishOpening(opening);
    SetLastError(opening.created ? kErrorSuccess : kErrorAlreadyExists);
    return handle;
}

void* MapViewOfFile(Handle handle, std::uint32_t desiredAccess, std::uint32_t offsetHigh, std::uint32_t offsetLow,
                    std::size_t bytes) {
    NamedSection* const section = SectionOf(handle);
    if (section == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    HeldObject& object = section->object();
    std::uint64_t const offset = std::uint64_t{offsetHigh} << 32 | offsetLow;
    if (desiredAccess != kFileMapAllAccess || offset % kAllocationGranularity != 0 || offset >= object.size ||
        bytes > object.size - offset) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    if (bytes == 0) bytes = static_cast<std::size_t>(object.size - offset);

    ProcessLockGuard guard(heldLock);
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
    void* const address =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, object.fd, static_cast<off_t>(offset));
    if (address == MAP_FAILED) {
        SetLastError(posix::ErrorFromErrno(errno));
        return nullptr;
    }
    ++object.references;
    *slot = {address, bytes, &object};
    return address;
}

bool UnmapViewOfFile(void const* address) {
    ProcessLockGuard guard(heldLock);
    for (auto& v : views)
        if (address != nullptr && v.address == address) {
            ::munmap(v.address, v.size);
            LetGo(*v.object);
            v = {};
            return true;
        }
    SetLastError(kErrorInvalidAddress);
    return false;
}

bool MarkSectionEntry(Handle handle, std::uint32_t index) {
    NamedSection* const section = SectionOf(handle);
    if (section == nullptr || index >= kMaxMarkedEntries) {
        SetLastError(section == nullptr ? kErrorInvalidHandle : kErrorInvalidParameter);
        return false;
    }
    HeldObject& object = section->object();
    ProcessLockGuard guard(heldLock);
    if (object.marks == nullptr) {
        object.marks = new (std::nothrow) std::uint64_t[kMaxMarkedEntries / 64]();
        if (object.marks == nullptr) {
            SetLastError(kErrorNotEnoughMemory);
            return false;
        }
    }
    // Another process's mark on the entry refuses this one.
    if (!SetByteLock(object.fd, F_WRLCK, kMarkBase + index)) {
        SetLastError(errno == EAGAIN || errno == EACCES ? kErrorAccessDenied : posix::ErrorFromErrno(errno));
        return false;
    }
    object.marks[index / 64] |= std::uint64_t{1} << (index % 64);
    return true;
}

void UnmarkSectionEntry(Handle handle, std::uint32_t index) {
    NamedSection* const section = SectionOf(handle);
    if (section == nullptr || index >= kMaxMarkedEntries) return;
    HeldObject& object = section->object();
    ProcessLockGuard guard(heldLock);
    if (!IsMarked(object, index)) return;
    SetByteLock(object.fd, F_UNLCK, kMarkBase + index);
    object.marks[index / 64] &= ~(std::uint64_t{1} << (index % 64));
}

EntryHolder SectionEntryHolder(Handle handle, std::uint32_t index) {
    NamedSection* const section = SectionOf(handle);
    if (section == nullptr || index >= kMaxMarkedEntries) return EntryHolder::kUnknown;
    HeldObject& object = section->object();
    ProcessLockGuard guard(heldLock);
    if (IsMarked(object, index)) return EntryHolder::kThisProcess;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kMarkBase + index;
    probe.l_len = 1;
    // A probe that fails proves nothing: the entry counts as another's.
    if (::fcntl(object.fd, F_OFD_GETLK, &probe) != 0) return EntryHolder::kOtherProcess;
    return probe.l_type == F_UNLCK ? EntryHolder::kNone : EntryHolder::kOtherProcess;
}

}  // namespace platform
