/*
 * Checks that a stream of bytes is a run of 32-bit little-endian words, each one more than the
 * last, and reports where it is not. VerifyFile passes what ReadInput delivers to
 * CountChecker::Feed, which assembles words across chunk borders and hands each to Word for
 * comparison. The tallies gather in one CountCheck, which is complete only after Finish; the
 * printing functions then work from that copy. The exit status is kExitOk only for at least one
 * whole word, no break and no cut-short end.
 */
#include "file/verify.h"

#include <cinttypes>

#include "file/layout.h"

namespace vemo {

void CountChecker::Word(std::uint32_t word, std::uint64_t offset) {
    if (started_ && word != expected_) {
        // Modulo 2^32, read as signed: a repeated stretch shows as a step back.
        auto const skipped = static_cast<std::int64_t>(static_cast<std::int32_t>(word - expected_));
        // Past breaksKept_ entries a break is still counted and summed, just not stored, so a
        // badly broken file cannot grow the list. With 5 expected, finding 9 gives skipped 4 and
        // finding 3 gives -2.
        if (check_.firstBreaks.size() < breaksKept_) check_.firstBreaks.push_back({offset, expected_, word, skipped});
        ++check_.breakCount;
        if (skipped > 0) {
            check_.wordsSkipped += skipped;
        } else {
            ++check_.backCount;
            // Widened to 64 bits before the sign is turned, so even a step of -2^31 negates
            // without overflow.
            check_.wordsBack += static_cast<std::uint64_t>(-skipped);
        }
    }
    if (!started_) check_.firstWord = word;
    started_ = true;
    // Counting resumes from the word found, so one gap makes one break and not one for every later
    // word. Unsigned wrap-around makes 0 the successor of 0xFFFFFFFF, so a rollover is no break.
    expected_ = word + 1;
}

void CountChecker::Feed(unsigned char const* data, std::size_t length) {
    auto const take = [this](unsigned char const* w) {
        Word(std::uint32_t(w[0]) | std::uint32_t(w[1]) << 8 | std::uint32_t(w[2]) << 16 | std::uint32_t(w[3]) << 24,
             check_.bytes);
        check_.bytes += 4;
    };
    // A word may straddle two chunks.
    while (partialLength_ != 0 && partialLength_ < sizeof partial_ && length != 0) {
        partial_[partialLength_++] = *data++;
        --length;
        if (partialLength_ == 4) {
            take(partial_);
            partialLength_ = 0;
        }
    }
    // Either the held word was completed above or the chunk ran out, so data stands at a word
    // boundary here.
    for (; length >= 4; data += 4, length -= 4) take(data);
    // Fewer than four bytes are left, and none are held from before.
    for (; length != 0 && partialLength_ < sizeof partial_; --length) partial_[partialLength_++] = *data++;
}

CountCheck CountChecker::Finish() {
    // Call once, after the last Feed: the held bytes enter the total only here.
    check_.trailingBytes = partialLength_;
    check_.bytes += partialLength_;
    return check_;
}

namespace {

// "1 break", "2 breaks".
std::string Counted(std::uint64_t n, char const* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// "4 words (16 bytes)".
std::string Words(std::uint64_t words) { return Counted(words, "word") + " (" + Counted(words * 4, "byte") + ")"; }

}  // namespace

std::string CountSummary(CountCheck const& check) {
    std::string text = Counted(check.breakCount, "break") + ", " +
                       Words(static_cast<std::uint64_t>(check.wordsSkipped)) + " skipped in all";
    if (check.backCount != 0)
        text += "; the count went back " + (check.backCount == 1 ? std::string("once") : Counted(check.backCount, "time")) +
                ", by " + Words(check.wordsBack) + " in all";
    return text;
}

void PrintCountBreaks(CountCheck const& check, std::FILE* out) {
    for (CountBreak const& b : check.firstBreaks) {
        std::fprintf(out,
                     "break at byte %" PRIu64 ": expected %" PRIu32 " (0x%08" PRIX32 "), found %" PRIu32
                     " (0x%08" PRIX32 "): ",
                     b.offset, b.expected, b.expected, b.found, b.found);
        if (b.skipped > 0)
            std::fprintf(out, "%s skipped\n", Words(static_cast<std::uint64_t>(b.skipped)).c_str());
        else
            std::fprintf(out, "the count went back by %s\n", Words(static_cast<std::uint64_t>(-b.skipped)).c_str());
    }
    // With 12 breaks and 10 kept this prints "... 2 more breaks".
    if (check.breakCount > check.firstBreaks.size())
        std::fprintf(out, "... %s\n", Counted(check.breakCount - check.firstBreaks.size(), "more break").c_str());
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
    // Holds for 0 to 3 bytes; an empty input counts as broken, not whole.
    if (check.bytes / 4 == 0) {
        std::fprintf(out, ", no whole word: nothing to check\n");
        return kExitPatternBroken;
    }
    std::fprintf(out, ", %" PRIu64 " words counting from %" PRIu32 ": ", check.bytes / 4, check.firstWord);
    if (check.breakCount == 0 && check.trailingBytes == 0) {
        std::fprintf(out, "whole\n");
        return kExitOk;
    }
    std::fprintf(out, "%s\n", CountSummary(check).c_str());
    return kExitPatternBroken;
}

}  // namespace vemo
