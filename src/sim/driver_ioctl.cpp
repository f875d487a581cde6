// The stand-in driver behind a device handle: CreateFileA on a board's
// interface path, CloseHandle, and the ten I/O control codes with their
// records, including the locked pages and DMA memory the board may reach.
//
// Commands behave as buffered I/O does on Windows: the input is read in full
// before any output is written, the output reaches the caller only when the
// command succeeds, and a failure leaves the caller's output untouched.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "sim/world.h"

namespace sim::detail {

namespace proto = board::proto;
using platform::Handle;

namespace {

constexpr std::uint32_t kMaxDmaBlockBytes = 64u << 20;
// Remainders modulo 32 that DMA memory blocks go through, 0 among them, so
// the library's 32-byte adjustment meets every case it must handle.
constexpr std::uint32_t kDmaShifts[8] = {8, 0, 20, 28, 4, 16, 12, 24};
// Locked pages get bus addresses in a window above every DMA memory block
// (host addresses lie below 2^47, so blocks at host + busOffset lie below
// busOffset + 2^47): one slot of pageEntryBytes per page-list entry, the
// slots handed out in a scrambled order, so pages next to each other in the
// host are far apart on the bus, as a real machine's memory gives them.
constexpr std::uint64_t kPageWindowOffset = 1ull << 47;
constexpr unsigned kPageWindowBits = 46;
// Sequence numbers tried for a free slot before a lock is refused.
constexpr std::uint32_t kBusSlotTries = 1u << 16;

template <typename T>
T Read(std::vector<std::uint8_t> const& bytes, std::size_t offset = 0) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void Reply(std::vector<std::uint8_t>& reply, T const& value) {
    reply.resize(sizeof(T));
    std::memcpy(reply.data(), &value, sizeof(T));
}

// A bijection of the numbers below 2^bits: odd multipliers and right
// shifts, each invertible, scatter consecutive numbers over the range.
std::uint64_t Scramble(std::uint64_t x, unsigned bits) {
    std::uint64_t const mask = (std::uint64_t{1} << bits) - 1;
    x = (x * 0x9E3779B97F4A7C15ull) & mask;
    x ^= x >> (bits / 2);
    x = (x * 0xBF58476D1CE4E5B9ull) & mask;
    x ^= x >> (bits / 3 + 1);
    x = (x * 0x94D049BB133111EBull) & mask;
    return x ^ (x >> (bits / 2));
}

// Slots of `bytes` each that fit the page window: a power of two.
unsigned SlotBits(std::uint64_t bytes) {
    unsigned bits = kPageWindowBits;
    while (bits > 0 && (std::uint64_t{1} << (kPageWindowBits - bits)) < bytes) --bits;
    return bits;
}

bool EqualsIgnoringCase(char const* a, std::string const& b) {
    std::size_t i = 0;
    for (; a[i] != '\0'; ++i) {
        if (i >= b.size()) return false;
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return i == b.size();
}

}  // namespace

std::uint8_t* World::Translate(std::uint64_t bus, std::size_t length) const {
    if (length == 0) length = 1;
    auto reaches = [&](std::uint64_t begin, std::uint64_t size) {
        return bus >= begin && bus - begin < size && length <= size - (bus - begin);
    };
    auto run = pageRuns_.upper_bound(bus);
    if (run != pageRuns_.begin()) {
        --run;
        if (reaches(run->first, run->second.length))
            return reinterpret_cast<std::uint8_t*>(run->second.host + static_cast<std::uintptr_t>(bus - run->first));
    }
    std::uint64_t const offset = config_.driver.busOffset;
    for (DmaBlock const& block : dmaBlocks_)
        if (reaches(block.host + offset, block.size))
            return reinterpret_cast<std::uint8_t*>(block.host + static_cast<std::uintptr_t>(bus - block.host - offset));
    return nullptr;
}

bool World::NextBusSlot(std::uint64_t* bus) {
    std::uint64_t const slotBytes = config_.driver.pageEntryBytes;
    unsigned const bits = SlotBits(slotBytes);
    std::uint64_t const base = config_.driver.busOffset + kPageWindowOffset;
    for (std::uint32_t n = 0; n < kBusSlotTries; ++n) {
        std::uint64_t const slot = base + Scramble(busSlotSequence_++, bits) * slotBytes;
        // A slot is taken while a run starts inside it (sequence numbers
        // repeat slots only after the window's worth of them).
        auto used = pageRuns_.lower_bound(slot);
        if (used != pageRuns_.end() && used->first < slot + slotBytes) continue;
        *bus = slot;
        return true;
    }
    return false;
}

void World::DropRuns(PageLock const& lock) {
    for (std::uint64_t bus : lock.runs) pageRuns_.erase(bus);
}

// ---- device handles --------------------------------------------------------------------

Handle World::Open(char const* path) {
    Board* board = nullptr;
    if (path && config_.driver.present)
        for (auto const& b : boards_)
            if (EqualsIgnoringCase(path, b->layout().devicePath)) board = b.get();
    std::uint32_t error = 0;
    if (Faulted(Call::CreateFileA, board ? std::optional(board->index()) : std::nullopt, std::nullopt, &error)) {
        platform::SetLastError(error);
        return platform::kInvalidHandle;
    }
    // A disabled device has no driver loaded, so its interface cannot be
    // opened.
    if (!board || (board->config().configFlags & 1)) {
        platform::SetLastError(platform::kErrorFileNotFound);
        return platform::kInvalidHandle;
    }
    Handle value = NewHandleValue();
    {
        std::lock_guard lock(mutex_);
        handles_.emplace(value, OpenHandle{board->index(), {}});
    }
    board->HandleOpened();
    platform::SetLastError(platform::kErrorSuccess);
    return value;
}

Board* World::BoardOfHandle(Handle device) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(device);
    return it == handles_.end() ? nullptr : boards_[it->second.board].get();
}

int World::Close(Handle device) {
    std::uint32_t board = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(device);
        if (it == handles_.end()) return FailCall(platform::kErrorInvalidHandle);
        board = it->second.board;
    }
    std::uint32_t error = 0;
    if (Faulted(Call::CloseHandle, board, std::nullopt, &error)) return FailCall(error);
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        handles_.erase(device);
        last = std::none_of(handles_.begin(), handles_.end(), [&](auto const& h) { return h.second.board == board; });
    }
    // The driver's clean-up of a closed handle: DMA stops when the board's
    // last handle goes, then the pages and blocks of this handle are given
    // back.
    boards_[board]->HandleClosed(last);
    ReleaseMemoryOf(device);
    return 1;
}

