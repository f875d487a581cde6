#include "capture/monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vemo {
namespace {

// What a --progress line says of failed writes, from the library's text read
// so far: nothing yet, or the failure line with the file's end (the library
// that stops writing at its first failure) or without it.
TEST(ProgressLineText, SaysTheOutputFailedOnceTheLibrarysFailureLineCame) {
    struct Row {
        char const* what;
        std::optional<WriteFailureLine> failure;
        std::string tail;
    };
    WriteFailureLine full;
    full.bytesLost = 33554432;
    full.path = "small/full.bin";
    full.reason = "No space left on device";
    full.endByte = 25165824;
    full.wholeHalves = 12;
    WriteFailureLine unplaced;
    unplaced.reason = "Broken pipe";
    Row const rows[] = {
        {"no failure yet", std::nullopt, "; a failed write is told only in the library's report at the end"},
        {"a failure with the file's end", full,
         "; the output failed at byte 25165824: No space left on device; the capture is ending"},
        {"a failure without it", unplaced, "; the output failed: Broken pipe; the capture is ending"},
    };
    ProgressLines const lines;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        LibraryReport sofar;
        sofar.writeFailure = row.failure;
        std::string const text =
            ProgressLineText(std::chrono::seconds(70), std::uint64_t{24} << 20, std::uint64_t{8000} << 20,
                             190.0 * (1 << 20), sofar, lines);
        EXPECT_EQ(text,
                  "vemo-stream: progress: 1:10 into the transfer: 24.0 of 8000.0 MiB (0%)  190.0 MiB/s  0:42 left; "
                  "data errors are counted only in the library's report at the end" +
                      row.tail);
    }
}

}  // namespace
}  // namespace vemo
