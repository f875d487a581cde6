// Memory the test driver shares with the process that sent a request.
//
// On hardware the driver maps BAR 0 and its DMA blocks into the caller and
// the board writes the caller's locked pages by bus address. Under wine the
// driver is a process of its own and cannot map locked pages into another
// (MmMapLockedPagesSpecifyCache into user mode is a stub there), but one
// section can be mapped into both processes, and stores on either side are
// seen by the other at once. So:
//   - the stand-in's BARs and DMA blocks are sections of this process
//     (SharedAlloc, which the driver image puts in place of the stand-in's
//     VirtualAlloc), shown to a caller by mapping the same section there;
//   - a caller's buffer handed to VemoLockPageList is adopted: its pages are
//     swapped, content kept, for a view of a new section, whose view in this
//     process is what the stand-in's board writes; unlocking gives the caller
//     private pages with the same content back, so its VirtualFree works.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace vemo_test_driver {

// Committed, zeroed, page-aligned memory of this process backed by a section
// of its own; null with the last error set on failure.
void* SharedAlloc(std::size_t size);
// Releases a block SharedAlloc returned; false for any other address.
bool SharedFree(void* base);

// A section's view in this process and in a caller.
struct SharedView {
    std::uintptr_t driverBase = 0;
    std::uintptr_t callerBase = 0;
    std::size_t size = 0;
};

// Maps the SharedAlloc block holding `driverAddress` into `process`.
// Returns 0 or a Windows error code.
std::uint32_t ShowToCaller(HANDLE process, std::uintptr_t driverAddress, SharedView* view);
// Unmaps a view ShowToCaller made.
void HideFromCaller(HANDLE process, SharedView const& view);

// The caller's pages around [address, address + size), swapped for a
// section. The range must be one whole VirtualAlloc reservation of the
// caller, as VemoLockPageList's buffers are.
struct AdoptedPages {
    std::uintptr_t callerBase = 0;
    std::size_t size = 0;
    HANDLE section = nullptr;
    std::uintptr_t driverBase = 0;
};
std::uint32_t AdoptCallerPages(HANDLE process, std::uintptr_t address, std::size_t size, AdoptedPages* pages);
// Gives the caller private pages with the section's content back, then lets
// the section go.
void ReturnCallerPages(HANDLE process, AdoptedPages const& pages);
// Lets this process's side go only: for a caller that has gone away.
void ForgetCallerPages(AdoptedPages const& pages);

}  // namespace vemo_test_driver
