#include "api/link_status.h"

#include "api/library_span.h"
#include "board/board_info.h"
#include "board/library_lifecycle.h"

namespace api {

float QueryLinkStatus() {
    LibrarySpan span;
    if (!span.entered()) return kLinkStatusBusy;
    SpanRecords& r = spanRecords;
    r.boardList = nullptr;
    // A failed open has already undone itself; there is nothing to close.
    if (board::OpenLibrary(board::kVemoVendorId, 0, &r.boardCount, &r.boardList) != 0) return -1.0f;
    if (r.boardCount == 0) {
        board::CloseLibrary();
        return -2.0f;
    }
    // Unchecked: a board whose information cannot be read reports what the
    // record held before.
    board::GetBoardInfo(0, &r.boardInfo, &r.versionInfo);
    double const value = r.boardInfo.linkSpeedNegotiated + r.boardInfo.linkWidthNegotiated / 100.0;
    board::CloseLibrary();
    return static_cast<float>(value);
}

}  // namespace api
