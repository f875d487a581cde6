/*
 * Turns bytes into text two characters at a time, each byte's high half before its low half.
 */
#include "file/hex_text.h"

namespace vemo {

std::string HexText(unsigned char const* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(2 * length, '0');
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace vemo
