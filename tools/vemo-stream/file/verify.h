// The check of a mode 0 capture of a counting stream: 32-bit little-endian
// words that count up by one from whatever the first word holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"

namespace vemo {

struct CountBreak {
    std::uint64_t offset;  // byte offset of the first word that broke the count
    std::uint32_t expected;
    std::uint32_t found;
    std::int64_t skipped;  // words missing (negative: the count went back)
};

struct CountCheck {
    std::uint64_t bytes = 0;
    std::uint32_t firstWord = 0;
    std::uint64_t breakCount = 0;
    std::int64_t wordsSkipped = 0;  // summed over the breaks that skip ahead
    std::uint64_t backCount = 0;    // breaks where the count went back (a stretch repeated, another writer)
    std::uint64_t wordsBack = 0;    // summed over those
    std::vector<CountBreak> firstBreaks;
    std::size_t trailingBytes = 0;  // a last word cut short
};

// Feeds a file's bytes through in chunks of any size.
class CountChecker {
public:
    explicit CountChecker(std::size_t breaksKept) : breaksKept_(breaksKept) {}
    void Feed(unsigned char const* data, std::size_t length);
    CountCheck Finish();

private:
    std::size_t breaksKept_;
    CountCheck check_;
    unsigned char partial_[4] = {};
    std::size_t partialLength_ = 0;
    std::uint32_t expected_ = 0;
    bool started_ = false;
    void Word(std::uint32_t word, std::uint64_t offset);
};

// "N breaks, X words (Y bytes) skipped in all", with the steps back told
// apart: a sum of both would hide a gap behind a repeat.
std::string CountSummary(CountCheck const& check);

// Prints the first breaks, how many more there are and a cut-short last
// word, one line each.
void PrintCountBreaks(CountCheck const& check, std::FILE* out);

// Reads `path` (a device or a pipe only as far as `limit`, which it needs),
// prints the breaks and a summary line to `out` and returns the exit status:
// whole, broken (or empty), unreadable, or refused for want of a limit.
ExitStatus VerifyFile(std::string const& path, std::optional<std::uint64_t> limit, std::FILE* out);

}  // namespace vemo
