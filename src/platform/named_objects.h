// Named kernel objects: a named mutex and a named shared-memory section, one
// function per Windows call. src/platform/win32/ makes the real call;
// src/platform/posix/ emulates what the lock table relies on:
//
// - An object exists while at least one process holds a handle to it. A
//   mapped view stays usable after its section's handle is closed; on
//   Windows the name then no longer opens it, on POSIX it does (the view
//   keeps the object, so a new creator never empties a file that is still
//   mapped). Callers that unmap before they close see no difference. A process that creates an object no one
//   else holds gets a new one: a section reads as zeros, a mutex is unowned
//   (or owned by the creating thread when asked), and the last error is
//   kErrorSuccess. Otherwise it opens the existing object and the last error
//   is kErrorAlreadyExists.
// - The mutex is recursive for its owning thread. A thread that ends while it
//   owns it, or whose process ends, leaves it abandoned: the next wait obtains
//   it with kWaitAbandoned.
//
// On POSIX each object is a shared-memory object of the calling user: the
// name (a leading slash, no other slash) followed by a dot and the effective
// user id (platform/posix/object_files.h), created with mode 0600: readable
// and writable by its owner only, and removed by the last process that
// closes it. An existing object of another user, or one open to others, is
// refused with kErrorAccessDenied. The mutex object holds a process-shared,
// robust, recursive pthread mutex and nothing else; the section object holds
// exactly the section's bytes. Only named objects exist there: a null name,
// or one too long for a file name, fails with kErrorInvalidParameter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

// FILE_MAP_ALL_ACCESS. (PAGE_READWRITE is kPageReadWrite, the paging file as
// the file of a section is kInvalidHandle, ERROR_ALREADY_EXISTS is
// kErrorAlreadyExists; see platform.h and windows_errors.h.)
inline constexpr std::uint32_t kFileMapAllAccess = 0xF001F;

// Creates the named mutex or opens the existing one (see above for the last
// error on success); with initialOwner a new mutex is owned by the calling
// thread at once, an existing one is not. securityAttributes must be null.
// Returns null on failure (last error set). Blocks at most a few seconds on
// POSIX while another process is creating the same object.
Handle CreateMutexA(void* securityAttributes, bool initialOwner, char const* name);

// Gives back one level of ownership of a mutex the calling thread owns.
// Returns false with kErrorNotOwner when the caller does not own it. Never
// blocks.
bool ReleaseMutex(Handle mutex);

// Creates the named section or opens the existing one (see above for the
// last error on success). file must be kInvalidHandle (the paging file),
// protect kPageReadWrite, securityAttributes null; the size applies to a new
// section, an existing one keeps its own. Returns null on failure (last
// error set). Blocks like CreateMutexA.
Handle CreateFileMappingA(Handle file, void* securityAttributes, std::uint32_t protect, std::uint32_t maximumSizeHigh,
                          std::uint32_t maximumSizeLow, char const* name);

// Maps bytes of the section from the given offset (bytes 0: to its end) with
// kFileMapAllAccess. The view keeps the section alive after its handle is
// closed. Returns null on failure (last error set). Never blocks.
void* MapViewOfFile(Handle section, std::uint32_t desiredAccess, std::uint32_t offsetHigh, std::uint32_t offsetLow,
                    std::size_t bytes);

// Unmaps a view made by MapViewOfFile, given its base address. Returns false
// for any other address. Never blocks.
bool UnmapViewOfFile(void const* address);

// ---- holder marks (no Windows call) ----------------------------------------
//
// A process that writes an entry of a section's contents in its own name (a
// lock table slot) may mark the entry as held by it. The mark lasts until
// the process unmarks it, closes its last handle and view of the section, or
// ends, however it ends: the kernel takes it away. Others can thus tell a
// live holder from an ended one where process ids do not (on Linux a process
// in another PID namespace). Windows keeps no marks: its process ids are the
// same for every process that can open the section.

enum class EntryHolder {
    kUnknown,       // this system keeps no marks: judge by the ids written
    kThisProcess,   // marked by the calling process
    kOtherProcess,  // marked by another process, which is alive
    kNone,          // no one's mark: whoever wrote the entry has let go or ended
};

// Marks entry `index` (below 65,536) of the section as the calling
// process's. True when marked (also when it was already); false when
// another process's mark is on it (kErrorAccessDenied) or the mark cannot
// be made. On Windows true, and nothing is kept. On POSIX each of these
// three calls waits while another thread of the process opens or closes a
// named object (at most a few seconds, as CreateMutexA); none waits for
// another process.
bool MarkSectionEntry(Handle section, std::uint32_t index);

// Takes the calling process's mark off the entry, if it has one.
void UnmarkSectionEntry(Handle section, std::uint32_t index);

// Whose mark the entry has. An entry that cannot be looked at counts as
// another process's.
EntryHolder SectionEntryHolder(Handle section, std::uint32_t index);

}  // namespace platform
