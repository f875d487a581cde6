/*
 * Backs memory with sections so that this process and a caller can see the same bytes through
 * separate views. Blocks allocated here are recorded by base address in a map under one mutex, and
 * an address inside a block is enough to find its section and map it into a caller. A caller's own
 * buffer goes the other way: its content is copied into a new section, whose view then replaces
 * the original pages at the same address. Each adoption must end in exactly one return or forget,
 * which closes the section and the driver-side view.
 */
#include "caller_memory.h"

#include <winternl.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
// The native call takes the target process as an argument, which MapViewOfFile does not; that is
// what lets this process place a view in a caller.
NTSTATUS NTAPI NtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base, ULONG_PTR zeroBits, SIZE_T commit,
                                  PLARGE_INTEGER offset, PSIZE_T viewSize, DWORD inherit, ULONG allocationType,
                                  ULONG protect);
NTSTATUS NTAPI NtUnmapViewOfSection(HANDLE process, PVOID base);
}

namespace vemo_test_driver {
namespace {

constexpr DWORD kViewUnmap = 2;  // SECTION_INHERIT: not inherited by children
constexpr std::uintptr_t kPage = 4096;

// The section handle stays open as long as the entry exists, because later requests map further
// views from it. The size is the one asked for, not rounded up to pages.
struct Block {
    HANDLE section;
    std::size_t size;
};

// Guards the map and its entries. ShowToCaller keeps it through the mapping, so SharedFree cannot
// close the section in between.
std::mutex blocksMutex;
// By base address in this process. Never destroyed: a DLL's static
// destructors run under the loader lock at process exit.
std::map<std::uintptr_t, Block>& Blocks() {
    static auto* blocks = new std::map<std::uintptr_t, Block>;
    return *blocks;
}

// The size is passed as two 32-bit halves: 0x100001000 becomes high 1 and low 0x1000. Without a
// file behind it the section starts out zeroed.
HANDLE NewSection(std::size_t size) {
    return ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                static_cast<DWORD>(size), nullptr);
}

// Maps `section` into `process` at *base (0: anywhere). Returns 0 or an
// error code.
std::uint32_t MapView(HANDLE section, HANDLE process, std::uintptr_t* base) {
    PVOID at = reinterpret_cast<PVOID>(*base);
    // A view size of 0 maps the section from its start to its end.
    SIZE_T viewSize = 0;
    NTSTATUS status =
        NtMapViewOfSection(section, process, &at, 0, 0, nullptr, &viewSize, kViewUnmap, 0, PAGE_READWRITE);
    if (status != 0) return ERROR_NOT_ENOUGH_MEMORY;
    *base = reinterpret_cast<std::uintptr_t>(at);
    return 0;
}

}  // namespace

