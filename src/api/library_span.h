// The open-to-close span of the board access library. RunStream and
// PCI_Status each open the library, use the process-wide board count, board
// list, BoardInfo and VersionInfo, and close it again; at most one of them
// may be inside that span at a time. Entering never waits: a call that finds
// the span taken answers at once with its busy result, so a PCI_Status made
// during a capture neither blocks for the capture's length nor touches it.
#pragma once

#include <atomic>
#include <cstdint>

#include "board/board_info.h"
#include "board/library_state.h"

namespace api {

// Results of a call that found the span taken (PCI_Status, RunStream). No
// other cause produces them.
inline constexpr float kLinkStatusBusy = -3.0f;
inline constexpr int kRunStreamBusy = -7;

// True when the caller now holds the span; false at once when it is taken.
bool TryEnterLibrarySpan();
// Gives the span back; only its holder calls this.
void LeaveLibrarySpan();

// Holds the span for a scope, when it could be taken.
class LibrarySpan {
public:
    LibrarySpan() : entered_(TryEnterLibrarySpan()) {}
    ~LibrarySpan() {
        if (entered_) LeaveLibrarySpan();
    }
    LibrarySpan(LibrarySpan const&) = delete;
    LibrarySpan& operator=(LibrarySpan const&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};

// The records the span guards, shared by the stream session and PCI_Status.
struct SpanRecords {
    std::uint32_t boardCount;
    board::BoardListEntry* boardList;
    board::BoardInfo boardInfo;
    board::VersionInfo versionInfo;
};
extern SpanRecords spanRecords;

}  // namespace api
