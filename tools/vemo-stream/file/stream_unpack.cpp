/*
 * Turns packed sample groups into little-endian 16-bit values at full scale, however the input is
 * cut into chunks. Take completes a group held over from the previous call, passes whole groups to
 * Groups for unpacking and scaling, and keeps the tail in pending_. Output is appended, never
 * cleared here.
 */
#include "file/stream_unpack.h"

#include <algorithm>

namespace vemo {

int FullScaleFactor(int bits) { return bits > 0 && bits <= 16 ? 1 << (16 - bits) : 1; }

// Keeps a reference to the layout, so the caller's FileLayout must outlive this object.
StreamUnpacker::StreamUnpacker(FileLayout const& layout)
    : layout_(layout), factor_(FullScaleFactor(layout.sampleBits)) {
    pending_.reserve(layout.groupBytes);
}

void StreamUnpacker::Groups(std::uint8_t const* data, std::size_t groups, std::vector<std::uint8_t>& out) {
    if (groups == 0) return;
    values_.resize(groups * layout_.valuesPerGroup);
    UnpackComponents(layout_, data, groups * layout_.groupBytes, values_.data());
    std::size_t at = out.size();
    out.resize(at + values_.size() * 2);
    for (std::int16_t const v : values_) {
        // The widest sample times its factor still fits: 511 x 64 = 32704.
        auto const scaled = static_cast<std::uint16_t>(static_cast<std::int32_t>(v) * factor_);
        out[at++] = static_cast<std::uint8_t>(scaled & 0xFF);
        out[at++] = static_cast<std::uint8_t>(scaled >> 8);
    }
}

void StreamUnpacker::Take(std::uint8_t const* data, std::size_t bytes, std::vector<std::uint8_t>& out) {
    std::size_t const group = layout_.groupBytes;
    // With 5-byte groups, 3 bytes held and 9 arriving, 2 finish the held group, 5 go out as one
    // group and 2 wait.
    if (!pending_.empty()) {
        std::size_t const fill = std::min(group - pending_.size(), bytes);
        pending_.insert(pending_.end(), data, data + fill);
        data += fill;
        bytes -= fill;
        if (pending_.size() < group) return;
        Groups(pending_.data(), 1, out);
        pending_.clear();
    }
    Groups(data, bytes / group, out);
    std::size_t const rest = bytes % group;
    pending_.assign(data + bytes - rest, data + bytes);
}

std::string PartialGroupText(std::size_t bytes) {
    return "the library's stream ended " + std::to_string(bytes) +
           " bytes into a group, which --unpack cannot pass on: those bytes were dropped";
}

std::uint64_t StreamUnpacker::CaptureBytesOf(std::uint64_t outBytes) const {
    // Dividing first rounds down to whole groups; the multiplication then cannot count a partial
    // one.
    return outBytes / OutGroupBytes() * layout_.groupBytes;
}

}  // namespace vemo
