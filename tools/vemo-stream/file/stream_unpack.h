// A capture's samples as ci16 at full scale on their way to standard output
// (capture --unpack): every mode with samples reads as one format, 16-bit
// little-endian I/Q pairs, so that a consumer needs no unpacking of its own
// (no flowgraph block unpacks mode 2's 10-bit groups).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file/layout.h"

namespace vemo {

// The factor that takes a sample of `bits` to full scale in 16 bits: 256 for
// 8-bit samples, 64 for 10-bit, 1 for 16-bit. Exact, so reversible.
int FullScaleFactor(int bits);

class StreamUnpacker {
public:
    // `layout` of a mode with samples (1 to 3).
    explicit StreamUnpacker(FileLayout const& layout);
    // Appends to `out` the ci16 of every whole group of the bytes seen so
    // far; the bytes of a group not yet whole wait for the next call, since
    // a pipe's read may end anywhere.
    void Take(std::uint8_t const* data, std::size_t bytes, std::vector<std::uint8_t>& out);
    // Bytes of a group not yet whole.
    std::size_t Pending() const { return pending_.size(); }
    // The capture's bytes whose ci16 the first `outBytes` bytes passed on
    // finish: whole groups only, so a group half taken is not counted.
    std::uint64_t CaptureBytesOf(std::uint64_t outBytes) const;
    // The ci16 bytes of one group.
    std::size_t OutGroupBytes() const { return layout_.valuesPerGroup * 2; }

private:
    void Groups(std::uint8_t const* data, std::size_t groups, std::vector<std::uint8_t>& out);
    FileLayout const& layout_;
    int const factor_;
    std::vector<std::uint8_t> pending_;
    std::vector<std::int16_t> values_;
};

// Why the relay's last bytes were not passed on: the library's stream ended
// `bytes` into a group, which has no ci16 of its own.
std::string PartialGroupText(std::size_t bytes);

}  // namespace vemo
