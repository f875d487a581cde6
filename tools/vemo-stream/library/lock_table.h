// The library's lock table, read from the host's side: which DMA channels
// another process holds, to name the one in the way when a capture finds
// its board busy.
#pragma once

#include <vector>

namespace vemo {

// The boards of `boards` whose DMA channel's lock some process holds in
// the library's lock table; none when the table cannot be read.
std::vector<unsigned> HeldChannels(std::vector<unsigned> const& boards);

}  // namespace vemo