void World::ReleaseMemoryOf(Handle handle) {
    std::unique_lock lock(memoryMutex);
    std::erase_if(pageLocks_, [&](PageLock const& p) {
        if (p.owner != handle) return false;
        DropRuns(p);
        return true;
    });
    std::erase_if(dmaBlocks_, [&](DmaBlock const& b) {
        if (b.owner != handle) return false;
        platform::VirtualFree(b.allocation, 0, platform::kMemRelease);
        return true;
    });
}

// ---- I/O control --------------------------------------------------------------------------

int World::IoControl(Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* returned) {
    if (returned) *returned = 0;
    Board* board = BoardOfHandle(device);
    if (!board) return FailCall(platform::kErrorInvalidHandle);
    IoctlRecord record{board->index(), code, inSize, outSize, {}, 0};
    if ((!in && inSize > 0) || (!out && outSize > 0)) {
        record.error = platform::kErrorNoAccess;
    } else {
        std::vector<std::uint8_t> input(static_cast<std::uint8_t*>(in), static_cast<std::uint8_t*>(in) + inSize);
        record.input.assign(input.begin(), input.begin() + std::min<std::size_t>(input.size(), 256));
        std::optional<Call> call = CallOfCode(code);
        std::optional<std::uint32_t> offset;
        if (call == Call::VemoReadConfig && inSize >= sizeof(proto::ConfigRequest))
            offset = Read<proto::ConfigRequest>(input).offset;
        std::vector<std::uint8_t> reply;
        if (!call) {
            record.error = platform::kErrorInvalidParameter;
        } else if (!Faulted(*call, board->index(), offset, &record.error)) {
            record.error = Dispatch(*call, device, *board, input, outSize, reply);
        }
        if (record.error == 0) {
            if (!reply.empty()) std::memcpy(out, reply.data(), reply.size());
            if (returned) *returned = static_cast<std::uint32_t>(reply.size());
        }
    }
    std::uint32_t error = record.error;
    Log(std::move(record));
    return error ? FailCall(error) : 1;
}

