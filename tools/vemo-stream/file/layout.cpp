/*
 * Opens a capture by name or takes standard input, settles how many bytes are to be read, and
 * hands them in chunks to a callback; it also turns packed groups into signed I/Q values.
 * ReadInput and ReadGroups both go through OpenInput, which refuses what cannot be read, and then
 * ReadOpened, which reads and closes the stream. ReadGroups adds a check of the planned length
 * before reading and of each chunk while reading. The group sizes it checks against come from the
 * layout table, which UnpackComponents follows too.
 */
#include "file/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "os/files.h"
#include "os/standard_streams.h"

namespace vemo {

namespace {

// LayoutOf indexes this table by mode, so row k has to describe mode k. A mode 2 group carries 12
// x 10 = 120 bits in its 16 bytes, which leaves one byte over.
constexpr FileLayout kLayouts[] = {
    {0, 4, 1, 0, "as captured: 32-bit little-endian words"},
    {1, 8, 8, 8, "8-bit I/Q"},
    {2, 16, 12, 10, "10-bit I/Q in 120-bit groups"},
    {3, 8, 4, 16, "16-bit little-endian I/Q"},
};

}  // namespace

FileLayout const* LayoutOf(int mode) { return mode >= 0 && mode <= 3 ? &kLayouts[mode] : nullptr; }

std::string GroupProblem(FileLayout const& layout, std::uint64_t bytes) {
    // Zero bytes pass as whole groups. In mode 2, 100 bytes leave 100 % 16 = 4 and are refused.
    std::uint64_t const rest = bytes % layout.groupBytes;
    if (rest == 0) return {};
    return std::to_string(bytes) + " bytes is not a whole number of the " + std::to_string(layout.groupBytes) +
           "-byte groups of mode " + std::to_string(layout.mode) + " (" + std::to_string(rest) +
           " bytes after the last whole group); a capture file holds whole 2 MiB halves";
}

void UnpackComponents(FileLayout const& layout, std::uint8_t const* data, std::size_t bytes, std::int16_t* out) {
    // Bytes after the last whole group are dropped by the division, and mode 0, with 0 sample
    // bits, writes nothing.
    std::size_t const groups = bytes / layout.groupBytes;
    if (layout.sampleBits == 8) {
        // The cast makes the byte signed: 0xFF becomes -1.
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
                // Five bytes are put in one number, first byte highest, so the four samples lie in
                // it in order from the top: bits 39 to 30 are the first, 9 to 0 the last.
                std::uint64_t const bits = std::uint64_t{b[0]} << 32 | std::uint64_t{b[1]} << 24 |
                                           std::uint64_t{b[2]} << 16 | std::uint64_t{b[3]} << 8 | b[4];
                for (int s = 0; s < 4; ++s) {
                    // Flipping bit 9 and subtracting 512 extends the sign: 0x3FF becomes 0x1FF -
                    // 0x200 = -1, and 0x1FF becomes 0x3FF - 0x200 = 511.
                    auto const raw = static_cast<std::int32_t>((bits >> (30 - 10 * s)) & 0x3FF);
                    *out++ = static_cast<std::int16_t>((raw ^ 0x200) - 0x200);
                }
            }
        }
    }
}

namespace {

// Opens the input and decides how far it is read: `length` empty means to
// its end, which only a pipe tells (it ends when its writer closes it).
// nullptr after printing why not, with `status` set.
std::FILE* OpenInput(std::string const& command, std::string const& path, InputRead const& read,
                     std::optional<std::uint64_t>& length, ExitStatus& status) {
    std::string const name = InputName(path);
    auto const refuse = [&](std::string const& why, ExitStatus code) -> std::FILE* {
        std::fprintf(stderr, "vemo-stream: %s: %s\n", command.c_str(), why.c_str());
        status = code;
        return nullptr;
    };
    OutputKind kind = OutputKind::File;
    std::FILE* f = nullptr;
    std::optional<std::uint64_t> size;
    if (path == "-") {
        f = BinaryStandardInput(kind);
        if (f == nullptr) return refuse("standard input is closed", kExitUnreadable);
        // Whatever a file behind it holds, it is read from where it stands
        // to its end.
        if (kind == OutputKind::File) kind = OutputKind::Pipe;
    } else {
        // Its name now leads to the null device it was given, which is no
        // capture of the user's.
        if (std::string const closed = ClosedStandardStream(path); !closed.empty())
            return refuse(path + " is " + closed + ", which is closed", kExitUnreadable);
        // An error here is not reported: the path counts as no folder, and the fopen below says
        // what is wrong.
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec))
            return refuse(path + " is a folder, not a capture file", kExitUnreadable);
        FileFacts const facts = StatFile(path);
        kind = facts.regular ? OutputKind::File : KindOfOutput(path);
        // The size is taken once, before reading, so bytes appended later are not read.
        if (facts.regular) size = facts.size;
        f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return refuse("cannot read " + path + ": " + std::strerror(errno), kExitUnreadable);
    }
    if (size) {
        length = read.limit ? std::min(*size, *read.limit) : *size;
    } else if (read.limit) {
        length = *read.limit;
    } else if (kind == OutputKind::Pipe) {
        length = std::nullopt;
    } else {
        // Standard input was not opened here, so it is left open; ReadOpened and ReadGroups keep
        // the same rule.
        if (f != stdin) std::fclose(f);
        return refuse(name + " is a device, not a regular file or a pipe, so nothing says where it ends (a device "
                             "may never end): give --size, how much of it to read",
                      kExitUsage);
    }
    return f;
}

