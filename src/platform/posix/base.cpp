// POSIX implementation of the base seam: last error, identities, threads,
// time, console colour, virtual memory and handles.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "platform/platform.h"
#include "platform/posix/handle.h"
#include "platform/posix/mutex.h"
#include "platform/touch_pages.h"

namespace platform {

namespace {
thread_local std::uint32_t lastError = 0;
}

std::uint32_t GetLastError() { return lastError; }
void SetLastError(std::uint32_t code) { lastError = code; }

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }
std::uint32_t GetCurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

bool ProcessHasEnded(std::uint32_t processId) {
    // pid_t is signed: a larger id is no process, and must not reach kill()
    // as a negative number, which would name a process group.
    if (processId == 0 || processId > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return true;
    int const savedErrno = errno;
    bool ended = ::kill(static_cast<pid_t>(processId), 0) != 0 && errno == ESRCH;
    if (!ended) {
        // A zombie still answers kill(); its state in /proc says it ended.
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%u/stat", processId);
        if (std::FILE* const stat = std::fopen(path, "re")) {
            char line[512];
            std::size_t const length = std::fread(line, 1, sizeof line - 1, stat);
            std::fclose(stat);
            line[length] = '\0';
            // "pid (name) S ...": the name may hold anything, so the state
            // follows the last parenthesis.
            if (char const* const close = std::strrchr(line, ')'); close != nullptr && close[1] == ' ')
                ended = close[2] == 'Z' || close[2] == 'X';
        }
    }
    errno = savedErrno;
    return ended;
}

Handle GetCurrentThread() { return posix::kCurrentThreadPseudoHandle; }

bool SetThreadPriority(Handle thread, int priority) {
    if (thread != posix::kCurrentThreadPseudoHandle) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    // Linux keeps a nice value per thread; Windows' below-normal is one step
    // under normal, so one nice step above the process's base.
    errno = 0;
    int base = ::getpriority(PRIO_PROCESS, 0);
    if (base == -1 && errno != 0) base = 0;
    int nice = base - priority;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice) != 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    return true;
}

bool SwitchToThread() {
    ::sched_yield();
    return true;
}

void Sleep(std::uint32_t milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void GetSystemTime(SystemTime* out) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::gmtime_r(&ts.tv_sec, &tm);
    out->year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    out->month = static_cast<std::uint16_t>(tm.tm_mon + 1);
    out->dayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
    out->day = static_cast<std::uint16_t>(tm.tm_mday);
    out->hour = static_cast<std::uint16_t>(tm.tm_hour);
    out->minute = static_cast<std::uint16_t>(tm.tm_min);
    out->second = static_cast<std::uint16_t>(tm.tm_sec);
    out->milliseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

// ---- console ------------------------------------------------------------------

namespace {
// Standard stream handles are small fixed values, never kernel objects.
Handle StdHandleValue(int fd) { return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(0x100 + fd)); }
}  // namespace

Handle GetStdHandle(std::uint32_t which) {
    switch (which) {
        case kStdInputHandle: return StdHandleValue(0);
        case kStdOutputHandle: return StdHandleValue(1);
        case kStdErrorHandle: return StdHandleValue(2);
        default: SetLastError(kErrorInvalidParameter); return kInvalidHandle;
    }
}