std::uint32_t World::Dispatch(Call call, Handle handle, Board& board, std::vector<std::uint8_t> const& in,
                              std::uint32_t outSize, std::vector<std::uint8_t>& reply) {
    auto const inSize = in.size();
    switch (call) {
        case Call::VemoReadConfig: return ReadConfig(board, in, outSize, reply);
        case Call::VemoGetResourceInfo: return ResourceRecord(handle, board, in, outSize, reply);
        case Call::VemoUserModeAdd: return MapBar(handle, board, true, in, outSize, reply);
        case Call::VemoUserModeRemove: return MapBar(handle, board, false, in, outSize, reply);
        case Call::VemoGetDriverVersion: {
            if (inSize != sizeof(proto::DriverVersionReply) || outSize != sizeof(proto::DriverVersionReply))
                return platform::kErrorInvalidParameter;
            DriverConfig const& d = config_.driver;
            Reply(reply, proto::DriverVersionReply{d.revision, d.minor, d.major});
            return 0;
        }
        case Call::VemoCancelWait:
            if (inSize != 0 || outSize != 0) return platform::kErrorInvalidParameter;
            board.Cancel();
            return 0;
        case Call::VemoLockPageList: return LockPages(handle, in, outSize, reply);
        case Call::VemoClearPageList: return UnlockPages(handle, in, outSize);
        case Call::VemoAllocDmaMemory: return AllocDma(handle, in, outSize, reply);
        case Call::VemoFreeDmaMemory: return FreeDma(handle, in, outSize);
        default: return platform::kErrorInvalidParameter;
    }
}

std::uint32_t World::ReadConfig(Board& board, std::vector<std::uint8_t> const& in, std::uint32_t outSize,
                                std::vector<std::uint8_t>& reply) {
    if (in.size() != sizeof(proto::ConfigRequest) || outSize != 4) return platform::kErrorInvalidParameter;
    auto request = Read<proto::ConfigRequest>(in);
    if (request.byteCount != 4 || request.offset % 4 != 0 || request.offset >= 4096)
        return platform::kErrorInvalidParameter;
    // The dword goes to the output buffer; the destination address in the
    // request names the same four bytes in the library.
    Reply(reply, board.layout().space.Dword(request.offset));
    return 0;
}

std::uint32_t World::ResourceRecord(Handle handle, Board& board, std::vector<std::uint8_t> const& in,
                                    std::uint32_t outSize, std::vector<std::uint8_t>& reply) {
    if (in.size() != 1 || in[0] != proto::kResourceInfoRequest || outSize != sizeof(proto::ResourceInfo))
        return platform::kErrorInvalidParameter;
    BoardLayout const& layout = board.layout();
    proto::ResourceInfo info{};
    info.resourceKind = board.config().resourceKind;
    info.word4 = layout.bus << 16 | layout.device << 8 | layout.function;
    std::lock_guard lock(mutex_);
    OpenHandle const& h = handles_.at(handle);
    for (std::uint32_t b = 0; b < kBarSlots; ++b) {
        BarLayout const& bar = layout.bars[b];
        if (!bar.present) continue;
        ++info.word8;
        info.barBusAddress[b] = bar.address;
        // The low nibble of the base register, and the length.
        info.barInfo32[b] = (bar.is64 ? 0x4u : 0) | (bar.prefetchable ? 0x8u : 0);
        info.barInfo64[b] = bar.size;
        if (h.barMaps[b] > 0) info.barUserAddress[b] = reinterpret_cast<std::uintptr_t>(board.bar(b));
    }
    Reply(reply, info);
    return 0;
}

