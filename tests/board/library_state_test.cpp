// The catalogue accessors and table reset of the library state, and the
// driver version asked for before any scan has reset the handle table.
#include <gtest/gtest.h>

#include <cstring>

#include "board/discovery.h"
#include "board/driver_commands.h"
#include "board/library_lifecycle.h"
#include "board/library_state.h"
#include "board_fixture.h"

namespace board {
namespace {

class LibraryTables : public test::WorldTest {};

TEST_F(LibraryTables, CatalogueAccessors) {
    sim::BoardConfig second = test::BoardAt(9);
    second.device = 2;
    second.function = 1;
    second.configFlags = 1;
    Use(test::WorldOf({test::BoardAt(3), second}));
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
    std::uint32_t count = 0;
    EXPECT_EQ(GetCatalogueCount(&count), 1);
    EXPECT_EQ(count, 2u);

    BoardIds ids{};
    EXPECT_EQ(GetCatalogueIds(1, &ids), 1);
    EXPECT_EQ(ids.vendorId, kVemoVendorId);
    EXPECT_EQ(ids.deviceId, 0x1100u);
    EXPECT_EQ(ids.bus, 9u);
    EXPECT_EQ(ids.device, 2u);
    EXPECT_EQ(ids.function, 1u);
    EXPECT_EQ(ids.configFlags, 1u);
    // A free entry is copied as it stands.
    EXPECT_EQ(GetCatalogueIds(99, &ids), 1);
    EXPECT_EQ(ids.vendorId, 0u);
    EXPECT_EQ(ids.bus, 0u);

    BoardIds untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    BoardIds const before = untouched;
    EXPECT_EQ(GetCatalogueIds(100, &untouched), 0);
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof untouched), 0);
}

TEST_F(LibraryTables, ResetFreesEverySlotAndHandleButKeepsTheCatalogue) {
    Use(sim::DefaultWorld());
    ASSERT_EQ(RescanCatalogue(kVemoVendorId, 0), 0);
    libraryState.handleSlots[4] = 4;
    libraryState.deviceHandles[4] = reinterpret_cast<platform::Handle>(std::uintptr_t{0x44});
    libraryState.resources[4].barValid[0] = 1;
    EXPECT_EQ(ResetBoardTables(), 1);
    for (std::uint32_t i = 0; i < kCatalogueCapacity; ++i) {
        EXPECT_EQ(libraryState.handleSlots[i], -1) << i;
        EXPECT_EQ(libraryState.deviceHandles[i], platform::kInvalidHandle) << i;
    }
    EXPECT_EQ(libraryState.resources[4].barValid[0], 0u);
    EXPECT_EQ(libraryState.catalogue.count, 1u);
    EXPECT_EQ(libraryState.matchIndex[0], 0);
}

TEST_F(LibraryTables, AZeroHandleCountsAsClosedForTheDriverVersion) {
    Use(sim::DefaultWorld());
    // As at process start, before any scan.
    for (platform::Handle& h : libraryState.deviceHandles) h = nullptr;
    char text[kDriverVersionTextCapacity] = {};
    EXPECT_EQ(GetDriverVersionText(0, text), 1);
    EXPECT_STREQ(text, "3.8.0");
    EXPECT_EQ(test::Commands(proto::kVemoGetDriverVersion).size(), 1u);
    // The interface it opened for the question is closed again.
    EXPECT_EQ(sim::Resources().handles, 0u);
    EXPECT_EQ(GetDriverVersionText(0, nullptr), 0);
    for (platform::Handle& h : libraryState.deviceHandles) h = platform::kInvalidHandle;
}

}  // namespace
}  // namespace board
