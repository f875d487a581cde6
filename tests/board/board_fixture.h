// A simulated world per test, and ways to look at what the library did in
// it: the driver commands it sent and what it printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board/library_lifecycle.h"
#include "board/library_state.h"
#include "platform/device.h"
#include "sim/inspection.h"
#include "sim/world_config.h"

namespace board::test {

// An error code no driver step produces by itself, for injected faults.
inline constexpr std::uint32_t kInjectedError = platform::kErrorIoDevice;

// Closes the library and drops the world after each test, so a failing
// test leaves nothing open for the next one in the same process.
class WorldTest : public ::testing::Test {
protected:
    void TearDown() override {
        CloseLibrary();
        sim::ResetWorld();
    }
    // Sets the world and clears the stand-in's logs.
    void Use(sim::WorldConfig const& world) {
        std::string error;
        ASSERT_TRUE(sim::SetWorld(world, &error)) << error;
        sim::ClearIoctlLog();
        sim::ClearRegisterWrites();
    }
    void Open(std::uint32_t expectedBoards = 1) {
        ASSERT_EQ(OpenLibrary(kVemoVendorId, 0, &count_, &list_), 0u);
        ASSERT_EQ(count_, expectedBoards);
        sim::ClearIoctlLog();
        sim::ClearRegisterWrites();
    }
    std::uint32_t count_ = 0;
    BoardListEntry* list_ = nullptr;
};

inline sim::BoardConfig BoardAt(std::uint32_t bus) {
    sim::BoardConfig board = sim::DefaultWorld().boards.at(0);
    board.bus = bus;
    return board;
}

// A device of the driver's interface class that is not one of our boards.
inline sim::BoardConfig OtherVendorAt(std::uint32_t bus) {
    sim::BoardConfig board = BoardAt(bus);
    board.vendorId = 0x10EE;
    return board;
}

inline sim::BoardConfig DisabledAt(std::uint32_t bus) {
    sim::BoardConfig board = BoardAt(bus);
    board.configFlags = 1;
    return board;
}

inline sim::WorldConfig WorldOf(std::vector<sim::BoardConfig> boards) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards = std::move(boards);
    return world;
}

inline sim::FaultConfig Fault(sim::Call call, std::uint32_t nth = 0) {
    sim::FaultConfig fault;
    fault.call = call;
    fault.error = kInjectedError;
    fault.nth = nth;
    return fault;
}

// The commands of one code the stand-in's driver received, in order.
inline std::vector<sim::IoctlRecord> Commands(std::uint32_t code) {
    std::vector<sim::IoctlRecord> found;
    for (sim::IoctlRecord const& r : sim::IoctlLog())
        if (r.code == code) found.push_back(r);
    return found;
}

// The 32-bit word at a byte offset of a recorded command's input.
inline std::uint32_t InputWord(sim::IoctlRecord const& record, std::size_t offset) {
    std::uint32_t word = 0;
    if (offset + 4 <= record.input.size()) std::memcpy(&word, record.input.data() + offset, 4);
    return word;
}

// Configuration-space offsets the library asked for, in order.
inline std::vector<std::uint32_t> ConfigReads() {
    std::vector<std::uint32_t> offsets;
    for (sim::IoctlRecord const& r : Commands(proto::kVemoReadConfig)) offsets.push_back(InputWord(r, 4));
    return offsets;
}

// A printed text with every "OBA=<pointer>," of the failure line replaced by
// "OBA=*,", for lines whose output buffer is a local of the library.
inline std::string WithoutBufferAddresses(std::string text) {
    for (std::size_t at = text.find("OBA="); at != std::string::npos; at = text.find("OBA=", at + 5)) {
        std::size_t const end = text.find(',', at);
        if (end == std::string::npos) break;
        text.replace(at + 4, end - at - 4, "*");
    }
    return text;
}

// The failure line of a command, with the output address left out.
inline std::string FailureLine(std::uint32_t commandNumber, std::uint32_t outSize, std::uint32_t error) {
    char line[96];
    std::snprintf(line, sizeof line, "(Cmd=%X, OBA=*, OBS=%u, BR=0)=%u ", commandNumber, outSize, error);
    return line;
}

inline std::string Pointer(void const* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

inline std::string TestData(char const* name) { return std::string(VEMO_TEST_DATA) + "/board/" + name; }

}  // namespace board::test
