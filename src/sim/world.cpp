// The simulated world's own parts: building it from its description, the
// faults it injects, the BAR ranges the memory accessors look up, and the
// logs and counts that tests inspect.
#include <algorithm>

#include "sim/world.h"

namespace sim::detail {

using platform::Handle;

namespace {

// Applies to each log separately. A full log drops new entries and keeps the oldest until it is
// cleared.
constexpr std::uint32_t kLogCapacity = 65536;

}  // namespace

int FailCall(std::uint32_t error) {
    platform::SetLastError(error);
    return 0;
}

Handle NewHandleValue() {
    // Pointer-like values in a range no allocation of ours uses.
    static constinit std::atomic<std::uintptr_t> next{0};
    // fetch_add returns the old count, so the first handle is 0x5E000010 and the second
    // 0x5E000020; the atomic keeps two threads from getting the same value.
    return reinterpret_cast<Handle>(0x5E000000u + 16 * (next.fetch_add(1) + 1));
}

World::World(WorldConfig const& config) : config_(config) {
    for (FaultConfig const& f : config_.faults) faults_.push_back({f, 0});
}

std::unique_ptr<World> World::Create(WorldConfig const& config, std::string* error) {
    if (!CheckWorld(config, error)) return nullptr;
    std::unique_ptr<World> world(new World(config));
    for (std::size_t i = 0; i < config.boards.size(); ++i) {
        BoardLayout layout;
        LayOutBoard(config.boards[i], &layout, error);
        // Each Board lives in its own allocation, so the Board pointers in barRanges_ stay good
        // when boards_ grows.
        world->boards_.push_back(
            std::make_unique<Board>(*world, static_cast<std::uint32_t>(i), config.boards[i], layout));
        Board& b = *world->boards_.back();
        if (!b.AllocateBars()) {
            *error = "boards[" + std::to_string(i) + "]: no memory for its BARs";
            // Dropping world here runs its destructor, which also destroys the boards built so
            // far.
            return nullptr;
        }
        for (std::uint32_t bar = 0; bar < kBarSlots; ++bar) {
            if (!b.bar(bar)) continue;
            auto begin = reinterpret_cast<std::uintptr_t>(b.bar(bar));
            world->barRanges_.push_back({begin, begin + layout.bars[bar].size, &b, bar});
        }
    }
    // FindBar searches by bisection, and the BARs' host addresses come in no particular order.
    std::sort(world->barRanges_.begin(), world->barRanges_.end(),
              [](BarRange const& a, BarRange const& b) { return a.begin < b.begin; });
    return world;
}

World::~World() {
    // Boards first: their threads may still write into DMA memory.
    boards_.clear();
    // With kMemRelease the size must be 0: the whole allocation goes at once.
    for (DmaBlock const& block : dmaBlocks_) platform::VirtualFree(block.allocation, 0, platform::kMemRelease);
}

bool World::FindBar(void const volatile* address, std::size_t width, BarHit* hit) const {
    auto a = reinterpret_cast<std::uintptr_t>(address);
    // Finds the first range that begins after the address; only the one before it can contain the
    // address.
    auto it = std::upper_bound(barRanges_.begin(), barRanges_.end(), a,
                               [](std::uintptr_t v, BarRange const& r) { return v < r.begin; });
    if (it == barRanges_.begin()) return false;
    --it;
    // The end is tested first so that the subtraction cannot wrap. With a range of 0x1000 to
    // 0x2000, a 4-byte access at 0x1FFE has 2 bytes left and is refused.
    if (a >= it->end || width > it->end - a) return false;
    *hit = {it->board, it->bar, static_cast<std::uint32_t>(a - it->begin)};
    return true;
}

bool World::Faulted(Call call, std::optional<std::uint32_t> board, std::optional<std::uint32_t> offset,
                    std::uint32_t* error) {
    std::lock_guard lock(mutex_);
    bool failed = false;
    for (FaultState& f : faults_) {
        FaultConfig const& c = f.config;
        if (c.call != call) continue;
        // A fault limited to one board never matches a call that names no board; the offset below
        // works the same way.
        if (c.board && (!board || *c.board != *board)) continue;
        if (c.offset && (!offset || *c.offset != *offset)) continue;
        ++f.calls;
        // nth 0 fails every matching call, otherwise just the nth one. The first fault in
        // configured order supplies the error, but later ones still count the call. With nth 2
        // listed before nth 0, call 1 fails by the second fault and call 2 by the first.
        if (!failed && (c.nth == 0 || c.nth == f.calls)) {
            failed = true;
            f.fired = true;
            *error = c.error;
        }
    }
    return failed;
}

// ---- logs ------------------------------------------------------------------------------------

void World::Log(IoctlRecord record) {
    std::lock_guard lock(logMutex_);
    if (ioctls_.size() < kLogCapacity) ioctls_.push_back(std::move(record));
}

void World::Anomaly(std::string text) {
    std::lock_guard lock(logMutex_);
    if (anomalies_.size() < kLogCapacity) anomalies_.push_back(std::move(text));
}

std::vector<std::string> World::Anomalies() {
    std::lock_guard lock(logMutex_);
    return anomalies_;
}

void World::ClearAnomalies() {
    std::lock_guard lock(logMutex_);
    anomalies_.clear();
}

std::vector<IoctlRecord> World::IoctlLog() {
    std::lock_guard lock(logMutex_);
    return ioctls_;
}

void World::ClearIoctlLog() {
    std::lock_guard lock(logMutex_);
    ioctls_.clear();
}

std::vector<FaultCount> World::FaultCounts() {
    std::lock_guard lock(mutex_);
    std::vector<FaultCount> counts;
    // Same order as the configured faults, so a test can match them by index.
    for (FaultState const& f : faults_) counts.push_back({f.calls, f.fired});
    return counts;
}

ResourceCounts World::Resources() {
    ResourceCounts counts{};
    {
        // This scope ends before memoryMutex is taken, so the two locks are never held together;
        // the two pairs of counts may therefore come from different moments.
        std::lock_guard lock(mutex_);
        counts.handles = static_cast<std::uint32_t>(handles_.size());
        counts.deviceInfoSets = static_cast<std::uint32_t>(sets_.size());
    }
    std::shared_lock lock(memoryMutex);
    counts.pageLocks = static_cast<std::uint32_t>(pageLocks_.size());
    counts.dmaBlocks = static_cast<std::uint32_t>(dmaBlocks_.size());
    return counts;
}

void World::UseManualClock() {
    if (manualClock_.load()) return;
    // Must precede the flag: Now() reads the flag first, and would otherwise return a time near
    // zero.
    manualNanos_.store(Clock::now().time_since_epoch().count());
    manualClock_.store(true);
    for (auto& board : boards_) board->ClockMoved();
}

void World::AdvanceClock(Clock::duration by) {
    // Without the manual clock there is nothing to advance, so the call does nothing.
    if (!manualClock_.load()) return;
    manualNanos_.fetch_add(by.count());
    for (auto& board : boards_) board->ClockMoved();
}

}  // namespace sim::detail
