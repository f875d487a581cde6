// What SetupAPI reports about the driver's devices: the interface class,
// present devices in order, their registry texts and configuration flags,
// and device paths that open the device.
#include "sim_fixture.h"

namespace sim::test {
namespace {

// Loads a simulated world, asks for its devices through the SetupAPI calls and checks the answers
// against the board settings. A test first applies a world with Use, then opens a class set into
// set_, and from there enumerates members, reads their registry properties or fetches interface
// paths. The helpers all work on set_, so OpenSet has to succeed before Member or Property is
// called. TearDown destroys a set that is still open and then checks that none is left.
class SetupApiTest : public SimTest {
protected:
    void TearDown() override {
        if (set_ != platform::kInvalidHandle) Dev().SetupDiDestroyDeviceInfoList(set_);
        // Read before the base TearDown, which drops the world this count belongs to. It also
        // covers the sets that DevicePaths opens for itself.
        EXPECT_EQ(Resources().deviceInfoSets, 0u);
        SimTest::TearDown();
    }
    // A fatal assertion leaves only the function it stands in, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE to stop before they use an invalid set.
    void OpenSet(platform::Guid const& guid = platform::kVemoInterfaceGuid) {
        set_ = Dev().SetupDiGetClassDevsA(&guid, nullptr, nullptr, 0x12);
        ASSERT_NE(set_, platform::kInvalidHandle);
    }
    // Fatal assertions need a void function, so a bad index marks the test as failed but still
    // returns data to the caller.
    platform::DevInfoData Member(std::uint32_t index) {
        platform::DevInfoData data{};
        data.cbSize = sizeof data;
        EXPECT_TRUE(Dev().SetupDiEnumDeviceInfo(set_, index, &data)) << index;
        return data;
    }
    // A registry property as bytes; empty with the error in *error on failure.
    std::string Property(platform::DevInfoData& data, std::uint32_t property, std::uint32_t* type = nullptr) {
        std::uint8_t buffer[255];
        std::uint32_t required = 0;
        if (!Dev().SetupDiGetDeviceRegistryPropertyA(set_, &data, property, type, buffer, sizeof buffer, &required))
            return {};
        // The length comes from the call, not from a search for a NUL, so terminators and the
        // separators inside a list stay in the string, and a DWORD comes back as its four raw
        // bytes.
        return std::string(reinterpret_cast<char*>(buffer), required);
    }
    platform::DevInfoSet set_ = platform::kInvalidHandle;
};

TEST_F(SetupApiTest, BoardsAreListedInOrderWithTheirLocationHardwareIdAndFlags) {
    WorldConfig world = DefaultWorld();
    // The added boards start as copies of board 0, so only the fields set below tell them apart.
    world.boards.resize(3, world.boards[0]);
    // The location text is decimal: 0x1a must appear as bus 26. The hardware ID keeps hex, so
    // device 0x7038 appears as DEV_7038.
    world.boards[1].bus = 0x1a;
    world.boards[1].device = 3;
    world.boards[1].function = 1;
    world.boards[1].deviceId = 0x7038;
    world.boards[1].configFlags = 1;  // disabled
    world.boards[2].bus = 7;
    // An explicit location or hardware ID replaces the text built from the numbers, so bus 7
    // appears nowhere in the expected row.
    world.boards[2].location = "somewhere else";
    world.boards[2].hardwareId = "PCI\\VEN_1556";
    ASSERT_NO_FATAL_FAILURE(Use(world));
    ASSERT_NO_FATAL_FAILURE(OpenSet());

    struct Expected {
        char const* location;
        char const* firstHardwareId;
        std::uint32_t flags;
    };
    Expected const expected[] = {
        {"PCI bus 3, device 0, function 0", "PCI\\VEN_1556&DEV_1100&SUBSYS_00011556&REV_01", 0},
        {"PCI bus 26, device 3, function 1", "PCI\\VEN_1556&DEV_7038&SUBSYS_00011556&REV_01", 1},
        {"somewhere else", "PCI\\VEN_1556", 0},
    };
    for (std::uint32_t i = 0; i < 3; ++i) {
        platform::DevInfoData data = Member(i);
        std::uint32_t type = 0;
        std::string location = Property(data, platform::kSpdrpLocationInformation, &type);
        EXPECT_EQ(type, 1u) << "REG_SZ";
        // The reported size counts the terminating NUL, so the expected text needs one too.
        EXPECT_EQ(location, std::string(expected[i].location) + '\0');
        std::string ids = Property(data, platform::kSpdrpHardwareId, &type);
        EXPECT_EQ(type, 7u) << "REG_MULTI_SZ";
        // Going through c_str cuts the list at its first NUL, which leaves the first ID alone.
        EXPECT_EQ(std::string(ids.c_str()), expected[i].firstHardwareId);
        EXPECT_EQ(ids.substr(ids.size() - 2), std::string(2, '\0')) << "a list ends with two NULs";
        std::string flags = Property(data, platform::kSpdrpConfigFlags, &type);
        // Fatal because flags[0] is read below, and Property returns an empty string on failure.
        ASSERT_EQ(flags.size(), 4u);
        EXPECT_EQ(type, 4u) << "REG_DWORD";
        // The lowest byte comes first, and the expected flags 0 and 1 fit in it.
        EXPECT_EQ(static_cast<std::uint8_t>(flags[0]), expected[i].flags);
    }
    platform::DevInfoData past{};
    past.cbSize = sizeof past;
    // Members are numbered from 0, so index 3 is the first one past three boards.
    EXPECT_FALSE(Dev().SetupDiEnumDeviceInfo(set_, 3, &past));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorNoMoreItems);

