// Windows implementation of the base seam: the real calls.
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

static_assert(sizeof(SYSTEMTIME) == sizeof(SystemTime));
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection));
static_assert(alignof(CRITICAL_SECTION) <= alignof(CriticalSection));
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(ConditionVariable));

std::uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(std::uint32_t code) { ::SetLastError(code); }

std::uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }
std::uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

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

void* VirtualAlloc(void* address, std::size_t size, std::uint32_t allocationType, std::uint32_t protect) {
    return ::VirtualAlloc(address, size, allocationType, protect);
}

bool VirtualFree(void* address, std::size_t size, std::uint32_t freeType) {
    return ::VirtualFree(address, size, freeType) != 0;
}

std::uint32_t GetTempPathA(std::uint32_t bufferLength, char* buffer) { return ::GetTempPathA(bufferLength, buffer); }

std::FILE* OpenTempFile(char const* path, char const* mode) { return std::fopen(path, mode); }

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

bool CloseHandle(Handle handle) { return ::CloseHandle(handle) != 0; }

}  // namespace platform
