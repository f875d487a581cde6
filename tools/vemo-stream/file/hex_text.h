// Bytes as text for the user and for metadata.
#pragma once

#include <cstddef>
#include <string>

namespace vemo {

// Bytes in lower-case hexadecimal, two digits each.
std::string HexText(unsigned char const* bytes, std::size_t length);

}  // namespace vemo
