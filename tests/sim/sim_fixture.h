// Helpers for driving the stand-in through the device seam, as the library
// does: enumerate, open, send a command, map BAR 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board/driver_protocol.h"
#include "platform/device.h"
#include "sim/inspection.h"
#include "sim/world_config.h"

namespace sim::test {

namespace proto = board::proto;

inline platform::DeviceCalls& Dev() { return platform::deviceCalls; }

// Drops the world after each test, so nothing leaks into the next one.
class SimTest : public ::testing::Test {
protected:
    void TearDown() override { ResetWorld(); }
    void Use(WorldConfig const& world) {
        std::string error;
        ASSERT_TRUE(SetWorld(world, &error)) << error;
    }
    void UseJson(std::string const& json) {
        std::string error;
        ASSERT_TRUE(SetWorldJson(json, &error)) << error;
    }
};

// The device paths SetupAPI lists for the driver's interface class.
inline std::vector<std::string> DevicePaths() {
    std::vector<std::string> paths;
    platform::DevInfoSet set = Dev().SetupDiGetClassDevsA(&platform::kVemoInterfaceGuid, nullptr, nullptr,
                                                          platform::kDigcfPresent | platform::kDigcfDeviceInterface);
    if (set == platform::kInvalidHandle) return paths;
    for (std::uint32_t i = 0;; ++i) {
        platform::DeviceInterfaceData data{};
        data.cbSize = sizeof data;
        if (!Dev().SetupDiEnumDeviceInterfaces(set, nullptr, &platform::kVemoInterfaceGuid, i, &data)) break;
        std::uint32_t need = 0;
        Dev().SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
        std::vector<std::uint8_t> detail(need);
        std::uint32_t cb = platform::kInterfaceDetailFixedSize;
        std::memcpy(detail.data(), &cb, 4);
        if (!Dev().SetupDiGetDeviceInterfaceDetailA(set, &data, detail.data(), need, nullptr, nullptr)) break;
        paths.emplace_back(reinterpret_cast<char const*>(detail.data() + platform::kInterfaceDetailPathOffset));
    }
    Dev().SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// The location text SetupAPI gives for member `index`; empty when none.
inline std::string Location(std::uint32_t index) {
    platform::DevInfoSet set = Dev().SetupDiGetClassDevsA(&platform::kVemoInterfaceGuid, nullptr, nullptr,
                                                          platform::kDigcfPresent | platform::kDigcfDeviceInterface);
    platform::DevInfoData data{};
    data.cbSize = sizeof data;
    char text[255] = {};
    if (Dev().SetupDiEnumDeviceInfo(set, index, &data))
        Dev().SetupDiGetDeviceRegistryPropertyA(set, &data, platform::kSpdrpLocationInformation, nullptr,
                                                reinterpret_cast<std::uint8_t*>(text), sizeof text - 1, nullptr);
    Dev().SetupDiDestroyDeviceInfoList(set);
    return text;
}

inline platform::Handle OpenPath(std::string const& path) {
    return Dev().CreateFileA(path.c_str(), platform::kGenericRead | platform::kGenericWrite,
                             platform::kFileShareRead | platform::kFileShareWrite, nullptr, platform::kOpenExisting,
                             platform::kFileFlagOverlapped, nullptr);
}

// Opens board `index` of the enumeration; kInvalidHandle when there is none.
inline platform::Handle OpenBoard(std::uint32_t index = 0) {
    std::vector<std::string> paths = DevicePaths();
    return index < paths.size() ? OpenPath(paths[index]) : platform::kInvalidHandle;
}

// One command; 0 on success, the Windows error otherwise.
inline std::uint32_t Command(platform::Handle h, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                             std::uint32_t outSize, std::uint32_t* returned = nullptr) {
    std::uint32_t got = 0;
    int ok = Dev().DeviceIoControl(h, code, in, inSize, out, outSize, &got, nullptr);
    if (returned) *returned = got;
    return ok ? 0 : platform::GetLastError();
}

template <typename In, typename Out>
std::uint32_t Command(platform::Handle h, std::uint32_t code, In& in, Out& out) {
    return Command(h, code, &in, sizeof in, &out, sizeof out);
}

// Maps BAR `bar` and returns its address in the process (null on failure).
inline std::uint8_t* MapBar(platform::Handle h, std::uint32_t bar) {
    proto::ResourceInfo info{};
    info.barIndex = bar;
    if (Command(h, proto::kVemoUserModeAdd, info, info) != 0) return nullptr;
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(info.barUserAddress[bar]));
}

}  // namespace sim::test