std::uint32_t World::MapBar(Handle handle, Board& board, bool add, std::vector<std::uint8_t> const& in,
                            std::uint32_t outSize, std::vector<std::uint8_t>& reply) {
    if (in.size() != sizeof(proto::ResourceInfo) || outSize != sizeof(proto::ResourceInfo))
        return platform::kErrorInvalidParameter;
    auto info = Read<proto::ResourceInfo>(in);
    std::uint32_t b = info.barIndex;
    if (b >= kBarSlots || !board.bar(b)) return platform::kErrorInvalidParameter;
    {
        std::lock_guard lock(mutex_);
        OpenHandle& h = handles_.at(handle);
        if (add) {
            ++h.barMaps[b];
        } else {
            if (h.barMaps[b] == 0) return platform::kErrorInvalidParameter;
            --h.barMaps[b];
        }
    }
    // Every mapping of a BAR shows the same simulated device memory.
    info.barUserAddress[b] = add ? reinterpret_cast<std::uintptr_t>(board.bar(b)) : 0;
    Reply(reply, info);
    return 0;
}

std::uint32_t World::LockPages(Handle handle, std::vector<std::uint8_t> const& in, std::uint32_t outSize,
                               std::vector<std::uint8_t>& reply) {
    if (in.size() != sizeof(proto::PageLockRequest)) return platform::kErrorInvalidParameter;
    auto request = Read<proto::PageLockRequest>(in);
    std::uint64_t const address = request.userAddress, size = request.size;
    if (address == 0 || size == 0 || address + size < address || request.byte16 != 0 || request.byte17 != 1)
        return platform::kErrorInvalidParameter;
    std::uint64_t pages = ((address & (proto::kPageSize - 1)) + size + proto::kPageSize - 1) >> proto::kPageShift;
    if (request.pageCount != pages) return platform::kErrorInvalidParameter;

    // Entries end at page boundaries and describe at most pageEntryBytes of
    // contiguous memory each; each gets a bus slot of its own, at the same
    // offset within its first page as the host bytes.
    std::vector<proto::PageListEntry> entries;
    std::uint64_t const entryBytes = config_.driver.pageEntryBytes;
    for (std::uint64_t at = address, end = address + size; at < end;) {
        std::uint64_t stop = std::min(end, (at & ~std::uint64_t{proto::kPageSize - 1}) + entryBytes);
        proto::PageListEntry e{};
        e.length = static_cast<std::uint32_t>(stop - at);
        e.busAddress = at & (proto::kPageSize - 1);
        entries.push_back(e);
        at = stop;
    }
    if (outSize < entries.size() * sizeof(proto::PageListEntry)) return platform::kErrorInvalidParameter;
    // A driver's lock makes the pages resident before it reports them: each
    // is faulted in here, by a store that leaves its bytes as they are, so
    // the engine's first lap does not wait for the host's page faults.
    for (std::uint64_t page = address & ~std::uint64_t{proto::kPageSize - 1}; page < address + size;
         page += proto::kPageSize) {
        auto* byte = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(std::max(page, address)));
        std::atomic_ref<std::uint8_t>(*byte).fetch_or(0, std::memory_order_relaxed);
    }
    {
        std::unique_lock lock(memoryMutex);
        PageLock locked{handle, static_cast<std::uintptr_t>(address), static_cast<std::size_t>(size), 0, 0, {}};
        std::uintptr_t host = static_cast<std::uintptr_t>(address);
        for (proto::PageListEntry& e : entries) {
            std::uint64_t slot = 0;
            if (!NextBusSlot(&slot)) {
                DropRuns(locked);
                return platform::kErrorNoSystemResources;
            }
            e.busAddress += slot;
            pageRuns_.emplace(e.busAddress, PageRun{host, e.length});
            locked.runs.push_back(e.busAddress);
            host += e.length;
        }
        entries[0].count = config_.driver.pageCountOverride.value_or(static_cast<std::uint32_t>(entries.size()));
        if (config_.driver.zeroFirstBusAddress) entries[0].busAddress = 0;
        locked.reportedFirstBus = entries[0].busAddress;
        locked.reportedCount = entries[0].count;
        pageLocks_.push_back(std::move(locked));
    }
    reply.resize(entries.size() * sizeof(proto::PageListEntry));
    std::memcpy(reply.data(), entries.data(), reply.size());
    return 0;
}

