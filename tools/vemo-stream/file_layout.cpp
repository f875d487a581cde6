/*
 * Describes how each mode groups its bytes, turns those groups into signed components, and reads
 * an input in bounded chunks. Both readers first open the input and settle a length, then run one
 * shared loop that hands each chunk to the caller's function and closes the file. ReadGroups adds
 * a check of the length before the loop and of every chunk inside it, so its caller is handed
 * whole groups only. Failures are printed to standard error where they are found and come back as
 * an exit status.
 */
#include "file_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_os.h"

namespace vemo {

namespace {

// Indexed by mode, so row k must describe mode k.
constexpr FileLayout kLayouts[] = {
    {0, 4, 1, 0, "as captured: 32-bit little-endian words"},
    {1, 8, 8, 8, "8-bit I/Q"},
    {2, 16, 12, 10, "10-bit I/Q in 120-bit groups"},
    {3, 8, 4, 16, "16-bit little-endian I/Q"},
};

}  // namespace

FileLayout const* LayoutOf(int mode) { return mode >= 0 && mode <= 3 ? &kLayouts[mode] : nullptr; }

std::string GroupProblem(FileLayout const& layout, std::uint64_t bytes) {
    // Zero bytes pass as whole groups. For mode 2, 2097160 bytes leave 8 over and are refused.
    std::uint64_t const rest = bytes % layout.groupBytes;
    if (rest == 0) return {};
    return std::to_string(bytes) + " bytes is not a whole number of the " + std::to_string(layout.groupBytes) +
           "-byte groups of mode " + std::to_string(layout.mode) + " (" + std::to_string(rest) +
           " bytes after the last whole group); a capture file holds whole 2 MiB halves";
}

// Bytes after the last whole group are ignored, and mode 0, whose sampleBits is 0, writes nothing.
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
                // The first byte is the most significant, so the 40 bits hold the four samples in
                // order from the top down.
                std::uint64_t const bits = std::uint64_t{b[0]} << 32 | std::uint64_t{b[1]} << 24 |
                                           std::uint64_t{b[2]} << 16 | std::uint64_t{b[3]} << 8 | b[4];
                for (int s = 0; s < 4; ++s) {
                    // Shifts of 30, 20, 10 and 0 pick the samples. Flipping bit 9 and subtracting
                    // 512 extends the sign: 0x1FF stays 511, 0x200 becomes -512 and 0x3FF becomes
                    // -1.
                    auto const raw = static_cast<std::int32_t>((bits >> (30 - 10 * s)) & 0x3FF);
                    *out++ = static_cast<std::int16_t>((raw ^ 0x200) - 0x200);
                }
            }
        }
    }
}

namespace {

// Opens the input and decides how far it is read; nullptr after printing why
// not, with `status` set.
std::FILE* OpenInput(std::string const& command, std::string const& path, InputRead const& read,
                     std::uint64_t& length, ExitStatus& status) {
    FileFacts const facts = StatFile(path);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "vemo-stream: %s: cannot read %s: %s\n", command.c_str(), path.c_str(),
                     std::strerror(errno));
        status = kExitUnreadable;
        return nullptr;
    }
    if (facts.regular) {
        // A limit beyond the end is cut to the file's size, so a regular file is not reported
        // short merely because --size was generous.
        length = read.limit ? std::min(facts.size, *read.limit) : facts.size;
    } else if (read.limit) {
        length = *read.limit;
    } else {
        std::fclose(f);
        std::fprintf(stderr,
                     "vemo-stream: %s: %s is not a regular file, so nothing says where it ends (a device or a pipe "
                     "may never end): give --size, how much of it to read\n",
                     command.c_str(), path.c_str());
        status = kExitUsage;
        return nullptr;
    }
    return f;
}

ExitStatus ReadOpened(std::string const& command, std::string const& path, std::FILE* f, std::uint64_t length,
                      std::size_t chunkBytes, InputRead& read, ChunkTaker const& take) {
    // Never larger than the length, so a small input takes a small buffer; with length 0 the loop
    // is skipped and the result is kExitOk.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, length)));
    read.bytes = 0;
    while (read.bytes < length) {
        std::size_t const ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - read.bytes));
        std::size_t const got = std::fread(buffer.data(), 1, ask, f);
        // Counted before the taker decides, so the total includes a chunk it turns down.
        read.bytes += got;
        // fread returns less than asked only at the end or on an error, so a short chunk is still
        // handed over and then ends the loop.
        if (got == 0 || !take(buffer.data(), got) || got < ask) break;
    }
    // Must be asked before fclose, after which the stream can no longer be used.
    bool const failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "vemo-stream: %s: reading %s failed\n", command.c_str(), path.c_str());
        return kExitUnreadable;
    }
    return kExitOk;
}

}  // namespace

ExitStatus ReadInput(std::string const& command, std::string const& path, std::size_t chunkBytes, InputRead& read,
                     ChunkTaker const& take) {
    std::uint64_t length = 0;
    ExitStatus status = kExitOk;
    std::FILE* f = OpenInput(command, path, read, length, status);
    return f == nullptr ? status : ReadOpened(command, path, f, length, chunkBytes, read, take);
}

ExitStatus ReadGroups(std::string const& command, std::string const& path, FileLayout const& layout,
                      InputRead& read, ChunkTaker const& take) {
    std::uint64_t length = 0;
    ExitStatus status = kExitOk;
    std::FILE* f = OpenInput(command, path, read, length, status);
    if (f == nullptr) return status;
    std::string const problem = GroupProblem(layout, length);
    if (!problem.empty()) {
        std::fclose(f);
        std::fprintf(stderr, "vemo-stream: %s: %s: %s\n", command.c_str(), path.c_str(), problem.c_str());
        return kExitLayout;
    }
    constexpr std::size_t kChunk = 4u << 20;  // a multiple of every group
    bool cut = false;
    status = ReadOpened(command, path, f, length, kChunk, read, [&](std::uint8_t const* data, std::size_t bytes) {
        // Only the last chunk can be cut: a file that shrank, a pipe that ended.
        cut = bytes % layout.groupBytes != 0;
        return !cut && take(data, bytes);
    });
    // A read error keeps its own status. The total includes the cut chunk, which was withheld
    // entirely, so GroupProblem finds the same remainder in it.
    if (status == kExitOk && cut) {
        std::fprintf(stderr, "vemo-stream: %s: %s ended early, after %llu of the %llu bytes expected: %s\n",
                     command.c_str(), path.c_str(), static_cast<unsigned long long>(read.bytes),
                     static_cast<unsigned long long>(length), GroupProblem(layout, read.bytes).c_str());
        return kExitLayout;
    }
    return status;
}

}  // namespace vemo
