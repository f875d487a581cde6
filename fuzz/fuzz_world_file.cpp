// The stand-in's reader of world files on arbitrary text: it either gives a
// world or refuses the text with a message naming what is wrong.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/world_config.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const json(reinterpret_cast<char const*>(data), size);
    sim::WorldConfig world;
    std::string error;
    // A folder that holds no dump, so a "configSpace" names a file that
    // cannot be read, and the reader's refusal of it is what is tried.
    if (sim::ParseWorld(json, "/nonexistent-vemo-fuzz", &world, &error)) return 0;
    if (error.empty()) {
        std::fprintf(stderr, "world file: refused without a message\n");
        std::abort();
    }
    return 0;
}