std::uint32_t World::UnlockPages(Handle handle, std::vector<std::uint8_t> const& in, std::uint32_t outSize) {
    // The driver knows the pages by the list it handed out; the request
    // record passed as output is not seen by a buffered driver.
    if (in.size() < sizeof(proto::PageListEntry) || in.size() % sizeof(proto::PageListEntry) != 0 ||
        outSize != sizeof(proto::PageLockRequest))
        return platform::kErrorInvalidParameter;
    auto first = Read<proto::PageListEntry>(in);
    std::unique_lock lock(memoryMutex);
    auto it = std::find_if(pageLocks_.begin(), pageLocks_.end(), [&](PageLock const& p) {
        return p.owner == handle && p.reportedFirstBus == first.busAddress && p.reportedCount == first.count;
    });
    if (it == pageLocks_.end()) return platform::kErrorInvalidParameter;
    DropRuns(*it);
    pageLocks_.erase(it);
    return 0;
}

std::uint32_t World::AllocDma(Handle handle, std::vector<std::uint8_t> const& in, std::uint32_t outSize,
                              std::vector<std::uint8_t>& reply) {
    if (in.size() != sizeof(proto::DmaMemoryRecord) || outSize != sizeof(proto::DmaMemoryRecord))
        return platform::kErrorInvalidParameter;
    auto request = Read<proto::DmaMemoryRecord>(in);
    if (request.byteCount == 0) return platform::kErrorInvalidParameter;
    if (request.byteCount > kMaxDmaBlockBytes) return platform::kErrorNotEnoughMemory;
    std::uint32_t shift = 0;
    {
        std::lock_guard lock(mutex_);
        shift = config_.driver.dmaMemoryShift.value_or(kDmaShifts[dmaAllocations_++ % 8]);
    }
    std::size_t bytes = (request.byteCount + shift + proto::kPageSize - 1) & ~std::size_t{proto::kPageSize - 1};
    void* allocation =
        platform::VirtualAlloc(nullptr, bytes, platform::kMemReserve | platform::kMemCommit, platform::kPageReadWrite);
    if (!allocation) return platform::kErrorNotEnoughMemory;
    auto host = reinterpret_cast<std::uintptr_t>(allocation) + shift;
    {
        std::unique_lock lock(memoryMutex);
        dmaBlocks_.push_back({handle, allocation, host, request.byteCount});
    }
    proto::DmaMemoryRecord record{};
    record.hostAddress = host;
    record.busAddress = host + config_.driver.busOffset;
    record.byteCount = request.byteCount;
    Reply(reply, record);
    return 0;
}

std::uint32_t World::FreeDma(Handle handle, std::vector<std::uint8_t> const& in, std::uint32_t outSize) {
    if (in.size() != sizeof(proto::DmaMemoryRecord) || outSize != sizeof(proto::DmaMemoryRecord))
        return platform::kErrorInvalidParameter;
    auto record = Read<proto::DmaMemoryRecord>(in);
    std::unique_lock lock(memoryMutex);
    // The block is known by the host address the allocation returned.
    auto it = std::find_if(dmaBlocks_.begin(), dmaBlocks_.end(),
                           [&](DmaBlock const& b) { return b.owner == handle && b.host == record.hostAddress; });
    if (it == dmaBlocks_.end()) return platform::kErrorInvalidParameter;
    platform::VirtualFree(it->allocation, 0, platform::kMemRelease);
    dmaBlocks_.erase(it);
    return 0;
}

}  // namespace sim::detail
