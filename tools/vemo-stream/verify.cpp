/*
 * Checks that a stream of little-endian 32-bit words counts up by one, and reports where it does
 * not. VerifyFile passes the chunks it reads to a CountChecker, whose Feed joins bytes into words
 * and whose Word compares each with the one before plus one. The first word sets the starting
 * point, so a count may begin at any value. Finish belongs once, after the last Feed: each call
 * adds the held bytes to the total again.
 */
#include "verify.h"

#include <cinttypes>

#include "file_layout.h"

namespace vemo {

void CountChecker::Word(std::uint32_t word, std::uint64_t offset) {
    if (started_ && word != expected_) {
        // Modulo 2^32, read as signed: a repeated stretch shows as a step back.
        auto const skipped = static_cast<std::int64_t>(static_cast<std::int32_t>(word - expected_));
        // Only the first breaksKept_ breaks are stored, but breakCount goes on counting, so
        // PrintCountBreaks can tell how many it left out.
        if (check_.firstBreaks.size() < breaksKept_) check_.firstBreaks.push_back({offset, expected_, word, skipped});
        ++check_.breakCount;
        if (skipped > 0) {
            check_.wordsSkipped += skipped;
        } else {
            // With 100 expected, finding 103 adds 3 to wordsSkipped, while finding 96 gives -4 and
            // adds 4 to wordsBack.
            ++check_.backCount;
            check_.wordsBack += static_cast<std::uint64_t>(-skipped);
        }
    }
    if (!started_) check_.firstWord = word;
    started_ = true;
    // Taken from the word found, not from the old expectation, so one gap counts as one break.
    // Unsigned wrap makes 0 the successor of 0xFFFFFFFF, which is no break.
    expected_ = word + 1;
}

void CountChecker::Feed(unsigned char const* data, std::size_t length) {
    auto const take = [this](unsigned char const* w) {
        // The offset passed is the word's first byte, since bytes grows only afterwards.
        Word(std::uint32_t(w[0]) | std::uint32_t(w[1]) << 8 | std::uint32_t(w[2]) << 16 | std::uint32_t(w[3]) << 24,
             check_.bytes);
        check_.bytes += 4;
    };
    // A word may straddle two chunks.
    while (partialLength_ != 0 && partialLength_ < sizeof partial_ && length != 0) {
        // Chunks of 6 and 2 bytes give a word at offset 0, then two held bytes that the second
        // chunk completes as the word at offset 4.
        partial_[partialLength_++] = *data++;
        --length;
        if (partialLength_ == 4) {
            take(partial_);
            partialLength_ = 0;
        }
    }
    for (; length >= 4; data += 4, length -= 4) take(data);
    // Fewer than four bytes are left, and none are held from before.
    for (; length != 0 && partialLength_ < sizeof partial_; --length) partial_[partialLength_++] = *data++;
}

CountCheck CountChecker::Finish() {
    check_.trailingBytes = partialLength_;
    check_.bytes += partialLength_;
    return check_;
}

std::string CountSummary(CountCheck const& check) {
    char text[200];
    int n = std::snprintf(text, sizeof text, "%" PRIu64 " breaks, %" PRId64 " words (%" PRId64 " bytes) skipped in all",
                          check.breakCount, check.wordsSkipped, check.wordsSkipped * 4);
    // Appends at n, over the first part's terminating null.
    if (check.backCount != 0)
        std::snprintf(text + n, sizeof text - n, "; the count went back %" PRIu64 " times, by %" PRIu64 " words (%" PRIu64
                      " bytes) in all", check.backCount, check.wordsBack, check.wordsBack * 4);
    return text;
}

void PrintCountBreaks(CountCheck const& check, std::FILE* out) {
    for (CountBreak const& b : check.firstBreaks) {
        std::fprintf(out,
                     "break at byte %" PRIu64 ": expected %" PRIu32 " (0x%08" PRIX32 "), found %" PRIu32
                     " (0x%08" PRIX32 "): ",
                     b.offset, b.expected, b.expected, b.found, b.found);
        if (b.skipped > 0)
            std::fprintf(out, "%" PRId64 " words (%" PRId64 " bytes) skipped\n", b.skipped, b.skipped * 4);
        else
            std::fprintf(out, "the count went back by %" PRId64 " words (%" PRId64 " bytes)\n", -b.skipped,
                         -b.skipped * 4);
    }
    if (check.breakCount > check.firstBreaks.size())
        std::fprintf(out, "... %" PRIu64 " more breaks\n", check.breakCount - check.firstBreaks.size());
    if (check.trailingBytes != 0)
        std::fprintf(out, "the file ends in a word cut short: %zu of its 4 bytes\n", check.trailingBytes);
}

ExitStatus VerifyFile(std::string const& path, std::optional<std::uint64_t> limit, std::FILE* out) {
    constexpr std::size_t kBreaksShown = 10;
    CountChecker checker(kBreaksShown);
    InputRead read;
    read.limit = limit;
    ExitStatus const status = ReadInput("verify", path, 4u << 20, read, [&](std::uint8_t const* data, std::size_t n) {
        checker.Feed(data, n);
        return true;
    });
    if (status != kExitOk) return status;
    CountCheck const check = checker.Finish();

    PrintCountBreaks(check, out);

    std::fprintf(out, "%s: %" PRIu64 " bytes", InputName(path).c_str(), check.bytes);
    // Bytes include a cut-off tail, so the division rounds down: 3 bytes, or an empty input, hold
    // no word and count as broken.
    if (check.bytes / 4 == 0) {
        std::fprintf(out, ", no whole word: nothing to check\n");
        return kExitPatternBroken;
    }
    std::fprintf(out, ", %" PRIu64 " words counting from %" PRIu32 ": ", check.bytes / 4, check.firstWord);
    // A cut-off last word alone fails the check, even with 0 breaks.
    if (check.breakCount == 0 && check.trailingBytes == 0) {
        std::fprintf(out, "whole\n");
        return kExitOk;
    }
    std::fprintf(out, "%s\n", CountSummary(check).c_str());
    return kExitPatternBroken;
}

}  // namespace vemo
