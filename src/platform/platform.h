// The operating-system seam: one function per Windows service the library
// uses, under its Windows name. src/platform/win32/ makes the real call;
// src/platform/posix/ gives the same behaviour on Linux. Nothing above this
// seam includes an operating-system header or tests _WIN32.
//
// Every function says what it returns on failure and whether it may block.
// Failures leave their reason in the calling thread's last-error value
// (GetLastError), with Windows error codes on both systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/windows_errors.h"

namespace platform {

// A kernel object handle (mutex, section, thread, console, device). The
// all-ones value is INVALID_HANDLE_VALUE; some calls return null on failure.
using Handle = void*;
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(~std::uintptr_t{0});

// ---- last error, identities -------------------------------------------------

// The calling thread's last-error value. Never blocks.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// Process and thread ids as 32-bit values (on Linux the process id and the
// kernel thread id). Never fail, never block.
std::uint32_t GetCurrentProcessId();
std::uint32_t GetCurrentThreadId();
// True only when no running process has that id: the id names no process,
// or one that has exited (on Linux also a zombie waiting for its parent).
// A process that exists but cannot be looked at counts as running. On
// Windows OpenProcess and a wait of 0 ms; never blocks. Leaves the last
// error as it was.
bool ProcessHasEnded(std::uint32_t processId);

// ---- threads ----------------------------------------------------------------

inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityBelowNormal = -1;

// Pseudo-handle of the calling thread, valid only in the calling thread.
Handle GetCurrentThread();
// Sets the scheduling priority of a thread (GetCurrentThread() only on
// POSIX). On Linux below-normal is one nice step up for the calling thread.
// Returns false on failure; never blocks.
bool SetThreadPriority(Handle thread, int priority);
// Gives the rest of the time slice to another ready thread. Returns whether
// another thread ran (on POSIX: always true). Never blocks beyond the yield.
bool SwitchToThread();
// Blocks the caller for the given milliseconds.
void Sleep(std::uint32_t milliseconds);

// ---- time -------------------------------------------------------------------

// The fields of the Windows SYSTEMTIME record, in its order.
struct SystemTime {
    std::uint16_t year;
    std::uint16_t month;
    std::uint16_t dayOfWeek;
    std::uint16_t day;
    std::uint16_t hour;
    std::uint16_t minute;
    std::uint16_t second;
    std::uint16_t milliseconds;
};
static_assert(sizeof(SystemTime) == 16);

// Current calendar time in UTC. Never fails, never blocks.
void GetSystemTime(SystemTime* time);

// ---- console ----------------------------------------------------------------

inline constexpr std::uint32_t kStdInputHandle = static_cast<std::uint32_t>(-10);
inline constexpr std::uint32_t kStdOutputHandle = static_cast<std::uint32_t>(-11);
inline constexpr std::uint32_t kStdErrorHandle = static_cast<std::uint32_t>(-12);

// Handle of a standard stream; kInvalidHandle on failure. Never blocks.
Handle GetStdHandle(std::uint32_t which);
// Sets the console text attribute (4 red on black, 7 grey on black). On POSIX
// an ANSI colour sequence goes to standard output when it is a terminal, and
// nothing otherwise; standard output is flushed first so the colour lands
// between the texts around it. Returns false when the handle is no console.
bool SetConsoleTextAttribute(Handle console, std::uint16_t attributes);

// Whether the next character read from the C runtime's stdin would come
// without waiting: one is in stdin's buffer or at its descriptor, or the
// input is at its end or in error (the read then says so). Waits at most
// the given milliseconds for that and answers false when nothing came, so
// that a caller reading the console can look at a stop request between
// waits. Blocks for at most that long.
bool StandardInputReady(std::uint32_t milliseconds);

// ---- virtual memory ----------------------------------------------------------

inline constexpr std::uint32_t kMemCommit = 0x1000;
inline constexpr std::uint32_t kMemReserve = 0x2000;
inline constexpr std::uint32_t kMemRelease = 0x8000;
inline constexpr std::uint32_t kPageReadWrite = 0x04;

// Reserves and commits zero-filled, page-aligned memory (address must be null
// on POSIX). Returns null on failure (last error kErrorNotEnoughMemory or the
// system's code). Never blocks.
void* VirtualAlloc(void* address, std::size_t size, std::uint32_t allocationType, std::uint32_t protect);
// Releases a whole reservation made by VirtualAlloc or AllocateResident
// (size 0, kMemRelease). Returns false for an address that is not the start
// of a live reservation.
bool VirtualFree(void* address, std::size_t size, std::uint32_t freeType);

// The kind of pages AllocateResident obtained.
enum class ResidentPages : std::uint8_t {
    large,        // large pages the system set aside (Linux MAP_HUGETLB, Windows MEM_LARGE_PAGES)
    transparent,  // Linux: base pages in a region marked for transparent huge pages,
                  // which the kernel backs with huge pages where it has them free
    base,         // pages of the system's base size
};

// The seam's own call, not one Windows service: reserves and commits size
// bytes of zero-filled read-write memory and makes the first residentBytes
// of it (all of it when residentBytes is size or more) resident before it
// returns, so that no first store into that part faults later; the rest is
// committed and faults in as it is first used. A caller that will use only
// part of the block pays only for that part. Large pages are taken where
// the system grants them, and base pages where it does not:
//   - Linux: reserved huge pages (MAP_HUGETLB), which most systems have none
//     of; else transparent huge pages asked for with madvise, each faulted
//     in by the call (MADV_POPULATE_WRITE, or a store into every page on a
//     kernel without it);
//   - Windows: MEM_LARGE_PAGES, which needs SeLockMemoryPrivilege held and
//     enabled in the process's token (the call does not change the token);
//     else a normal commit with a store into every page.
// The pages are not locked: a system short of memory may still page them
// out later. The block may extend past size to a whole large page. When
// pages is not null it receives the kind obtained.
// Returns null on failure: size 0 (kErrorInvalidParameter), or memory that
// cannot be had (kErrorNotEnoughMemory or the system's code). Blocks while
// the pages are faulted in, for a time that grows with residentBytes.
// Release with VirtualFree(address, 0, kMemRelease).
void* AllocateResident(std::size_t size, std::size_t residentBytes, ResidentPages* pages);

// ---- files ------------------------------------------------------------------

// The user's temporary folder, ending in a path separator, written with its
// terminator into buffer when it fits in bufferLength characters. Returns the
// length without the terminator; when the buffer is too small, the length it
// would need including the terminator (buffer untouched); 0 on failure.
// On POSIX: $TMPDIR when set, otherwise a folder of the user's own under /tmp
// that is created with mode 0700 and refused when it is a link, another
// user's, or open to others.
std::uint32_t GetTempPathA(std::uint32_t bufferLength, char* buffer);

// fopen for a file in the temporary folder, which opens a regular file and
// nothing else: a symbolic link (POSIX) or reparse point (Windows), a named
// pipe, a device or a folder planted under the name is refused, and the
// open never waits for a pipe's other end. The regular file is truncated
// only once it is known to be one, as mode "w" or "w+" asks; "r" and "a"
// keep it. Returns null on failure (last error set: kErrorAccessDenied for
// what is not a regular file). Never blocks.
std::FILE* OpenTempFile(const char* path, const char* mode);

// fopen(path, "wb") for a capture's output that cannot hang:
// a named pipe is opened without waiting for its reader, and one that has
// none is refused (POSIX: ENXIO) instead of blocking for good. Once open,
// writes block as they would after fopen, so a slow reader holds the writer
// back rather than failing it. A regular file is created or truncated; a
// device (the null device, a full one) or a pipe with a reader is taken as
// it is. On Windows the same fopen, except that a path under \\.\pipe\ is
// opened as an existing pipe's client end. Returns null on failure with
// errno set. Never blocks.
std::FILE* OpenOutputFile(const char* path);

// Cuts a regular file open for writing back to length bytes (ftruncate,
// SetEndOfFile). False when the file cannot be cut (a pipe, a device) or
// the call failed. Never blocks beyond the file system's own call.
bool TruncateFile(std::FILE* file, std::uint64_t length);

// A hint after each write of a capture file, which is written once from
// start to end: the length bytes at offset have just been written through
// file. On Linux, for a regular file, it starts their write-back at once and
// waits for what was written kWriteBehindLag bytes before to reach the disk,
// then drops that from the page cache: the cache then never fills with the
// capture, and the kernel never throttles the writer in the long stretches
// and bursts that a cache full of dirty pages brings, which a ring of 1 GiB
// cannot absorb at the disk's own rate. Not a regular file (a pipe, a
// device), or a file system without write-back (tmpfs): no effect. On
// Windows it does nothing. Returns false when it had no effect. Blocks
// while the older range is written.
inline constexpr std::uint64_t kWriteBehindLag = std::uint64_t{32} << 20;
bool WriteBehind(std::FILE* file, std::uint64_t offset, std::uint64_t length);

// ---- waits and per-board synchronisation records ------------------------------

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitAbandoned = 0x80;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

// Waits for a mutex or thread handle of this layer for at most the given
// milliseconds (kInfinite: no limit). Returns kWaitObject0 when obtained,
// kWaitAbandoned when a mutex's owner ended while holding it (the caller then
// owns it), kWaitTimeout, or kWaitFailed (last error set). Blocks.
std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds);

