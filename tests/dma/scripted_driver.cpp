/*
 * Plays a device driver and a set of open boards in memory. A device control call goes through a
 * plain function to the latest living ScriptedDriver, whose Handle records the command, applies a
 * scripted failure if one is due, and otherwise acts on it. Two maps hold what was handed out, so
 * a clear or free that names something else is refused and counted. OpenBoards works separately,
 * pointing libraryState at storage it owns.
 */
#include "scripted_driver.h"

#include <cstdlib>
#include <cstring>

#include "board/dma_buffers.h"

namespace board::test {
namespace {

// The latest living driver. Each one keeps its predecessor in outer_, so nested instances must end
// in reverse order of creation.
ScriptedDriver* active = nullptr;

int IoControl(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
              std::uint32_t outSize, std::uint32_t* bytesReturned, void*) {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    return active->Handle(device, code, in, inSize, out, outSize);
}

int Refuse(std::uint32_t error) {
    platform::SetLastError(error);
    return 0;
}

}  // namespace

ScriptedDriver::ScriptedDriver() : outer_(active) {
    active = this;
    override_.calls().DeviceIoControl = IoControl;
}

ScriptedDriver::~ScriptedDriver() {
    active = outer_;
    for (auto& [host, allocation] : blocks_) std::free(allocation);
}

void ScriptedDriver::Fail(std::uint32_t code, std::uint32_t error, int nth) { failures_[code] = {error, nth}; }

std::vector<std::uint32_t> ScriptedDriver::Codes() const {
    std::vector<std::uint32_t> codes;
    for (DriverCommand const& c : commands) codes.push_back(c.code);
    return codes;
}

int ScriptedDriver::Handle(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                           std::uint32_t outSize) {
    auto const* bytes = static_cast<std::uint8_t const*>(in);
    commands.push_back({code, device, std::vector<std::uint8_t>(bytes, bytes + inSize)});
    // The countdown drops on each call and stays at or below zero once there: with nth 3, two
    // calls pass and later ones fail until Recover erases the entry. A failed command has already
    // been recorded.
    if (auto f = failures_.find(code); f != failures_.end() && --f->second.countdown <= 0)
        return Refuse(f->second.error);

    if (code == proto::kVemoLockPageList) {
        proto::PageLockRequest request;
        std::memcpy(&request, in, sizeof request);
        if (inSize != sizeof request || outSize != request.pageCount * sizeof(proto::PageListEntry)) {
            ++badRequests;
            return Refuse(platform::kErrorInvalidParameter);
        }
        auto* list = static_cast<proto::PageListEntry*>(out);
        for (std::uint32_t j = 0; j < request.pageCount; ++j) {
            list[j].length = proto::kPageSize;
            list[j].busAddress = (request.userAddress + std::uint64_t{proto::kPageSize} * j) ^ kPageBusTag;
        }
        list[0].count = request.pageCount;
        locked_[request.userAddress] = request.pageCount;
        return 1;
    }
    if (code == proto::kVemoClearPageList) {
        proto::PageLockRequest request;
        // Here the buffers swap roles: the request arrives in out, while in holds the page list,
        // whose size must match the pages locked, so a three-page lock needs three entries.
        std::memcpy(&request, out, sizeof request);
        auto const found = locked_.find(request.userAddress);
        if (outSize != sizeof request || found == locked_.end() ||
            inSize != found->second * sizeof(proto::PageListEntry)) {
            ++badRequests;
            return Refuse(platform::kErrorInvalidParameter);
        }
        locked_.erase(found);
        return 1;
    }
    if (code == proto::kVemoAllocDmaMemory) {
        proto::DmaMemoryRecord request;
        std::memcpy(&request, in, sizeof request);
        // Room to move to a 64-byte boundary and then by the remainder.
        void* const allocation = std::malloc(request.byteCount + 128);
        if (allocation == nullptr) return Refuse(platform::kErrorNotEnoughMemory);
        // With remainder 8, an allocation at 0x1010 rounds up to 0x1040 and is handed out as
        // 0x1048. The map keeps the original pointer because free needs that one.
        std::uint64_t const host =
            ((reinterpret_cast<std::uintptr_t>(allocation) + 63) & ~std::uintptr_t{63}) + blockRemainder;
        blocks_[host] = allocation;
        proto::DmaMemoryRecord reply{};
        reply.hostAddress = host;
        reply.busAddress = host ^ kBlockBusTag;
        reply.byteCount = request.byteCount;
        std::memcpy(out, &reply, sizeof reply);
        return 1;
    }
    if (code == proto::kVemoFreeDmaMemory) {
        proto::DmaMemoryRecord held;
        std::memcpy(&held, in, sizeof held);
        auto const found = blocks_.find(held.hostAddress);
        if (found == blocks_.end()) {
            ++badRequests;
            return Refuse(platform::kErrorInvalidParameter);
        }
        std::free(found->second);
        blocks_.erase(found);
        return 1;
    }
    return Refuse(platform::kErrorNotSupported);
}

OpenBoards::OpenBoards(std::uint32_t count, std::uint32_t channels)
    : states_(count), handles_(count), barRows_(new BarAddressRow[count]()), bars_(count) {
    LibraryState& s = libraryState;
    // Saves kCatalogueCapacity handles, so count must not exceed that.
    savedDeviceHandles_.assign(s.deviceHandles, s.deviceHandles + kCatalogueCapacity);
    for (std::uint32_t b = 0; b < count; ++b) {
        states_[b] = {};
        states_[b].channelCount = channels;
        handles_[b] = DeviceOf(b);
        s.deviceHandles[b] = DeviceOf(b);
        bars_[b].assign(kBar0Bytes / 4, 0);
        barRows_[b][0] = bars_[b].data();
    }
    // These pointers lead into the members' own storage, which is sized at construction and must
    // not be reallocated while the boards are open.
    s.boardStates = states_.data();
    s.boardHandles = handles_.data();
    s.barAddresses = barRows_.get();
    s.boardCount = count;
    MarkAllSgSlotsFree();
}

OpenBoards::~OpenBoards() {
    LibraryState& s = libraryState;
    // The count and board pointers are cleared, whatever they held before, so none is left
    // pointing at freed storage; only the device handles are put back from a saved copy.
    s.boardCount = 0;
    s.boardStates = nullptr;
    s.boardHandles = nullptr;
    s.barAddresses = nullptr;
    std::memcpy(s.deviceHandles, savedDeviceHandles_.data(), sizeof s.deviceHandles);
}

}  // namespace board::test
