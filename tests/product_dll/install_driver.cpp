// Prepares a wine prefix for one world: the test driver as a kernel service
// that loads the world at start, and one root-enumerated device per board of
// the world with the hardware ids, location text and configuration flags
// that the stand-in's SetupAPI answers give for it (a disabled board keeps
// its flags). With --wait it instead waits, through the real SetupAPI, until
// the driver has switched on the interface of every board.
//
//   install_driver --world FILE --driver FILE.sys [--log FILE]
//   install_driver --wait COUNT
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/device.h"
#include "sim/world_config.h"

namespace {

// Written as the "Service" value of each device key; it has to equal the last component of
// kServiceKey, because that value is how Windows ties a device to its driver service.
constexpr char kService[] = "vemotest";
constexpr char kServiceKey[] = "System\\CurrentControlSet\\Services\\vemotest";
// The board's index in the enumeration becomes the instance id: board 0 gets ...\VEMOTEST\0000,
// board 12 gets ...\VEMOTEST\0012.
constexpr char kDeviceKeyFormat[] = "System\\CurrentControlSet\\Enum\\ROOT\\VEMOTEST\\%04u";
constexpr char kImagePath[] = "C:\\windows\\system32\\drivers\\vemotest.sys";
// The same GUID that PresentInterfaces spells out as a struct, here in the braced text form that
// registry values use. A change to one needs the same change to the other.
constexpr char kInterfaceClass[] = "{29D2A384-2E47-49B5-AEBF-6962C22BD7C2}";

// The size is in bytes and, for string types, has to include the terminating zeros.
bool SetValue(HKEY key, char const* name, DWORD type, void const* data, std::size_t size) {
    return ::RegSetValueExA(key, name, 0, type, static_cast<BYTE const*>(data), static_cast<DWORD>(size)) ==
           ERROR_SUCCESS;
}

// The added 1 counts the terminating zero, which REG_SZ data is expected to contain.
bool SetText(HKEY key, char const* name, std::string const& text) {
    return SetValue(key, name, REG_SZ, text.c_str(), text.size() + 1);
}

bool SetNumber(HKEY key, char const* name, DWORD value) { return SetValue(key, name, REG_DWORD, &value, sizeof value); }

// Creates the key with any missing parents, or opens it if it exists, so a second run writes over
// the earlier values. The caller owns the handle and must close it; a null return means failure.
HKEY CreateKey(char const* path) {
    HKEY key = nullptr;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return nullptr;
    return key;
}

// A registry property of set member m as the stand-in answers it.
std::vector<std::uint8_t> Property(platform::DevInfoSet set, platform::DevInfoData* data, std::uint32_t property) {
    // The buffer has a fixed size and the call is not repeated with a larger one; a failed call
    // yields an empty vector.
    std::vector<std::uint8_t> value(4096);
    std::uint32_t type = 0, required = 0;
    if (!platform::deviceCalls.SetupDiGetDeviceRegistryPropertyA(set, data, property, &type, value.data(),
                                                                 static_cast<std::uint32_t>(value.size()), &required))
        return {};
    // Cuts the buffer to the reported length, so that Install stores the answer itself and not the
    // zero padding up to 4096 bytes.
    value.resize(required);
    return value;
}

int Install(std::string const& world, std::string const& driver, std::string const& log) {
    sim::WorldConfig config;
    std::string error;
    // The world must be set before the enumeration below, which takes its boards from it. SetWorld
    // is skipped if loading fails, and whichever step fails supplies the error text.
    if (!sim::LoadWorldFile(world, &config, &error) || !sim::SetWorld(config, &error)) {
        std::fprintf(stderr, "install_driver: %s: %s\n", world.c_str(), error.c_str());
        return 1;
    }
    // FALSE lets the copy replace a driver left by an earlier run. Copying comes before the first
    // registry write, so a failure here leaves the registry as it was.
    if (!::CopyFileA(driver.c_str(), kImagePath, FALSE)) {
        std::fprintf(stderr, "install_driver: cannot copy %s to %s: error %lu\n", driver.c_str(), kImagePath,
                     ::GetLastError());
        return 1;
    }
    HKEY service = CreateKey(kServiceKey);
    HKEY parameters = CreateKey((std::string(kServiceKey) + "\\Parameters").c_str());
    // The chain stops at the first failure, and testing both keys first keeps a null key out of
    // the setters. With demand start, these values alone do not start the driver. The "Log" value
    // is written if a log path was given.
    bool ok = service && parameters && SetNumber(service, "Type", SERVICE_KERNEL_DRIVER) &&
              SetNumber(service, "Start", SERVICE_DEMAND_START) && SetNumber(service, "ErrorControl", 1) &&
              SetText(service, "ImagePath", kImagePath) && SetText(parameters, "World", world) &&
              (log.empty() || SetText(parameters, "Log", log));
    if (service) ::RegCloseKey(service);
    if (parameters) ::RegCloseKey(parameters);

    platform::DeviceCalls const& d = platform::deviceCalls;
    platform::DevInfoSet set = d.SetupDiGetClassDevsA(&platform::kVemoInterfaceGuid, nullptr, nullptr,
                                                      platform::kDigcfPresent | platform::kDigcfDeviceInterface);
    std::uint32_t boards = 0;
    platform::DevInfoData data{};
    data.cbSize = sizeof data;
    // The counter is both the index to ask for and the number of boards done: with two boards,
    // indexes 0 and 1 succeed, index 2 ends the loop, and 2 is printed. A failed registry write
    // also ends it, through ok.
    for (; ok && set != platform::kInvalidHandle && d.SetupDiEnumDeviceInfo(set, boards, &data); ++boards) {
        char path[128];
        std::snprintf(path, sizeof path, kDeviceKeyFormat, boards);
        HKEY key = CreateKey(path);
        std::vector<std::uint8_t> ids = Property(set, &data, platform::kSpdrpHardwareId);
        std::vector<std::uint8_t> location = Property(set, &data, platform::kSpdrpLocationInformation);
        std::vector<std::uint8_t> flags = Property(set, &data, platform::kSpdrpConfigFlags);
        DWORD configFlags = 0;
        // Flags that are missing or shorter than a DWORD count as 0.
        if (flags.size() >= sizeof configFlags) std::memcpy(&configFlags, flags.data(), sizeof configFlags);
        ok = key && SetText(key, "Service", kService) && SetText(key, "ClassGUID", kInterfaceClass) &&
             SetValue(key, "HardwareID", REG_MULTI_SZ, ids.data(), ids.size()) &&
             SetValue(key, "LocationInformation", REG_SZ, location.data(), location.size()) &&
             SetNumber(key, "ConfigFlags", configFlags);
        if (key) ::RegCloseKey(key);
    }
    if (set != platform::kInvalidHandle) d.SetupDiDestroyDeviceInfoList(set);
    if (!ok) {
        std::fprintf(stderr, "install_driver: cannot write the registry for %s\n", world.c_str());
        return 1;
    }
    std::printf("installed %u board(s)\n", boards);
    return 0;
}

std::uint32_t PresentInterfaces() {
    static GUID const guid = {0x29D2A384, 0x2E47, 0x49B5, {0xAE, 0xBF, 0x69, 0x62, 0xC2, 0x2B, 0xD7, 0xC2}};
    HDEVINFO set = ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // A failed query counts as no interfaces, so Wait simply polls again.
    if (set == INVALID_HANDLE_VALUE) return 0;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    std::uint32_t n = 0;
    while (::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, n, &data)) ++n;
    ::SetupDiDestroyDeviceInfoList(set);
    return n;
}

