#include "api/stream_session.h"

#include <cstdio>

#include "api/library_span.h"
#include "board/board_info.h"
#include "board/library_lifecycle.h"
#include "engine/capture.h"

namespace api {

namespace {

constexpr std::uint32_t kCaptureChannel = 0;

// The board the user picks: board 0 when there is one, otherwise the index
// typed at the prompt. False when none could be read or it is out of range.
bool SelectBoard(std::uint32_t count, std::uint32_t* board) {
    if (count == 1) {
        std::printf("\n");
        *board = 0;
        return true;
    }
    std::printf("\nSelect Board(0-%u): ", count - 1);
    std::fflush(stdout);
    // Read wide, so that a number beyond 32 bits is refused rather than cut
    // to the index of a board the user did not ask for. A minus sign still
    // wraps the value, far out of range.
    unsigned long long index = 0;
    if (std::scanf("%llu", &index) != 1 || index >= count) return false;
    *board = static_cast<std::uint32_t>(index);
    return true;
}

}  // namespace

std::int32_t RunStreamSession(char const* path, std::int32_t size, std::int32_t mode, std::int32_t bandwidth,
                              bool haltOnError, bool verbose) {
    SpanRecords& r = spanRecords;
    r.boardList = nullptr;
    // A failed open has already undone itself; there is nothing to close.
    if (board::OpenLibrary(board::kVemoVendorId, 0, &r.boardCount, &r.boardList) != 0) {
        std::printf("Failed to initialize Ostrel API.\n");
        return -3;
    }
    if (r.boardCount == 0) {
        std::printf("VEMO PCIe Board not found.\n");
        board::CloseLibrary();
        return -4;
    }
    if (verbose) {
        std::printf("Number of VEMO boards   : %u ", r.boardCount);
        for (std::uint32_t i = 0; i < r.boardCount; ++i)
            std::printf("[%u]->%02u:%02u.%01u ", i, r.boardList[i].bus, r.boardList[i].device, r.boardList[i].function);
    }
    std::uint32_t selected = 0;
    if (!SelectBoard(r.boardCount, &selected)) {
        std::printf("Incorrect board index!\n");
        board::CloseLibrary();
        return -5;
    }
    // Unchecked: a board whose information cannot be read reports what the
    // records held before.
    board::GetBoardInfo(selected, &r.boardInfo, &r.versionInfo);
    if (verbose) board::PrintBoardInfo(&r.boardInfo, &r.versionInfo);
    if (size < 1) {
        board::CloseLibrary();
        return 0;
    }
    std::int32_t const halves =
        engine::StreamToFile(selected, kCaptureChannel, path, size, bandwidth, mode, haltOnError, verbose);
    board::CloseLibrary();
    std::fflush(stdout);
    return halves;
}

}  // namespace api
