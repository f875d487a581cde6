// Windows implementation of the base seam: the real calls.
#include <windows.h>

#include <io.h>

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "platform/touch_pages.h"

namespace platform {

static_assert(sizeof(SYSTEMTIME) == sizeof(SystemTime));
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection));
static_assert(alignof(CRITICAL_SECTION) <= alignof(CriticalSection));
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(ConditionVariable));

std::uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(std::uint32_t code) { ::SetLastError(code); }

std::uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }
std::uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

bool ProcessHasEnded(std::uint32_t processId) {
    DWORD const saved = ::GetLastError();
    HANDLE const process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    bool ended = false;
    if (process == nullptr) {
        // Only this error says there is no such process; access denied is
        // someone else's running one.
        ended = ::GetLastError() == ERROR_INVALID_PARAMETER;
    } else {
        ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        ::CloseHandle(process);
    }
    ::SetLastError(saved);
    return ended;
}

Handle GetCurrentThread() { return ::GetCurrentThread(); }
bool SetThreadPriority(Handle thread, int priority) { return ::SetThreadPriority(thread, priority) != 0; }
bool SwitchToThread() { return ::SwitchToThread() != 0; }
void Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

void GetSystemTime(SystemTime* time) { ::GetSystemTime(reinterpret_cast<SYSTEMTIME*>(time)); }

Handle GetStdHandle(std::uint32_t which) { return ::GetStdHandle(which); }

bool SetConsoleTextAttribute(Handle console, std::uint16_t attributes) {
    // The C runtime buffers standard output; flush so the colour applies to
    // exactly the text printed after it.
    std::fflush(stdout);
    return ::SetConsoleTextAttribute(console, attributes) != 0;
}

bool StandardInputReady(std::uint32_t milliseconds) {
    // Characters the C runtime read ahead are not at the handle any more.
    if (stdin->_cnt > 0) return true;
    auto const input = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdin)));
    if (input == INVALID_HANDLE_VALUE) return true;
    switch (::GetFileType(input)) {
        case FILE_TYPE_PIPE: {
            // A pipe's handle is no waitable object: it is looked into.
            ULONGLONG const deadline = ::GetTickCount64() + milliseconds;
            for (;;) {
                DWORD waiting = 0;
                if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr) || waiting != 0) return true;
                ULONGLONG const now = ::GetTickCount64();
                if (now >= deadline) return false;
                ::Sleep(static_cast<DWORD>(deadline - now < 10 ? deadline - now : 10));
            }
        }
        // A console's handle is signalled while input events wait; a line
        // is read once its Enter comes, and Ctrl+C ends that read itself.
        case FILE_TYPE_CHAR: return ::WaitForSingleObject(input, milliseconds) != WAIT_TIMEOUT;
        default: return true;
    }
}

void* VirtualAlloc(void* address, std::size_t size, std::uint32_t allocationType, std::uint32_t protect) {
    return ::VirtualAlloc(address, size, allocationType, protect);
}

bool VirtualFree(void* address, std::size_t size, std::uint32_t freeType) {
    return ::VirtualFree(address, size, freeType) != 0;
}

void* AllocateResident(std::size_t size, std::size_t residentBytes, ResidentPages* pages) {
    if (size == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ResidentPages kind = ResidentPages::large;
    void* p = nullptr;
    // Refused with ERROR_PRIVILEGE_NOT_HELD unless the host enabled
    // SeLockMemoryPrivilege; a library does not change its host's token.
    SIZE_T const largePage = ::GetLargePageMinimum();
    if (largePage != 0 && size <= SIZE_MAX - largePage)
        p = ::VirtualAlloc(nullptr, (size + largePage - 1) / largePage * largePage,
                           MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE);
    if (p == nullptr) {
        kind = ResidentPages::base;
        p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (p == nullptr) return nullptr;
    }
    // Large pages are resident from the start and the stores cost them no
    // fault; they also cover a system that took the flag without honouring it.
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    TouchEachPage(p, residentBytes < size ? residentBytes : size, info.dwPageSize);
    if (pages != nullptr) *pages = kind;
    return p;
}

std::uint32_t GetTempPathA(std::uint32_t bufferLength, char* buffer) { return ::GetTempPathA(bufferLength, buffer); }

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}

void InitializeConditionVariable(ConditionVariable* condition) {
    ::InitializeConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(condition));
}

void InitializeCriticalSection(CriticalSection* section) {
    ::InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section->opaque));
}

void DeleteCriticalSection(CriticalSection* section) {
    ::DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section->opaque));
}

// SRWLOCK_INIT is all zero bytes, so the zeroed storage of a ProcessLock is
// an unlocked SRWLOCK.
static_assert(sizeof(SRWLOCK) <= sizeof(ProcessLock));
static_assert(alignof(SRWLOCK) <= alignof(ProcessLock));

namespace {

SRWLOCK* SrwLockOf(ProcessLock& lock) { return reinterpret_cast<SRWLOCK*>(lock.opaque); }

}  // namespace

void AcquireProcessLock(ProcessLock& lock) { ::AcquireSRWLockExclusive(SrwLockOf(lock)); }

bool AcquireProcessLockFor(ProcessLock& lock, std::uint32_t milliseconds) {
    // An SRWLOCK has no timed acquire: it is tried again each millisecond
    // until the deadline.
    ULONGLONG const deadline = ::GetTickCount64() + milliseconds;
    for (;;) {
        if (::TryAcquireSRWLockExclusive(SrwLockOf(lock)) != 0) return true;
        if (::GetTickCount64() >= deadline) return false;
        ::Sleep(1);
    }
}

void ReleaseProcessLock(ProcessLock& lock) { ::ReleaseSRWLockExclusive(SrwLockOf(lock)); }

bool CloseHandle(Handle handle) { return ::CloseHandle(handle) != 0; }

}  // namespace platform