// A session comes up in about a second, in several on a loaded machine; the
// bound is only for a driver that never does, and stays inside the test
// driver's own 120 s for the step.
constexpr ULONGLONG kWaitMs = 90000;

int Wait(std::uint32_t count) {
    ULONGLONG const deadline = ::GetTickCount64() + kWaitMs;
    do {
        if (PresentInterfaces() >= count) return 0;
        ::Sleep(10);
    } while (::GetTickCount64() < deadline);
    std::fprintf(stderr, "install_driver: %u of %u device interfaces after %u s\n", PresentInterfaces(), count,
                 static_cast<unsigned>(kWaitMs / 1000));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string world, driver, log;
    // Options are read in pairs, so a last option without a value is ignored and "--wait" alone
    // ends in the usage text. A complete --wait pair returns at once, before later options are
    // looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const option = argv[i];
        if (option == "--wait") return Wait(static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)));
        if (option == "--world")
            world = argv[i + 1];
        else if (option == "--driver")
            driver = argv[i + 1];
        else if (option == "--log")
            log = argv[i + 1];
    }
    if (world.empty() || driver.empty()) {
        std::fprintf(stderr, "usage: install_driver --world FILE --driver FILE.sys [--log FILE] | --wait COUNT\n");
        return 2;
    }
    return Install(world, driver, log);
}