    std::vector<std::string> paths = DevicePaths();
    // The disabled board still has a path listed; only opening it fails.
    ASSERT_EQ(paths.size(), 3u);
    for (std::uint32_t i : {0u, 2u}) {
        platform::Handle h = OpenPath(paths[i]);
        EXPECT_NE(h, platform::kInvalidHandle) << paths[i];
        Dev().CloseHandle(h);
    }
    EXPECT_EQ(OpenPath(paths[1]), platform::kInvalidHandle) << "a disabled device has no driver loaded";
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_EQ(OpenPath(paths[0] + "x"), platform::kInvalidHandle);
    EXPECT_EQ(OpenPath(""), platform::kInvalidHandle);
}

TEST_F(SetupApiTest, WithoutTheDriverTheClassHasNoDevices) {
    WorldConfig world = DefaultWorld();
    ASSERT_NO_FATAL_FAILURE(Use(world));
    // Taken while the driver is present, since afterwards nothing lists a path; the last check
    // needs one that used to open.
    std::string path = DevicePaths().at(0);
    world.driver.present = false;
    ASSERT_NO_FATAL_FAILURE(Use(world));
    // The set itself must still open: a missing driver shows as an empty set, not as an invalid
    // handle.
    ASSERT_NO_FATAL_FAILURE(OpenSet());
    platform::DevInfoData data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(Dev().SetupDiEnumDeviceInfo(set_, 0, &data));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorNoMoreItems);
    platform::DeviceInterfaceData iface{};
    iface.cbSize = sizeof iface;
    EXPECT_FALSE(Dev().SetupDiEnumDeviceInterfaces(set_, nullptr, &platform::kVemoInterfaceGuid, 0, &iface));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorNoMoreItems);
    EXPECT_EQ(OpenPath(path), platform::kInvalidHandle);
}

TEST_F(SetupApiTest, AnotherInterfaceClassHasNoDevices) {
    ASSERT_NO_FATAL_FAILURE(Use(DefaultWorld()));
    platform::Guid other = platform::kVemoInterfaceGuid;
    // Flipping one bit is enough to make a different class.
    other.data1 ^= 1;
    ASSERT_NO_FATAL_FAILURE(OpenSet(other));
    platform::DevInfoData data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(Dev().SetupDiEnumDeviceInfo(set_, 0, &data));
}

