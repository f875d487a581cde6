// The configuration-space walk and the board report over arbitrary
// configuration spaces: the stand-in replays the fuzzer's bytes as the
// board's configuration space (as it replays an `lspci -xxx` dump), behind a
// header that lets the library open the board, and the library starts up,
// reads and prints the board report and the link status, and closes again.
// The capability list and everything after the header are the fuzzer's.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board_info.h"
#include "board/library_lifecycle.h"
#include "board/library_state.h"
#include "locks/shared_lock_table.h"
#include "sim/inspection.h"
#include "sim/world_config.h"
#include "vemostream.h"

namespace {

constexpr std::uint32_t kCapabilityPointer = 0x34;
constexpr std::uint32_t kFirstCapability = 0x40;
constexpr std::uint32_t kStatusCapabilities = 0x10;  // Status register bit 4

// The default board's header with the fuzzer's bytes from the capability
// pointer on, as a dump the stand-in replays.
std::string DumpOf(std::uint8_t const* data, std::size_t size) {
    sim::ConfigSpace space;
    std::string error;
    if (!sim::BuildConfigSpace(sim::DefaultWorld().boards.at(0), &space, &error)) std::abort();
    std::size_t at = 0;
    if (at < size) space.bytes[kCapabilityPointer] = data[at++];
    for (std::uint32_t offset = kFirstCapability; offset < sizeof space.bytes && at < size; ++offset)
        space.bytes[offset] = data[at++];
    space.bytes[6] |= kStatusCapabilities;
    std::string dump = "03:00.0 Signal processing controller: fuzzed\n";
    char line[8];
    for (std::uint32_t row = 0; row < sizeof space.bytes; row += 16) {
        std::snprintf(line, sizeof line, "%03x:", row);
        dump += line;
        for (std::uint32_t i = 0; i < 16; ++i) {
            std::snprintf(line, sizeof line, " %02x", space.bytes[row + i]);
            dump += line;
        }
        dump += '\n';
    }
    return dump;
}

// The lock registry on objects of this process's own, so a fuzzing run
// never meets the captures of others.
void UsePrivateLockObjects() {
    static std::string const mutexName = "/vemo_fuzz_" + std::to_string(::getpid()) + "_DEVICE";
    static std::string const sectionName = "/vemo_fuzz_" + std::to_string(::getpid()) + "_FILE";
    locks::SetNamedObjectNamesForTesting(mutexName.c_str(), sectionName.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UsePrivateLockObjects();
    // The report goes nowhere; what is tried is that it can be made.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards.at(0).configSpaceText = DumpOf(data, size);
    std::string error;
    if (!sim::SetWorld(world, &error)) {
        std::fprintf(stderr, "board report: the stand-in refused the replayed space: %s\n", error.c_str());
        std::abort();
    }

    std::uint32_t count = 0;
    board::BoardListEntry* list = nullptr;
    if (board::OpenLibrary(board::kVemoVendorId, 0, &count, &list) == 0 && count == 1) {
        board::BoardInfo info{};
        board::VersionInfo version{};
        board::GetBoardInfo(0, &info, &version);
        board::PrintBoardInfo(&info, &version);
    }
    board::CloseLibrary();
    float const status = PCI_Status();
    if (status == -3.0f) {
        std::fprintf(stderr, "board report: PCI_Status found the library still open\n");
        std::abort();
    }
    sim::ResourceCounts const left = sim::Resources();
    if (left.handles != 0 || left.deviceInfoSets != 0 || board::libraryState.lockRegistry != nullptr) {
        std::fprintf(stderr, "board report: the library left something open\n");
        std::abort();
    }
    sim::ResetWorld();
    return 0;
}
