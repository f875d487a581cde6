// Library start-up and shutdown: OpenLibrary starts the library (driver
// check, console control handler, lock registry, device scan, board count,
// per-board arrays, board list) and opens every board; CloseLibrary releases
// all of it again. The console handler (board/console_handler.h) stops every
// board's DMA channels and closes the library when the console is
// interrupted or closed.
#pragma once

#include <cstdint>

#include "board/library_state.h"
#include "board/results.h"

namespace board {

// The oldest driver the library works with.
inline constexpr std::uint32_t kMinDriverMajor = 3;
inline constexpr std::uint32_t kMinDriverMinor = 8;
inline constexpr std::uint32_t kMinDriverRevision = 0;

// Results of OpenLibrary and InitLibrary: 0 started (every counted board
// open, or none counted); 1 driver not reachable or too old, handler not
// registered, already started, no device found, an allocation failed, a
// board could not be opened or its BAR 0 is not mapped; 2 vendor id 0; 1 to
// 4 the code raised by the lock registry's creation.
//
// A failed start-up is undone before these return (except "already started",
// which leaves the running library alone), so the next OpenLibrary can start
// afresh and the caller need not call CloseLibrary. The count is written once
// the scan has run and the list once the arrays exist; after a failure they
// read 0 and null again.
std::uint32_t OpenLibrary(std::uint32_t vendor, std::uint32_t device, std::uint32_t* boardCountOut,
                          BoardListEntry** boardListOut);
std::uint32_t InitLibrary(std::uint32_t vendor, std::uint32_t device, std::uint32_t* boardCountOut,
                          BoardListEntry** boardListOut);

// 0: everything released (also when nothing was open). 1: stopped at a
// failure (a buffer release, a worker stop or a board close), everything not
// yet done left as it was for a later call.
std::uint32_t CloseLibrary();

// The driver's version text into text (kDriverVersionTextCapacity bytes),
// through the board's open device or, when it has none, the driver's first
// device interface. 1 written, 0 failure.
int GetDriverVersionText(std::uint32_t index, char* text);

// True when the version text is major.minor.revision, each compared as a
// number, at least the minimum above.
bool IsDriverVersionCompatible(char const* text);

// The shutdown itself, for callers that hold the LibraryStateGuard already
// (the console handler): the same results as CloseLibrary.
std::uint32_t CloseLibraryHeld();

// Counts the start-ups; read under the LibraryStateGuard. A console event
// that waited for a capture to end tells by it whether the library it finds
// is still the one it stopped.
std::uint64_t LibraryOpenGeneration();

}  // namespace board
