#include "api/stream_session.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "api/library_span.h"
#include "api/session_flags.h"
#include "board/board_info.h"
#include "board/library_lifecycle.h"
#include "engine/capture.h"
#include "engine/report_words.h"
#include "platform/platform.h"

namespace api {

namespace {

constexpr std::uint32_t kCaptureChannel = 0;

// How long the prompt waits for input between two looks at the stop flag.
constexpr std::uint32_t kPromptLookMs = 50;

bool KeepGoing() { return keepStreaming.load() != 0; }

// A character of standard input, waiting for it only while no stop is
// asked for: kStopped when one is, also when input is waiting.
constexpr int kStopped = EOF - 1;
int NextInput() {
    do
        if (!KeepGoing()) return kStopped;
    while (!platform::StandardInputReady(kPromptLookMs));
    return std::getc(stdin);
}

// One unsigned decimal number as "%llu" reads it: white space skipped, an
// optional sign (a minus wraps the value), the digits, and the character
// after them left in the stream. A number beyond 64 bits reads as the
// largest value. False when no number could be read.
bool ReadNumber(unsigned long long* value) {
    int c;
    do c = NextInput();
    while (c >= 0 && std::isspace(c));
    bool const negative = c == '-';
    if (c == '-' || c == '+') c = NextInput();
    if (c < 0 || !std::isdigit(c)) {
        if (c >= 0) std::ungetc(c, stdin);
        return false;
    }
    unsigned long long number = 0;
    bool tooLarge = false;
    for (; c >= 0 && std::isdigit(c); c = NextInput()) {
        unsigned const digit = static_cast<unsigned>(c - '0');
        if (number > (ULLONG_MAX - digit) / 10) tooLarge = true;
        number = number * 10 + digit;
    }
    if (c >= 0) std::ungetc(c, stdin);
    // Digits cut short by a stop make no answer the user gave.
    if (c == kStopped) return false;
    *value = tooLarge ? ULLONG_MAX : (negative ? 0 - number : number);
    return true;
}

// The board the user picks: board 0 when there is one, otherwise the index
// typed at the prompt. False when none could be read (a stop request ends
// the wait for it too) or it is out of range.
bool SelectBoard(std::uint32_t count, std::uint32_t* board) {
    if (count == 1) {
        std::printf("\n");
        *board = 0;
        return true;
    }
    std::printf(engine::words::kPromptFormat, count - 1);
    std::fflush(stdout);
    // Read wide, so that a number beyond 32 bits is refused rather than cut
    // to the index of a board the user did not ask for. A minus sign still
    // wraps the value, far out of range.
    unsigned long long index = 0;
    if (!ReadNumber(&index) || index >= count) return false;
    *board = static_cast<std::uint32_t>(index);
    return true;
}

// The session as the console control handler knows it, from before the
// library's start-up to after its shutdown.
class SessionRegistration {
public:
    SessionRegistration() { board::BeginSession(&keepStreaming); }
    ~SessionRegistration() { board::EndSession(); }
    SessionRegistration(SessionRegistration const&) = delete;
    SessionRegistration& operator=(SessionRegistration const&) = delete;
};

std::int32_t Session(char const* path, std::int32_t size, std::int32_t mode, std::int32_t bandwidth, bool haltOnError,
                     bool verbose) {
    SpanRecords& r = spanRecords;
    r.boardList = nullptr;
    // A failed open has already undone itself; there is nothing to close.
    if (board::OpenLibrary(board::kVemoVendorId, 0, &r.boardCount, &r.boardList) != 0) {
        std::printf("%s\n", engine::words::kApiInitFailed);
        return -3;
    }
    if (r.boardCount == 0) {
        std::printf("%s\n", engine::words::kBoardNotFound);
        board::CloseLibrary();
        return -4;
    }
    // A stop asked for during the start-up: nothing of the board is read.
    if (!KeepGoing()) {
        board::CloseLibrary();
        return 0;
    }
    if (verbose) {
        std::printf(engine::words::kBoardListFormat, r.boardCount);
        for (std::uint32_t i = 0; i < r.boardCount; ++i)
            std::printf(engine::words::kBoardEntryFormat, i, r.boardList[i].bus, r.boardList[i].device, r.boardList[i].function);
    }
    std::uint32_t selected = 0;
    if (!SelectBoard(r.boardCount, &selected)) {
        std::printf("%s\n", engine::words::kBadBoardIndex);
        board::CloseLibrary();
        return -5;
    }
    // Unchecked: a board whose information cannot be read reports what the
    // records held before.
    board::GetBoardInfo(selected, &r.boardInfo, &r.versionInfo);
    if (verbose) board::PrintBoardInfo(&r.boardInfo, &r.versionInfo);
    if (size < 1 || !KeepGoing()) {
        board::CloseLibrary();
        return 0;
    }
    std::int32_t const halves =
        engine::StreamToFile(selected, kCaptureChannel, path, size, bandwidth, mode, haltOnError, verbose);
    board::CloseLibrary();
    return halves;
}

}  // namespace

std::int32_t RunStreamSession(char const* path, std::int32_t size, std::int32_t mode, std::int32_t bandwidth,
                              bool haltOnError, bool verbose) {
    // The whole session watches this flag, from before the library's
    // start-up on: StopStream or a console event made at any step ends it
    // at that step, and one made before the session does not reach it.
    keepStreaming.store(1);
    std::int32_t result = 0;
    {
        SessionRegistration registration;
        result = Session(path, size, mode, bandwidth, haltOnError, verbose);
    }
    std::fflush(stdout);
    return result;
}

}  // namespace api
