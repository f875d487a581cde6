#include "file_layout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_os.h"

namespace vemo {

namespace {

constexpr FileLayout kLayouts[] = {
    {0, 4, 1, 0, "as captured: 32-bit little-endian words"},
    {1, 8, 8, 8, "8-bit I/Q"},
    {2, 16, 12, 10, "10-bit I/Q in 120-bit groups"},
    {3, 8, 4, 16, "16-bit little-endian I/Q"},
};

}  // namespace

FileLayout const* LayoutOf(int mode) { return mode >= 0 && mode <= 3 ? &kLayouts[mode] : nullptr; }

std::string GroupProblem(FileLayout const& layout, std::uint64_t bytes) {
    std::uint64_t const rest = bytes % layout.groupBytes;
    if (rest == 0) return {};
    return std::to_string(bytes) + " bytes is not a whole number of the " + std::to_string(layout.groupBytes) +
           "-byte groups of mode " + std::to_string(layout.mode) + " (" + std::to_string(rest) +
           " bytes after the last whole group); a capture file holds whole 2 MiB halves";
}

void UnpackComponents(FileLayout const& layout, std::uint8_t const* data, std::size_t bytes, std::int16_t* out) {
    std::size_t const groups = bytes / layout.groupBytes;
    if (layout.sampleBits == 8) {
        for (std::size_t k = 0; k < groups * 8; ++k) out[k] = static_cast<std::int8_t>(data[k]);
    } else if (layout.sampleBits == 16) {
        for (std::size_t k = 0; k < groups * 4; ++k)
            out[k] = static_cast<std::int16_t>(data[2 * k] | data[2 * k + 1] << 8);
    } else if (layout.sampleBits == 10) {
        for (std::size_t g = 0; g < groups; ++g) {
            std::uint8_t const* in = data + 16 * g;
            // Bytes 0 to 14: three runs of five bytes, four samples each.
            for (int run = 0; run < 3; ++run) {
                std::uint8_t const* b = in + 5 * run;
                std::uint64_t const bits = std::uint64_t{b[0]} << 32 | std::uint64_t{b[1]} << 24 |
                                           std::uint64_t{b[2]} << 16 | std::uint64_t{b[3]} << 8 | b[4];
                for (int s = 0; s < 4; ++s) {
                    auto const raw = static_cast<std::int32_t>((bits >> (30 - 10 * s)) & 0x3FF);
                    *out++ = static_cast<std::int16_t>((raw ^ 0x200) - 0x200);
                }
            }
        }
    }
}

ExitStatus ReadGroups(std::string const& command, std::string const& path, FileLayout const& layout,
                      ChunkTaker const& take) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "vemo-stream: %s: cannot read %s: %s\n", command.c_str(), path.c_str(),
                     std::strerror(errno));
        return kExitUnreadable;
    }
    FileFacts const facts = StatFile(path);
    std::string const problem = GroupProblem(layout, facts.size);
    if (!problem.empty()) {
        std::fclose(f);
        std::fprintf(stderr, "vemo-stream: %s: %s: %s\n", command.c_str(), path.c_str(), problem.c_str());
        return kExitLayout;
    }
    constexpr std::size_t kChunk = 4u << 20;  // a multiple of every group
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t seen = 0;
    ExitStatus status = kExitOk;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        seen += got;
        if (got % layout.groupBytes != 0) break;  // only at the end: a file that grew while being read
        if (!take(buffer.data(), got)) break;
    }
    if (std::ferror(f) != 0) {
        std::fprintf(stderr, "vemo-stream: %s: reading %s failed\n", command.c_str(), path.c_str());
        status = kExitUnreadable;
    } else if (got % layout.groupBytes != 0) {
        std::fprintf(stderr, "vemo-stream: %s: %s changed while being read: %s\n", command.c_str(), path.c_str(),
                     GroupProblem(layout, seen).c_str());
        status = kExitLayout;
    }
    std::fclose(f);
    return status;
}

}  // namespace vemo
