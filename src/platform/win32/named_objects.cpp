// Windows named objects: the real calls.
#include <windows.h>

#include "platform/named_objects.h"

namespace platform {

static_assert(kFileMapAllAccess == FILE_MAP_ALL_ACCESS);
static_assert(kErrorNotOwner == ERROR_NOT_OWNER);
static_assert(kErrorTimeout == ERROR_TIMEOUT);

Handle CreateMutexA(void* securityAttributes, bool initialOwner, char const* name) {
    return ::CreateMutexA(static_cast<SECURITY_ATTRIBUTES*>(securityAttributes), initialOwner ? TRUE : FALSE, name);
}

bool ReleaseMutex(Handle mutex) { return ::ReleaseMutex(mutex) != 0; }

Handle CreateFileMappingA(Handle file, void* securityAttributes, std::uint32_t protect, std::uint32_t maximumSizeHigh,
                          std::uint32_t maximumSizeLow, char const* name) {
    return ::CreateFileMappingA(file, static_cast<SECURITY_ATTRIBUTES*>(securityAttributes), protect, maximumSizeHigh,
                                maximumSizeLow, name);
}

void* MapViewOfFile(Handle section, std::uint32_t desiredAccess, std::uint32_t offsetHigh, std::uint32_t offsetLow,
                    std::size_t bytes) {
    return ::MapViewOfFile(section, desiredAccess, offsetHigh, offsetLow, bytes);
}

bool UnmapViewOfFile(void const* address) { return ::UnmapViewOfFile(address) != 0; }

// Process ids on Windows name the same process for every process that can
// open the section, so the ids written in an entry tell its holder.
bool MarkSectionEntry(Handle, std::uint32_t) { return true; }
void UnmarkSectionEntry(Handle, std::uint32_t) {}
EntryHolder SectionEntryHolder(Handle, std::uint32_t) { return EntryHolder::kUnknown; }

}  // namespace platform