void* SharedAlloc(std::size_t size) {
    HANDLE section = NewSection(size);
    if (!section) return nullptr;
    std::uintptr_t base = 0;
    if (MapView(section, ::GetCurrentProcess(), &base) != 0) {
        ::CloseHandle(section);
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard lock(blocksMutex);
    // Recorded only once the view exists, so a lookup cannot find a block that is not mapped.
    Blocks()[base] = {section, size};
    return reinterpret_cast<void*>(base);
}

bool SharedFree(void* base) {
    Block block{};
    {
        // The entry leaves the map under the lock and the unmapping follows outside it; a second
        // free of the same base finds nothing and returns false.
        std::lock_guard lock(blocksMutex);
        auto it = Blocks().find(reinterpret_cast<std::uintptr_t>(base));
        if (it == Blocks().end()) return false;
        block = it->second;
        Blocks().erase(it);
    }
    NtUnmapViewOfSection(::GetCurrentProcess(), base);
    ::CloseHandle(block.section);
    return true;
}

std::uint32_t ShowToCaller(HANDLE process, std::uintptr_t driverAddress, SharedView* view) {
    std::lock_guard lock(blocksMutex);
    // The first block above the address is found, then the one before it is the only candidate.
    // With blocks of 0x2000 bytes at 0x10000 and 0x30000, 0x11000 steps back to 0x10000 and lies
    // inside, while 0x12000 is past its end and is refused.
    auto it = Blocks().upper_bound(driverAddress);
    if (it == Blocks().begin()) return ERROR_INVALID_ADDRESS;
    --it;
    if (driverAddress >= it->first + it->second.size) return ERROR_INVALID_ADDRESS;
    std::uintptr_t callerBase = 0;
    if (std::uint32_t error = MapView(it->second.section, process, &callerBase)) return error;
    *view = {it->first, callerBase, it->second.size};
    return 0;
}

void HideFromCaller(HANDLE process, SharedView const& view) {
    NtUnmapViewOfSection(process, reinterpret_cast<PVOID>(view.callerBase));
}

std::uint32_t AdoptCallerPages(HANDLE process, std::uintptr_t address, std::size_t size, AdoptedPages* pages) {
    std::uintptr_t const base = address & ~(kPage - 1);
    // Rounds out to whole pages: address 0x20010 with size 0x1000 gives base 0x20000 and length
    // 0x2000, as the range touches two pages.
    std::size_t const length = (address + size - base + kPage - 1) & ~(kPage - 1);
    MEMORY_BASIC_INFORMATION info{};
    // The base must be the start of the reservation, since MEM_RELEASE accepts no other address
    // and frees the reservation as a whole.
    if (!::VirtualQueryEx(process, reinterpret_cast<void*>(base), &info, sizeof info) ||
        reinterpret_cast<std::uintptr_t>(info.AllocationBase) != base || info.State != MEM_COMMIT ||
        info.RegionSize < length)
        return ERROR_INVALID_PARAMETER;
    // This copy outlives the release of the caller's pages and is what the failure path below
    // writes back.
    std::vector<std::uint8_t> content(length);
    SIZE_T done = 0;
    if (!::ReadProcessMemory(process, reinterpret_cast<void*>(base), content.data(), length, &done) || done != length)
        return ERROR_NOACCESS;
    HANDLE section = NewSection(length);
    if (!section) return ERROR_NOT_ENOUGH_MEMORY;
    std::uintptr_t driverBase = 0;
    if (std::uint32_t error = MapView(section, ::GetCurrentProcess(), &driverBase)) {
        ::CloseHandle(section);
        return error;
    }
    std::memcpy(reinterpret_cast<void*>(driverBase), content.data(), length);
    // The caller's thread waits in DeviceIoControl for this request, so
    // nothing of the caller's runs on the buffer between the two steps.
    std::uintptr_t callerBase = base;
    // The view has to land on the old base, because the caller goes on using its own pointers into
    // the buffer.
    if (!::VirtualFreeEx(process, reinterpret_cast<void*>(base), 0, MEM_RELEASE) ||
        MapView(section, process, &callerBase) != 0 || callerBase != base) {
        // Whatever happened, the caller gets private pages with its content.
        ::VirtualAllocEx(process, reinterpret_cast<void*>(base), length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        ::WriteProcessMemory(process, reinterpret_cast<void*>(base), content.data(), length, &done);
        NtUnmapViewOfSection(::GetCurrentProcess(), reinterpret_cast<PVOID>(driverBase));
        ::CloseHandle(section);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *pages = {base, length, section, driverBase};
    return 0;
}

// The view must go before private pages can be reserved at its address. The content comes from the
// driver-side view, so that view is dropped last.
void ReturnCallerPages(HANDLE process, AdoptedPages const& pages) {
    void* const at = reinterpret_cast<void*>(pages.callerBase);
    SIZE_T done = 0;
    if (NtUnmapViewOfSection(process, at) == 0 &&
        ::VirtualAllocEx(process, at, pages.size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) == at)
        ::WriteProcessMemory(process, at, reinterpret_cast<void*>(pages.driverBase), pages.size, &done);
    ForgetCallerPages(pages);
}

void ForgetCallerPages(AdoptedPages const& pages) {
    NtUnmapViewOfSection(::GetCurrentProcess(), reinterpret_cast<PVOID>(pages.driverBase));
    ::CloseHandle(pages.section);
}

}  // namespace vemo_test_driver
