// The two SetupAPI texts discovery parses, the location text and the
// hardware id, on arbitrary bytes of any length: as the zero-terminated
// text a test gives, and as discovery hands them over, a property buffer of
// its full size that the device may have filled to the end without a
// terminator of its own.
#include <cstdint>
#include <cstring>
#include <vector>

#include "board/discovery.h"

namespace {

// Discovery's property buffer: 1024 bytes and the terminator it adds.
constexpr std::size_t kPropertyBytes = 1024;

void ParseBoth(char const* text) {
    board::LocationNumbers const where = board::ParseLocationText(text);
    board::HardwareIds const ids = board::ParseHardwareId(text);
    // Keep the results alive for the sanitizers' sake.
    volatile std::uint32_t sink = where.bus ^ where.device ^ where.function ^ ids.vendorId ^ ids.deviceId ^
                                  ids.subsystemId ^ ids.subsystemVendorId;
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Exactly the bytes and a terminator: a read past it is a heap overflow.
    std::vector<char> exact(data, data + size);
    exact.push_back('\0');
    ParseBoth(exact.data());

    std::vector<char> property(kPropertyBytes + 1, '\0');
    std::memcpy(property.data(), data, size < kPropertyBytes ? size : kPropertyBytes);
    ParseBoth(property.data());
    return 0;
}