TEST_F(SetupApiTest, BuffersTooSmallOrMalformedAreRefusedWithTheSizeNeeded) {
    ASSERT_NO_FATAL_FAILURE(Use(DefaultWorld()));
    ASSERT_NO_FATAL_FAILURE(OpenSet());
    platform::DevInfoData data = Member(0);
    std::uint8_t small[4];
    std::uint32_t required = 0;
    EXPECT_FALSE(Dev().SetupDiGetDeviceRegistryPropertyA(set_, &data, platform::kSpdrpLocationInformation, nullptr,
                                                         small, sizeof small, &required));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
    // sizeof on the literal counts the NUL: 31 characters plus 1 gives 32 bytes, against the 4
    // offered.
    EXPECT_EQ(required, sizeof "PCI bus 3, device 0, function 0");
    EXPECT_FALSE(Dev().SetupDiGetDeviceRegistryPropertyA(set_, &data, 0x99, nullptr, small, sizeof small, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidData) << "a property the device does not have";

    platform::DeviceInterfaceData iface{};
    // Any size other than that of the structure is refused, even though index 0 exists, as the
    // call with the right size shows.
    iface.cbSize = 28;
    EXPECT_FALSE(Dev().SetupDiEnumDeviceInterfaces(set_, nullptr, &platform::kVemoInterfaceGuid, 0, &iface));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidUserBuffer);
    iface.cbSize = sizeof iface;
    // Passing the device limits the enumeration to its own interfaces. Fatal because the detail
    // calls below need iface filled in.
    ASSERT_TRUE(Dev().SetupDiEnumDeviceInterfaces(set_, &data, &platform::kVemoInterfaceGuid, 0, &iface));
    EXPECT_FALSE(Dev().SetupDiEnumDeviceInterfaces(set_, &data, &platform::kVemoInterfaceGuid, 1, &iface))
        << "one interface per device";

    // The usual size query: with no buffer the call fails, yet it still stores the size to
    // allocate.
    EXPECT_FALSE(Dev().SetupDiGetDeviceInterfaceDetailA(set_, &iface, nullptr, 0, &required, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
    std::vector<std::uint8_t> detail(required);
    std::uint32_t cb = 6;  // the 32-bit size, wrong on 64-bit Windows
    // The detail structure opens with its 4-byte size field, which the caller must fill in before
    // the call.
    std::memcpy(detail.data(), &cb, 4);
    EXPECT_FALSE(Dev().SetupDiGetDeviceInterfaceDetailA(set_, &iface, detail.data(), required, nullptr, nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidUserBuffer);
    cb = platform::kInterfaceDetailFixedSize;
    std::memcpy(detail.data(), &cb, 4);
    EXPECT_TRUE(Dev().SetupDiGetDeviceInterfaceDetailA(set_, &iface, detail.data(), required, nullptr, nullptr));
    std::string path(reinterpret_cast<char*>(detail.data() + 4));
    // The needed size is the 4-byte size field, the path and its NUL, hence path length plus 5.
    EXPECT_EQ(path.size() + 5, required);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(path.rfind("\\\\?\\pci#ven_1556&dev_1100", 0), 0u) << path;
}

TEST_F(SetupApiTest, ADestroyedSetIsNoLongerUsable) {
    ASSERT_NO_FATAL_FAILURE(Use(DefaultWorld()));
    ASSERT_NO_FATAL_FAILURE(OpenSet());
    EXPECT_TRUE(Dev().SetupDiDestroyDeviceInfoList(set_));
    platform::DevInfoData data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(Dev().SetupDiEnumDeviceInfo(set_, 0, &data));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
    EXPECT_FALSE(Dev().SetupDiDestroyDeviceInfoList(set_));
    // Keeps TearDown from destroying the set again; its count check still proves that the first
    // destroy released it.
    set_ = platform::kInvalidHandle;
}

}  // namespace
}  // namespace sim::test
