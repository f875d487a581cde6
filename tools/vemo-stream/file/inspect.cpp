#include "file/inspect.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "capture/request.h"
#include "file/layout.h"
#include "file/verify.h"

namespace vemo {

namespace {

// Running totals of one component over the chunks; the limits start at the far ends, so the first
// value replaces both.
struct Channel {
    std::uint64_t count = 0;
    std::int32_t low = std::numeric_limits<std::int32_t>::max();
    std::int32_t high = std::numeric_limits<std::int32_t>::min();
    double sum = 0;
    double squares = 0;

    // One chunk's values at `first`, `first` + 2, ...: summed exactly in
    // 64 bits first, so a long file loses no precision to rounding.
    void Add(std::int16_t const* values, std::size_t n, std::size_t first) {
        std::int64_t sum64 = 0;
        // In a 4 MiB chunk of mode 3 a channel has 2^20 values, each squared at most 2^30, so the
        // sum stays within 2^50, which a double still holds exactly.
        std::uint64_t squares64 = 0;
        for (std::size_t k = first; k < n; k += 2) {
            std::int32_t const v = values[k];
            low = v < low ? v : low;
            high = v > high ? v : high;
            sum64 += v;
            squares64 += static_cast<std::uint64_t>(static_cast<std::int64_t>(v) * v);
            ++count;
        }
        sum += static_cast<double>(sum64);
        squares += static_cast<double>(squares64);
    }

    void Print(char const* name, std::FILE* out) const {
        // Without values the mean would divide by zero, and low and high would still hold their
        // starting limits.
        if (count == 0) return;
        std::fprintf(out, "  %s: min %" PRId32 ", max %" PRId32 ", mean %.3f, RMS %.3f\n", name, low, high,
                     sum / static_cast<double>(count), std::sqrt(squares / static_cast<double>(count)));
    }
};

}  // namespace

ExitStatus InspectFile(std::string const& path, int mode, std::optional<std::uint64_t> limit, std::FILE* out) {
    // The mode must be 0 to 3: LayoutOf gives nullptr for others, and the result is used
    // unchecked.
    FileLayout const& layout = *LayoutOf(mode);
    CountChecker checker(5);
    Channel i, q;
    std::vector<std::int16_t> values;
    InputRead read;
    read.limit = limit;
    ExitStatus const status = ReadGroups("inspect", path, layout, read, [&](std::uint8_t const* data, std::size_t bytes) {
        if (mode == 0) {
            checker.Feed(data, bytes);
            return true;
        }
        std::size_t const n = bytes / layout.groupBytes * layout.valuesPerGroup;
        values.resize(n);
        UnpackComponents(layout, data, bytes, values.data());
        i.Add(values.data(), n, 0);
        q.Add(values.data(), n, 1);
        return true;
    });
    if (status != kExitOk) return status;

    std::uint64_t const bytes = read.bytes;
    std::fprintf(out, "%s: %" PRIu64 " bytes, %" PRIu64 " halves of 2 MiB", InputName(path).c_str(), bytes,
                 bytes / kHalfBytes);
    if (bytes % kHalfBytes != 0) std::fprintf(out, " and %" PRIu64 " bytes more", bytes % kHalfBytes);
    std::fprintf(out, ", mode %d (%s)\n", mode, layout.name);
    if (mode == 0) {
        CountCheck const check = checker.Finish();
        // An empty file is a whole number of groups, so it gets this far and still counts as read.
        if (check.bytes / 4 == 0) {
            std::fprintf(out, "  no whole word\n");
            return kExitOk;
        }
        std::fprintf(out, "  %" PRIu64 " words; as the counting pattern from %" PRIu32 " (0x%08" PRIX32 "): ",
                     check.bytes / 4, check.firstWord, check.firstWord);
        if (check.breakCount == 0) {
            std::fprintf(out, "no break\n");
        } else {
            // The remark needs breaks at more than half the words: with 1000 words, 501 breaks add
            // it and 500 do not.
            std::fprintf(out, "%s%s\n", CountSummary(check).c_str(),
                         check.breakCount * 2 > check.bytes / 4 ? " (not the counting pattern)" : "");
            PrintCountBreaks(check, out);
        }
        return kExitOk;
    }
    std::fprintf(out, "  %" PRIu64 " complex samples of %d bits\n", i.count, layout.sampleBits);
    i.Print("I", out);
    q.Print("Q", out);
    return kExitOk;
}

}  // namespace vemo