// CONDITION_VARIABLE and CRITICAL_SECTION as opaque records of their Windows
// size, so per-board arrays hold them by value on both systems.
struct ConditionVariable {
    void* opaque;
};
struct alignas(8) CriticalSection {
    std::uint8_t opaque[40];
};
static_assert(sizeof(CriticalSection) == 40);

// Initialise in place; never fail, never block.
void InitializeConditionVariable(ConditionVariable* condition);
void InitializeCriticalSection(CriticalSection* section);
// Releases what InitializeCriticalSection set up.
void DeleteCriticalSection(CriticalSection* section);

// ---- the process lock --------------------------------------------------------

// A lock between the threads of this process, for the library's own short
// sections (the console handler list, the library state). Its storage
// starts as all zero bytes, which is an unlocked lock on both systems (an
// SRWLOCK on Windows, a default pthread mutex on POSIX), so a lock at
// namespace scope is constant-initialised and loading the library runs no
// code for it. Not recursive; never destroyed.
struct alignas(8) ProcessLock {
    std::uint8_t opaque[40] = {};
};

// Blocks until the calling thread holds the lock.
void AcquireProcessLock(ProcessLock& lock);
// Waits at most the given milliseconds; true when the calling thread then
// holds the lock.
bool AcquireProcessLockFor(ProcessLock& lock, std::uint32_t milliseconds);
void ReleaseProcessLock(ProcessLock& lock);

// Holds the lock for a scope, waiting as long as it takes.
class ProcessLockGuard {
public:
    explicit ProcessLockGuard(ProcessLock& lock) : lock_(lock) { AcquireProcessLock(lock_); }
    ~ProcessLockGuard() { ReleaseProcessLock(lock_); }
    ProcessLockGuard(ProcessLockGuard const&) = delete;
    ProcessLockGuard& operator=(ProcessLockGuard const&) = delete;

private:
    ProcessLock& lock_;
};

// ---- handles ----------------------------------------------------------------

// Closes a kernel object handle made by this layer (mutex, section, thread).
// Device handles go through the device seam instead (device.h). Returns false
// for an invalid handle. Never blocks.
bool CloseHandle(Handle handle);

}  // namespace platform
