// The stand-in driver as SetupAPI sees it: the device information sets, the
// registry properties of each board and its device interface.
#include <cstring>

#include "sim/world.h"

namespace sim::detail {

namespace proto = board::proto;
using platform::DevInfoData;
using platform::DevInfoSet;
using platform::DeviceInterfaceData;
using platform::Guid;
using platform::Handle;

namespace {

// Registry value types handed back through the type pointer of GetRegistryProperty: a string, a
// 32-bit number and a list of strings.
constexpr std::uint32_t kRegSz = 1, kRegDword = 4, kRegMultiSz = 7;
// The devices' setup class (System devices); not the interface class.
constexpr Guid kSetupClassGuid = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Returns 1, the Win32 TRUE, so that a method can end with it directly.
int Succeed() {
    // SetupAPI reports NO_ERROR on success; the library's scan reads the last
    // error after its loop.
    platform::SetLastError(platform::kErrorSuccess);
    return 1;
}

}  // namespace

// The pointer leads into sets_, so callers hold mutex_ for as long as they use it and copy the
// board number out before they unlock. An unknown handle gives null.
World::InfoSet const* World::FindSet(DevInfoSet set) const {
    auto it = sets_.find(set);
    return it == sets_.end() ? nullptr : &it->second;
}

// The set is a snapshot of board numbers stored under a new handle. The other calls find it by
// that handle until DestroyList erases it.
DevInfoSet World::GetClassDevs(Guid const* guid, std::uint32_t flags) {
    std::uint32_t error = 0;
    // The fault is asked for before the arguments are looked at. The calls below check theirs
    // first, so there a rejected call never reaches its fault.
    if (Faulted(Call::SetupDiGetClassDevsA, std::nullopt, std::nullopt, &error)) {
        platform::SetLastError(error);
        return platform::kInvalidHandle;
    }
    // A null class is accepted only together with the all-classes flag, and then yields an empty
    // set, since members are added only for the interface class.
    if (!guid && !(flags & 0x4 /* DIGCF_ALLCLASSES */)) {
        platform::SetLastError(platform::kErrorInvalidParameter);
        return platform::kInvalidHandle;
    }
    InfoSet set;
    // Without the driver no device exposes the interface: the set is empty,
    // as Windows gives it.
    if (config_.driver.present && guid && *guid == platform::kVemoInterfaceGuid &&
        (flags & platform::kDigcfDeviceInterface))
        for (std::uint32_t i = 0; i < boards_.size(); ++i) set.members.push_back(i);
    Handle value = NewHandleValue();
    std::lock_guard lock(mutex_);
    sets_.emplace(value, std::move(set));
    // Called only to reset the last error; the result here is the handle.
    Succeed();
    return value;
}

int World::EnumDeviceInfo(DevInfoSet set, std::uint32_t index, DevInfoData* data) {
    std::optional<std::uint32_t> board;
    {
        std::lock_guard lock(mutex_);
        InfoSet const* s = FindSet(set);
        if (!s) return FailCall(platform::kErrorInvalidHandle);
        if (!data || data->cbSize != sizeof(DevInfoData)) return FailCall(platform::kErrorInvalidUserBuffer);
        // This ends a caller's loop: with two boards, index 2 lands here. Such a call returns
        // before the fault check, so only calls that name a device reach it.
        if (index >= s->members.size()) return FailCall(platform::kErrorNoMoreItems);
        board = s->members[index];
    }
    std::uint32_t error = 0;
    if (Faulted(Call::SetupDiEnumDeviceInfo, board, std::nullopt, &error)) return FailCall(error);
    data->classGuid = kSetupClassGuid;
    // Both fields identify the device in later calls. Member 1 holding board 1 gets devInst 0x1001
    // and reserved 2; counting from 1 leaves 0 to mean a structure that was never filled in.
    data->devInst = 0x1000 + *board;
    data->reserved = index + 1;
    return Succeed();
}

int World::GetRegistryProperty(DevInfoSet set, DevInfoData* data, std::uint32_t property, std::uint32_t* type,
                               std::uint8_t* buffer, std::uint32_t size, std::uint32_t* required) {
    std::uint32_t board = 0;
    {
        std::lock_guard lock(mutex_);
        InfoSet const* s = FindSet(set);
        if (!s) return FailCall(platform::kErrorInvalidHandle);
        // The range of reserved is tested before it is used as an index, and devInst must then
        // agree with the board at that place in the set.
        if (!data || data->cbSize != sizeof(DevInfoData) || data->reserved == 0 || data->reserved > s->members.size() ||
            data->devInst != 0x1000 + s->members[data->reserved - 1])
            return FailCall(platform::kErrorInvalidParameter);
        board = s->members[data->reserved - 1];
    }
    std::uint32_t error = 0;
    if (Faulted(Call::SetupDiGetDeviceRegistryPropertyA, board, std::nullopt, &error)) return FailCall(error);
    BoardLayout const& layout = boards_[board]->layout();
    std::string value;
    std::uint32_t kind = 0;
    switch (property) {
        case platform::kSpdrpHardwareId:
            // Copied as it stands: unlike the location below, no terminator is added, so the
            // layout's text has to bring its own.
            value = layout.hardwareIds;
            kind = kRegMultiSz;
            break;
        case platform::kSpdrpConfigFlags: {
            std::uint32_t flags = boards_[board]->config().configFlags;
            // The explicit length keeps zero bytes, so the value is 4 bytes long whatever the
            // flags are.
            value.assign(reinterpret_cast<char const*>(&flags), 4);
            kind = kRegDword;
            break;
        }
        case platform::kSpdrpLocationInformation:
            value = layout.location;
            // The terminator counts towards the size: a location of 10 characters needs 11 bytes.
            value.push_back('\0');
            kind = kRegSz;
            break;
        default: return FailCall(platform::kErrorInvalidData);
    }
    // Type and size are written before the buffer is judged, so a first call with a null buffer
    // fails with kErrorInsufficientBuffer but tells the caller how much to allocate for the
    // second.
    if (type) *type = kind;
    if (required) *required = static_cast<std::uint32_t>(value.size());
    if (!buffer || size < value.size()) return FailCall(platform::kErrorInsufficientBuffer);
    std::memcpy(buffer, value.data(), value.size());
    return Succeed();
}

// Works in two ways: with a device given, index counts that device's own interfaces, so only 0
// exists; without one, index runs over the members of the whole set.
int World::EnumInterfaces(DevInfoSet set, DevInfoData* data, Guid const* guid, std::uint32_t index,
                          DeviceInterfaceData* interfaceData) {
    std::uint32_t member = 0, board = 0;
    {
        std::lock_guard lock(mutex_);
        InfoSet const* s = FindSet(set);
        if (!s) return FailCall(platform::kErrorInvalidHandle);
        if (!guid) return FailCall(platform::kErrorInvalidParameter);
        if (!interfaceData || interfaceData->cbSize != sizeof(DeviceInterfaceData))
            return FailCall(platform::kErrorInvalidUserBuffer);
        // Each device exposes exactly one interface of the class.
        if (data) {
            if (data->cbSize != sizeof(DevInfoData) || data->reserved == 0 || data->reserved > s->members.size())
                return FailCall(platform::kErrorInvalidParameter);
            if (index != 0 || !(*guid == platform::kVemoInterfaceGuid)) return FailCall(platform::kErrorNoMoreItems);
            // Undoes the count from 1: reserved 2 is member 1.
            member = static_cast<std::uint32_t>(data->reserved - 1);
        } else {
            if (!(*guid == platform::kVemoInterfaceGuid) || index >= s->members.size())
                return FailCall(platform::kErrorNoMoreItems);
            member = index;
        }
        board = s->members[member];
    }
    std::uint32_t error = 0;
    if (Faulted(Call::SetupDiEnumDeviceInterfaces, board, std::nullopt, &error)) return FailCall(error);
    interfaceData->interfaceClassGuid = platform::kVemoInterfaceGuid;
    interfaceData->flags = 1;  // SPINT_ACTIVE
    // GetInterfaceDetail finds the member again through this value, so the caller must pass the
    // structure on unchanged.
    interfaceData->reserved = member + 1;
    return Succeed();
}

int World::GetInterfaceDetail(DevInfoSet set, DeviceInterfaceData* interfaceData, void* detail, std::uint32_t size,
                              std::uint32_t* required, DevInfoData* data) {
    std::uint32_t member = 0, board = 0;
    {
        std::lock_guard lock(mutex_);
        InfoSet const* s = FindSet(set);
        if (!s) return FailCall(platform::kErrorInvalidHandle);
        if (!interfaceData || interfaceData->cbSize != sizeof(DeviceInterfaceData) || interfaceData->reserved == 0 ||
            interfaceData->reserved > s->members.size())
            return FailCall(platform::kErrorInvalidParameter);
        member = static_cast<std::uint32_t>(interfaceData->reserved - 1);
        board = s->members[member];
    }
    std::uint32_t error = 0;
    if (Faulted(Call::SetupDiGetDeviceInterfaceDetailA, board, std::nullopt, &error)) return FailCall(error);
    std::string const& path = boards_[board]->layout().devicePath;
    // Path offset plus text plus terminator: a path of 20 characters needs the offset plus 21
    // bytes.
    auto need = static_cast<std::uint32_t>(platform::kInterfaceDetailPathOffset + path.size() + 1);
    // Set ahead of the buffer checks, so a size query with a null detail gets its answer although
    // the call fails.
    if (required) *required = need;
    if (detail) {
        std::uint32_t cbSize = 0;
        // The size is checked before cbSize is read from the caller's memory. A buffer shorter
        // than the fixed part is therefore reported as an invalid buffer, not as an insufficient
        // one.
        if (size < platform::kInterfaceDetailFixedSize) return FailCall(platform::kErrorInvalidUserBuffer);
        std::memcpy(&cbSize, detail, 4);
        // cbSize must hold the size of the fixed structure, not that of the whole allocation,
        // which comes in size.
        if (cbSize != platform::kInterfaceDetailFixedSize) return FailCall(platform::kErrorInvalidUserBuffer);
    }
    if (!detail || size < need) return FailCall(platform::kErrorInsufficientBuffer);
    // Tested before the path is copied, so a bad device structure leaves the detail buffer
    // untouched.
    if (data && data->cbSize != sizeof(DevInfoData)) return FailCall(platform::kErrorInvalidUserBuffer);
    std::memcpy(static_cast<char*>(detail) + platform::kInterfaceDetailPathOffset, path.c_str(), path.size() + 1);
    // Filled with the same values EnumDeviceInfo gives for this member, so GetRegistryProperty
    // accepts the structure without a separate enumeration.
    if (data) {
        data->classGuid = kSetupClassGuid;
        data->devInst = 0x1000 + board;
        data->reserved = member + 1;
    }
    return Succeed();
}

int World::DestroyList(DevInfoSet set) {
    {
        std::lock_guard lock(mutex_);
        if (!FindSet(set)) return FailCall(platform::kErrorInvalidHandle);
    }
    std::uint32_t error = 0;
    // A failure here returns before the erase, so the set stays open and its handle remains
    // usable.
    if (Faulted(Call::SetupDiDestroyDeviceInfoList, std::nullopt, std::nullopt, &error)) return FailCall(error);
    std::lock_guard lock(mutex_);
    // Erased by key because the lock was released since the lookup; a key that has gone by now is
    // simply ignored.
    sets_.erase(set);
    return Succeed();
}

}  // namespace sim::detail
