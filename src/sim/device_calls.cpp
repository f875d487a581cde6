// The device seam of the stand-in: platform::deviceCalls answered by the
// simulated world, and the calls of world_config.h and inspection.h.
//
// One world exists at a time. Every device call holds the world gate shared
// for its whole length; replacing the world takes it exclusively, so a world
// never goes away under a call. The first device call without a world loads
// the one VEMO_SIM_CONFIG names, or the embedded default.
//
// Device memory: a load or store inside a simulated BAR is made as one atomic
// access of exactly the given width (the board thread updates its registers
// concurrently), and a store is then handed to the board model before the
// accessor returns, as hardware sees each store when it happens. Any other
// address is plain memory and gets a plain volatile access.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>

#include "sim/world.h"

namespace sim {
namespace detail {
namespace {

std::shared_mutex gate;
// Guarded by gate. Never destroyed at exit: ending board threads from a
// static destructor would hang a Windows DLL's unload under the loader lock.
constinit World* current = nullptr;

// The world a first device call finds. A description that does not load is
// reported once on standard error and gives a world without the driver, so
// the library reports a missing driver rather than finding a board that was
// not described.
std::unique_ptr<World> LoadConfiguredWorld() {
    std::string error;
    WorldConfig config = DefaultWorld();
    char const* path = std::getenv("VEMO_SIM_CONFIG");
    if (path && *path) {
        WorldConfig loaded;
        if (LoadWorldFile(path, &loaded, &error)) {
            config = std::move(loaded);
        } else {
            std::fprintf(stderr, "vemo-sim: VEMO_SIM_CONFIG: %s; the simulated driver is absent\n", error.c_str());
            config = WorldConfig{};
            config.driver.present = false;
        }
    }
    std::unique_ptr<World> world = World::Create(config, &error);
    if (!world) {
        std::fprintf(stderr, "vemo-sim: %s; the simulated driver is absent\n", error.c_str());
        WorldConfig empty;
        empty.driver.present = false;
        world = World::Create(empty, &error);
    }
    return world;
}

// Runs f on the world, loading it first when there is none.
template <typename F>
auto WithWorld(F f) {
    for (;;) {
        {
            std::shared_lock lock(gate);
            if (current) return f(*current);
        }
        std::unique_ptr<World> loaded = LoadConfiguredWorld();
        std::unique_lock lock(gate);
        if (!current) current = loaded.release();
    }
}

// Runs f on the world when there is one; otherwise answers fallback. For the
// inspecting calls of tests, which have nothing to say about a world that was
// never loaded.
template <typename F, typename R>
R IfWorld(F f, R fallback) {
    std::shared_lock lock(gate);
    return current ? f(*current) : fallback;
}

// The same for one board of the world: fallback when there is no such board.
template <typename F, typename R>
R IfBoard(std::uint32_t board, F f, R fallback) {
    return IfWorld(
        [&](World& w) {
            Board* b = w.BoardAt(board);
            return b ? f(*b) : fallback;
        },
        fallback);
}

// ---- SetupAPI, handles, I/O control ----------------------------------------------------

using platform::DevInfoData;
using platform::DevInfoSet;
using platform::DeviceInterfaceData;
using platform::Guid;
using platform::Handle;

DevInfoSet GetClassDevs(Guid const* guid, char const*, void*, std::uint32_t flags) {
    return WithWorld([&](World& w) { return w.GetClassDevs(guid, flags); });
}

int EnumDeviceInfo(DevInfoSet set, std::uint32_t index, DevInfoData* data) {
    return WithWorld([&](World& w) { return w.EnumDeviceInfo(set, index, data); });
}

int GetRegistryProperty(DevInfoSet set, DevInfoData* data, std::uint32_t property, std::uint32_t* type,
                        std::uint8_t* buffer, std::uint32_t size, std::uint32_t* required) {
    return WithWorld(
        [&](World& w) { return w.GetRegistryProperty(set, data, property, type, buffer, size, required); });
}

int EnumInterfaces(DevInfoSet set, DevInfoData* data, Guid const* guid, std::uint32_t index,
                   DeviceInterfaceData* interfaceData) {
    return WithWorld([&](World& w) { return w.EnumInterfaces(set, data, guid, index, interfaceData); });
}

int GetInterfaceDetail(DevInfoSet set, DeviceInterfaceData* interfaceData, void* detail, std::uint32_t size,
                       std::uint32_t* required, DevInfoData* data) {
    return WithWorld([&](World& w) { return w.GetInterfaceDetail(set, interfaceData, detail, size, required, data); });
}

int DestroyList(DevInfoSet set) {
    return WithWorld([&](World& w) { return w.DestroyList(set); });
}

Handle OpenDevice(char const* path, std::uint32_t, std::uint32_t, void*, std::uint32_t, std::uint32_t, Handle) {
    return WithWorld([&](World& w) { return w.Open(path); });
}

// Overlapped or not, the stand-in completes every command before it returns,
// as Windows reports a request that completed at once.
int IoControl(Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
              std::uint32_t* returned, void*) {
    return WithWorld([&](World& w) { return w.IoControl(device, code, in, inSize, out, outSize, returned); });
}

int CloseDevice(Handle device) {
    return WithWorld([&](World& w) { return w.Close(device); });
}

// ---- device memory -----------------------------------------------------------------------

template <typename T>
T Load(void const volatile* address) {
    std::shared_lock lock(gate);
    World::BarHit hit{};
    if (current && current->FindBar(address, sizeof(T), &hit))
        return static_cast<T>(hit.board->OnHostRead(hit.bar, hit.offset, sizeof(T)));
    return platform::LoadDeviceWord<T>(address);
}

template <typename T>
void Store(void volatile* address, T value) {
    std::shared_lock lock(gate);
    World::BarHit hit{};
    if (current && current->FindBar(address, sizeof(T), &hit)) {
        hit.board->OnHostStore(hit.bar, hit.offset, sizeof(T), value);
        return;
    }
    platform::StoreDeviceWord<T>(address, value);
}

std::uint8_t Read8(void const volatile* a) { return Load<std::uint8_t>(a); }
std::uint16_t Read16(void const volatile* a) { return Load<std::uint16_t>(a); }
std::uint32_t Read32(void const volatile* a) { return Load<std::uint32_t>(a); }
std::uint64_t Read64(void const volatile* a) { return Load<std::uint64_t>(a); }
void Write8(void volatile* a, std::uint8_t v) { Store(a, v); }
void Write16(void volatile* a, std::uint16_t v) { Store(a, v); }
void Write32(void volatile* a, std::uint32_t v) { Store(a, v); }
void Write64(void volatile* a, std::uint64_t v) { Store(a, v); }

}  // namespace
}  // namespace detail

// ---- the test API -------------------------------------------------------------------------

using detail::World;

bool SetWorld(WorldConfig const& world, std::string* error) {
    std::string why;
    std::unique_ptr<World> fresh = World::Create(world, &why);
    if (!fresh) {
        if (error) *error = why;
        return false;
    }
    std::unique_ptr<World> old;
    {
        std::unique_lock lock(detail::gate);
        old.reset(detail::current);
        detail::current = fresh.release();
    }
    // The old world's board threads end here, outside the gate: they never
    // take it, but device calls on the new world need not wait for them.
    old.reset();
    return true;
}

bool SetWorldJson(std::string_view json, std::string* error) {
    WorldConfig world;
    std::string why;
    if (!ParseWorld(json, std::string(), &world, &why)) {
        if (error) *error = why;
        return false;
    }
    return SetWorld(world, error);
}

void ResetWorld() {
    std::unique_ptr<World> old;
    {
        std::unique_lock lock(detail::gate);
        old.reset(detail::current);
        detail::current = nullptr;
    }
}

ScopedWorld::ScopedWorld(WorldConfig const& world) { SetWorld(world, &error_); }

ScopedWorld::ScopedWorld(std::string_view json) { SetWorldJson(json, &error_); }

ScopedWorld::~ScopedWorld() { ResetWorld(); }

std::vector<RegisterWrite> RegisterWrites(std::uint32_t board) {
    return detail::IfBoard(
        board, [](detail::Board& b) { return b.Writes(); }, std::vector<RegisterWrite>{});
}

void ClearRegisterWrites() {
    detail::IfWorld(
        [](World& w) {
            for (std::uint32_t i = 0; detail::Board* b = w.BoardAt(i); ++i) b->ClearWrites();
            return 0;
        },
        0);
}

std::vector<IoctlRecord> IoctlLog() {
    return detail::IfWorld([](World& w) { return w.IoctlLog(); }, std::vector<IoctlRecord>{});
}

void ClearIoctlLog() {
    detail::IfWorld(
        [](World& w) {
            w.ClearIoctlLog();
            return 0;
        },
        0);
}

std::vector<std::string> Anomalies() {
    return detail::IfWorld([](World& w) { return w.Anomalies(); }, std::vector<std::string>{});
}

void ClearAnomalies() {
    detail::IfWorld(
        [](World& w) {
            w.ClearAnomalies();
            return 0;
        },
        0);
}

BoardStats Stats(std::uint32_t board) {
    return detail::IfBoard(
        board, [](detail::Board& b) { return b.Stats(); }, BoardStats{});
}

std::vector<StreamGap> Gaps(std::uint32_t board) {
    return detail::IfBoard(
        board, [](detail::Board& b) { return b.Gaps(); }, std::vector<StreamGap>{});
}

std::uint32_t PeekRegister(std::uint32_t board, std::uint32_t offset) {
    return detail::IfBoard(
        board, [&](detail::Board& b) { return b.Peek(offset); }, 0u);
}

void PokeRegister(std::uint32_t board, std::uint32_t offset, std::uint32_t value) {
    detail::IfBoard(
        board,
        [&](detail::Board& b) {
            b.Poke(offset, value);
            return 0;
        },
        0);
}

std::uint32_t LandedStore(std::uint32_t board, std::uint32_t offset) {
    return detail::IfBoard(
        board, [&](detail::Board& b) { return b.OnLandedStore(offset); }, 0u);
}

void UseManualClock() {
    detail::IfWorld(
        [](World& w) {
            w.UseManualClock();
            return 0;
        },
        0);
}

void AdvanceClock(std::int64_t nanoseconds) {
    detail::IfWorld(
        [&](World& w) {
            w.AdvanceClock(std::chrono::nanoseconds(nanoseconds));
            return 0;
        },
        0);
}

ResourceCounts Resources() {
    return detail::IfWorld([](World& w) { return w.Resources(); }, ResourceCounts{});
}

std::vector<FaultCount> FaultCounts() {
    return detail::IfWorld([](World& w) { return w.FaultCounts(); }, std::vector<FaultCount>{});
}

std::uint32_t WaitForCancel(platform::Handle device, std::uint32_t milliseconds) {
    return detail::IfWorld(
        [&](World& w) {
            detail::Board* b = w.BoardOfHandle(device);
            return b ? b->WaitForCancel(milliseconds) : platform::kErrorInvalidHandle;
        },
        platform::kErrorInvalidHandle);
}

}  // namespace sim

namespace platform {

constexpr DeviceCalls defaultDeviceCalls = {
    sim::detail::GetClassDevs,
    sim::detail::EnumDeviceInfo,
    sim::detail::GetRegistryProperty,
    sim::detail::EnumInterfaces,
    sim::detail::GetInterfaceDetail,
    sim::detail::DestroyList,
    sim::detail::OpenDevice,
    sim::detail::IoControl,
    sim::detail::CloseDevice,
    sim::detail::Read8,
    sim::detail::Read16,
    sim::detail::Read32,
    sim::detail::Read64,
    sim::detail::Write8,
    sim::detail::Write16,
    sim::detail::Write32,
    sim::detail::Write64,
};
constinit DeviceCalls deviceCalls = defaultDeviceCalls;

}  // namespace platform