ExitStatus ReadOpened(std::string const& command, std::string const& path, std::FILE* f,
                      std::optional<std::uint64_t> length, std::size_t chunkBytes, InputRead& read,
                      ChunkTaker const& take) {
    // The buffer is no larger than the input when its length is known; a length of 0 gives an
    // empty buffer, and the loop below does not run.
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(length ? std::min<std::uint64_t>(chunkBytes, *length) : chunkBytes));
    read.bytes = 0;
    while (!length || read.bytes < *length) {
        std::size_t const ask =
            length ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *length - read.bytes))
                   : buffer.size();
        // A pipe hands over what its writer has written so far: a chunk is
        // filled whole, or ends the input, so only the last one is short.
        std::size_t got = 0;
        while (got < ask) {
            std::size_t const n = std::fread(buffer.data() + got, 1, ask - got, f);
            if (n == 0) break;
            got += n;
        }
        read.bytes += got;
        // The order matters: an input ending exactly on a chunk's edge gives got == 0 and no empty
        // chunk reaches `take`, while a short last chunk is handed over before got < ask ends the
        // loop. read.bytes counts a chunk even when `take` turns it down.
        if (got == 0 || !take(buffer.data(), got) || got < ask) break;
    }
    // The error flag has to be read before fclose, after which the stream may not be used.
    bool const failed = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "vemo-stream: %s: reading %s failed\n", command.c_str(), InputName(path).c_str());
        return kExitUnreadable;
    }
    return kExitOk;
}

}  // namespace

std::string InputName(std::string const& path) { return path == "-" ? "standard input" : path; }

ExitStatus ReadInput(std::string const& command, std::string const& path, std::size_t chunkBytes, InputRead& read,
                     ChunkTaker const& take) {
    std::optional<std::uint64_t> length;
    ExitStatus status = kExitOk;
    std::FILE* f = OpenInput(command, path, read, length, status);
    return f == nullptr ? status : ReadOpened(command, path, f, length, chunkBytes, read, take);
}

ExitStatus ReadGroups(std::string const& command, std::string const& path, FileLayout const& layout,
                      InputRead& read, ChunkTaker const& take) {
    std::optional<std::uint64_t> length;
    ExitStatus status = kExitOk;
    std::FILE* f = OpenInput(command, path, read, length, status);
    if (f == nullptr) return status;
    // A pipe's length is known only at its end, where the check below finds
    // a cut group.
    std::string const problem = length ? GroupProblem(layout, *length) : std::string();
    if (!problem.empty()) {
        if (f != stdin) std::fclose(f);
        std::fprintf(stderr, "vemo-stream: %s: %s: %s\n", command.c_str(), InputName(path).c_str(), problem.c_str());
        return kExitLayout;
    }
    constexpr std::size_t kChunk = 4u << 20;  // a multiple of every group
    bool cut = false;
    status = ReadOpened(command, path, f, length, kChunk, read, [&](std::uint8_t const* data, std::size_t bytes) {
        // Only the last chunk can be cut: a file that shrank, a pipe that ended.
        cut = bytes % layout.groupBytes != 0;
        // A cut chunk is withheld whole, its complete groups included. A mode 2 pipe of 4 MiB + 20
        // bytes has passed on its first 4 MiB by then, so a caller must discard its results on
        // kExitLayout.
        return !cut && take(data, bytes);
    });
    // Stopping by `take` also ends with kExitOk, so a caller that stops on a failure has to
    // remember it itself.
    if (status == kExitOk && cut) {
        if (length)
            std::fprintf(stderr, "vemo-stream: %s: %s ended early, after %llu of the %llu bytes expected: %s\n",
                         command.c_str(), InputName(path).c_str(), static_cast<unsigned long long>(read.bytes),
                         static_cast<unsigned long long>(*length), GroupProblem(layout, read.bytes).c_str());
        else
            std::fprintf(stderr, "vemo-stream: %s: %s ended after %llu bytes: %s\n", command.c_str(),
                         InputName(path).c_str(), static_cast<unsigned long long>(read.bytes),
                         GroupProblem(layout, read.bytes).c_str());
        return kExitLayout;
    }
    return status;
}

}  // namespace vemo