bool SetConsoleTextAttribute(Handle console, std::uint16_t attributes) {
    int fd = -1;
    std::FILE* stream = nullptr;
    if (console == StdHandleValue(1)) {
        fd = 1;
        stream = stdout;
    } else if (console == StdHandleValue(2)) {
        fd = 2;
        stream = stderr;
    } else {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (!::isatty(fd)) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    // Console attribute bits: 1 blue, 2 green, 4 red, 8 intensity. ANSI colour
    // numbers put red at 1, green at 2, blue at 4.
    int const fg = attributes & 0x7;
    int const ansi = ((fg & 4) ? 1 : 0) | ((fg & 2) ? 2 : 0) | ((fg & 1) ? 4 : 0);
    std::fflush(stream);
    if (fg == 7 && !(attributes & 0x8))
        std::fputs("\033[0m", stream);
    else
        std::fprintf(stream, "\033[%d;%dm", (attributes & 0x8) ? 1 : 22, 30 + ansi);
    std::fflush(stream);
    return true;
}

bool StandardInputReady(std::uint32_t milliseconds) {
#ifdef __GLIBC__
    // Characters the stream read ahead (or one pushed back) are not at the
    // descriptor any more.
    if (stdin->_IO_read_ptr < stdin->_IO_read_end) return true;
#endif
    pollfd input{::fileno(stdin), POLLIN, 0};
    if (input.fd < 0) return true;
    int const ready = ::poll(&input, 1, static_cast<int>(milliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : milliseconds));
    if (ready < 0) return errno != EINTR;
    return ready > 0;
}

// ---- virtual memory ---------------------------------------------------------------

namespace {
// mmap needs the length again at release; VirtualFree gets only the address.
// A small table of live reservations keeps it (the library holds a handful).
struct Reservation {
    void* address;
    std::size_t size;
};
constexpr int kMaxReservations = 4096;
constinit Reservation reservations[kMaxReservations]{};
constinit ProcessLock reservationsLock;

bool KeepReservation(void* address, std::size_t size) {
    ProcessLockGuard guard(reservationsLock);
    for (auto& r : reservations)
        if (r.address == nullptr) {
            r = {address, size};
            return true;
        }
    SetLastError(kErrorNotEnoughMemory);
    return false;
}
}  // namespace

void* VirtualAlloc(void* address, std::size_t size, std::uint32_t allocationType, std::uint32_t protect) {
    if (address != nullptr || size == 0 ||
        (allocationType & (kMemReserve | kMemCommit)) != (kMemReserve | kMemCommit) || protect != kPageReadWrite) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    if (!KeepReservation(p, size)) {
        ::munmap(p, size);
        return nullptr;
    }
    return p;
}

namespace {
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Reserved huge pages are set aside when the mapping is made (a private one
// fails with ENOMEM when the pool is short), so faulting them in later
// cannot fail.
void* MapReservedHugePages(std::size_t bytes) {
    void* const p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// On a huge-page boundary, so that the kernel can back the whole region with
// huge pages and not only the part past the first boundary.
void* MapOnHugePageBoundary(std::size_t bytes) {
    std::size_t const span = bytes + kHugePageBytes;
    void* const p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto const start = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t const aligned = RoundUp(start, kHugePageBytes);
    if (aligned != start) ::munmap(p, aligned - start);
    std::size_t const tail = start + span - (aligned + bytes);
    if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    return reinterpret_cast<void*>(aligned);
}

// A kernel older than 5.14 answers EINVAL to MADV_POPULATE_WRITE; there a
// store into each page does the same, but a shortage of memory then meets
// the OOM killer instead of an error.
bool FaultIn(void* p, std::size_t bytes) {
    if (::madvise(p, bytes, MADV_POPULATE_WRITE) == 0) return true;
    if (errno != EINVAL) return false;
    TouchEachPage(p, bytes, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    return true;
}
}  // namespace

void* AllocateResident(std::size_t size, std::size_t residentBytes, ResidentPages* pages) {
    if (size == 0) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    if (size > SIZE_MAX - 2 * kHugePageBytes) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    std::size_t const bytes = RoundUp(size, kHugePageBytes);
    // Whole huge pages, so that the last one reached is resident to its end.
    std::size_t const resident = residentBytes < size ? RoundUp(residentBytes, kHugePageBytes) : bytes;
    ResidentPages kind = ResidentPages::large;
    void* p = MapReservedHugePages(bytes);
    if (p == nullptr) {
        p = MapOnHugePageBoundary(bytes);
        if (p == nullptr) {
            SetLastError(kErrorNotEnoughMemory);
            return nullptr;
        }
        // Refused where transparent huge pages are off or absent.
        kind = ::madvise(p, bytes, MADV_HUGEPAGE) == 0 ? ResidentPages::transparent : ResidentPages::base;
    }
    if (resident != 0 && !FaultIn(p, resident)) {
        ::munmap(p, bytes);
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    if (!KeepReservation(p, bytes)) {
        ::munmap(p, bytes);
        return nullptr;
    }
    if (pages != nullptr) *pages = kind;
    return p;
}

bool VirtualFree(void* address, std::size_t size, std::uint32_t freeType) {
    if (address == nullptr || size != 0 || freeType != kMemRelease) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    ProcessLockGuard guard(reservationsLock);
    for (auto& r : reservations)
        if (r.address == address) {
            ::munmap(r.address, r.size);
            r = {};
            return true;
        }
    SetLastError(kErrorInvalidAddress);
    return false;
}

// ---- waits, synchronisation records, handles ---------------------------------------------

std::uint32_t posix::KernelObject::Wait(std::uint32_t) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
}

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
    posix::KernelObject* object = posix::FromHandle(handle);
    if (object == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return kWaitFailed;
    }
    return object->Wait(milliseconds);
}

void InitializeConditionVariable(ConditionVariable* condition) { condition->opaque = nullptr; }

static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection));

void InitializeCriticalSection(CriticalSection* section) {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(section->opaque), &attr);
    ::pthread_mutexattr_destroy(&attr);
}

void DeleteCriticalSection(CriticalSection* section) {
    ::pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(section->opaque));
}

// glibc's PTHREAD_MUTEX_INITIALIZER is all zero bytes, so the zeroed
// storage of a ProcessLock is a default mutex ready for use.
static_assert(sizeof(pthread_mutex_t) <= sizeof(ProcessLock));
static_assert(alignof(pthread_mutex_t) <= alignof(ProcessLock));

namespace {

pthread_mutex_t* MutexOf(ProcessLock& lock) { return reinterpret_cast<pthread_mutex_t*>(lock.opaque); }

}  // namespace

void AcquireProcessLock(ProcessLock& lock) { ::pthread_mutex_lock(MutexOf(lock)); }

bool AcquireProcessLockFor(ProcessLock& lock, std::uint32_t milliseconds) {
    return posix::LockUntil(MutexOf(lock), posix::MonotonicDeadline(milliseconds), 0) == 0;
}

void ReleaseProcessLock(ProcessLock& lock) { ::pthread_mutex_unlock(MutexOf(lock)); }

bool CloseHandle(Handle handle) {
    posix::KernelObject* object = posix::FromHandle(handle);
    if (object == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    delete object;
    return true;
}

}  // namespace platform
