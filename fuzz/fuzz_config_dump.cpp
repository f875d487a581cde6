// The stand-in's reader of `lspci -xxx` dumps on arbitrary text: it either
// refuses the text with a message or gives a configuration space whose
// title numbers are in range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/world_config.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto* const space = new sim::ConfigSpace;
    std::string error;
    bool const ok = sim::ParseConfigDump(text, space, &error);
    bool const sound = ok ? (!space->bus || *space->bus <= 0xFF) && (!space->device || *space->device <= 31) &&
                                (!space->function || *space->function <= 7)
                          : !error.empty();
    delete space;
    if (!sound) {
        std::fprintf(stderr, "config dump: %s\n", ok ? "title numbers out of range" : "refused without a message");
        std::abort();
    }
    return 0;
}
